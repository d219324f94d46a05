// The whole USB chain as a busy lab treats it: two emulated modules in the real daemon process,
// client processes under two user ids making random library calls (the recorder's tick among
// them), clients SIGKILLed at random moments (in the middle of exchanges too) and the daemon
// stopped with SIGTERM and started again. It passes only if no call outlasts its bound, every
// frame a tick reads is one the meter model made, the first exchange of a client that starts
// after the last kill succeeds within 1 s, and the daemon ends with the descriptors, threads and
// memory it started with (within 10 %).
//
// About two minutes; ORVO_CHAOS_SECONDS=<seconds> runs longer (or shorter).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "daemon_meter.h"
#include "qmusb_client.h"
#include "qmusb_device.h"

// Programs are started with their output sent to files, and the device directory reaches them
// through the environment. The fixture owns the temporary tree and the process ids; when a worker
// is killed, its report path moves from workers to ended. The main loop kills, replaces and probes
// clients and restarts the daemon by elapsed time. Once the workers have been killed and reaped,
// their reports are read line by line and the frames in them looked up in a model run of the
// meter. Readings from /proc before the first worker and after the last show what the daemon still
// holds.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Frame = std::tuple<int, int, int, std::uint32_t, std::uint32_t>;

constexpr uid_t kOtherUser = 65534;  // nobody, in the group nogroup (65534)

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The argument array borrows the strings in args, which outlive the call. posix_spawn does not
// search PATH, so args[0] must be a path. With a negative outFd the child keeps the test's own
// output; otherwise standard output and standard error both go to that file. Returns -1 when the
// program cannot be started.
pid_t spawn(const std::vector<std::string>& args, int outFd) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

struct Usage {
    int descriptors = 0;
    long threads = 0;
    long rssKb = 0;
};

// Counts the entries of /proc/<pid>/fd and picks two lines out of the status file; stol skips the
// blanks after the label and stops before the unit. A process that is already gone gives zeros
// instead of an exception, because the directory is read through an error code.
Usage usageOf(pid_t pid) {
    Usage u;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++u.descriptors;
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::stol(line.substr(6));
    }
    return u;
}

class ChaosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be writable and is copied to
        // tmp only after the call.
        char pattern[] = "/tmp/qmwin32-chaos-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
        // The other user reaches the devices through the daemon's group, and writes its report.
        chmod(tmp.c_str(), 0755);
        dev = tmp + "/dev";
        out = tmp + "/out";
        fs::create_directory(out);
        // A separate chmod is needed because the umask limits the mode a new directory gets.
        chmod(out.c_str(), 0777);
        // Set before anything is spawned, since spawn hands the test's environment to the daemon
        // and the clients.
        setenv(QMUSB_DEVICE_DIR_ENV, dev.c_str(), 1);
        // Only root can start clients under another user id.
        twoUsers = geteuid() == 0;
    }
    // Also runs after a failed ASSERT, when workers and a daemon may still be alive. The check on
    // daemon matters: stopDaemon leaves -1 there, and kill with -1 would signal every process the
    // test is allowed to reach.
    void TearDown() override {
        for (auto& [pid, w] : workers) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (daemon > 0) {
            kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    bool startDaemon() {
        const int log = open((tmp + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Without --free-running the emulated meters keep to the wall clock, which the later
        // comparison with the model depends on.
        std::vector<std::string> args = {KXQMUSB_PATH, "--emulate", "2"};
        if (twoUsers) args.insert(args.end(), {"--group", "nogroup"});
        daemon = spawn(args, log);
        close(log);
        started = Clock::now();
        const auto until = Clock::now() + 60s;
        // Both modules must run the firmware before the daemon counts as started. On a timeout the
        // pid stays in daemon, so TearDown still ends the process.
        while (Clock::now() < until) {
            if (orvo::qmusbtest::firmwareRuns(dev + "/QMUSB-1") &&
                orvo::qmusbtest::firmwareRuns(dev + "/QMUSB-2"))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // SIGTERM, and the daemon must be gone within 30 s.
    bool stopDaemon() {
        kill(daemon, SIGTERM);
        // Polling with WNOHANG lets a daemon that ignores the signal fail the test instead of
        // blocking it. The pid is cleared only once the process has been reaped.
        for (auto until = Clock::now() + 30s; Clock::now() < until;) {
            if (waitpid(daemon, nullptr, WNOHANG) == daemon) {
                daemon = -1;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void startWorker() {
        const int n = nextWorker++;
        // Odd numbers run as the second user: of the first four workers, 1 and 3. A replacement
        // takes the next number and not that of the client it replaces, so the mix shifts during
        // the run.
        const bool other = twoUsers && n % 2 == 1;
        const std::string report = out + "/worker-" + std::to_string(n);
        const int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        // The umask may have narrowed the mode given to open; fchmod sets it regardless.
        fchmod(fd, 0666);
        std::vector<std::string> args;
        // setpriv replaces itself with the client, so the pid that spawn returns is the client's
        // own and a later SIGKILL hits the client directly.
        if (other) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // The number differs for each worker but is the same in every run: worker 0 gets 1, worker
        // 1 gets 7920.
        args.insert(args.end(), {CHAOS_CLIENT_PATH, "run", std::to_string(n * 7919 + 1)});
        const pid_t pid = spawn(args, fd);
        close(fd);
        if (pid > 0) workers[pid] = {report, other};
    }

    // A fresh client's first exchange: its time, or a negative value when it failed.
    double probe(unsigned unit) {
        const std::string report = out + "/probe";
        const int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const pid_t pid = spawn({CHAOS_CLIENT_PATH, "probe", std::to_string(unit)}, fd);
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        std::ifstream in(report);
        std::string word;
        double took = -1;
        in >> word >> took;
        // The time counts only if the client exited by itself with status 0; a client ended by a
        // signal is a failure whatever it had printed.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
    }

    struct Worker {
        std::string report;
        bool otherUser;
    };
    std::string tmp, dev, out;
    bool twoUsers = false;
    pid_t daemon = -1;
    Clock::time_point started;
    std::map<pid_t, Worker> workers;
    // Killed workers, kept because their reports are read only at the end.
    std::vector<Worker> ended;
    int nextWorker = 0;
};

TEST_F(ChaosTest, KilledClientsAndRestartedDaemonsLoseNoFrameAndLeakNothing) {
    const char* configured = std::getenv("ORVO_CHAOS_SECONDS");
    const double total = configured ? std::atof(configured) : 100.0;
    constexpr int kWorkers = 4, kRestarts = 5;
    const auto killEvery = 250ms;
    if (!twoUsers)
        std::printf(
            "[ note     ] not root: every client runs under this user id, the second user "
            "id is left out\n");

    ASSERT_TRUE(startDaemon());
    std::this_thread::sleep_for(500ms);
    // Taken after a short settling time and before any worker exists, so the baseline contains no
    // worker's connection.
    const Usage atStart = usageOf(daemon);
    for (int i = 0; i < kWorkers; ++i) startWorker();

    // The fixed seed repeats the sequence of random numbers, but not the run: workers are ordered
    // by pid, and the moment of each kill depends on timing.
    std::mt19937 random(2112);
    const auto begin = Clock::now();
    const auto end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total));
    int kills = 0, restarts = 0, probes = 0, failedProbes = 0;
    double worstProbe = 0;
    while (Clock::now() < end) {
        // Between 250 and 349 ms, so kills do not fall into a fixed rhythm.
        std::this_thread::sleep_for(killEvery + std::chrono::milliseconds(random() % 100));
        // SIGKILL one client wherever it is, and start another in its place.
        auto it = workers.begin();
        std::advance(it, random() % workers.size());
        kill(it->first, SIGKILL);
        // Reaping here means the client has written its last byte before its report is queued for
        // reading.
        waitpid(it->first, nullptr, 0);
        ended.push_back(it->second);
        workers.erase(it);
        ++kills;
        if (kills % 20 == 0) {
            // The probe runs before the replacement starts, while the other workers are still busy
            // and the test itself waits for the answer.
            const double took = probe(1 + random() % 2);
            ++probes;
            if (took < 0) ++failedProbes;
            worstProbe = std::max(worstProbe, took);
        }
        startWorker();
        const double done = seconds(Clock::now() - begin) / total;
        // Restarts fall on the sixths of the run: with 100 s, at about 16.7, 33.3, 50, 66.7 and
        // 83.3 s, which leaves the last sixth undisturbed. The workers are not stopped, so they
        // live through the daemon's absence.
        if (restarts < kRestarts && done >= double(restarts + 1) / (kRestarts + 1)) {
            ASSERT_TRUE(stopDaemon()) << "the daemon did not end within 30 s of SIGTERM";
            ASSERT_TRUE(startDaemon()) << "the daemon did not come back";
            ++restarts;
        }
    }
    for (auto& [pid, w] : workers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ended.push_back(w);
        ++kills;
    }
    workers.clear();
    // After the last kill: a new client's first exchange.
    const double last = probe(1);
    EXPECT_GE(last, 0.0) << "the first exchange after the last kill failed";
    EXPECT_LE(last, 1.0) << "the first exchange after the last kill took " << last << " s";
    worstProbe = std::max(worstProbe, last);

    // Every connection is gone; the daemon is back where it started.
    Usage atEnd = usageOf(daemon);
    // The daemon may need a moment to drop the connections of killed clients. The wait ends as
    // soon as descriptors and threads are down to the first reading; after 20 s the latest figures
    // go to the checks below as they are.
    for (auto until = Clock::now() + 20s;
         Clock::now() < until &&
         (atEnd.descriptors > atStart.descriptors || atEnd.threads > atStart.threads);
         atEnd = usageOf(daemon))
        std::this_thread::sleep_for(50ms);

    // A restarted daemon begins its meter again from zero, so one model run from zero covers all
    // of them, provided it is longer than the longest daemon life. The extra 60 s allows for the
    // first daemon having started before begin.
    const std::vector<orvo::acquisition::AcquiredFrame> model =
        qmtest::daemonMeterFrames(seconds(Clock::now() - begin) + 60.0);
    // A set is enough, since the question is only whether a frame was ever made. Readings are
    // compared as integers, so no rounding tolerance is involved, and the field order must match
    // the lookup below.
    std::set<Frame> made;
    for (const auto& f : model)
        made.insert(
            {f.currentValid, f.temperatureValid, f.rangeX10, f.currentBits, f.temperatureBits});
    long frames[2] = {0, 0}, wrong = 0, over = 0;
    double longest = 0;
    std::string longestCall;
    for (const Worker& w : ended) {
        std::ifstream in(w.report);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            if (kind == "frame") {
                unsigned unit;
                int cv, tv, range;
                std::uint32_t current, temperature;
                // A line that lacks a field, as a client killed while writing can leave behind, is
                // passed over and not counted as wrong.
                if (!(words >> unit >> cv >> tv >> range >> current >> temperature)) continue;
                // Index 0 is the test's own user id, index 1 the second one.
                ++frames[w.otherUser];
                if (!made.count({cv, tv, range, current, temperature})) ++wrong;
            } else if (kind == "slow") {
                std::string call;
                double took;
                // The longest call is only printed; the checks use the number of "over" lines.
                if (words >> call >> took && took > longest) longest = took, longestCall = call;
            } else if (kind == "over") {
                ++over;
            }
        }
    }
    std::printf(
        "[ figures  ] %.0f s: %d clients killed, %d daemon restarts, %ld + %ld frames read "
        "(first and second user id), %ld wrong, %ld calls over their bound\n",
        total, kills, restarts, frames[0], frames[1], wrong, over);
    std::printf(
        "[ figures  ] longest call: %s %.3f s; a new client's first exchange after a kill: "
        "worst %.3f s over %d probes (goal: at most 1 s), after the last kill %.3f s\n",
        longestCall.c_str(), longest, worstProbe, probes + 1, last);
    std::printf(
        "[ figures  ] daemon at start: %d descriptors, %ld threads, %ld kB; at the end: "
        "%d, %ld, %ld kB\n",
        atStart.descriptors, atStart.threads, atStart.rssKb, atEnd.descriptors, atEnd.threads,
        atEnd.rssKb);
    // At roughly 300 ms a kill, 100 s has room for about 330, so 200 leaves time for probes and
    // restarts. Shorter runs are not held to it.
    if (total >= 100) {
        EXPECT_GE(kills, 200);
    }
    EXPECT_GE(restarts, kRestarts);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(over, 0);
    EXPECT_EQ(failedProbes, 0);
    EXPECT_GT(frames[0], 100) << "the ticks read hardly any frame";
    if (twoUsers) {
        EXPECT_GT(frames[1], 100) << "the second user's ticks read hardly any frame";
    }
    // Integer division rounds the limit down: 25 at the start allows 275 / 10 = 27, while 9 allows
    // 99 / 10 = 9, no growth at all.
    EXPECT_LE(atEnd.descriptors, atStart.descriptors * 11 / 10);
    EXPECT_LE(atEnd.threads, atStart.threads * 11 / 10);
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer the daemon's resident memory is mostly the sanitizer's quarantine.
    EXPECT_LE(atEnd.rssKb, atStart.rssKb * 11 / 10);
#endif
    // The last daemon must also end on SIGTERM; success clears the pid, so TearDown has no daemon
    // left to kill.
    EXPECT_TRUE(stopDaemon());
}

}  // namespace
