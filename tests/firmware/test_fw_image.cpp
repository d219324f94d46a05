// The driver's firmware image: built from the firmware's Intel HEX by the build's generator, and
// described by the facts tool.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "firmware_image.h"
#include "image_builder.h"

using namespace orvo::qmusb;

namespace {

// A path that cannot be opened gives an empty string rather than an error, so callers have to
// check for emptiness before they use the text.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the command through the shell and collects its standard output in chunks until end of file.
// Error output is captured only if the command itself redirects it. If the pipe cannot be opened
// the result is empty.
std::string runTool(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> chunk{};
    std::size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    const int status = pclose(pipe);
    // A failed run leaves a marker in the returned text, so one string carries both output and
    // outcome: tests for refusals search for "exit status", and an exact comparison fails if the
    // tool failed.
    if (status != 0) output += "\n[exit status " + std::to_string(status) + "]";
    return output;
}

// One Intel HEX data line with a correct checksum.
std::string hexLine(unsigned address, const std::vector<unsigned>& bytes, unsigned type = 0) {
    // The checksum covers the count, both address bytes, the type and the data. For address 0 and
    // bytes 1, 2 the sum is 2 + 1 + 2 = 5, so the line is :020000000102FB.
    unsigned sum = bytes.size() + (address >> 8) + (address & 0xFF) + type;
    // Holds the nine header characters and the terminator, provided the count fits two hex digits
    // and the address four.
    char text[16];
    std::snprintf(text, sizeof text, ":%02X%04X%02X", unsigned(bytes.size()), address, type);
    std::string line = text;
    for (unsigned b : bytes) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum += b;
    }
    // The checksum brings the sum of the line's bytes to 0 modulo 256. The outer mask matters when
    // the low byte of the sum is 0: 0x100 would otherwise print as three digits.
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + text;
}

const std::string kEnd = ":00000001FF\n";

// Gives n consecutive byte values starting at from, wrapping from 0xFF to 0, so a byte's value
// shows its position in the input.
std::vector<unsigned> counting(unsigned n, unsigned from = 0) {
    std::vector<unsigned> v;
    for (unsigned i = 0; i < n; ++i) v.push_back((from + i) & 0xFF);
    return v;
}

}  // namespace

TEST(FirmwareImage, BuiltInImageIsWellFormed) {
    const auto image = firmwareImage();
    ASSERT_GE(image.size(), 2u);
    const ImageFacts facts = describeImage(image);
    EXPECT_TRUE(facts.endsWithEndRecord);
    EXPECT_TRUE(facts.paddingClean);
    EXPECT_EQ(facts.addressesWrittenTwice, 0u);
    // Exactly one record is not a data record; together with the check above, that is the end
    // record in last place.
    EXPECT_EQ(facts.dataRecords + 1, facts.records);
    // The last record is left out because an end record has length 0 and would fail the lower
    // bound.
    for (const FirmwareRecord& r : image.first(image.size() - 1)) {
        EXPECT_GE(r.Length, 1);
        EXPECT_LE(r.Length, 16);
        EXPECT_LE(r.Address + r.Length - 1, kLoadableRamEnd);
    }
    // The reset vector is part of the image: the core starts at 0x0000 with an LJMP.
    ASSERT_FALSE(facts.ranges.empty());
    EXPECT_EQ(facts.ranges.front().first, 0x0000);
    EXPECT_EQ(image[0].Address, 0x0000);
    EXPECT_EQ(image[0].Data[0], 0x02);
    // The USB interrupt vector (INT2, 0x0043) carries a jump too.
    bool usbVector = false;
    // An LJMP takes three bytes, so a single range has to cover 0x0043 to 0x0045.
    for (const AddressRange& r : facts.ranges) usbVector |= r.first <= 0x43 && r.last >= 0x45;
    EXPECT_TRUE(usbVector);
}

TEST(FirmwareImage, MatchesTheFirmwareHexItWasMadeFrom) {
    const std::string hex = readFile(QM_FIRMWARE_HEX);
    ASSERT_FALSE(hex.empty()) << QM_FIRMWARE_HEX;
    const auto rebuilt = buildImage(readFirmwareHex(hex));
    const auto image = firmwareImage();
    // Must stop the test on a mismatch, since the loop indexes both images with the same counter.
    ASSERT_EQ(rebuilt.size(), image.size());
    for (std::size_t i = 0; i < image.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        // Compares whole records, so the unused data bytes of short records have to match as well.
        EXPECT_EQ(0, std::memcmp(&rebuilt[i], &image[i], sizeof(FirmwareRecord)));
    }
}

TEST(FirmwareImage, FactsToolPrintsTheImagesFacts) {
    const std::string output = runTool(std::string(FWIMAGE_TOOL) + " facts " + QM_FIRMWARE_HEX);
    EXPECT_EQ(output, formatFacts(describeImage(firmwareImage())));
    EXPECT_NE(output.find("records: " + std::to_string(firmwareImage().size()) + " ("),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("addresses written more than once: 0\n"), std::string::npos);
}

TEST(FirmwareImage, FactsToolRefusesABrokenFile) {
    const std::string path = ::testing::TempDir() + "fw_broken.ihx";
    // The bytes add up to 0x81, so the matching checksum would be 7F. The temporary stream closes
    // at the end of this statement, which puts the file on disk before the tool reads it.
    std::ofstream(path) << ":0400000002004932FF\n" << kEnd;  // wrong checksum
    // The redirection brings the tool's error output into the captured text.
    const std::string output = runTool(std::string(FWIMAGE_TOOL) + " facts " + path + " 2>&1");
    EXPECT_NE(output.find("checksum"), std::string::npos) << output;
    EXPECT_NE(output.find("exit status"), std::string::npos) << output;
    // Not a HEX file at all: the tool says so about the path it was given.
    for (const auto& [bad, message] :
         {std::pair<std::string, std::string>{::testing::TempDir(), "not a regular file"},
          {::testing::TempDir() + "fw_missing.ihx", "cannot open"}}) {
        const std::string refused = runTool(std::string(FWIMAGE_TOOL) + " facts " + bad + " 2>&1");
        EXPECT_NE(refused.find(message), std::string::npos) << refused;
        EXPECT_NE(refused.find(bad), std::string::npos) << refused;
        EXPECT_NE(refused.find("exit status"), std::string::npos) << refused;
    }
}

TEST(ImageBuilder, SplitsLinesIntoRecordsOfSixteenInFileOrder) {
    // 40 bytes at 0x0100, then 3 at 0x0000 (before it in memory, after it in the file).
    const auto image = buildImage(readFirmwareHex(hexLine(0x0100, counting(32)) +
                                                  hexLine(0x0120, counting(8, 32)) +
                                                  hexLine(0x0000, {0x02, 0x01, 0x00}) + kEnd));
    ASSERT_EQ(image.size(), 5u);
    const std::array<std::pair<unsigned, unsigned>, 4> expected = {
        {{0x0100, 16}, {0x0110, 16}, {0x0120, 8}, {0x0000, 3}}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(image[i].Address, expected[i].first);
        EXPECT_EQ(image[i].Length, expected[i].second);
        EXPECT_EQ(image[i].Type, kFirmwareRecordData);
    }
    // The 32-byte line splits after values 0 to 15, so the second record starts with 16. The
    // 8-byte line stays a record of its own, holding 32 to 39.
    EXPECT_EQ(image[1].Data[0], 16);
    EXPECT_EQ(image[2].Data[7], 39);
    EXPECT_EQ(image[2].Data[8], 0);  // unused data bytes are 0
    EXPECT_EQ(image[4].Type, kFirmwareRecordEnd);
    EXPECT_EQ(image[4].Length, 0);

    const ImageFacts facts = describeImage(image);
    EXPECT_EQ(facts.records, 5u);
    EXPECT_EQ(facts.dataBytes, 43u);
    EXPECT_EQ(facts.fullRecords, 2u);
    // Counts the step back from 0x0120 to 0x0000. The ranges below are in address order all the
    // same, and the three records from 0x0100 merge into one: 0x0100 + 40 - 1 = 0x0127.
    EXPECT_EQ(facts.outOfSequence, 1u);
    EXPECT_EQ(facts.ranges, (std::vector<AddressRange>{{0x0000, 0x0002}, {0x0100, 0x0127}}));
    EXPECT_TRUE(facts.endsWithEndRecord);
}

TEST(ImageBuilder, RejectsFilesTheModuleCouldNotLoad) {
    struct Case {
        const char* name;
        std::string text;
        // Text that must occur somewhere in the exception's message, so a file refused for a
        // different reason still fails the case.
        const char* message;
    };
    // Each text is meant to break one rule, and the boundary cases cross by a single byte: 0x1B3E
    // plus three bytes reaches 0x1B40, and 0xFFFE plus three passes 0xFFFF. The length mismatch
    // also upsets the checksum, so the length has to be reported first. Extended address records
    // are refused even when their value is 0.
    const Case cases[] = {
        {"no colon", "0400000002004932\n" + kEnd, "':'"},
        {"bad digit", ":04000000020049ZZ7F\n" + kEnd, "hexadecimal"},
        {"length mismatch", ":05000000020049327F\n" + kEnd, "length"},
        {"bad checksum", ":04000000020049327E\n" + kEnd, "checksum"},
        {"no end record", hexLine(0, {1, 2}), "end-of-file"},
        {"extended address", hexLine(0, {0x00, 0x01}, 4) + kEnd, "16-bit"},
        {"segment address", hexLine(0, {1}) + hexLine(0, {0x00, 0x00}, 2) + kEnd,
         "line 2: extended address record does not fit a 16-bit target"},
        {"past 0xFFFF", hexLine(0xFFFE, {1, 2, 3}) + kEnd, "line 1: data beyond the 64 KiB"},
        {"data after end", kEnd + hexLine(0, {1}), "after the end"},
        {"past loadable RAM", hexLine(0x1B3E, {1, 2, 3}) + kEnd, "line 1: byte at 0x1B40"},
        {"written twice", hexLine(0x10, {1, 2, 3}) + hexLine(0x12, {4}) + kEnd,
         "line 2: address 0x0012"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            buildImage(readFirmwareHex(c.text));
            // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The records are made by hand because the builder refuses input that writes an address twice.
TEST(ImageBuilder, FactsSeeOverlapsAndAMissingEndRecord) {
    FirmwareRecord a{};
    a.Length = 4;
    a.Address = 0x20;
    FirmwareRecord b = a;
    b.Address = 0x22;
    const FirmwareRecord records[] = {a, b};
    const ImageFacts facts = describeImage(records);
    // The first record covers 0x20 to 0x23 and the second 0x22 to 0x25, so 0x22 and 0x23 are
    // written twice and the two merge into one range.
    EXPECT_EQ(facts.addressesWrittenTwice, 2u);
    EXPECT_FALSE(facts.endsWithEndRecord);
    EXPECT_EQ(facts.ranges, (std::vector<AddressRange>{{0x20, 0x25}}));
}
