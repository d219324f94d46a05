// The real daemon process, kxqmusb --emulate N, and clients in this and other processes over its
// sockets: permissions, side-by-side clients, a client killed in the middle of a transfer,
// malformed frames, and SIGTERM with clients connected.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

    void startDaemon(int modules, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{KXQMUSB_PATH, "--emulate", std::to_string(modules),
                                      "--free-running"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(QMUSB_DEVICE_DIR_ENV, dir.c_str(), 1);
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

}  // namespace
