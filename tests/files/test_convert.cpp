// orvo-convert as a user runs it: a data file to CSV and back gives the same bytes; damaged input
// is refused with a reason and writes nothing.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "files/csv_table.h"
#include "files/data_file.h"

namespace orvo::files {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Outcome {
    int code;
    std::string err;
};
Outcome convert(const std::string& from, const std::string& to) {
    QProcess p;
    p.start(ORVO_CONVERT, {QString::fromStdString(from), QString::fromStdString(to)});
    p.waitForFinished(60000);
    return {p.exitCode(), p.readAllStandardError().toStdString()};
}

class ConvertTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::string path(const char* name) const { return dir.path().toStdString() + "/" + name; }
};

TEST_F(ConvertTest, DataFileToCsvAndBackIsIdentical) {
    RecordSettings settings;
    settings.writeIndex = 6001;
    settings.plotEnd = 5800;
    settings.viewStart = 5441.5f;
    settings.sampleInterval = 1.0f / 3.0f;
    settings.chartSamples = 600;
    settings.compensationOff = 0;
    settings.notesBytes = notesToBytes("pH 7.4\n\"quoted\" \\ tab\there 25\u00B0C");
    std::vector<float> current(100001, 0.0f), temperature(100001, 0.0f);
    for (int i = 1; i <= 7000; ++i) {
        current[i] = static_cast<float>(i) * 0.1f - 300.0f;  // many digits, negatives
        temperature[i] = 1.0f / static_cast<float>(i);
    }
    current[6500] = -0.0f;  // an older sample in a slot after the recording
    FileError error;
    ASSERT_TRUE(writeDataFile(path("a.orv"), settings, current, temperature, error));

    ASSERT_EQ(convert(path("a.orv"), path("a.csv")).code, 0);
    const std::string csv = slurp(path("a.csv"));
    EXPECT_NE(csv.find("sample,time (s),current (pA),temperature (C)\n1,0.3333333433,-299.9,1\n"),
              std::string::npos);
    EXPECT_NE(csv.find("# sampleInterval = 0.33333334\n"), std::string::npos);
    EXPECT_NE(csv.find("\n6000,2000.00006,"), std::string::npos)
        << "time = n x interval, as the window's readout and clipboard count it";
    EXPECT_NE(csv.find("# slot,6001,"), std::string::npos);
    ASSERT_EQ(convert(path("a.csv"), path("b.orv")).code, 0);
    EXPECT_EQ(slurp(path("b.orv")), slurp(path("a.orv")));
}

TEST_F(ConvertTest, DamagedInputIsRefusedWithItsReason) {
    std::ofstream(path("bad.orv")) << "not a recording";
    Outcome run = convert(path("bad.orv"), path("out.csv"));
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("not a valid Orvo data file"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.csv")));

    const struct {
        const char* table;
        const char* reason;
    } cases[] = {
        {"1,0,5,20\n", "column names"},
        {"sample,t,c,T\n1,0,5,20\n3,1,5,20\n", "line 3: samples must be numbered"},
        {"sample,t,c,T\n1,0,five,20\n", "line 2: the current and the temperature"},
        {"sample,t,c,T\n1,0,nan,20\n", "line 2:"},
        {"# memorySize = 123\nsample,t,c,T\n1,0,5,20\n", "memory size"},
        {"# notes = \"unterminated\nsample\n", "line 1: the notes"},
        {"sample,t,c,T\n1,0,5\n", "four columns"},
        // One sample fills one record, slots 1..2500: a data file has no place for slot 2501.
        {"sample,t,c,T\n1,0,5,20\n# slot,2501,1,2\n", "after the last record"},
        {"sample,t,c,T\n1,0,5,20\n# slot,1,1,2\n", "among the samples"},
    };
    for (const auto& k : cases) {
        std::ofstream(path("bad.csv")) << k.table;
        run = convert(path("bad.csv"), path("out.orv"));
        EXPECT_EQ(run.code, 1) << k.table;
        EXPECT_NE(run.err.find(k.reason), std::string::npos) << k.table << " -> " << run.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.orv")));
    }
    // A table from a spreadsheet, without the settings: start-up settings, smallest memory.
    std::ofstream(path("plain.csv"))
        << "sample,time,current,temperature\r\n1,0,+5.5,20\r\n2,0.5,6,21\r\n";
    ASSERT_EQ(convert(path("plain.csv"), path("plain.orv")).code, 0);
    LoadedRecording back;
    FileError error;
    ASSERT_TRUE(readDataFile(path("plain.orv"), back, error)) << error.reason;
    EXPECT_EQ(back.settings.writeIndex, 3.0f);
    EXPECT_EQ(back.settings.memorySize, 100000.0f);
    EXPECT_EQ(back.current[1], 5.5f);

    // The last slot of the last record is kept.
    std::ofstream(path("slot.csv")) << "sample,t,c,T\n1,0,5,20\n# slot,2500,1.5,2\n";
    ASSERT_EQ(convert(path("slot.csv"), path("slot.orv")).code, 0);
    ASSERT_TRUE(readDataFile(path("slot.orv"), back, error)) << error.reason;
    EXPECT_EQ(back.current[2500], 1.5f);
    EXPECT_EQ(back.temperature[2500], 2.0f);
}

}  // namespace
}  // namespace orvo::files
