// The data file reader and writer on real files: layout, record counts, notes, and every kind of
// damaged file refused with a clear reason.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "files/data_file.h"

namespace orvo::files {
namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty vector, so a
// missing file shows up as a wrong size or content, not as an error of its own.
std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are on disk before the caller reads them. An existing file is cut to the new content, which lets
// the damage cases reuse one name.
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}
// Copies the bytes because a float in a record need not lie on a 4-byte boundary: 22046 is not a
// multiple of 4. The caller must keep offset + 4 within the vector.
float floatAt(const std::vector<unsigned char>& b, std::size_t offset) {
    float v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}
void putFloatAt(std::vector<unsigned char>& b, std::size_t offset, float v) {
    std::memcpy(b.data() + offset, &v, 4);
}

// googletest builds a new fixture for each test, so each has its own temporary folder, removed
// with its contents when the fixture is destroyed.
class DataFileTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::string path(const std::string& name) const {
        return dir.path().toStdString() + "/" + name;
    }

    // A recording of memory `memory` whose samples 1..writeIndex-1 are k + 0.25 and -k / 8.
    struct Rec {
        RecordSettings settings;
        std::vector<float> current, temperature;
    };
    // Slots count from 1, hence memory + 1 elements with element 0 left at zero. The sample values
    // are multiples of 1/4 and 1/8 that a float holds exactly at the sizes used here, so the tests
    // can compare with == after a round trip.
    static Rec recording(float writeIndex, float memory = 100000.0f) {
        Rec r;
        r.settings.memorySize = memory;
        r.settings.writeIndex = writeIndex;
        r.settings.plotEnd = writeIndex;
        r.current.assign(static_cast<std::size_t>(memory) + 1, 0.0f);
        r.temperature = r.current;
        for (int k = 1; k < static_cast<int>(writeIndex); ++k) {
            r.current[k] = static_cast<float>(k) + 0.25f;
            r.temperature[k] = -static_cast<float>(k) / 8.0f;
        }
        return r;
    }
    // Returns void because ASSERT_TRUE needs that. A failure ends only this helper; the calling
    // test runs on.
    void save(const std::string& file, const Rec& r) {
        FileError error;
        ASSERT_TRUE(writeDataFile(file, r.settings, r.current, r.temperature, error))
            << error.reason;
    }
};

TEST_F(DataFileTest, SixThousandSamplesGiveThreeRecordsWithTheSamplesInPlace) {
    Rec r = recording(6001);
    // Two different bytes, so that the byte order on disk can be checked below.
    r.settings.temperatureSpan = 0x1234;
    r.settings.temperatureBase = 12.5f;
    r.settings.compensationOff = 1;
    save(path("a.orv"), r);
    const auto b = readBytes(path("a.orv"));
    // Three records of 22064 bytes. The settings are repeated in each record, which is why the
    // loop checks them three times.
    ASSERT_EQ(b.size(), 66192u);
    for (int rec = 0; rec < 3; ++rec) {
        const std::size_t base = static_cast<std::size_t>(rec) * kRecordBytes;
        EXPECT_EQ(floatAt(b, base + 0), 100000.0f);
        EXPECT_EQ(floatAt(b, base + 4), 6001.0f);
        EXPECT_EQ(floatAt(b, base + 36), 0.0f) << "element 0 is written as 0";
        EXPECT_EQ(floatAt(b, base + 12040), 0.0f);
        // Element k of record r carries sample (r - 1) x 2500 + k.
        EXPECT_EQ(floatAt(b, base + 40), rec * 2500 + 1 + 0.25f);
        // The last element of the third record would be sample 7500, which was not recorded and is
        // zero, so only the two full records are checked here.
        if (rec < 2) {
            EXPECT_EQ(floatAt(b, base + 12044 + 4 * 2499), -(rec * 2500 + 2500) / 8.0f);
        }
        // The 16-bit span at 22044 is followed directly by the float at 22046.
        EXPECT_EQ(b[base + 22044], 0x34);
        EXPECT_EQ(b[base + 22045], 0x12);
        EXPECT_EQ(floatAt(b, base + 22046), 12.5f);
        EXPECT_EQ(b[base + 22062], 1);
    }
    // Samples 6001..7500 were never recorded: they carry the arrays' zeros.
    EXPECT_EQ(floatAt(b, 2 * kRecordBytes + 36 + 4 * 1001), 0.0f);

    LoadedRecording back;
    FileError error;
    ASSERT_TRUE(readDataFile(path("a.orv"), back, error)) << error.reason;
    // Compares the whole arrays: the length must be memory size + 1, and the slots beyond the
    // three records must come back as zeros.
    EXPECT_EQ(back.current, r.current);
    EXPECT_EQ(back.temperature, r.temperature);
    EXPECT_EQ(back.settings.temperatureSpan, 0x1234);
    EXPECT_EQ(back.settings.compensationOff, 1);
}

// The count is writeIndex / 2500 rounded up, so the slot at the write index has a place too: 2501
// means 2500 samples, which one record could hold, yet two are written.
TEST_F(DataFileTest, RecordCountFollowsTheSampleCount) {
    const struct {
        float writeIndex;
        std::size_t records;
    } cases[] = {{2, 1}, {2500, 1}, {2501, 2}, {5001, 3}, {100000, 40}};
    for (const auto& k : cases) {
        save(path("n.orv"), recording(k.writeIndex));
        EXPECT_EQ(readBytes(path("n.orv")).size(), k.records * kRecordBytes) << k.writeIndex;
    }
}

TEST_F(DataFileTest, NotesAreCutToTwoThousandBytesAndPaddedWithSpaces) {
    EXPECT_EQ(notesToBytes(std::string(2100, 'x')), std::string(2000, 'x'));
    const std::string shortNotes = notesToBytes("Notes:\nbuffer pH 7.4, 25\u00B0C \u4E2D");
    EXPECT_EQ(shortNotes.size(), 2000u);
    // Each newline becomes CR LF, the degree sign the single byte B0, and a character with no
    // single-byte form a question mark. The literal is split after \xB0 because the C that follows
    // would be read as another hex digit.
    EXPECT_EQ(shortNotes.substr(0, 29),
              "Notes:\r\nbuffer pH 7.4, 25\xB0"
              "C ?");
    EXPECT_EQ(shortNotes.back(), ' ');
    const std::string back = notesFromBytes(shortNotes);
    EXPECT_EQ(back.substr(0, 27), "Notes:\nbuffer pH 7.4, 25\u00B0C");
    EXPECT_EQ(back, "Notes:\nbuffer pH 7.4, 25\u00B0C ?") << "the pad of spaces is not text";
    // The question mark stays as it is, so the loss happens only on the first conversion and later
    // round trips are stable.
    EXPECT_EQ(notesToBytes(back), shortNotes) << "and comes back on writing";
}

TEST_F(DataFileTest, LargerMemoryFileReadsWhole) {
    Rec r = recording(4000001, 5000000);
    save(path("big.orv"), r);
    LoadedRecording back;
    FileError error;
    ASSERT_TRUE(readDataFile(path("big.orv"), back, error)) << error.reason;
    EXPECT_EQ(back.current.size(), 5000001u);
    // Between 2^21 and 2^22 neighbouring floats are 0.25 apart, so 4000000.25 is still exact.
    EXPECT_EQ(back.current[4000000], 4000000.25f);
}

TEST_F(DataFileTest, ShortRecordingSavedOverALongerFileReadsBackShort) {
    save(path("f.orv"), recording(9000));
    Rec shortRec = recording(300);
    save(path("f.orv"), shortRec);
    // The 9000-slot file took four records. One record left shows that the old tail is gone, not
    // merely ignored by the reader.
    EXPECT_EQ(readBytes(path("f.orv")).size(), kRecordBytes);
    LoadedRecording back;
    FileError error;
    ASSERT_TRUE(readDataFile(path("f.orv"), back, error));
    EXPECT_EQ(back.settings.writeIndex, 300.0f);
    EXPECT_EQ(back.current, shortRec.current);
}

TEST_F(DataFileTest, DamagedFilesAreRefusedWithTheirReason) {
    save(path("good.orv"), recording(6001));
    const auto good = readBytes(path("good.orv"));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case damages a copy of a good three-record file. A case that changes a setting in the
    // first record alone also leaves it different from the other two, yet the reason expected is
    // the one about the value itself, not the disagreement.
    const struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
        const char* reason;
    } cases[] = {
        {"empty", [](auto& b) { b.clear(); }, "empty"},
        {"shorter than a record", [](auto& b) { b.resize(22063); }, "shorter than one record"},
        {"fewer records than its samples", [](auto& b) { b.resize(2 * kRecordBytes); }, "needs 3"},
        {"memory size none of six", [](auto& b) { putFloatAt(b, 0, 150000.0f); }, "memory size"},
        {"negative memory size", [](auto& b) { putFloatAt(b, 0, -100000.0f); }, "memory size"},
        {"write index 0", [](auto& b) { putFloatAt(b, 4, 0.0f); }, "outside"},
        {"write index past memory", [](auto& b) { putFloatAt(b, 4, 100001.0f); }, "outside"},
        {"write index not whole", [](auto& b) { putFloatAt(b, 4, 6000.5f); }, "outside"},
        {"NaN setting", [nan](auto& b) { putFloatAt(b, 28, nan); }, "not a number"},
        {"infinite span", [](auto& b) { putFloatAt(b, 20, INFINITY); }, "not a number"},
        {"NaN trailing setting", [nan](auto& b) { putFloatAt(b, 22046, nan); }, "not a number"},
        {"zero sample interval", [](auto& b) { putFloatAt(b, 28, 0.0f); }, "not usable"},
        {"records disagree", [](auto& b) { putFloatAt(b, kRecordBytes + 16, 800.0f); },
         "record 2 disagrees"},
        {"NaN recorded sample", [nan](auto& b) { putFloatAt(b, 2 * kRecordBytes + 40, nan); },
         "sample is not a number"},
        {"conversion factor 0", [](auto& b) { putFloatAt(b, 32, 0.0f); }, "conversion factor"},
        // Drawn beyond the recording (plotEnd 6100): slot 6050 is shown and read out.
        {"infinite drawn slot",
         [](auto& b) {
             // plotEnd goes into all three records, since differing settings would be refused
             // first for another reason. Element 1050 of the third record is slot 5000 + 1050 =
             // 6050, past the last sample 6000 but below plotEnd.
             for (int r = 0; r < 3; ++r) putFloatAt(b, r * kRecordBytes + 8, 6100.0f);
             putFloatAt(b, 2 * kRecordBytes + 12040 + 4 * 1050, INFINITY);
         },
         "drawn sample is not a number"},
    };
    for (const auto& k : cases) {
        auto bytes = good;
        k.damage(bytes);
        writeBytes(path("bad.orv"), bytes);
        LoadedRecording out;
        FileError error;
        EXPECT_FALSE(readDataFile(path("bad.orv"), out, error)) << k.name;
        // invalid marks a file that was read but has bad content; a missing file leaves it false.
        EXPECT_TRUE(error.invalid) << k.name;
        EXPECT_NE(error.reason.find("not a valid Orvo data file"), std::string::npos) << k.name;
        EXPECT_NE(error.reason.find(k.reason), std::string::npos) << k.name << ": " << error.reason;
    }
    // A NaN in a slot after the recorded samples is never shown and does not make a file bad.
    auto bytes = good;
    // Element 1001 of the third record is slot 6001, the write index itself. plotEnd is also 6001
    // here, so the slot at plotEnd does not count as drawn.
    putFloatAt(bytes, 2 * kRecordBytes + 36 + 4 * 1001, nan);
    writeBytes(path("tail.orv"), bytes);
    LoadedRecording out;
    FileError error;
    EXPECT_TRUE(readDataFile(path("tail.orv"), out, error)) << error.reason;
    // Nor does what follows the records the samples need, a partial record included: readers
    // take those records and leave the rest.
    bytes = good;
    bytes.resize(bytes.size() + 10, 0xEE);
    writeBytes(path("partial.orv"), bytes);
    ASSERT_TRUE(readDataFile(path("partial.orv"), out, error)) << error.reason;
    EXPECT_EQ(out.settings.writeIndex, 6001.0f);
    EXPECT_EQ(out.current[6000], recording(6001).current[6000]);
}

TEST_F(DataFileTest, ReadAndWriteErrorsNameTheFileAndLeaveTheOldFile) {
    LoadedRecording out;
    FileError error;
    EXPECT_FALSE(readDataFile(path("missing.orv"), out, error));
    EXPECT_FALSE(error.invalid);
    EXPECT_NE(error.reason.find(path("missing.orv")), std::string::npos);
    // This is the system's own message text for a missing file.
    EXPECT_NE(error.reason.find("No such file"), std::string::npos);

    EXPECT_FALSE(readDataFile(dir.path().toStdString(), out, error));
    EXPECT_NE(error.reason.find("folder"), std::string::npos);

    Rec r = recording(3000);
    EXPECT_FALSE(
        writeDataFile(dir.path().toStdString(), r.settings, r.current, r.temperature, error));
    EXPECT_NE(error.reason.find("folder"), std::string::npos);

    EXPECT_FALSE(
        writeDataFile(path("no-such-folder/a.orv"), r.settings, r.current, r.temperature, error));
    EXPECT_NE(error.reason.find("no-such-folder/a.orv"), std::string::npos);

    // A write that fails part-way (here the file size limit, as a full disk would): the file
    // saved before stays whole and no partial file is left beside it.
    const std::string keep = path("keep.orv");
    save(keep, recording(2000));
    const auto before = readBytes(keep);
    // By default this signal ends the process when a write passes the size limit. Ignored, it lets
    // the write fail with an error that writeDataFile can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Write index 3000 needs two records, 44128 bytes, so 30000 stops the write after the first
    // record has fitted. Only the soft limit is lowered, so it can be raised again without
    // privileges.
    small.rlim_cur = 30000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after the limit is restored, because the limit holds for
    // the whole process and a failed check must not leave it in place.
    const bool wrote = writeDataFile(keep, r.settings, r.current, r.temperature, error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(wrote);
    EXPECT_NE(error.reason.find(keep), std::string::npos) << error.reason;
    EXPECT_NE(error.reason.find("too large"), std::string::npos) << error.reason;
    EXPECT_EQ(readBytes(keep), before);
    // Only keep.orv may remain, so this also covers the failed writes earlier in the test.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path().toStdString()))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1) << "no temporary file is left behind";
}

}  // namespace
}  // namespace orvo::files
