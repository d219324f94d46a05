// orvo-record as a lab runs it over USB: the driver daemon kxqmusb with one emulated module paced
// to the wall clock, orvo-record recording from USB1 for 30 s, then the file it wrote read by the
// recorder's data-file reader and opened in the recorder's window, and orvo-convert's table of it
// compared with both, sample by sample. Every sample is one of the daemon's meter frames.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

// Starts a program with its standard error in `errorFile`; its process id, or -1.
pid_t startProgram(const std::vector<std::string>& args, const std::string& errorFile) {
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
    return spawned == 0 ? pid : -1;
}

// Waits for a started program's end, at most `limit` (then it is killed); its exit status, or -1
// when it did not exit normally in time.
int waitProgram(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (pid <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program to its end with its standard error in `errorFile`; its exit status, or -1 when
// it did not exit normally.
int runProgram(const std::vector<std::string>& args, const std::string& errorFile) {
    return waitProgram(startProgram(args, errorFile));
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

// A recording over USB1 through the real daemon, in a bin directory of its own, whose daemon the
// test kills and restarts as a lab's machine might.
class LinkLossTest : public WindowTest {
  protected:
    void SetUp() override {
        devices = dir.path() + "/dev";
        bin = dir.path() + "/bin";
        fs::create_directories(devices);
        fs::create_directories(bin);
        for (const char* f : {ORVO_RECORD, QMWIN32_LIBRARY})
            fs::copy_file(f, bin + "/" + fs::path(f).filename().string());
        startDaemon();
        file = dir.path() + "/gap.orv";
    }
    void startDaemon() {
        daemonStarted = std::chrono::steady_clock::now();
        daemon = std::make_unique<qmtest::DaemonProcess>(devices, 1, false);
        ASSERT_TRUE(daemon->ready());
    }
    // Killed as a crash or an administrator's kill -9 would: no clean-up of its sockets.
    void killDaemon() {
        kill(daemon->pid(), SIGKILL);
        daemon.reset();
    }
    pid_t record(std::vector<std::string> extra) {
        // --replace: a test that records more than once writes over its own earlier file.
        std::vector<std::string> args = {
            bin + "/orvo-record", "--link", "USB1",      "--rate",   "5",
            "--filter",           "1",      "--replace", "--output", file};
        args.insert(args.end(), extra.begin(), extra.end());
        return startProgram(args, dir.path() + "/record.err");
    }
    std::string said() { return slurp(dir.path() + "/record.err"); }
    static void pause(double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    double sinceDaemonStart() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - daemonStarted)
            .count();
    }

    qmtest::TempDir dir;
    std::string devices, bin, file;
    std::chrono::steady_clock::time_point daemonStarted;
    std::unique_ptr<qmtest::DaemonProcess> daemon;
};

// The longest run of samples equal to the one before them: where the gap repeated its last good
// sample. First index of the run (the last good sample) and its length in repeats.
std::pair<int, int> longestRepeat(const files::LoadedRecording& r, int samples) {
    int bestAt = 0, best = 0;
    for (int i = 2, at = 0, run = 0; i <= samples; ++i) {
        if (r.current[i] == r.current[i - 1] && r.temperature[i] == r.temperature[i - 1]) {
            if (run++ == 0) at = i - 1;
            if (run > best) best = run, bestAt = at;
        } else {
            run = 0;
        }
    }
    return {bestAt, best};
}

TEST_F(LinkLossTest, DaemonKilledAndRestartedLeavesOneNotedGapAndTheRecordingGoesOn) {
    const pid_t recorder = record({"--duration", "16"});
    pause(4.0);
    const double firstDaemonSeconds = sinceDaemonStart() + 1.0;
    killDaemon();
    const auto lostAt = std::chrono::steady_clock::now();
    pause(3.0);
    startDaemon();
    const double downFor =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt).count();
    const int status = waitProgram(recorder);
    const std::string err = said();
    ASSERT_EQ(status, 4) << "a recording with a gap has a status of its own: " << err;
    EXPECT_NE(err.find("orvo-record: USB1 lost since "), std::string::npos) << err;
    EXPECT_NE(err.find(" repeated"), std::string::npos) << err;

    files::LoadedRecording loaded;
    files::FileError error;
    ASSERT_TRUE(files::readDataFile(file, loaded, error)) << error.reason;
    const int samples = static_cast<int>(loaded.settings.writeIndex) - 1;
    EXPECT_LE(samples, 80) << "one sample per tick at most";
    EXPECT_GE(samples, 40) << "one sample per tick through the gap too";

    // One line in the notes with the gap's times and how many samples it repeated; the record
    // holds a run of that many repeats of the last good sample.
    const std::string notes = files::notesFromBytes(loaded.settings.notesBytes);
    const auto line = notes.find("USB1 lost ");
    ASSERT_NE(line, std::string::npos) << notes;
    EXPECT_EQ(notes.find("USB1 lost ", line + 1), std::string::npos) << "one gap, one line";
    const auto open = notes.find(" s (", line), closing = notes.find(" samples) repeated", line);
    ASSERT_NE(closing, std::string::npos) << notes;
    const int repeated = std::atoi(notes.substr(open + 4, closing - open - 4).c_str());
    const auto [gapAt, run] = longestRepeat(loaded, samples);
    EXPECT_GE(run, repeated) << "the gap's samples all equal the last good one";
    EXPECT_GE(repeated, 10) << "the daemon was away for " << downFor << " s";
    std::printf(
        "daemon away %.1f s: %d samples repeated (%.1f s), resumed %.1f s after it was "
        "back\n",
        downFor, repeated, repeated * 0.2, repeated * 0.2 - downFor);

    // Every other sample, from the first on, is a frame of one of the two daemons' meters (each
    // starts its model afresh, so both make the same frames from their start).
    const auto frames =
        qmtest::daemonMeterSamples(std::max(firstDaemonSeconds, sinceDaemonStart() + 1.0));
    int foreign = 0;
    for (int i = 1; i <= samples; ++i) {
        if (i > gapAt && i <= gapAt + run) continue;
        if (!frames.count({loaded.current[i], loaded.temperature[i]})) ++foreign;
    }
    EXPECT_EQ(foreign, 0) << "samples that are no frame of the meter";
    EXPECT_NE(loaded.current[1], 0.0f) << "the record starts with a measured sample";
}

TEST_F(LinkLossTest, GapLongerThanTheLimitStopsAndSavesWhatWasRecorded) {
    const pid_t recorder = record({"--duration", "60", "--max-gap", "2"});
    pause(3.0);
    killDaemon();
    const int status = waitProgram(recorder, std::chrono::seconds(60));
    const std::string err = said();
    ASSERT_EQ(status, 5) << err;
    EXPECT_NE(err.find("--max-gap"), std::string::npos) << err;
    files::LoadedRecording loaded;
    files::FileError error;
    ASSERT_TRUE(files::readDataFile(file, loaded, error)) << error.reason;
    const int samples = static_cast<int>(loaded.settings.writeIndex) - 1;
    EXPECT_GE(samples, 10);
    EXPECT_LE(samples, 60) << "stopped soon after the limit, not at the duration";
    // The link never came back: the note's second time is the stop, and it says so.
    const std::string notes = files::notesFromBytes(loaded.settings.notesBytes);
    EXPECT_NE(notes.find("USB1 lost "), std::string::npos) << notes;
    EXPECT_NE(notes.find("(still lost: recording stopped by --max-gap)"), std::string::npos)
        << notes;
    for (const auto& entry : fs::recursive_directory_iterator(bin))
        EXPECT_NE(entry.path().extension(), ".journal") << "saved: nothing left to recover";
}

// SIGTERM while the link is lost, and while the daemon hangs in the middle of an exchange (it is
// stopped, not gone): either way the program ends at once and the file holds what was recorded.
TEST_F(LinkLossTest, TerminationEndsTheRecordingWhateverTheLinkIsDoing) {
    for (const bool hanging : {false, true}) {
        SCOPED_TRACE(hanging ? "daemon stopped" : "daemon gone");
        if (!daemon) startDaemon();
        const pid_t recorder = record({"--duration", "60"});
        pause(3.0);
        const pid_t daemonPid = daemon->pid();
        if (hanging)
            kill(daemonPid, SIGSTOP);
        else
            killDaemon();
        pause(2.0);
        const auto asked = std::chrono::steady_clock::now();
        kill(recorder, SIGTERM);
        const int status = waitProgram(recorder, std::chrono::seconds(30));
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        if (hanging) {
            kill(daemonPid, SIGCONT);
            killDaemon();
        }
        std::printf("orvo-record ended %.2f s after SIGTERM (%s)\n", took,
                    hanging ? "daemon stopped" : "daemon gone");
        const std::string err = said();
        EXPECT_EQ(status, 4) << "the record ends in a gap: " << err;
        files::LoadedRecording loaded;
        files::FileError error;
        ASSERT_TRUE(files::readDataFile(file, loaded, error)) << error.reason;
        const int samples = static_cast<int>(loaded.settings.writeIndex) - 1;
        EXPECT_GE(samples, 10) << err;
        EXPECT_LE(samples, 60) << err;
        for (const auto& entry : fs::recursive_directory_iterator(bin))
            EXPECT_NE(entry.path().extension(), ".journal") << "saved: nothing left to recover";
    }
}

}  // namespace
}  // namespace orvo
