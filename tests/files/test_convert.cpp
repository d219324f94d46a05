// orvo-convert as a user runs it: a data file to CSV and back gives the same bytes; damaged input
// is refused with a reason and writes nothing.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/readout_text.h"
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
Outcome convert(const std::string& from, const std::string& to, QStringList options = {}) {
    QProcess p;
    p.start(ORVO_CONVERT, options << QString::fromStdString(from) << QString::fromStdString(to));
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
    // A command line it does not understand: status 2, and it says what was wrong.
    const struct {
        QStringList options;
        const char* says;
    } lines[] = {{{"--bogus"}, "unknown option --bogus"},
                 {{"--absolute-time"}, "--absolute-time goes with --analysis"}};
    for (const auto& k : lines) {
        run = convert(path("bad.orv"), path("out.csv"), k.options);
        EXPECT_EQ(run.code, 2) << k.says;
        EXPECT_NE(run.err.find(k.says), std::string::npos) << run.err;
    }

    // A recording is not written over by a slip of the command line.
    {
        RecordSettings settings;
        settings.writeIndex = 3;
        std::vector<float> current(100001, 1.0f), temperature(100001, 20.0f);
        FileError written;
        ASSERT_TRUE(writeDataFile(path("good.orv"), settings, current, temperature, written));
    }
    ASSERT_EQ(convert(path("good.orv"), path("good.csv")).code, 0);
    const std::string kept = slurp(path("good.orv"));
    const struct {
        std::string from, to;
        const char* says;
    } slips[] = {
        {path("good.orv"), path("good.orv"), "is the input file"},
        {path("good.orv"), path("other.orv"), "ending .csv"},
        {path("good.csv"), path("good.orv"), "--replace"},
    };
    for (const auto& k : slips) {
        run = convert(k.from, k.to);
        EXPECT_EQ(run.code, 2) << k.to;
        EXPECT_NE(run.err.find(k.says), std::string::npos) << run.err;
    }
    EXPECT_EQ(slurp(path("good.orv")), kept);
    EXPECT_FALSE(std::filesystem::exists(path("other.orv")));
    EXPECT_EQ(convert(path("good.csv"), path("good.orv"), {"--replace"}).code, 0);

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

// The analysis table as a lab script reads it: a plain pandas.read_csv, nothing else. Each value,
// shown through the window's readout texts, reads as the window's readouts of that sample do.
TEST_F(ConvertTest, AnalysisTableLoadsInPandasWithTheReadoutsValues) {
    const struct {
        std::int16_t compensationOff;
        const char* columns;
    } cases[] = {
        {0, "time (s)|compensated current (pA)|compensated current (nM)|temperature (C)"},
        {1, "time (s)|current (pA)|current (nM)|temperature (C)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.columns);
        RecordSettings settings;
        settings.writeIndex = 2504;  // two records, samples 1..2503
        settings.sampleInterval = 0.2f;
        settings.conversionFactor = 3.7f;
        settings.startPointTemperature = 24.55f;
        settings.compensationFactor = 12.5f;
        settings.compensationOff = k.compensationOff;
        std::vector<float> current(100001, 0.0f), temperature(100001, 0.0f);
        for (int i = 1; i <= 2600; ++i) {  // slots after the recording hold older samples
            current[i] = 160.0f + static_cast<float>(i % 97) * 13.37f - (i % 2 ? 900.0f : 0.0f);
            temperature[i] = 20.0f + static_cast<float>(i % 83) * 0.137f;
        }
        FileError error;
        ASSERT_TRUE(writeDataFile(path("a.orv"), settings, current, temperature, error));
        ASSERT_EQ(convert(path("a.orv"), path("a.csv"), {"--analysis"}).code, 0);

        // Debian's interpreter, where python3-pandas is installed (not one earlier on PATH).
        QProcess python;
        python.start("/usr/bin/python3", {"-c",
                                          "import sys, pandas\n"
                                          "t = pandas.read_csv(sys.argv[1])\n"
                                          "print('|'.join(t.columns))\n"
                                          "for row in t.itertuples(index=False):\n"
                                          "    print(' '.join(repr(float(v)) for v in row))\n",
                                          QString::fromStdString(path("a.csv"))});
        ASSERT_TRUE(python.waitForFinished(60000));
        ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        std::istringstream out(python.readAllStandardOutput().toStdString());
        std::string line;
        std::getline(out, line);
        EXPECT_EQ(line, k.columns);

        RecorderState state;  // the window after opening the file
        state.conversionFactor = settings.conversionFactor;
        state.startPointTemperature = settings.startPointTemperature;
        state.compensationFactor = settings.compensationFactor;
        RecorderState shown;  // a value shown as it stands: no compensation, factor 1
        int rows = 0;
        double time = 0, pa = 0, nm = 0, celsius = 0;
        while (out >> time >> pa >> nm >> celsius) {
            const int i = ++rows;
            ASSERT_LT(i, 2504) << "a row after the recording";
            EXPECT_NEAR(time, i * static_cast<double>(0.2f), 1e-6) << "n x interval";
            state.liveCurrent = current[i];
            state.liveTemperature = temperature[i];
            const ReadoutTexts window = readoutTexts(state, k.compensationOff != 1, true);
            shown.liveCurrent = static_cast<float>(pa);
            shown.liveTemperature = static_cast<float>(celsius);
            const ReadoutTexts paText = readoutTexts(shown, false, true);
            shown.liveCurrent = static_cast<float>(nm);
            const ReadoutTexts nmText = readoutTexts(shown, false, false);
            ASSERT_EQ(paText.t2, window.t2) << "sample " << i;
            ASSERT_EQ(nmText.t2, window.t1) << "sample " << i;
            ASSERT_EQ(paText.t4, window.t4) << "sample " << i;
        }
        EXPECT_EQ(rows, 2503);
    }

    // The analysis table is made from a data file only.
    std::ofstream(path("t.csv")) << "sample,t,c,T\n1,0,5,20\n";
    const Outcome run = convert(path("t.csv"), path("out.csv"), {"--analysis"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("from a data file"), std::string::npos) << run.err;
}

// The start line in the notes names the time in both tables' headers and gives the clock time
// column; a file without it converts as before and has no clock times to give.
TEST_F(ConvertTest, RecordingStartFromTheNotesNamesTheTimes) {
    const struct {
        const char* notes;
        const char* analysisHeader;  // the analysis table's first line up to its first comma
        const char* roundTripLine;   // in the round-trip table, or nullptr for none
        const char* firstClockTime;  // --absolute-time's first row, or nullptr when refused
    } cases[] = {
        {"Notes:\npH 7.4\nRecorded from 2026-12-16 19:16:55 +01:00",
         "time (s from 2026-12-16 19:16:55 +01:00)", "# recorded from 2026-12-16 19:16:55 +01:00\n",
         "2026-12-16T19:16:55.500+01:00,"},
        {"Notes:\npH 7.4", "time (s)", nullptr, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.notes);
        RecordSettings settings;
        settings.writeIndex = 4;
        settings.notesBytes = notesToBytes(k.notes);
        std::vector<float> current(100001, 1.5f), temperature(100001, 20.0f);
        FileError error;
        ASSERT_TRUE(writeDataFile(path("a.orv"), settings, current, temperature, error));

        ASSERT_EQ(convert(path("a.orv"), path("s.csv"), {"--analysis"}).code, 0);
        const std::string seconds = slurp(path("s.csv"));
        EXPECT_EQ(seconds.substr(0, seconds.find(',')), k.analysisHeader);
        EXPECT_NE(seconds.find("\n0.5,1.5,1.5,20\n1,1.5,1.5,20\n1.5,"), std::string::npos)
            << seconds;

        ASSERT_EQ(convert(path("a.orv"), path("r.csv")).code, 0);
        const std::string roundTrip = slurp(path("r.csv"));
        if (k.roundTripLine)
            EXPECT_NE(roundTrip.find(k.roundTripLine), std::string::npos) << roundTrip;
        else
            EXPECT_EQ(roundTrip.find("recorded from"), std::string::npos) << roundTrip;
        ASSERT_EQ(convert(path("r.csv"), path("b.orv"), {"--replace"}).code, 0);
        EXPECT_EQ(slurp(path("b.orv")), slurp(path("a.orv")));

        std::filesystem::remove(path("c.csv"));
        const Outcome run =
            convert(path("a.orv"), path("c.csv"), {"--analysis", "--absolute-time"});
        if (k.firstClockTime) {
            ASSERT_EQ(run.code, 0) << run.err;
            const std::string clock = slurp(path("c.csv"));
            EXPECT_EQ(
                clock.substr(0, clock.find('\n') + 1 + std::strlen(k.firstClockTime)),
                std::string("time,current (pA),current (nM),temperature (C)\n") + k.firstClockTime);
            EXPECT_NE(clock.find("\n2026-12-16T19:16:56.500+01:00,"), std::string::npos) << clock;
        } else {
            EXPECT_EQ(run.code, 1);
            EXPECT_NE(run.err.find("does not say when it was recorded"), std::string::npos)
                << run.err;
            EXPECT_FALSE(std::filesystem::exists(path("c.csv")));
        }
    }
}

// After a pause the absolute time column starts again from the resume line's time, in that
// line's own offset; the seconds column stays the recording's own and no longer claims to count
// from the start.
TEST_F(ConvertTest, AbsoluteTimesRestartAtEachResume) {
    RecordSettings settings;
    settings.writeIndex = 9;  // samples 1 to 8 at 2 per second
    settings.notesBytes = notesToBytes(
        "Notes:\nRecorded from 2026-12-16 19:16:55 +01:00\n"
        "Recording resumed at 2026-12-16 20:00:00 +02:00 from sample 7\n"
        "Recording resumed at 2026-12-16 19:20:01 +01:00 from sample 4\n");
    std::vector<float> current(100001, 1.5f), temperature(100001, 20.0f);
    FileError error;
    ASSERT_TRUE(writeDataFile(path("p.orv"), settings, current, temperature, error));

    const Outcome run = convert(path("p.orv"), path("p.csv"), {"--analysis", "--absolute-time"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> times;
    std::istringstream table(slurp(path("p.csv")));
    std::string row;
    std::getline(table, row);
    while (std::getline(table, row)) times.push_back(row.substr(0, row.find(',')));
    EXPECT_EQ(times, (std::vector<std::string>{
                         "2026-12-16T19:16:55.500+01:00", "2026-12-16T19:16:56.000+01:00",
                         "2026-12-16T19:16:56.500+01:00", "2026-12-16T19:20:01.500+01:00",
                         "2026-12-16T19:20:02.000+01:00", "2026-12-16T19:20:02.500+01:00",
                         "2026-12-16T20:00:00.500+02:00", "2026-12-16T20:00:01.000+02:00"}));

    ASSERT_EQ(convert(path("p.orv"), path("s.csv"), {"--analysis"}).code, 0);
    const std::string seconds = slurp(path("s.csv"));
    EXPECT_EQ(seconds.substr(0, seconds.find(',')), "time (s)");
    EXPECT_NE(seconds.find("\n3.5,1.5,1.5,20\n4,1.5,1.5,20\n"), std::string::npos) << seconds;
}

}  // namespace
}  // namespace orvo::files
