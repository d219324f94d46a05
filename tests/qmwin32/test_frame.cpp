// The library's frame without a module: unit numbers, the ownership word across processes and
// its lifetime, the unit lookup before every other check, the parameter checks (with nothing
// sent), the message sink, and the exchange mutex's 10 s wait and robustness. Every case runs in
// its own process with a namespace of its own (see CMakeLists.txt), so the shared objects seen
// here are this suite's alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_dir.h"
#include "message_sink.h"
#include "qmwin32.h"
#include "tool_process.h"
#include "worker_process.h"

namespace {

using namespace qmtest;

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override { useDeviceDir(dir.path()); }
    void TearDown() override {
        for (unsigned u = 1; u <= 4; ++u) QM_CloseDevice(u);
    }
    TempDir dir;
};

TEST_F(FrameTest, OpenAndCloseTakeOnlyTheLowByteOfUnits1To4) {
    Sink sink;
    for (std::uint32_t unit : {0u, 5u, 256u, 0xFFFFFFFFu}) {
        EXPECT_EQ(QM_OpenDevice(unit), 0) << unit;
        EXPECT_EQ(QM_CloseDevice(unit), 0) << unit;
    }
    // A valid unit with no device behind it: the open fails, the close of a never-opened unit
    // does not.
    EXPECT_EQ(QM_OpenDevice(1), 0);
    EXPECT_EQ(QM_CloseDevice(1), 1);

    SilentDevice device(dir.path(), 1);
    EXPECT_EQ(QM_OpenDevice(257), 1);  // unit 1
    EXPECT_EQ(QM_OpenDevice(1), 1);    // already open: no second connection
    std::uint8_t status = 0;
    EXPECT_EQ(QM_CloseDevice(1), 1);
    EXPECT_EQ(QM_GetStatus(257, &status), 0);  // closed for both numbers
    EXPECT_TRUE(sink.messages.size() == 1 &&
                sink.messages[0].text == "QM4200 device not properly identified");
}

TEST_F(FrameTest, OwnershipMarksWithinOneProcess) {
    Sink sink;
    // Unit 2 is not open: the marks work all the same.
    EXPECT_EQ(QM_RequestOwnership(2), 1);
    EXPECT_EQ(QM_RequestOwnership(2), 0);
    EXPECT_EQ(QM_QueryOwnership(2), 1);
    EXPECT_EQ(QM_QueryOwnership(1), 0);
    EXPECT_EQ(QM_ReleaseOwnership(2), 1);
    EXPECT_EQ(QM_QueryOwnership(2), 0);
    // Releasing an unmarked unit inverts its bit, so it ends up marked.
    EXPECT_EQ(QM_ReleaseOwnership(3), 1);
    EXPECT_EQ(QM_QueryOwnership(3), 1);
    EXPECT_EQ(QM_RequestOwnership(3), 0);
    EXPECT_EQ(QM_ReleaseOwnership(3), 1);
    for (std::uint32_t bad : {0u, 5u, 256u}) {
        EXPECT_EQ(QM_RequestOwnership(bad), 0);
        EXPECT_EQ(QM_ReleaseOwnership(bad), 0);
        EXPECT_EQ(QM_QueryOwnership(bad), 0);
    }
    EXPECT_EQ(QM_RequestOwnership(258), 1);  // unit 2
    EXPECT_EQ(QM_QueryOwnership(2), 1);
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(FrameTest, OwnershipIsSharedAcrossProcessesAndGoesWithTheLastOne) {
    {
        ToolProcess a(2), b(2);
        EXPECT_EQ(a.run("own-request"), "1");
        EXPECT_EQ(b.run("own-query"), "1");
        EXPECT_EQ(b.run("own-request"), "failed");
        EXPECT_EQ(QM_QueryOwnership(2), 1);  // this process sees it too
        EXPECT_EQ(a.finish(), 0);
        // The mark outlives the process that set it while others have the library loaded.
        EXPECT_EQ(b.run("own-query"), "1");
        b.finish();
    }
    // This test process still has the library: the mark stays.
    EXPECT_EQ(QM_QueryOwnership(2), 1);
    EXPECT_EQ(QM_ReleaseOwnership(2), 1);
}

TEST_F(FrameTest, ALookupFailureComesBeforeEveryOtherCheck) {
    Sink sink;
    // Unit 3 is valid but not open; every argument is bad as well.
    const std::vector<std::pair<const char*, std::function<std::int32_t()>>> calls = {
        {"WriteWord", [] { return QM_WriteWord(3, 0, nullptr); }},
        {"WriteBlock", [] { return QM_WriteBlock(3, 0, 0, 0, nullptr); }},
        {"ReadWord", [] { return QM_ReadWord(3, 0, nullptr); }},
        {"ReadBlock", [] { return QM_ReadBlock(3, 0, 1, 2049, nullptr); }},
        {"GetStatus", [] { return QM_GetStatus(3, nullptr); }},
        {"USRConfig", [] { return QM_USRConfig(3, nullptr); }},
        {"USRWrite", [] { return QM_USRWrite(3, nullptr); }},
        {"USRRead", [] { return QM_USRRead(3, nullptr); }},
        {"GetUSBFrameNumber", [] { return QM_GetUSBFrameNumber(3); }},
        {"CleanPipes", [] { return QM_CleanPipes(3); }},
        {"GetBaseUnitRevisionLevel", [] { return QM_GetBaseUnitRevisionLevel(3); }},
        {"ReadDeviceCodes",
         [] { return QM_ReadDeviceCodes(3, nullptr, nullptr, nullptr, nullptr); }},
        {"ProgramDeviceCodes",
         [] { return QM_ProgramDeviceCodes(3, nullptr, nullptr, nullptr, nullptr); }},
        {"Identify", [] { return QM_Identify(3, nullptr, nullptr, nullptr, nullptr); }},
        {"ProgramModuleIdentity",
         [] { return QM_ProgramModuleIdentity(3, nullptr, nullptr, nullptr, nullptr); }},
        {"ReadCalData", [] { return QM_ReadCalData(3, nullptr); }},
        {"ProgramCalData", [] { return QM_ProgramCalData(3, nullptr); }},
        {"ShowInterfaceInfo", [] { return QM_ShowInterfaceInfo(3); }},
        {"ShowDeviceDescriptor", [] { return QM_ShowDeviceDescriptor(3); }},
        {"WriteKSeriesFPGA", [] { return QM_WriteKSeriesFPGA(3, nullptr); }},
        {"unit 0", [] { return QM_ReadWord(0, 0, nullptr); }},
        {"unit 5", [] { return QM_CleanPipes(5); }},
    };
    for (const auto& [name, call] : calls) {
        sink.messages.clear();
        EXPECT_EQ(call(), 0) << name;
        ASSERT_EQ(sink.messages.size(), 1u) << name;
        EXPECT_EQ(sink.messages[0].title, "QM4200 Communication Error") << name;
        EXPECT_EQ(sink.messages[0].text, "QM4200 device not properly identified") << name;
        EXPECT_EQ(sink.messages[0].icon, QMWIN32_ICON_ERROR) << name;
    }
}

TEST_F(FrameTest, ParameterChecksShowTheirMessageAndSendNothing) {
    SilentDevice device(dir.path(), 2);
    ASSERT_EQ(QM_OpenDevice(2), 1);
    Sink sink;
    std::int32_t words[4] = {};
    const char* kLength = "Requested length is not valid";
    const char* kNull = "Data pointer provided is NULL";
    const std::string missing = dir.path() + "/no-such-file";
    const std::string empty = dir.path() + "/empty.bin";
    const std::string big = dir.path() + "/big.bin";
    std::FILE* f = std::fopen(empty.c_str(), "wb");
    std::fclose(f);
    f = std::fopen(big.c_str(), "wb");
    std::vector<char> bytes(65536, 0x5A);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    struct Case {
        const char* name;
        std::function<std::int32_t()> call;
        const char* text;  // nullptr: no message at all
    };
    const std::vector<Case> cases = {
        {"WriteBlock count 0", [&] { return QM_WriteBlock(2, 0, 0, 0, words); }, kLength},
        {"WriteBlock count 2049", [&] { return QM_WriteBlock(2, 0, 0, 2049, words); }, kLength},
        {"ReadBlock count 0", [&] { return QM_ReadBlock(2, 0, 0, 0, words); }, kLength},
        {"ReadBlock count 2049 and null", [&] { return QM_ReadBlock(2, 0, 0, 2049, nullptr); },
         kLength},
        {"ReadBlock count 2048, null", [&] { return QM_ReadBlock(2, 0, 0, 2048, nullptr); }, kNull},
        {"WriteWord null", [] { return QM_WriteWord(2, 0, nullptr); }, kNull},
        {"ReadWord null", [] { return QM_ReadWord(2, 0, nullptr); }, kNull},
        {"GetStatus null", [] { return QM_GetStatus(2, nullptr); }, kNull},
        {"USRConfig null", [] { return QM_USRConfig(2, nullptr); }, kNull},
        {"USRWrite null", [] { return QM_USRWrite(2, nullptr); }, kNull},
        {"USRRead null", [] { return QM_USRRead(2, nullptr); }, kNull},
        {"ReadDeviceCodes one null",
         [&] { return QM_ReadDeviceCodes(2, words, words + 1, nullptr, nullptr); }, kNull},
        {"ProgramDeviceCodes null",
         [] { return QM_ProgramDeviceCodes(2, nullptr, nullptr, nullptr, nullptr); }, kNull},
        {"Identify one null",
         [] {
             char a[9], b[25], c[6];
             return QM_Identify(2, a, b, c, nullptr);
         },
         kNull},
        {"ProgramModuleIdentity one null",
         [] { return QM_ProgramModuleIdentity(2, "A", nullptr, "C", "D"); }, kNull},
        {"ReadCalData null", [] { return QM_ReadCalData(2, nullptr); }, kNull},
        {"ProgramCalData null", [] { return QM_ProgramCalData(2, nullptr); }, kNull},
        {"FPGA null name", [] { return QM_WriteKSeriesFPGA(2, nullptr); }, kNull},
        {"FPGA missing file", [&] { return QM_WriteKSeriesFPGA(2, missing.c_str()); }, nullptr},
        {"FPGA directory", [&] { return QM_WriteKSeriesFPGA(2, dir.path().c_str()); }, nullptr},
        {"FPGA empty file", [&] { return QM_WriteKSeriesFPGA(2, empty.c_str()); }, kLength},
        {"FPGA 65536 bytes", [&] { return QM_WriteKSeriesFPGA(2, big.c_str()); }, kLength},
    };
    for (const Case& c : cases) {
        sink.messages.clear();
        EXPECT_EQ(c.call(), 0) << c.name;
        if (c.text == nullptr) {
            EXPECT_TRUE(sink.messages.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sink.messages.size(), 1u) << c.name;
        EXPECT_EQ(sink.messages[0].title, "QM4200 API Parameter Error") << c.name;
        EXPECT_EQ(sink.messages[0].text, c.text) << c.name;
        EXPECT_EQ(sink.messages[0].icon, QMWIN32_ICON_ERROR) << c.name;
    }
    EXPECT_EQ(device.received(), 0) << "a refused call sent something";
}

TEST_F(FrameTest, TheDefaultSinkWritesOneLineOnStandardError) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(QM_CleanPipes(4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "QM4200 Communication Error: QM4200 device not properly identified\n");
}

TEST_F(FrameTest, AWaitPastTenSecondsFailsSilentlyAndAKilledHolderBlocksNobody) {
    SilentDevice device(dir.path(), 1);
    const pid_t holder = startHolder("status", 1);  // never answered: holds the mutex
    ASSERT_GT(holder, 0);
    // The holder is inside its exchange once the device has its request.
    while (device.received() == 0) usleep(1000);
    auto other = std::make_unique<SilentDevice>(dir.path(), 2);
    ASSERT_EQ(QM_OpenDevice(2), 1);
    Sink sink;
    std::uint8_t status = 0x55;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QM_GetStatus(2, &status), 0);  // one mutex for every unit
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 9.5);
    EXPECT_EQ(status, 0x55);
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(other->received(), 0);

    // Killed inside its exchange, the holder leaves the mutex abandoned: the next caller takes it
    // over at once and goes through to the device (which never answers: the device's end closes
    // the connection to let it return). Ending the dead holder's exchange is the daemon's part.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const std::uint8_t value = 1;
    std::thread next([&] { QM_USRWrite(2, &value); });
    for (int i = 0; i < 5000 && other->received() == 0; ++i) usleep(1000);
    EXPECT_GT(other->received(), 0);
    other.reset();
    next.join();
}

TEST_F(FrameTest, ASignalTheProgramCatchesEndsAWaitingCallAtOnce) {
    // A program that stops on SIGINT or SIGTERM must not sit inside a call for the rest of its
    // bound: the device here never answers, and a caught signal ends the wait.
    SilentDevice device(dir.path(), 1);
    ASSERT_EQ(QM_OpenDevice(1), 1);
    struct sigaction action {
    }, old{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    const pthread_t caller = pthread_self();
    std::atomic<bool> returned{false};
    // Signalled again and again, so that a signal that comes before the wait begins does not
    // leave the call waiting out its bound.
    std::thread stopper([&] {
        while (!returned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!returned) pthread_kill(caller, SIGUSR1);
        }
    });
    std::uint8_t status = 0x55;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QM_GetStatus(1, &status), 0);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    returned = true;
    stopper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_LT(waited, 10.0) << "the call waited out its bound despite the signal";
    EXPECT_EQ(status, 0x55);
    EXPECT_GT(device.received(), 0) << "the request had gone out";
}

// The section and the mutex are files beside the devices, group-shared (mode 0660); a chain
// without its exchange mutex reports no success: the open fails and says so in errno.
TEST_F(FrameTest, TheObjectsLieBesideTheDevicesAndAnOpenWithoutTheMutexFails) {
    SilentDevice device(dir.path(), 1);
    ToolProcess first(1);  // made the objects
    ASSERT_EQ(first.run("own-query"), "0");
    const std::string ns = std::getenv("QMWIN32_NAMESPACE");
    const std::string section = dir.path() + "/qmwin32memfilemap." + ns;
    const std::string mutex = dir.path() + "/QM_Mutex." + ns;
    for (const std::string& path : {section, mutex}) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << path;
    }
    ASSERT_EQ(truncate(mutex.c_str(), 0), 0);  // damaged while the first process runs
    errno = 0;
    EXPECT_EQ(QM_OpenDevice(1), 0);
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_EQ(QM_RequestOwnership(1), 1) << "the ownership word needs no mutex";
    EXPECT_EQ(first.run("own-query"), "1");
}

}  // namespace
