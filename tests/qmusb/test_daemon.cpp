// The real daemon process, kxqmusb --emulate N, and clients in this and other processes over its
// sockets: permissions, side-by-side clients, a client killed in the middle of a transfer,
// malformed frames, and SIGTERM with clients connected.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qm_protocol.h"
#include "qmusb_client.h"
#include "qmusb_device.h"

using namespace orvo::qmusbtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qmusb-daemon-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        tmp = pattern;
        dir = tmp + "/dev";
        logPath = tmp + "/daemon.log";
    }

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    // `softFiles`: the daemon's soft limit on descriptors (0 keeps this process's).
    void startDaemon(int modules, std::vector<std::string> extra = {}, rlim_t softFiles = 0) {
        std::vector<std::string> args{KXQMUSB_PATH, "--emulate", std::to_string(modules),
                                      "--free-running"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A test killed by its time limit takes its daemon with it, which would otherwise
            // hold the test runner's output open and stall the whole run.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setenv(QMUSB_DEVICE_DIR_ENV, dir.c_str(), 1);
            rlimit files{};
            if (softFiles && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
                files.rlim_cur = softFiles;
                ::setrlimit(RLIMIT_NOFILE, &files);
            }
            int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    std::string unit(int n) const { return dir + "/QMUSB-" + std::to_string(n); }

    // Until the unit is served by a module running the firmware.
    bool waitReady(int n) { return waitForFirmware(unit(n), 30s); }

    std::string daemonLog() {
        std::ifstream f(logPath);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    bool waitForLog(const std::string& text) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (daemonLog().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // SIGTERM, then the exit status (-1 if it does not end within 30 s).
    int stopDaemon() {
        ::kill(pid, SIGTERM);
        auto until = std::chrono::steady_clock::now() + 30s;
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // The daemon's open descriptors.
    int descriptors() const {
        int n = 0;
        for ([[maybe_unused]] auto& e :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            ++n;
        return n;
    }
    // Waits until the daemon holds at most `limit` descriptors; the last count seen.
    int descriptorsDownTo(int limit) {
        int n = descriptors();
        for (auto until = std::chrono::steady_clock::now() + 20s;
             n > limit && std::chrono::steady_clock::now() < until; n = descriptors())
            std::this_thread::sleep_for(10ms);
        return n;
    }
    // A field of /proc/<pid>/status in kB or as a count ("VmRSS", "Threads").
    long statusField(const std::string& name) const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
        return -1;
    }
    // CPU time (clock ticks) used so far by the daemon's device-server threads, which name
    // themselves "qmusb-...": the emulated modules in the same process keep their own pace.
    long serverTicks() const {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        long ticks = 0;
        std::error_code listing;
        for (auto& t : fs::directory_iterator(tasks, listing)) {
            // A connection's thread may end between the listing and the read (ESRCH).
            std::string name, text;
            try {
                std::ifstream comm(t.path() / "comm");
                std::getline(comm, name);
                std::ifstream stat(t.path() / "stat");
                text.assign(std::istreambuf_iterator<char>(stat), {});
            } catch (const std::exception&) {
                continue;
            }
            const auto close = text.rfind(')');
            if (name.rfind("qmusb-", 0) != 0 || close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            long utime = 0, stime = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i == 14) utime = std::stol(field);
                if (i == 15) stime = std::stol(field);
            }
            ticks += utime + stime;
        }
        return ticks;
    }
    // A word written to the module and read back by a fresh client: the exchange that must work
    // after whatever came before it.
    void expectFreshExchange(std::uint16_t value, const std::string& context) {
        Client c(unit(1));
        ASSERT_TRUE(c.connected()) << context;
        const std::vector<std::uint8_t> write{QM_CMD_WRITE_WORD, 100, std::uint8_t(value),
                                              std::uint8_t(value >> 8)};
        ASSERT_TRUE(c.sendRequest(QMUSB_IOCTL_BULK_WRITE, {1}, 4, write)) << context;
        Reply w = c.readReply(20000);
        ASSERT_TRUE(w.ok) << context;
        EXPECT_EQ(w.status, QMUSB_STATUS_SUCCESS) << context;
        ASSERT_TRUE(c.sendRequest(QMUSB_IOCTL_BULK_WRITE, {1}, 2, {QM_CMD_READ_WORD, 100}))
            << context;
        EXPECT_TRUE(c.readReply(20000).ok) << context;
        ASSERT_TRUE(c.sendRequest(QMUSB_IOCTL_BULK_READ, {0}, 64)) << context;
        Reply r = c.readReply(20000);
        ASSERT_TRUE(r.ok) << context << "\n" << daemonLog();
        EXPECT_EQ(r.status, QMUSB_STATUS_SUCCESS) << context;
        ASSERT_EQ(r.information, 2u) << context;
        EXPECT_EQ(r.data[0] + 256 * r.data[1], value) << context;
    }

    std::string tmp, dir, logPath;
    pid_t pid = -1;
};

TEST_F(DaemonTest, PublishesEachModuleWithRestrictedPermissionsAndLogsItsLife) {
    // Root may give the sockets to any group; anyone else to a group of their own.
    std::vector<std::string> extra;
    group* g = ::geteuid() == 0 ? ::getgrnam("nogroup") : ::getgrgid(::getegid());
    if (g) extra = {"--group", g->gr_name};
    startDaemon(2, extra);
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(waitReady(2));

    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    if (g) {
        EXPECT_EQ(st.st_gid, g->gr_gid);
    }
    for (int n : {1, 2}) {
        ASSERT_EQ(::stat(unit(n).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u) << unit(n);
        if (g) {
            EXPECT_EQ(st.st_gid, g->gr_gid);
        }
    }
    EXPECT_FALSE(fs::exists(unit(3)));

    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
    EXPECT_FALSE(fs::exists(unit(1)));
    EXPECT_FALSE(fs::exists(unit(2)));
    const std::string log = daemonLog();
    for (const char* line :
         {"attach: emulated module 1", "firmware download", "started", "removed", "SIGTERM"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(DaemonTest, ClientsInSeparateProcessesAreServedSideBySide) {
    startDaemon(2);
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(waitReady(2));
    // Two processes talk to their own module; two more ask questions of module 1 meanwhile.
    std::vector<pid_t> children;
    for (int k = 0; k < 4; ++k) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Client c(unit(k < 2 ? k + 1 : 1));
            bool good = c.connected();
            for (int i = 0; good && i < 100; ++i) {
                if (k < 2) {
                    Reply r = exchange(c, {QM_CMD_READ_WORD, 0}, 64);
                    good = r.ok && r.status == QMUSB_STATUS_SUCCESS && r.information == 2;
                } else {
                    Reply r = c.call(
                        k == 2 ? QMUSB_IOCTL_GET_INTERFACE_INFO : QMUSB_IOCTL_GET_FRAME_NUMBER, {},
                        100);
                    good = r.ok && r.status == QMUSB_STATUS_SUCCESS &&
                           r.information == (k == 2 ? 56u : 4u);
                }
            }
            ::_exit(good ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client " << child;
    }
    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
}

TEST_F(DaemonTest, ClientKilledInATransferHasItAbortedAndOthersGoOn) {
    startDaemon(1);
    ASSERT_TRUE(waitReady(1));
    int sent[2];
    ASSERT_EQ(::pipe(sent), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Client c(unit(1));
        // A read nothing will answer: it waits in the daemon until something ends it.
        c.sendRequest(QMUSB_IOCTL_BULK_READ, {0}, 64);
        char one = 1;
        [[maybe_unused]] ssize_t n = ::write(sent[1], &one, 1);
        ::pause();
        ::_exit(0);
    }
    char one;
    ASSERT_EQ(::read(sent[0], &one, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(sent[0]);
    ::close(sent[1]);
    ASSERT_TRUE(waitForLog("client gone during a transfer")) << daemonLog();

    // Had the dead client's read stayed, it would take this reply and the read below would hang.
    Client c(unit(1));
    Reply r = exchange(c, {QM_CMD_READ_WORD, 0}, 64);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, QMUSB_STATUS_SUCCESS);
    EXPECT_EQ(r.information, 2u);
    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
}

TEST_F(DaemonTest, MalformedFramesGetAnErrorAndTheDaemonGoesOn) {
    startDaemon(1);
    ASSERT_TRUE(waitReady(1));
    struct Case {
        const char* what;
        QmusbRequestHead head;
    };
    const Case cases[] = {
        {"bad magic", {0x0BADF00D, QMUSB_IOCTL_GET_FRAME_NUMBER, 0, 4}},
        {"input too long", {QMUSB_FRAME_MAGIC, QMUSB_IOCTL_RESET_PIPE, 0x7FFFFFFF, 0}},
        {"output too long", {QMUSB_FRAME_MAGIC, QMUSB_IOCTL_BULK_READ, 1, 0xFFFFFFFF}},
    };
    for (const Case& c : cases) {
        Client bad(unit(1));
        ASSERT_TRUE(bad.sendRaw(&c.head, sizeof c.head)) << c.what;
        Reply r = bad.readReply(20000);
        EXPECT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.status, QMUSB_STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_TRUE(bad.closedByPeer(20000)) << c.what;
    }
    {
        Client cut(unit(1));  // half a frame, then gone
        std::uint8_t half[7] = {0x51, 0x4D, 0x55, 0x31, 0x08, 0x20, 0x22};
        cut.sendRaw(half, sizeof half);
    }
    // An unknown code is the driver's business: an error, and the connection stays.
    Client c(unit(1));
    Reply unknown = c.call(0x00222FFF, {0}, 4);
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.status, QMUSB_STATUS_INVALID_PARAMETER);
    Reply r = exchange(c, {QM_CMD_READ_WORD, 0}, 64);
    EXPECT_EQ(r.information, 2u);
    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
}

TEST_F(DaemonTest, SigtermWithClientsConnectedRemovesEveryDeviceAndExitsZero) {
    startDaemon(1);
    ASSERT_TRUE(waitReady(1));
    Client idle(unit(1));
    Client blocked(unit(1));
    ASSERT_TRUE(blocked.sendRequest(QMUSB_IOCTL_BULK_READ, {0}, 64));
    ASSERT_TRUE(idle.call(QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4).ok);  // the read is under way

    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
    EXPECT_FALSE(fs::exists(unit(1)));
    // The blocked read ended with a failure, or its connection closed; nobody hangs.
    Reply r = blocked.readReply(20000);
    if (r.ok) {
        EXPECT_NE(r.status, QMUSB_STATUS_SUCCESS);
    }
    EXPECT_TRUE(idle.closedByPeer(20000));
    Client late;
    EXPECT_FALSE(late.connect(unit(1)));
}

// What a client can leave behind when it goes away in the middle of an exchange, each followed by
// a fresh client whose first exchange must get its own answer.
TEST_F(DaemonTest, AClientGoneMidExchangeLeavesTheModuleInStepForTheNext) {
    startDaemon(1);
    ASSERT_TRUE(waitReady(1));
    using Bytes = std::vector<std::uint8_t>;
    struct Step {
        std::uint32_t code;
        std::uint8_t pipe;
        std::uint32_t length;
        Bytes data;
        bool awaitReply;
    };
    const Bytes block2048{QM_CMD_WRITE_BLOCK, 100, 0, 0x00, 0x08};
    const Bytes read2048{QM_CMD_READ_BLOCK, 0, 0, 0x00, 0x08};
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool killed;  // SIGKILLed in a child process rather than closed
        bool logsClean;
    };
    const Case cases[] = {
        {"calibration record asked, never read",
         {{QMUSB_IOCTL_BULK_WRITE, 1, 2, {QM_CMD_READ_RECORD, QM_RECORD_CALIBRATION}, true}},
         false,
         true},
        {"identity record asked, killed",
         {{QMUSB_IOCTL_BULK_WRITE, 1, 2, {QM_CMD_READ_RECORD, QM_RECORD_IDENTITY}, true}},
         true,
         true},
        {"2-byte reply never read",
         {{QMUSB_IOCTL_BULK_WRITE, 1, 2, {QM_CMD_READ_WORD, 100}, true}},
         false,
         true},
        {"2048-word block write without its data",
         {{QMUSB_IOCTL_BULK_WRITE, 1, 5, block2048, true}},
         true,
         true},
        {"2048-word block write, data cut short",
         {{QMUSB_IOCTL_BULK_WRITE, 1, 5, block2048, true},
          {QMUSB_IOCTL_BULK_WRITE, 1, 4096, Bytes(1000, 0x5A), false}},
         false,
         true},
        {"calibration programming without its record",
         {{QMUSB_IOCTL_BULK_WRITE, 1, 2, {QM_CMD_PROGRAM_RECORD, QM_RECORD_CALIBRATION}, true}},
         false,
         true},
        {"2048-word block read, killed while the reply comes",
         {{QMUSB_IOCTL_BULK_WRITE, 1, 5, read2048, true},
          {QMUSB_IOCTL_BULK_READ, 0, 4096, {}, false}},
         true,
         false},
    };
    std::uint16_t value = 0x1234;
    expectFreshExchange(value, "before any case");
    for (const Case& c : cases) {
        auto leave = [&] {
            Client gone(unit(1));
            for (const Step& step : c.steps) {
                if (step.data.size() < step.length && step.code == QMUSB_IOCTL_BULK_WRITE &&
                    !step.awaitReply) {
                    // Part of a frame: the head and the first bytes only.
                    QmusbRequestHead h{QMUSB_FRAME_MAGIC, step.code, 1, step.length};
                    gone.sendRaw(&h, sizeof h);
                    gone.sendRaw(&step.pipe, 1);
                    gone.sendRaw(step.data.data(), step.data.size());
                    break;
                }
                if (!gone.sendRequest(step.code, {step.pipe}, step.length, step.data)) return false;
                if (step.awaitReply && !gone.readReply(20000).ok) return false;
            }
            return true;
        };
        if (c.killed) {
            int sent[2];
            ASSERT_EQ(::pipe(sent), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const char done = leave() ? 1 : 0;
                [[maybe_unused]] ssize_t n = ::write(sent[1], &done, 1);
                ::pause();
                ::_exit(0);
            }
            char done = 0;
            ASSERT_EQ(::read(sent[0], &done, 1), 1) << c.what;
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::close(sent[0]);
            ::close(sent[1]);
            EXPECT_EQ(done, 1) << c.what;
        } else {
            EXPECT_TRUE(leave()) << c.what;
        }
        ++value;
        expectFreshExchange(value, c.what);
        if (c.logsClean) {
            EXPECT_TRUE(waitForLog("exchange left unfinished")) << c.what;
        }
    }
    // A client that sends a new command over its own unread reply gets the new command's answer.
    Client c(unit(1));
    ASSERT_TRUE(c.call(QMUSB_IOCTL_BULK_WRITE, {1}, 2, {QM_CMD_READ_RECORD, 3}).ok);
    Reply r = exchange(c, {QM_CMD_READ_WORD, 100}, 64);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.information, 2u);
    EXPECT_EQ(r.data[0] + 256 * r.data[1], value) << "a word, not the calibration record";
    // One that keeps a reply unread holds up the others only for a while.
    ASSERT_TRUE(c.call(QMUSB_IOCTL_BULK_WRITE, {1}, 2, {QM_CMD_READ_RECORD, 3}).ok);
    expectFreshExchange(++value, "behind a live client that left its reply unread");
    EXPECT_TRUE(waitForLog("another connection stalled in it")) << daemonLog();
    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
}

TEST_F(DaemonTest, ConnectionsBeyondTheLimitAreRefusedWithAStatusAndEndedOnesCloseAtOnce) {
    startDaemon(1);
    ASSERT_TRUE(waitReady(1));
    const int idle = descriptorsDownTo(1000);
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < QMUSB_MAX_CONNECTIONS; ++i) {
        open.push_back(std::make_unique<Client>(unit(1)));
        Reply r = open.back()->call(QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4);
        ASSERT_TRUE(r.ok && r.status == QMUSB_STATUS_SUCCESS) << "connection " << i;
    }
    Client refused(unit(1));
    ASSERT_TRUE(refused.connected());
    Reply r = refused.readReply(20000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, QMUSB_STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(refused.closedByPeer(20000));
    EXPECT_TRUE(waitForLog("refused")) << daemonLog();

    // Every descriptor goes with its connection, without waiting for the next client.
    open.clear();
    EXPECT_LE(descriptorsDownTo(idle), idle);
    expectFreshExchange(0xBEEF, "after the refusal");
    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
}

// Thousands of connections against the daemon's descriptor limit: with the usual soft limit the
// per-device cap refuses them long before the table fills; with a small one the table does fill,
// and the accept that fails must neither spin nor stop the daemon serving once they are gone.
TEST_F(DaemonTest, ThousandsOfConnectionsLeaveTheDaemonServingAndIdle) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    constexpr int kConnections = 2000;
    if (own.rlim_max < kConnections + 100) GTEST_SKIP() << "hard descriptor limit too low";
    rlimit raised = own;
    raised.rlim_cur = kConnections + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    for (rlim_t limit : {rlim_t(1024), rlim_t(40)}) {
        const std::string context = "daemon soft limit " + std::to_string(limit);
        startDaemon(2, {}, limit);
        ASSERT_TRUE(waitReady(1)) << context;
        ASSERT_TRUE(waitReady(2)) << context;
        const int idle = descriptorsDownTo(1000);
        {
            std::vector<std::unique_ptr<Client>> clients;
            for (int i = 0; i < kConnections; ++i)
                clients.push_back(std::make_unique<Client>(unit(1 + i % 2)));
        }
        EXPECT_LE(descriptorsDownTo(idle), idle) << context;
        expectFreshExchange(static_cast<std::uint16_t>(limit), context);
        const long before = serverTicks();
        std::this_thread::sleep_for(2s);
        const long used = serverTicks() - before;
        // 1 % of a core over 2 s is 20 ms.
        EXPECT_LE(used * 1000 / ::sysconf(_SC_CLK_TCK), 20) << context;
        std::printf("[ figures  ] %s: server threads used %ld ms of CPU in 2 idle s\n",
                    context.c_str(), used * 1000 / ::sysconf(_SC_CLK_TCK));
        EXPECT_TRUE(waitForLog("refused")) << context;
        EXPECT_EQ(stopDaemon(), 0) << daemonLog();
    }
    ::setrlimit(RLIMIT_NOFILE, &own);
}

// Announcing transfers costs the daemon nothing before the bytes come: 1 MiB is refused before
// anything is allocated, the largest allowed size is taken only as it arrives.
TEST_F(DaemonTest, ConnectionsAnnouncingHugeWritesLeaveMemoryAlone) {
    startDaemon(2);
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(waitReady(2));
    const long idleRss = statusField("VmRSS");
    std::vector<std::unique_ptr<Client>> clients;
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<Client>(unit(1 + i % 2)));
        const std::uint32_t announced = i % 2 ? (1u << 20) : QMUSB_MAX_OUTPUT_LENGTH;
        QmusbRequestHead h{QMUSB_FRAME_MAGIC, QMUSB_IOCTL_BULK_WRITE, 1, announced};
        clients.back()->sendRaw(&h, sizeof h);
        const std::uint8_t pipe = 1;
        clients.back()->sendRaw(&pipe, 1);
        if (announced > QMUSB_MAX_OUTPUT_LENGTH) {
            Reply r = clients.back()->readReply(20000);
            EXPECT_TRUE(r.ok && r.status == QMUSB_STATUS_INVALID_PARAMETER) << i;
            ++refused;
        }
    }
    // Every allowed announcement is waiting in the daemon now.
    EXPECT_TRUE(clients.front()->sendRaw("", 0));
    std::this_thread::sleep_for(200ms);
    const long busyRss = statusField("VmRSS");
    std::printf(
        "[ figures  ] daemon memory: %ld kB idle, %ld kB with 200 connections announcing "
        "writes: %.2f (goal: at most 2)\n",
        idleRss, busyRss, double(busyRss) / double(idleRss));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory for each connection's thread outweighs what the daemon itself
    // holds; the bound is checked in the ordinary build.
    (void)busyRss;
#else
    EXPECT_LT(busyRss, 2 * idleRss);
#endif
    EXPECT_EQ(refused, 100);
    clients.clear();
    expectFreshExchange(0x0200, "after the announcements");
    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
}

}  // namespace
