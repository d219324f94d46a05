// Every call end to end: the library in this process (and in child processes), the real daemon
// kxqmusb as a separate process, emulated modules running the real firmware. A tap between the
// library and the daemon shows exactly which requests reached the module, in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "device_dir.h"
#include "frame_tap.h"
#include "message_sink.h"
#include "qm_protocol.h"
#include "qmwin32.h"

namespace {

using namespace qmtest;

// The bulk writes in the tap's log, as the module received them.
std::vector<std::vector<std::uint8_t>> writes(const std::vector<TapRequest>& log) {
    // Entries keep their log order, and command packets and data packets come out alike, so a
    // block write or a record gives two elements: the command, then its data.
    std::vector<std::vector<std::uint8_t>> out;
    for (const TapRequest& r : log)
        if (r.code == QMUSB_IOCTL_BULK_WRITE) out.push_back(r.sent);
    return out;
}

// Matches the first byte of any bulk write, so a data packet that happens to begin with the same
// value counts as well. Use it where the data sent cannot start with that byte.
bool sentCommand(const std::vector<TapRequest>& log, std::uint8_t command) {
    for (const auto& w : writes(log))
        if (!w.empty() && w[0] == command) return true;
    return false;
}

// Runs each test against a fresh daemon with two modules and a tap in front of it. A test begins
// with unit 1 open and an empty log; unit 2 is there but the test must open it itself.
class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here skips the test body, while TearDown still runs.
        ASSERT_TRUE(daemon.ready()) << "the daemon did not bring its modules up";
        // The library must look in the tap's directory, not the daemon's, and this has to be set
        // before the open; otherwise requests would go past the tap and the log would miss them.
        useDeviceDir(tapDir.path());
        ASSERT_EQ(QM_OpenDevice(1), 1);
        // Drops whatever the open itself put in the log, so that tests can check exact entry
        // counts.
        tap.clearLog();
    }
    void TearDown() override {
        // Closing a unit that was never opened does no harm, so the loop need not know which units
        // a test used.
        for (unsigned u = 1; u <= 4; ++u) QM_CloseDevice(u);
    }

    // The order of these members matters: the daemon and the tap take the directories' paths when
    // they are built, and members are destroyed in reverse, so the tap goes first, then the
    // daemon, and the directories last.
    TempDir deviceDir, tapDir;
    DaemonProcess daemon{deviceDir.path(), 2};
    FrameTap tap{tapDir.path(), deviceDir.path(), 2};
};

// 257 is 0x101 and 258 is 0x102, so their low bytes name units 1 and 2; 0 and 5 fall outside 1 to
// 4. Unit 3 is a valid number that fails because the daemon runs two modules.
TEST_F(ModuleTest, OpenTakesTheLowByteAndKeepsOneConnectionPerUnit) {
    // An exchange on each open unit makes sure the tap has taken every connection made so far.
    std::uint8_t status = 0;
    EXPECT_EQ(QM_OpenDevice(1), 1);
    EXPECT_EQ(QM_OpenDevice(257), 1);  // unit 1 again: still one connection
    EXPECT_EQ(QM_GetStatus(1, &status), 1);
    EXPECT_EQ(tap.connections(), 1);
    EXPECT_EQ(QM_OpenDevice(258), 1);  // unit 2
    EXPECT_EQ(QM_GetStatus(2, &status), 1);
    EXPECT_EQ(tap.connections(), 2);
    EXPECT_EQ(QM_OpenDevice(3), 0);  // no third module
    EXPECT_EQ(QM_OpenDevice(0), 0);
    EXPECT_EQ(QM_OpenDevice(5), 0);
    EXPECT_EQ(QM_GetBaseUnitRevisionLevel(258), QM_FIRMWARE_RELEASE);
    // The second close finds the unit already closed and still reports success.
    EXPECT_EQ(QM_CloseDevice(2), 1);
    EXPECT_EQ(QM_CloseDevice(2), 1);
}

// The command packet is the command byte, the address, a zero, then the count with its low byte
// first. The data follows as 16-bit words, so 0x12345 loses its top bit and goes out as 45 23.
TEST_F(ModuleTest, BlockWritesSendLowBytesFirstAndReadBack) {
    const std::int32_t words[] = {0x12345, 7};
    EXPECT_EQ(QM_WriteBlock(1, 40, 0, 2, words), 2);
    const auto w = writes(tap.log());
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], (std::vector<std::uint8_t>{0xC1, 40, 0, 2, 0}));
    EXPECT_EQ(w[1], (std::vector<std::uint8_t>{0x45, 0x23, 0x07, 0x00}));

    // Four slots filled with -1 for a read of two words: the unused ones show whether the call
    // writes past what it received.
    std::int32_t back[4] = {-1, -1, -1, -1};
    EXPECT_EQ(QM_ReadBlock(1, 40, 0, 2, back), 2);
    EXPECT_EQ(back[0], 0x2345);
    EXPECT_EQ(back[1], 7);
    EXPECT_EQ(back[2], -1) << "nothing stored past the words received";
    std::int32_t word = -1;
    // Address 41 holds the second word of the block written at 40, so the address advances by one
    // per word, not per byte.
    EXPECT_EQ(QM_ReadWord(1, 41, &word), 1);
    EXPECT_EQ(word, 7);
    const std::uint16_t value = 0xBEEF;
    EXPECT_EQ(QM_WriteWord(1, 50, &value), 1);
    EXPECT_EQ(QM_ReadWord(1, 50, &word), 1);
    // The top bit of 0xBEEF is set, yet the value comes back positive: words are zero-extended
    // into the 32-bit result.
    EXPECT_EQ(word, 0xBEEF);
}

TEST_F(ModuleTest, CountsOfOneAnd2048AreTakenAndTheLimitsRefused) {
    Sink sink;
    // One element more than the largest count, so that slot 2048 can serve as a guard on the read
    // and the refused count of 2049 still stays within the buffer.
    std::vector<std::int32_t> words(2049);
    // The largest value is 2047 * 3 = 6141, which fits a 16-bit word without being cut.
    for (int i = 0; i < 2048; ++i) words[i] = i * 3;
    EXPECT_EQ(QM_WriteBlock(1, 32, 0, 2048, words.data()), 2048);
    std::vector<std::int32_t> back(2049, -1);
    EXPECT_EQ(QM_ReadBlock(1, 32, 0, 2048, back.data()), 2048);
    EXPECT_EQ(back[2048], -1);
    EXPECT_EQ(QM_ReadBlock(1, 32, 0, 1, back.data()), 1);
    EXPECT_TRUE(sink.messages.empty());
    tap.clearLog();
    for (std::uint32_t count : {0u, 2049u}) {
        EXPECT_EQ(QM_WriteBlock(1, 32, 0, count, words.data()), 0);
        EXPECT_EQ(QM_ReadBlock(1, 32, 0, count, back.data()), 0);
    }
    // Two counts times two calls: one message for each refusal.
    ASSERT_EQ(sink.messages.size(), 4u);
    for (const Message& m : sink.messages) EXPECT_EQ(m.text, "Requested length is not valid");
    EXPECT_TRUE(tap.log().empty());
}

// Option 2 clears the high byte of every word and option 4 the low byte, so 0x1234 becomes 0x34 or
// 0x1200, and 6 leaves nothing. Option 1 makes the call ask for the status before it sends the
// read.
TEST_F(ModuleTest, ReadBlockOptionsClearBytesAndAskTheStatusFirst) {
    const std::int32_t words[] = {0x1234, 0xABCD, 0x00FF, 0xFF00};
    ASSERT_EQ(QM_WriteBlock(1, 60, 0, 4, words), 4);
    struct Case {
        std::uint32_t options;
        std::int32_t expected[4];
    };
    const Case cases[] = {
        {0, {0x1234, 0xABCD, 0x00FF, 0xFF00}},
        {2, {0x34, 0xCD, 0xFF, 0x00}},
        {4, {0x1200, 0xAB00, 0x0000, 0xFF00}},
        {6, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Cleared on each pass, so the single write found below belongs to this case.
        tap.clearLog();
        std::int32_t back[4] = {-1, -1, -1, -1};
        EXPECT_EQ(QM_ReadBlock(1, 60, c.options, 4, back), 4) << c.options;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], c.expected[i]) << c.options << " " << i;
        const auto w = writes(tap.log());
        ASSERT_EQ(w.size(), 1u) << "options 0, 2, 4, 6 send the read command only";
        EXPECT_EQ(w[0], (std::vector<std::uint8_t>{0xC3, 60, static_cast<std::uint8_t>(c.options),
                                                   4, 0}));
    }

    // Option 1: the status first. While the module reports no data, the read is never sent.
    tap.editReplies([](const TapRequest& r, std::vector<std::uint8_t>& data) {
        // A requested length of 1 picks out the status reply; the four data words would be asked
        // for as 8 bytes. The size check makes sure there is a byte to edit.
        if (r.code == QMUSB_IOCTL_BULK_READ && r.outputLength == 1 && data.size() == 1)
            data[0] |= QM_STATUS_NO_DATA;
    });
    tap.clearLog();
    std::int32_t back[4] = {-1, -1, -1, -1};
    // The call reports zero words and leaves the buffer as it was, and the log holds the status
    // command alone.
    EXPECT_EQ(QM_ReadBlock(1, 60, 1, 4, back), 0);
    EXPECT_EQ(back[0], -1);
    auto w = writes(tap.log());
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], std::vector<std::uint8_t>{0xC4});
    EXPECT_FALSE(sentCommand(tap.log(), 0xC3));

    // The bit is now forced to clear, so the read goes ahead whatever the module's own status
    // says.
    tap.editReplies([](const TapRequest& r, std::vector<std::uint8_t>& data) {
        if (r.code == QMUSB_IOCTL_BULK_READ && r.outputLength == 1 && data.size() == 1)
            data[0] &= static_cast<std::uint8_t>(~QM_STATUS_NO_DATA);
    });
    tap.clearLog();
    const int got = QM_ReadBlock(1, 60, 1, 4, back);
    w = writes(tap.log());
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], std::vector<std::uint8_t>{0xC4});
    EXPECT_EQ(w[1], (std::vector<std::uint8_t>{0xC3, 60, 1, 4, 0}));
    // The firmware itself may stop early when its data line is low; what came is whole words.
    EXPECT_GE(got, 0);
    EXPECT_LE(got, 4);
}

// 32 words make a 64-byte reply. Cut to 63 bytes it holds 31 whole words and one stray byte, which
// is dropped: the call returns 31 and slot 31 keeps its -7.
TEST_F(ModuleTest, AnOddReplyGivesTheWholeWordsOnly) {
    tap.editReplies([](const TapRequest& r, std::vector<std::uint8_t>& data) {
        if (r.code == QMUSB_IOCTL_BULK_READ && r.outputLength == 64 && data.size() == 64)
            data.resize(63);
    });
    std::int32_t block[41] = {};
    block[31] = -7;
    EXPECT_EQ(QM_ReadBlock(1, 0, 0, 32, block), 31);
    EXPECT_EQ(block[31], -7);
}

TEST_F(ModuleTest, UserPortStatusAndFrameNumber) {
    std::uint8_t value = 0;
    EXPECT_EQ(QM_USRConfig(1, &value), 1);
    value = 0x5A;
    EXPECT_EQ(QM_USRWrite(1, &value), 1);
    tap.clearLog();
    // A marker value, so that the check below can tell a stored reply from an untouched variable.
    value = 0xEE;
    EXPECT_EQ(QM_USRRead(1, &value), 1);
    EXPECT_NE(value, 0xEE);
    const auto log = tap.log();
    // One exchange is two entries: the command written to pipe 1, then a one-byte read from pipe
    // 0.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].sent, std::vector<std::uint8_t>{0xC9});
    EXPECT_EQ(log[0].input, std::vector<std::uint8_t>{1});
    EXPECT_EQ(log[1].code, QMUSB_IOCTL_BULK_READ);
    EXPECT_EQ(log[1].input, std::vector<std::uint8_t>{0});
    EXPECT_EQ(log[1].outputLength, 1u);

    std::uint8_t status = 0;
    EXPECT_EQ(QM_GetStatus(1, &status), 1);
    const auto first = static_cast<std::uint32_t>(QM_GetUSBFrameNumber(1));
    EXPECT_NE(first, 0u);
    // USB counts one frame per millisecond, so 20 ms leaves room for about 20 frames. Testing for
    // a different number, not a larger one, also holds if the counter wraps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(static_cast<std::uint32_t>(QM_GetUSBFrameNumber(1)), first);
}

// Each pipe is aborted before it is reset, and pipe 0 is finished before pipe 1 is touched.
// Exactly four requests are expected, none of which asks for output.
TEST_F(ModuleTest, CleanPipesAbortsAndResetsReplyPipeThenCommandPipe) {
    EXPECT_EQ(QM_CleanPipes(1), 1);
    const auto log = tap.log();
    ASSERT_EQ(log.size(), 4u);
    const std::uint32_t codes[] = {QMUSB_IOCTL_ABORT_PIPE, QMUSB_IOCTL_RESET_PIPE,
                                   QMUSB_IOCTL_ABORT_PIPE, QMUSB_IOCTL_RESET_PIPE};
    const std::uint8_t pipes[] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].code, codes[i]) << i;
        EXPECT_EQ(log[i].input, std::vector<std::uint8_t>{pipes[i]}) << i;
        EXPECT_EQ(log[i].outputLength, 0u) << i;
    }
    std::uint8_t status = 0;
    EXPECT_EQ(QM_GetStatus(1, &status), 1) << "the module still answers";
}

TEST_F(ModuleTest, IdentityFromErasedToProgrammedAndCut) {
    // The fields hold 8, 24, 5 and 50 characters; each buffer has one more for the terminating
    // zero.
    char f1[9], f2[25], f3[6], f4[51];
    EXPECT_EQ(QM_Identify(1, f1, f2, f3, f4), 1);
    // The daemon starts in a new directory for this test, so no identity has been programmed yet
    // and each field reads as the placeholder text.
    for (const char* f : {f1, f2, f3, f4}) EXPECT_STREQ(f, "N/A");

    EXPECT_EQ(QM_ProgramModuleIdentity(1, "A", "B", "C", "D"), 1);
    EXPECT_EQ(QM_Identify(1, f1, f2, f3, f4), 1);
    EXPECT_STREQ(f1, "A");
    EXPECT_STREQ(f2, "B");
    EXPECT_STREQ(f3, "C");
    EXPECT_STREQ(f4, "D");

    // These strings fill their fields to the last character, the case where the terminator has to
    // come from the reading side.
    const std::string full[] = {std::string(8, '1'), std::string(24, '2'), std::string(5, '3'),
                                std::string(50, '4')};
    EXPECT_EQ(QM_ProgramModuleIdentity(1, full[0].c_str(), full[1].c_str(), full[2].c_str(),
                                       full[3].c_str()),
              1);
    EXPECT_EQ(QM_Identify(1, f1, f2, f3, f4), 1);
    EXPECT_EQ(full[0], f1);
    EXPECT_EQ(full[1], f2);
    EXPECT_EQ(full[2], f3);
    EXPECT_EQ(full[3], f4);

    // Longer strings are cut to their fields; the record sent is 94 bytes whatever comes in.
    const std::string longer[] = {"ABCDEFGHIJ", std::string(30, 'x'), "1234567",
                                  std::string(60, 'y')};
    tap.clearLog();
    EXPECT_EQ(QM_ProgramModuleIdentity(1, longer[0].c_str(), longer[1].c_str(), longer[2].c_str(),
                                       longer[3].c_str()),
              1);
    const auto w = writes(tap.log());
    ASSERT_EQ(w.size(), 2u);
    // The record command names record 2, and the 94 bytes follow as a separate write.
    EXPECT_EQ(w[0], (std::vector<std::uint8_t>{0xC6, 2}));
    EXPECT_EQ(w[1].size(), 94u);
    EXPECT_EQ(QM_Identify(1, f1, f2, f3, f4), 1);
    // Ten characters are cut to 8, 30 to 24, 7 to 5 and 60 to 50, and the results are still
    // terminated.
    EXPECT_STREQ(f1, "ABCDEFGH");
    EXPECT_EQ(std::string(f2), std::string(24, 'x'));
    EXPECT_STREQ(f3, "12345");
    EXPECT_EQ(std::string(f4), std::string(50, 'y'));
}

// The codes go in as 16-bit values and come out in 32-bit ones; 0xFEDC, with its top bit set,
// shows that no sign is carried over. The marker comes back as one character and a zero.
TEST_F(ModuleTest, DeviceCodesAndCalibrationRoundTrip) {
    std::int32_t c1 = 0, c2 = 0, c3 = 0;
    char marker[2] = {'?', '?'};
    const std::uint16_t p1 = 0x1234, p2 = 0xFEDC, p3 = 0x0102;
    EXPECT_EQ(QM_ProgramDeviceCodes(1, &p1, &p2, &p3, "S"), 1);
    EXPECT_EQ(QM_ReadDeviceCodes(1, &c1, &c2, &c3, marker), 1);
    EXPECT_EQ(c1, 0x1234);
    EXPECT_EQ(c2, 0xFEDC);
    EXPECT_EQ(c3, 0x0102);
    EXPECT_EQ(marker[0], 'S');
    EXPECT_EQ(marker[1], 0);

    std::uint8_t cal[128], back[128];
    // The values run from 255 down to 128 with no repeats, so a shifted or swapped byte would show
    // in the comparison.
    for (int i = 0; i < 128; ++i) cal[i] = static_cast<std::uint8_t>(255 - i);
    EXPECT_EQ(QM_ProgramCalData(1, cal), 1);
    EXPECT_EQ(QM_ReadCalData(1, back), 1);
    EXPECT_EQ(std::memcmp(cal, back, 128), 0);

    // A record that comes back short is refused and leaves the caller's buffers alone.
    tap.editReplies([](const TapRequest& r, std::vector<std::uint8_t>& data) {
        // Only replies longer than two bytes lose their last one, so the 128-byte calibration
        // record arrives as 127 bytes while one-byte and one-word replies pass unchanged.
        if (r.code == QMUSB_IOCTL_BULK_READ && data.size() > 2) data.resize(data.size() - 1);
    });
    // Markers for the refused reads: a call that copied before checking the length would overwrite
    // them.
    std::memset(back, 0x77, sizeof back);
    c1 = -5;
    EXPECT_EQ(QM_ReadCalData(1, back), 0);
    EXPECT_EQ(back[0], 0x77);
    EXPECT_EQ(QM_ReadDeviceCodes(1, &c1, &c2, &c3, marker), 0);
    EXPECT_EQ(c1, -5);
}

TEST_F(ModuleTest, RevisionAndTheTwoDisplays) {
    Sink sink;
    EXPECT_EQ(QM_GetBaseUnitRevisionLevel(1), QM_FIRMWARE_RELEASE);
    EXPECT_EQ(QM_ShowDeviceDescriptor(1), 1);
    // One message after two calls: reading the revision shows none.
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].title, "QM4200 Device Descriptor");
    EXPECT_EQ(sink.messages[0].icon, QMWIN32_ICON_NONE);
    const std::string& text = sink.messages[0].text;
    // 18 bytes: a line of 16, then a line of 2, each line opened by "\n\r".
    ASSERT_EQ(text.size(), 2 + 16 * 3 + 2 + 2 * 3);
    // A USB device descriptor starts with its own length, 18, which is 12 in hexadecimal. The
    // second line starts at offset 50, after 2 + 16 * 3 characters.
    EXPECT_EQ(text.substr(0, 5), "\n\r12 ");
    EXPECT_EQ(text.substr(50, 2), "\n\r");
    EXPECT_EQ(QM_ShowInterfaceInfo(1), 1);
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[1].title, "QM4200 Interface Information");
    EXPECT_EQ(sink.messages[1].text.substr(0, 2), "\n\r");
    EXPECT_TRUE(tap.log().size() == 3 && !sentCommand(tap.log(), 0xC4)) << "no bulk traffic";
}

// Replaces an existing file. The folder must already exist and be writable. Returning the path
// lets a caller create the file and name it in one expression.
std::string writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// A configuration image the module's FPGA accepts, `total` bytes long: padding, sync word,
// length, payload and checksum.
std::vector<std::uint8_t> fpgaImage(std::size_t total, std::size_t payload) {
    // The 10 bytes beside padding and payload are 4 of sync word, 4 of length and 2 of checksum,
    // so 1000 with a payload of 900 gets 90 bytes of padding. The total must be at least payload +
    // 10, or the unsigned subtraction wraps round.
    std::vector<std::uint8_t> image(total - payload - 10, 0xFF);
    for (std::uint8_t b : {0x5A, 0xA5, 0x3C, 0xC3}) image.push_back(b);
    // The length goes out high byte first: 900 is 0x384 and becomes 00 00 03 84.
    for (int shift = 24; shift >= 0; shift -= 8)
        image.push_back(static_cast<std::uint8_t>(payload >> shift));
    // The checksum covers the payload alone and is kept modulo 65536.
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < payload; ++i) {
        const auto b = static_cast<std::uint8_t>(i * 7 + 1);
        image.push_back(b);
        sum = static_cast<std::uint16_t>(sum + b);
    }
    // High byte first, like the length.
    image.push_back(static_cast<std::uint8_t>(sum >> 8));
    image.push_back(static_cast<std::uint8_t>(sum));
    return image;
}

// 65535 is the largest size a 16-bit length can carry, and it splits into 31 chunks of 2048 bytes
// and one of 2047, since 31 * 2048 = 63488. The load is framed by a start command with the length
// and a closing command.
TEST_F(ModuleTest, FpgaLoadOf65535BytesIn32ChunksAndTheRefusals) {
    Sink sink;
    const std::string full = writeFile(tapDir.path() + "/full.bit", fpgaImage(65535, 65000));
    EXPECT_EQ(QM_WriteKSeriesFPGA(1, full.c_str()), 1) << "the FPGA took the image";
    auto w = writes(tap.log());
    ASSERT_EQ(w.size(), 1u + 32u + 1u);
    // Both length bytes are 0xFF here, so this check does not show their order.
    EXPECT_EQ(w[0], (std::vector<std::uint8_t>{0xCA, 0xFF, 0xFF}));
    for (int i = 1; i <= 31; ++i) EXPECT_EQ(w[i].size(), 2048u) << i;
    EXPECT_EQ(w[32].size(), 2047u);
    EXPECT_EQ(w[33], std::vector<std::uint8_t>{0xCB});

    // A damaged image loads but leaves the done line low.
    std::vector<std::uint8_t> bad = fpgaImage(1000, 900);
    // Flips one bit in the low checksum byte. Length and payload stay valid, so the checksum is
    // the one thing that no longer agrees.
    bad.back() ^= 1;
    const std::string damaged = writeFile(tapDir.path() + "/damaged.bit", bad);
    EXPECT_EQ(QM_WriteKSeriesFPGA(1, damaged.c_str()), 0);

    // Both files below must be refused before anything goes out, which the empty log then proves.
    tap.clearLog();
    const std::string tooBig = writeFile(tapDir.path() + "/big.bit", fpgaImage(65536, 100));
    EXPECT_EQ(QM_WriteKSeriesFPGA(1, tooBig.c_str()), 0);
    const std::string missing = tapDir.path() + "/missing.bit";
    EXPECT_EQ(QM_WriteKSeriesFPGA(1, missing.c_str()), 0);
    EXPECT_TRUE(tap.log().empty());
    ASSERT_EQ(sink.messages.size(), 1u) << "the missing file shows nothing";
    EXPECT_EQ(sink.messages[0].text, "Requested length is not valid");
}

// qmtool as a user runs it: one command per process, its exit status, standard output and
// standard error.
struct ToolRun {
    // Stays -1 when the tool could not be started or was ended by a signal, which no expected
    // status matches.
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Waits for the tool to end before reading its output, so the text is complete. The output files
// have fixed names and are truncated at each start, so runs that share a directory must follow one
// another.
ToolRun runTool(const std::string& dir, const std::vector<std::string>& args) {
    const std::string out = dir + "/tool.out", err = dir + "/tool.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With no input behind it, a tool that reads standard input gets end of file instead of
    // blocking the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv = {const_cast<char*>(QMTOOL_PATH)};
    // The array holds pointers into the caller's strings, which must live until the spawn; the
    // null added after the loop ends the list.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ToolRun run;
    pid_t pid = 0;
    // posix_spawn returns an error number, 0 for success. Passing environ gives the tool this
    // process's environment.
    if (posix_spawn(&pid, QMTOOL_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

TEST_F(ModuleTest, QmtoolPrintsWhatTheModuleAnsweredAndExitsAsItsHelpSays) {
    const std::string good = writeFile(tapDir.path() + "/good.bit", fpgaImage(1000, 900));
    std::vector<std::uint8_t> bad = fpgaImage(1000, 900);
    bad.back() ^= 1;
    const std::string damaged = writeFile(tapDir.path() + "/damaged.bit", bad);
    const std::string cal =
        writeFile(tapDir.path() + "/cal.bin", std::vector<std::uint8_t>(128, 7));
    const std::string nowhere = tapDir.path() + "/no/such/folder/cal.bin";
    const std::string missing = tapDir.path() + "/missing.bit";

    // Every one-byte reply (status, user port) reads 0xA5, or has the no-data bit set.
    const auto answerA5 = [](const TapRequest& r, std::vector<std::uint8_t>& data) {
        if (r.code == QMUSB_IOCTL_BULK_READ && r.outputLength == 1 && data.size() == 1)
            data[0] = 0xA5;
    };
    const auto noData = [](const TapRequest& r, std::vector<std::uint8_t>& data) {
        if (r.code == QMUSB_IOCTL_BULK_READ && r.outputLength == 1 && data.size() == 1)
            data[0] |= QM_STATUS_NO_DATA;
    };
    using Edit = std::function<void(const TapRequest&, std::vector<std::uint8_t>&)>;
    // Standard output is compared as a whole, but standard error by a fragment, because its full
    // wording is not fixed here.
    struct Case {
        std::vector<std::string> args;
        Edit edit;
        int status;
        const char* out;  // the whole standard output, or nullptr when it does not matter
        std::string err;  // a part of standard error ("" for none expected)
    };
    // The rows show the exit statuses: 0 for success, 1 when the load or the open fails, 2 for a
    // bad command line, 3 when the module has no data, 4 for a file that cannot be used. The 165
    // expected on output is 0xA5 in decimal.
    const Case cases[] = {
        {{"status"}, answerA5, 0, "165\n", ""},
        {{"usr-read"}, answerA5, 0, "165\n", ""},
        {{"read-block", "0", "1", "4"}, noData, 3, "\n", "the module has no data"},
        {{"fpga-load", good}, nullptr, 0, "1\n", ""},
        {{"fpga-load", damaged}, nullptr, 1, "0\n", "done line stayed low"},
        {{"fpga-load", missing},
         nullptr,
         4,
         "failed\n",
         "cannot read " + missing + ": No such file or directory"},
        {{"read-cal", nowhere}, nullptr, 4, "failed\n", "cannot write " + nowhere},
        {{"program-cal", missing}, nullptr, 4, "failed\n", "cannot read"},
        {{"program-cal", good}, nullptr, 4, "failed\n", "a calibration record is 128"},
        {{"program-cal", cal}, nullptr, 0, "1\n", ""},
        {{"--unit", "5", "status"}, nullptr, 2, "", "the unit must be 1 to 4, not \"5\""},
        {{"--unit", "0", "status"}, nullptr, 2, "", "the unit must be 1 to 4, not \"0\""},
        {{"--unit"}, nullptr, 2, "", "--unit needs a value"},
        {{"--unit", "3", "status"}, nullptr, 1, "failed\n", "no device QMUSB-3"},
        {{"frobnicate"}, nullptr, 2, "", "unknown command"},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        // An edit is installed on every pass, an empty one where the row has none, so that the
        // edit of an earlier row does not change the replies of a later one.
        tap.editReplies(c.edit ? c.edit
                               : Edit([](const TapRequest&, std::vector<std::uint8_t>&) {}));
        const ToolRun run = runTool(tapDir.path(), c.args);
        EXPECT_EQ(run.status, c.status) << name << run.err;
        if (c.out) {
            EXPECT_EQ(run.out, c.out) << name;
        }
        // The empty case needs its own comparison: searching for an empty string succeeds in any
        // text and would let unexpected errors through.
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "") << name;
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << name << ": " << run.err;
        }
    }
}

}  // namespace
