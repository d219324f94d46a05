// orvo-record as a lab runs it over USB: the driver daemon kxqmusb with one emulated module paced
// to the wall clock, orvo-record recording from USB1 for 30 s, then the file it wrote read by the
// recorder's data-file reader and opened in the recorder's window, and orvo-convert's table of it
// compared with both, sample by sample. Every sample is one of the daemon's meter frames.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_meter.h"
#include "daemon_process.h"
#include "device_dir.h"
#include "files/data_file.h"
#include "window_fixture.h"

extern char** environ;

namespace orvo {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a program to its end with its standard error in `errorFile`; its exit status, or -1 when
// it did not exit normally.
int runProgram(const std::vector<std::string>& args, const std::string& errorFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// One row of the converter's table, the numbers as it wrote them.
struct Row {
    std::string sample, time, current, temperature;
};

// The rows between the column names and the first comment line after them.
std::vector<Row> tableRows(const std::string& csv) {
    std::vector<Row> rows;
    std::istringstream in(csv);
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (!inTable) {
            inTable = line == "sample,time (s),current (pA),temperature (C)";
            continue;
        }
        if (line.empty() || line[0] == '#') break;
        Row row;
        std::istringstream fields(line);
        std::getline(fields, row.sample, ',');
        std::getline(fields, row.time, ',');
        std::getline(fields, row.current, ',');
        std::getline(fields, row.temperature, ',');
        rows.push_back(row);
    }
    return rows;
}

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

using HeadlessUsbTest = WindowTest;

TEST_F(HeadlessUsbTest, ThirtySecondsFromTheEmulatedModuleGiveTheConvertersSamples) {
    qmtest::TempDir dir;
    const std::string devices = dir.path() + "/dev", bin = dir.path() + "/bin";
    fs::create_directories(devices);
    fs::create_directories(bin);
    // The program and the library beside it, as installed; its recovery journal is kept there
    // too while it records, away from other tests.
    for (const char* file : {ORVO_RECORD, QMWIN32_LIBRARY})
        fs::copy_file(file, bin + "/" + fs::path(file).filename().string());
    const auto daemonStarted = std::chrono::steady_clock::now();
    qmtest::DaemonProcess daemon(devices, 1, false);
    ASSERT_TRUE(daemon.ready());

    const std::string file = dir.path() + "/usb.orv", csv = dir.path() + "/usb.csv";
    const auto recordStarted = std::chrono::steady_clock::now();
    const int recorded = runProgram({bin + "/orvo-record", "--link", "USB1", "--duration", "30",
                                     "--rate", "5", "--filter", "1", "--output", file},
                                    dir.path() + "/record.err");
    const double recordWall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - recordStarted).count();
    const double meterSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - daemonStarted).count();
    const std::string said = slurp(dir.path() + "/record.err");
    RecordProperty("wall_seconds", std::to_string(recordWall));
    ASSERT_EQ(recorded, 0) << "orvo-record: exit status " << recorded << ": " << said;
    EXPECT_EQ(said.find("\r"), std::string::npos) << "no progress line off a terminal";

    // The recorder's reader takes the file; a tick that falls due late is not made up, so the
    // count is at most one per 200 ms and is the one orvo-record reported.
    files::LoadedRecording loaded;
    files::FileError error;
    ASSERT_TRUE(files::readDataFile(file, loaded, error)) << error.reason;
    const int samples = static_cast<int>(loaded.settings.writeIndex) - 1;
    ASSERT_GE(samples, 1);
    EXPECT_LE(samples, 150);
    EXPECT_NE(said.find("orvo-record: " + std::to_string(samples) + " samples in " + file),
              std::string::npos)
        << said;
    EXPECT_EQ(loaded.settings.sampleInterval, 0.2f);
    std::printf("orvo-record over USB1 for 30 s: %d samples in %.1f s wall\n", samples, recordWall);
    for (const auto& entry : fs::recursive_directory_iterator(bin))
        EXPECT_NE(entry.path().extension(), ".journal") << "saved: nothing left to recover";

    // orvo-convert's table has every sample, in order, with the same bits.
    ASSERT_EQ(runProgram({ORVO_CONVERT, file, csv}, dir.path() + "/convert.err"), 0)
        << slurp(dir.path() + "/convert.err");
    const std::vector<Row> rows = tableRows(slurp(csv));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(samples));
    for (int i = 1; i <= samples; ++i) {
        const Row& row = rows[i - 1];
        EXPECT_EQ(row.sample, std::to_string(i));
        EXPECT_NEAR(std::strtod(row.time.c_str(), nullptr), i * 0.2, 1e-5) << "sample " << i;
        EXPECT_TRUE(sameBits(std::strtof(row.current.c_str(), nullptr), loaded.current[i]))
            << "sample " << i << ": " << row.current << " in the table, " << loaded.current[i]
            << " in the file";
        EXPECT_TRUE(sameBits(std::strtof(row.temperature.c_str(), nullptr), loaded.temperature[i]))
            << "sample " << i << ": " << row.temperature << " in the table, "
            << loaded.temperature[i] << " in the file";
    }

    // The window opens it with the same samples.
    dialogs.fileAnswers = {file};
    press("copen");
    EXPECT_EQ(window.windowTitle().toStdString(), "Orvo [ " + file + " ]");
    ASSERT_EQ(s.writeIndex, loaded.settings.writeIndex);
    for (int i = 1; i <= samples; ++i) {
        EXPECT_TRUE(sameBits(s.recordCurrent[i], loaded.current[i])) << "sample " << i;
        EXPECT_TRUE(sameBits(s.recordTemperature[i], loaded.temperature[i])) << "sample " << i;
    }

    // With the filter off each sample is one meter frame (or, at a tick without a new frame, the
    // one before); only samples before the first frame came may be something else.
    const auto frames = qmtest::daemonMeterSamples(meterSeconds + 1.0);
    int matched = 0;
    for (int i = 1; i <= samples; ++i) {
        if (frames.count({loaded.current[i], loaded.temperature[i]})) {
            ++matched;
        } else {
            EXPECT_EQ(matched, 0) << "sample " << i << " is no frame of the meter";
        }
    }
    EXPECT_GE(matched, samples - 2);
}

}  // namespace
}  // namespace orvo
