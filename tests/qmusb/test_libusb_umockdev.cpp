// The daemon's real-USB backend (libusb, unmodified) against emulated modules presented as USB
// devices through umockdev: hotplug arrival, firmware download, renumeration, the seven requests
// through the daemon's socket, unplug during a blocked read, and an idle daemon that does not
// busy-wait. The program runs itself under umockdev-wrapper, and the daemon inherits it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/module_board.h"
#include "module/emulated_module.h"
#include "qm_protocol.h"
#include "qmusb_client.h"
#include "qmusb_device.h"
#include "umockdev_module_server.h"

extern char** environ;

using namespace orvo::qmusbtest;
using orvo::qmusb::UmockdevModuleServer;
using namespace std::chrono_literals;

namespace {

class LibusbBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qmusb-libusb-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        tmp = pattern;
        dir = tmp + "/dev";
        logPath = tmp + "/daemon.log";
        server = std::make_unique<UmockdevModuleServer>();
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }

    void startDaemon() {
        // Everything the child needs is prepared before fork: this process has threads.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, QMUSB_DEVICE_DIR_ENV "=", sizeof QMUSB_DEVICE_DIR_ENV) != 0)
                env.push_back(*e);
        env.push_back(std::string(QMUSB_DEVICE_DIR_ENV) + "=" + dir);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = KXQMUSB_PATH;
        char* argv[] = {path.data(), nullptr};
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(log, 0);
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(log, 2);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(log);
    }

    std::string unit(int n) const { return dir + "/QMUSB-" + std::to_string(n); }

    bool waitReady(int n) { return waitForFirmware(unit(n), 40s, 20ms); }

    std::string daemonLog() {
        std::ifstream f(logPath);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // CPU seconds (user + system) the daemon has used.
    double daemonCpuSeconds() {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(f, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }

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

    std::unique_ptr<UmockdevModuleServer> server;
    std::string tmp, dir, logPath;
    pid_t pid = -1;
};

TEST_F(LibusbBackendTest, ModuleIsLoadedRenumeratesAndServesEveryRequest) {
    server->addModule();
    startDaemon();
    ASSERT_TRUE(waitReady(1)) << daemonLog();
    EXPECT_EQ(server->devicesAdded(), 2);  // the boot device, then the firmware's own
    const std::string log = daemonLog();
    EXPECT_NE(log.find("firmware download"), std::string::npos) << log;
    EXPECT_NE(log.find("manufacturer string 1, 2 pipes"), std::string::npos) << log;

    Client c(unit(1));
    Reply info = c.call(QMUSB_IOCTL_GET_INTERFACE_INFO, {}, 100);
    EXPECT_EQ(info.status, QMUSB_STATUS_SUCCESS);
    EXPECT_EQ(info.information, 56u);
    Reply frame = c.call(QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4);
    EXPECT_EQ(frame.status, QMUSB_STATUS_SUCCESS);
    EXPECT_EQ(frame.information, 4u);
    Reply word = exchange(c, {QM_CMD_READ_WORD, 0}, 64);
    EXPECT_EQ(word.status, QMUSB_STATUS_SUCCESS);
    EXPECT_EQ(word.information, 2u);
    Reply block = exchange(c, {QM_CMD_READ_BLOCK, 0, 0, 32, 0}, 64);
    EXPECT_EQ(block.information, 64u);
    for (std::uint8_t pipe : {0, 1}) {
        EXPECT_EQ(c.call(QMUSB_IOCTL_ABORT_PIPE, {pipe}, 0).status, QMUSB_STATUS_SUCCESS);
        EXPECT_EQ(c.call(QMUSB_IOCTL_RESET_PIPE, {pipe}, 0).status, QMUSB_STATUS_SUCCESS);
    }
    EXPECT_EQ(exchange(c, {QM_CMD_READ_WORD, 0}, 64).information, 2u);

    // Idle, with a client connected: the daemon waits, it does not spin.
    const double before = daemonCpuSeconds();
    std::this_thread::sleep_for(2s);
    const double used = daemonCpuSeconds() - before;
    EXPECT_LT(used / 2.0, 0.05) << "CPU share of the idle daemon";
    std::printf("idle daemon: %.2f %% of one core over 2 s\n", 100 * used / 2.0);

    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
}

// What a host stack does to the module, through libusb: a halt cleared on the reply pipe alone,
// a data toggle put out of step on the command pipe and the pipe clean-up after it, and a bus
// reset in the middle of a block reply.
TEST_F(LibusbBackendTest, HaltToggleAndBusResetCases) {
    server->addModule();
    startDaemon();
    ASSERT_TRUE(waitReady(1)) << daemonLog();
    Client c(unit(1));
    orvo::emu::EmulatedModule& m = server->module(0);
    auto readWordWorks = [&] { return exchange(c, {QM_CMD_READ_WORD, 0}, 64).information == 2; };
    auto writeWord = [&](std::uint8_t low) {
        const std::vector<std::uint8_t> packet = {QM_CMD_WRITE_WORD, 0, low, 0};
        return c.call(QMUSB_IOCTL_BULK_WRITE, {1}, 4, packet).status == QMUSB_STATUS_SUCCESS;
    };

    // Halt cleared on the reply pipe alone, the command pipe at DATA1.
    ASSERT_TRUE(readWordWorks());
    ASSERT_TRUE(m.hostDataToggle(QM_EP_COMMAND_OUT));
    EXPECT_EQ(c.call(QMUSB_IOCTL_RESET_PIPE, {0}, 0).status, QMUSB_STATUS_SUCCESS);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(readWordWorks()) << k;
    EXPECT_EQ(m.duplicatePacketsDropped(), 0u);

    // A toggle out of step costs one command; the clean-up puts both pipes at DATA0.
    m.setHostDataToggle(QM_EP_COMMAND_OUT, !m.hostDataToggle(QM_EP_COMMAND_OUT));
    EXPECT_TRUE(writeWord(0x11));
    EXPECT_EQ(m.duplicatePacketsDropped(), 1u);
    for (std::uint8_t pipe : {0, 1}) {
        EXPECT_EQ(c.call(QMUSB_IOCTL_ABORT_PIPE, {pipe}, 0).status, QMUSB_STATUS_SUCCESS);
        EXPECT_EQ(c.call(QMUSB_IOCTL_RESET_PIPE, {pipe}, 0).status, QMUSB_STATUS_SUCCESS);
    }
    EXPECT_FALSE(m.hostDataToggle(QM_EP_COMMAND_OUT));
    EXPECT_TRUE(writeWord(0x22));
    EXPECT_TRUE(readWordWorks());
    EXPECT_EQ(m.board().outputWordLog(), (std::vector<std::uint16_t>{0x0022}));

    // A bus reset after the first packet of a four-packet reply: the next command is answered.
    Reply first = exchange(c, {QM_CMD_READ_BLOCK, 3, 0, 100, 0}, 64);
    EXPECT_EQ(first.information, 64u);
    m.busReset();
    EXPECT_TRUE(readWordWorks());
    EXPECT_EQ(m.duplicatePacketsDropped(), 1u);

    EXPECT_EQ(stopDaemon(), 0);
}

TEST_F(LibusbBackendTest, UnplugDuringABlockedReadEndsItAndRemovesTheDevice) {
    server->addModule();
    startDaemon();
    ASSERT_TRUE(waitReady(1)) << daemonLog();
    Client blocked(unit(1));
    ASSERT_TRUE(blocked.sendRequest(QMUSB_IOCTL_BULK_READ, {0}, 64));
    Client other(unit(1));
    ASSERT_TRUE(other.call(QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4).ok);  // the read is under way
    server->unplug(0);
    Reply r = blocked.readReply(20000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, QMUSB_STATUS_UNSUCCESSFUL);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::filesystem::exists(unit(1)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(unit(1)));
    EXPECT_NE(daemonLog().find("QMUSB-1: removed"), std::string::npos) << daemonLog();
    EXPECT_EQ(stopDaemon(), 0) << daemonLog();
}

}  // namespace

int main(int argc, char** argv) {
    // libusb and the device nodes it opens live in umockdev's testbed: run under its preload.
    if (!UmockdevModuleServer::inMockEnvironment()) {
        if (std::getenv("QMUSB_TEST_REEXEC")) {
            std::fprintf(stderr, "umockdev's preload did not take effect (LD_PRELOAD=%s)\n",
                         std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "");
            return 1;
        }
        ::setenv("QMUSB_TEST_REEXEC", "1", 1);
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::perror("umockdev-wrapper");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
