// Two users of a lab share one module, as the packaged daemon serves it: the daemon runs as a user
// of its own whose group owns the device directory (mode 0770), two members of that group record
// from unit 1 in turn and together with the real orvo-record, a member killed while it held the
// library's objects locks nobody out, and a user outside the group is told how to join it.
// Every program runs under its own user id through setpriv, so this needs root; elsewhere it is
// skipped with its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_meter.h"
#include "device_dir.h"
#include "exchange_work.h"
#include "files/data_file.h"
#include "qmusb_client.h"
#include "qmusb_device.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Ids no account on a test machine uses: the daemon's user and the module group, two members
// and one user outside the group.
constexpr unsigned kGroup = 61700;
constexpr unsigned kMemberA = 61701, kMemberB = 61702, kOutsider = 61703;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string setprivPath() {
    for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// Whether protected_regular is in force here: noted in the results, since the objects must work
// with it at 2 (Debian's setting) and the test cannot set it for this machine alone.
std::string protectedRegular() {
    std::string v = slurp("/proc/sys/fs/protected_regular");
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v.empty() ? "unknown" : v;
}

class TwoUsers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to run programs under other user ids";
        if (setprivPath().empty()) GTEST_SKIP() << "needs setpriv (util-linux)";
        RecordProperty("fs_protected_regular", protectedRegular());
        // The layout of the packaged daemon: /run/qmusb made by systemd for the daemon's user and
        // group with mode 0770, inside a directory everyone may pass.
        base = tmp.path();
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        devices = base + "/qmusb";
        ASSERT_EQ(mkdir(devices.c_str(), 0770), 0);
        ASSERT_EQ(chmod(devices.c_str(), 0770), 0);
        ASSERT_EQ(chown(devices.c_str(), kGroup, kGroup), 0);
        qmtest::useDeviceDir(devices);
        // Each user records with a copy of the program and the library of its own (the recovery
        // journal is kept beside the program while it records) and a home of its own.
        for (unsigned uid : {kMemberA, kMemberB, kOutsider}) {
            const std::string home = homeOf(uid);
            fs::create_directories(home + "/bin");
            for (const char* file : {ORVO_RECORD, QMWIN32_LIBRARY, QMTOOL_PATH})
                fs::copy_file(file, home + "/bin/" + fs::path(file).filename().string());
            for (const auto& entry : fs::recursive_directory_iterator(home))
                ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0);
            ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
        }
        daemonStarted = std::chrono::steady_clock::now();
        daemon = spawnAs(kGroup, false, {KXQMUSB_PATH, "--emulate", "1"}, base + "/daemon.log");
        ASSERT_GT(daemon, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!orvo::qmusbtest::firmwareRuns(devices + "/QMUSB-1")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the daemon did not bring its module up: " << slurp(base + "/daemon.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void TearDown() override {
        for (pid_t pid : others) stop(pid, SIGKILL);
        if (daemon > 0) stop(daemon, SIGTERM);
    }

    std::string homeOf(unsigned uid) const { return base + "/user" + std::to_string(uid); }

    // Starts `args` as user `uid` (with the module group among its groups when `member`), its
    // standard output and error into `log`, its input from `input` (else nothing), under
    // `wrapper` (a tracer that runs as root) when one is given. The process id, or -1.
    pid_t spawnAs(unsigned uid, bool member, const std::vector<std::string>& args,
                  const std::string& log, int input = -1,
                  const std::vector<std::string>& wrapper = {}) {
        const std::string u = std::to_string(uid);
        std::vector<std::string> cmd = wrapper;
        for (const std::string& a : {setprivPath(), "--reuid=" + u, "--regid=" + u})
            cmd.push_back(a);
        cmd.push_back(member ? "--groups=" + std::to_string(kGroup) : "--clear-groups");
        cmd.push_back("--inh-caps=-all");
        cmd.push_back("--");
        cmd.insert(cmd.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : cmd) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string home = "HOME=" + homeOf(uid);
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
        env.push_back(const_cast<char*>(home.c_str()));
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input >= 0)
            posix_spawn_file_actions_adddup2(&actions, input, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Waits for a process, at most `seconds`; its exit status, or -1 when it had to be killed or
    // did not exit normally.
    static int finish(pid_t pid, int seconds) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static void stop(pid_t pid, int signal) {
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
    }

    // Starts orvo-record as `uid` for `seconds` at 5 samples a second with the filter off.
    pid_t startRecording(unsigned uid, int seconds, const std::string& name) {
        const std::string home = homeOf(uid);
        return spawnAs(
            uid, true,
            {home + "/bin/orvo-record", "--link", "USB1", "--duration", std::to_string(seconds),
             "--rate", "5", "--filter", "1", "--output", home + "/" + name + ".orv"},
            home + "/" + name + ".log");
    }

    // The recording finished well: exit 0, samples in the file, and every sample one of the
    // meter's frames. Only the ones before the first frame came may be something else; while
    // other processes read the frame block too (`contended`), the first new frame may take a
    // while to reach this recorder.
    void expectGoodRecording(pid_t recorder, unsigned uid, const std::string& name, int seconds,
                             bool contended = false) {
        const std::string home = homeOf(uid);
        const int status = finish(recorder, seconds + 30);
        EXPECT_EQ(status, 0) << name << ": " << slurp(home + "/" + name + ".log");
        orvo::files::LoadedRecording loaded;
        orvo::files::FileError error;
        ASSERT_TRUE(orvo::files::readDataFile(home + "/" + name + ".orv", loaded, error))
            << name << ": " << error.reason;
        const int samples = static_cast<int>(loaded.settings.writeIndex) - 1;
        // At 5 a second; a tick that falls due while others hold the module is not made up.
        EXPECT_GE(samples, contended ? seconds : seconds * 5 / 2) << name;
        const double meterSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - daemonStarted).count();
        const auto frames = qmtest::daemonMeterSamples(meterSeconds + 1.0);
        int matched = 0;
        for (int i = 1; i <= samples; ++i) {
            if (frames.count({loaded.current[i], loaded.temperature[i]})) {
                ++matched;
            } else {
                EXPECT_EQ(matched, 0)
                    << name << ": sample " << i << " (" << loaded.current[i] << " pA, "
                    << loaded.temperature[i] << " C) is no frame of the meter";
            }
        }
        // With other processes taking the frames, the first may come late; it must come.
        EXPECT_GE(matched, contended ? 1 : samples - 2) << name;
    }

    qmtest::TempDir tmp;
    std::string base, devices;
    pid_t daemon = -1;
    std::vector<pid_t> others;
    std::chrono::steady_clock::time_point daemonStarted;
};

TEST_F(TwoUsers, BothRecordFromOneModuleInTurnAndTogether) {
    expectGoodRecording(startRecording(kMemberA, 4, "a-first"), kMemberA, "a-first", 4);
    expectGoodRecording(startRecording(kMemberB, 4, "b-second"), kMemberB, "b-second", 4);

    // Together, while two more processes of the two users run mixed exchanges that check every
    // answer: one exchange mutex keeps all four apart. The workers expect their calibration
    // record in the module.
    std::uint8_t calibration[128];
    qmtest::calibrationPattern(calibration);
    const std::string calFile = base + "/calibration.bin";
    std::ofstream(calFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(calibration), sizeof calibration);
    ASSERT_EQ(
        finish(spawnAs(kMemberA, true, {homeOf(kMemberA) + "/bin/qmtool", "program-cal", calFile},
                       base + "/cal.log"),
               30),
        0)
        << slurp(base + "/cal.log");
    const pid_t a = startRecording(kMemberA, 6, "a-together");
    const pid_t b = startRecording(kMemberB, 6, "b-together");
    const pid_t workA = spawnAs(kMemberA, true, {EXCHANGE_WORKER_PATH, "work", "0", "2", "40"},
                                base + "/work-a.log");
    const pid_t workB = spawnAs(kMemberB, true, {EXCHANGE_WORKER_PATH, "work", "2", "2", "40"},
                                base + "/work-b.log");
    // fs.protected_regular refuses an open with O_CREAT of another user's existing file in a
    // sticky directory; this machine may not have it on, so what it would refuse is looked for
    // instead: a user that opens the objects another user made, traced, never asks for O_CREAT,
    // and the directory they lie in is not sticky.
    if (access("/usr/bin/strace", X_OK) == 0) {
        const std::string section =
            devices + "/qmwin32memfilemap." + std::string(std::getenv("QMWIN32_NAMESPACE"));
        struct stat made {};
        for (int i = 0; i < 500 && stat(section.c_str(), &made) != 0; ++i) usleep(10000);
        ASSERT_EQ(stat(section.c_str(), &made), 0) << "no recorder has the library loaded";
        const unsigned other = made.st_uid == kMemberA ? kMemberB : kMemberA;
        const std::string trace = base + "/open-trace.log";
        // LeakSanitizer cannot run in a traced process: the sanitized tree's tool goes without.
        const char* options = std::getenv("ASAN_OPTIONS");
        const bool sanitizer = options != nullptr;
        const std::string kept = sanitizer ? options : "";
        setenv("ASAN_OPTIONS", ((kept.empty() ? "" : kept + ":") + "detect_leaks=0").c_str(), 1);
        EXPECT_EQ(finish(spawnAs(other, true, {homeOf(other) + "/bin/qmtool", "status"},
                                 base + "/traced.log", -1,
                                 {"/usr/bin/strace", "-f", "-qq", "-e",
                                  "trace=open,openat,openat2,creat", "-o", trace}),
                         30),
                  0)
            << slurp(base + "/traced.log");
        if (sanitizer)
            setenv("ASAN_OPTIONS", kept.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        std::istringstream lines(slurp(trace));
        int objectOpens = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(devices + "/") == std::string::npos) continue;
            if (line.find("qmwin32memfilemap") == std::string::npos &&
                line.find("QM_Mutex") == std::string::npos)
                continue;
            ++objectOpens;
            EXPECT_EQ(line.find("O_CREAT"), std::string::npos) << line;
        }
        EXPECT_GE(objectOpens, 2) << slurp(trace);
        struct stat dir {};
        ASSERT_EQ(stat(devices.c_str(), &dir), 0);
        EXPECT_EQ(dir.st_mode & S_ISVTX, 0u);
    }

    EXPECT_EQ(finish(workA, 120), 0) << "wrong answers (100: the unit did not open)";
    EXPECT_EQ(finish(workB, 120), 0) << "wrong answers (100: the unit did not open)";
    expectGoodRecording(a, kMemberA, "a-together", 6, true);
    expectGoodRecording(b, kMemberB, "b-together", 6, true);

    // What the first user made, the second could use: group-owned, mode 0660, beside the devices.
    for (const char* name : {"qmwin32memfilemap", "QM_Mutex"}) {
        const std::string path =
            devices + "/" + name + "." + std::string(std::getenv("QMWIN32_NAMESPACE"));
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;  // the last user took them away
        EXPECT_EQ(st.st_gid, kGroup) << path;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << path;
    }
}

TEST_F(TwoUsers, AKilledMembersLeftoversLockNobodyOut) {
    // Member A's process made the objects and holds the exchange mutex inside an exchange that
    // never ends (a unit that never answers); it is killed there, and its qmtool with it.
    qmtest::SilentDevice silent(devices, 3);
    ASSERT_EQ(chmod((devices + "/QMUSB-3").c_str(), 0660), 0);
    ASSERT_EQ(chown((devices + "/QMUSB-3").c_str(), kGroup, kGroup), 0);
    int toolPipe[2];
    ASSERT_EQ(pipe2(toolPipe, O_CLOEXEC), 0);
    const pid_t tool = spawnAs(kMemberA, true, {homeOf(kMemberA) + "/bin/qmtool", "batch"},
                               base + "/tool.log", toolPipe[0]);
    close(toolPipe[0]);
    others.push_back(tool);
    const int toolInput = toolPipe[1];
    ASSERT_EQ(write(toolInput, "own-request\n", 12), 12);
    const pid_t holder =
        spawnAs(kMemberA, true, {EXCHANGE_WORKER_PATH, "status", "3"}, base + "/holder.log");
    others.push_back(holder);
    for (int i = 0; i < 10000 && silent.received() == 0; ++i) usleep(1000);
    ASSERT_GT(silent.received(), 0) << "the holder did not enter its exchange";
    // The objects the old library left in /dev/shm for the same names, readable by A alone.
    const std::string ns = std::getenv("QMWIN32_NAMESPACE");
    std::vector<std::string> stale;
    for (const char* name : {"qmwin32memfilemap", "QM_Mutex"}) {
        stale.push_back(std::string("/dev/shm/") + name + "." + ns);
        const int fd = open(stale.back().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            EXPECT_EQ(fchown(fd, kMemberA, kMemberA), 0);
            close(fd);
        }
    }
    stop(holder, SIGKILL);
    stop(tool, SIGKILL);
    others.clear();
    close(toolInput);

    expectGoodRecording(startRecording(kMemberB, 4, "b-after-kill"), kMemberB, "b-after-kill", 4);
    for (const std::string& path : stale) unlink(path.c_str());
}

TEST_F(TwoUsers, AUserOutsideTheGroupIsToldHowToJoinIt) {
    const std::string home = homeOf(kOutsider);
    EXPECT_EQ(
        finish(spawnAs(kOutsider, false, {home + "/bin/qmtool", "status"}, home + "/tool.log"), 30),
        1);
    const std::string group = std::to_string(kGroup);
    const std::string said = slurp(home + "/tool.log");
    EXPECT_NE(said.find("not a member of the group " + group), std::string::npos) << said;
    EXPECT_NE(said.find("sudo adduser"), std::string::npos) << said;
    EXPECT_EQ(said.find("is the daemon"), std::string::npos) << said;

    // orvo-record reports the same and records nothing rather than samples it never measured.
    const pid_t recorder = spawnAs(kOutsider, false,
                                   {home + "/bin/orvo-record", "--link", "USB1", "--duration", "2",
                                    "--output", home + "/outsider.orv"},
                                   home + "/record.log");
    EXPECT_NE(finish(recorder, 30), 0);
    const std::string recorded = slurp(home + "/record.log");
    EXPECT_NE(recorded.find("not a member of the group " + group), std::string::npos) << recorded;
    EXPECT_FALSE(fs::exists(home + "/outsider.orv"));

    // A member kept out by a directory that does not let the group write is not sent to join it.
    ASSERT_EQ(chmod(devices.c_str(), 0750), 0);
    EXPECT_EQ(finish(spawnAs(kMemberB, true, {homeOf(kMemberB) + "/bin/qmtool", "status"},
                             base + "/kept-out.log"),
                     30),
              1);
    const std::string keptOut = slurp(base + "/kept-out.log");
    EXPECT_NE(keptOut.find("is in the group " + group + ", but " + devices), std::string::npos)
        << keptOut;
    ASSERT_EQ(chmod(devices.c_str(), 0770), 0);

    // A member is let in on the same unit meanwhile.
    EXPECT_EQ(finish(spawnAs(kMemberA, true, {homeOf(kMemberA) + "/bin/qmtool", "status"},
                             base + "/member.log"),
                     30),
              0)
        << slurp(base + "/member.log");
}

}  // namespace
