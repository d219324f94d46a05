// The exchange mutex with the real daemon: processes and threads that exchange with one module
// at once never interleave their packets; a holder killed in the middle of an exchange does not
// stall the others beyond the 10 s wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "device_dir.h"
#include "exchange_work.h"
#include "frame_tap.h"
#include "qm_protocol.h"
#include "qmwin32.h"
#include "worker_process.h"

namespace {

using namespace qmtest;

// Reads the tap's log as the module saw it: every exchange must be a command write followed by
// its own data writes and reply read, all from the same connection, before the next command.
// Returns a description of the first break, or "" when the log is well formed.
std::string checkExchanges(const std::vector<TapRequest>& log, int* exchanges) {
    *exchanges = 0;
    std::size_t i = 0;
    auto expect = [&](int conn, std::uint32_t code, std::size_t length) -> std::string {
        if (i >= log.size()) return "the log ends inside an exchange";
        const TapRequest& r = log[i++];
        if (r.connection != conn)
            return "connection " + std::to_string(r.connection) + " cut into an exchange of " +
                   std::to_string(conn) + " at entry " + std::to_string(i - 1);
        if (r.code != code) return "unexpected request at entry " + std::to_string(i - 1);
        const std::size_t got = code == QMUSB_IOCTL_BULK_WRITE ? r.sent.size() : r.outputLength;
        if (got != length) return "wrong length at entry " + std::to_string(i - 1);
        return "";
    };
    while (i < log.size()) {
        const TapRequest& r = log[i++];
        if (r.code != QMUSB_IOCTL_BULK_WRITE || r.sent.empty())
            return "entry " + std::to_string(i - 1) + " is no command";
        const std::vector<std::uint8_t>& p = r.sent;
        const int conn = r.connection;
        const std::size_t count = p.size() >= 5 ? p[3] + 256u * p[4] : 0;
        std::string e;
        switch (p[0]) {
            case QM_CMD_WRITE_BLOCK:
                e = expect(conn, QMUSB_IOCTL_BULK_WRITE, 2 * count);
                break;
            case QM_CMD_READ_BLOCK:
                e = expect(conn, QMUSB_IOCTL_BULK_READ, 2 * count);
                break;
            case QM_CMD_READ_WORD:
                e = expect(conn, QMUSB_IOCTL_BULK_READ, 2);
                break;
            case QM_CMD_READ_STATUS:
            case QM_CMD_USR_READ:
                e = expect(conn, QMUSB_IOCTL_BULK_READ, 1);
                break;
            case QM_CMD_READ_RECORD:
                e = expect(conn, QMUSB_IOCTL_BULK_READ, p[1] == 1 ? 8 : p[1] == 2 ? 94 : 128);
                break;
            case QM_CMD_WRITE_WORD:
            case QM_CMD_USR_CONFIG:
            case QM_CMD_USR_WRITE:
                break;
            default:
                e = "command 0x" + std::to_string(p[0]) + " not used here";
        }
        if (!e.empty()) return e;
        ++*exchanges;
    }
    return "";
}

class ExchangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(daemon.ready());
        useDeviceDir(tapDir.path());
    }
    void TearDown() override { QM_CloseDevice(1); }
    TempDir deviceDir, tapDir;
    DaemonProcess daemon{deviceDir.path(), 1};
    FrameTap tap{tapDir.path(), deviceDir.path(), 1};
};

TEST_F(ExchangeTest, ProcessesAndThreadsNeverInterleaveTheirPackets) {
    std::uint8_t calibration[128];
    calibrationPattern(calibration);
    ASSERT_EQ(QM_OpenDevice(1), 1);
    ASSERT_EQ(QM_ProgramCalData(1, calibration), 1);
    QM_CloseDevice(1);
    tap.clearLog();

    // Each process has its own connection, shared by its threads.
    constexpr int kProcesses = 3, kThreads = 2, kRounds = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = startWorker({"work", std::to_string(p * kThreads),
                                       std::to_string(kThreads), std::to_string(kRounds)});
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    ASSERT_EQ(QM_OpenDevice(1), 1);
    EXPECT_EQ(work(kProcesses * kThreads, kRounds), 0);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a worker saw wrong answers: " << WEXITSTATUS(status);
    }
    int exchanges = 0;
    EXPECT_EQ(checkExchanges(tap.log(), &exchanges), "");
    EXPECT_EQ(exchanges, (kProcesses * kThreads + 1) * kRounds * 5);
}

TEST_F(ExchangeTest, AHolderKilledMidExchangeStallsNobodyBeyondTheWait) {
    // The holder's calibration read is held at the tap: it sits inside its exchange, holding the
    // mutex, until it is killed.
    tap.holdWhen([](const TapRequest& r) {
        return r.code == QMUSB_IOCTL_BULK_WRITE && r.sent == std::vector<std::uint8_t>{0xC5, 3};
    });
    const pid_t holder = startHolder("calibration", 1);
    ASSERT_GT(holder, 0) << "the holder could not open the unit";
    if (!tap.waitHeld()) {
        kill(holder, SIGKILL);
        int status = 0;
        waitpid(holder, &status, 0);
        FAIL() << "the holder's exchange never reached the device (holder exit status "
               << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")";
    }
    ASSERT_EQ(QM_OpenDevice(1), 1);
    std::vector<std::string> messages;
    qmwin32_set_message_sink(
        [](void* m, const char*, const char* text, int) {
            static_cast<std::vector<std::string>*>(m)->push_back(text);
        },
        &messages);
    std::uint8_t status = 0xAA;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QM_GetStatus(1, &status), 0);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 9.5);
    EXPECT_EQ(status, 0xAA);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const auto afterKill = std::chrono::steady_clock::now();
    EXPECT_EQ(QM_GetStatus(1, &status), 1) << "the abandoned mutex is taken over";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - afterKill).count(),
              5.0);
    EXPECT_TRUE(messages.empty());
    qmwin32_set_message_sink(nullptr, nullptr);
}

TEST_F(ExchangeTest, AReplyThatNeverComesFailsTheCallAndTheNextCallStartsClean) {
    ASSERT_EQ(QM_OpenDevice(1), 1);
    const std::int32_t words[1] = {0x4321};
    ASSERT_EQ(QM_WriteBlock(1, 120, 0, 1, words), 1);
    // The reply read is held back at the tap for longer than the library waits for it.
    tap.holdWhen([](const TapRequest& r) { return r.code == QMUSB_IOCTL_BULK_READ; });
    const int connections = tap.connections();
    std::int32_t value = 0;
    EXPECT_EQ(QM_ReadWord(1, 120, &value), 0);
    tap.release();
    // The late reply goes to the connection given up with the call, not to the next call.
    value = 0;
    EXPECT_EQ(QM_ReadWord(1, 120, &value), 1);
    EXPECT_EQ(value, 0x4321);
    EXPECT_EQ(tap.connections(), connections + 1) << "the unit's connection was replaced";
}

}  // namespace
