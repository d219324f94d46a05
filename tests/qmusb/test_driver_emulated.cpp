// The driver on the emulated bus, in this process: the real driver, the real firmware image and
// emulated modules that run it, reached through the kernel layer's open and device control just
// as the daemon reaches them for its clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "cpu/cpu8051.h"
#include "emulated_bus.h"
#include "qm_protocol.h"
#include "qmusb_device.h"
#include "qmusb_driver.h"
#include "usb_host.h"

using namespace orvo::qmusb;
using namespace orvo::kernel;
using namespace std::chrono_literals;

namespace {

// The outcome of one device control request. ioctl() trims `data` to `information` bytes, so a
// refused request leaves it empty; check `information` before indexing into `data`.
struct Io {
    NTSTATUS status;
    ULONG information;
    std::vector<std::uint8_t> data;
};

// Sends one request and gathers its results. `out` serves in both directions: for a bulk write it
// holds the packet to send, for a read it starts as zeros and receives the data. It is first sized
// to `outLength`, which pads or cuts what the caller passed, so a write must give its packet's own
// size. `input` carries the parameters, such as the pipe number.
Io ioctl(const FileHandle& file, ULONG code, std::vector<std::uint8_t> input, std::size_t outLength,
         std::vector<std::uint8_t> out = {}) {
    out.resize(outLength);
    ULONG information = 0;
    NTSTATUS s = IoDeviceControlFile(file.get(), code, input, out, &information);
    out.resize(information);
    return {s, information, out};
}

// The request statuses as this driver's clients see them.
constexpr NTSTATUS kUnsuccessful = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kInvalid = STATUS_INVALID_PARAMETER;

// Matches the hold and release of the core as well as the firmware records, since all of them go
// out as the same vendor request to the device (0x40). Callers tell them apart by the address in
// `setup.value`.
bool isVendorLoad(const ControlRecord& r) {
    return r.setup.requestType == 0x40 && r.setup.request == kFirmwareLoadRequest;
}

// Gives each test its own bus and host and checks afterwards that the driver left nothing behind.
// A test normally calls start() and then one of the waits, because modules arrive and load their
// firmware in the background.
class EmulatedBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink captures `this`, so it must be taken out again before the fixture goes away;
        // TearDown does that as its last step.
        KdSetLogSink([this](const std::string& line) {
            std::lock_guard lock(logMutex);
            log.push_back(line);
        });
    }

    // The order matters. The bus stops first, then the host goes, then the bus it was started
    // with. The pool and device object counts come after that, since a device still being served
    // holds both. Setting an empty image drops one that a test put in, so that it does not carry
    // over to the next test.
    void TearDown() override {
        QmusbSetFirmwareImage({});
        if (bus) bus->stop();
        host.reset();
        bus.reset();
        // Every block the driver took is back, and no device object is left behind.
        EXPECT_EQ(ExQueryPoolUsage(kQmusbPoolTag).blocks, 0);
        EXPECT_EQ(ExQueryPoolUsage(kQmusbPoolTag).bytes, 0);
        EXPECT_EQ(ExQueryPoolUsage(kUsbdPoolTag).blocks, 0);
        EXPECT_EQ(IoCountDeviceObjects(), 0);
        KdSetLogSink({});
    }

    // Brings up a bus with `modules` modules and a fresh host. A failed assertion here leaves this
    // function but not the test. Tests that need a control fault build the bus themselves, because
    // the fault has to be in place before the bus starts.
    void start(int modules) {
        bus = std::make_unique<EmulatedBus>(modules);
        host = std::make_unique<UsbHost>();
        std::string error;
        ASSERT_TRUE(bus->start(*host, &error)) << error;
    }

    // Waits (wall clock, generous) until `done`, looking after each plug-and-play step.
    template <class Pred>
    bool waitFor(Pred done, std::chrono::milliseconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            host->waitIdle();
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        // One last look after the deadline, so a condition that came true during the final sleep
        // still counts.
        return done();
    }

    // Waits until `name` is served by a module that runs our firmware (manufacturer string 1).
    bool waitForFirmware(const std::string& name) {
        // The name alone proves nothing: the boot device is served under it too, before the
        // firmware runs. Each round therefore opens the device afresh and reads its descriptor,
        // where byte 14 is the manufacturer string index. A failed open just means another round,
        // as the name can be missing while the module renumerates.
        return waitFor([&] {
            FileHandle f;
            if (!NT_SUCCESS(IoOpenFile(name, &f))) return false;
            Io d = ioctl(f, QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, {}, 18);
            IoCloseFile(f);
            // The length is tested first because `data` is empty after a failed request, and
            // reading byte 14 would then run past its end.
            return d.information == 18 && d.data[14] == 1;
        });
    }

    // Uses EXPECT because a googletest ASSERT cannot be used in a function that returns a value.
    // After a failure the caller goes on with an unopened handle.
    FileHandle open(const std::string& name) {
        FileHandle f;
        EXPECT_EQ(IoOpenFile(name, &f), STATUS_SUCCESS) << name;
        return f;
    }

    std::vector<std::string> names() { return host->deviceNames(); }

    std::unique_ptr<EmulatedBus> bus;
    std::unique_ptr<UsbHost> host;
    // Guards `log`, which the sink may extend while a test is reading it.
    std::mutex logMutex;
    std::vector<std::string> log;
};

using Names = std::vector<std::string>;

TEST_F(EmulatedBusTest, DevicesTakeTheFirstFreeNumberAndFreeItAgainAtRemoval) {
    start(1);
    ASSERT_TRUE(waitForFirmware("QMUSB-1"));
    EXPECT_EQ(names(), Names{"QMUSB-1"});

    bus->addModule();
    ASSERT_TRUE(waitForFirmware("QMUSB-2"));
    EXPECT_EQ(names(), (Names{"QMUSB-1", "QMUSB-2"}));

    // The argument is the bus's module index, counted from 0, not the number in the device name.
    // Index 0 is the first module, which holds QMUSB-1.
    bus->unplug(0);
    ASSERT_TRUE(waitFor([&] { return names() == Names{"QMUSB-2"}; }));
    FileHandle gone;
    EXPECT_EQ(IoOpenFile("QMUSB-1", &gone), STATUS_OBJECT_NAME_NOT_FOUND);

    bus->addModule();
    ASSERT_TRUE(waitForFirmware("QMUSB-1"));
    // The new module takes the freed number 1 but is listed after QMUSB-2: the list follows
    // arrival, not the numbers.
    EXPECT_EQ(names(), (Names{"QMUSB-2", "QMUSB-1"}));
}

TEST_F(EmulatedBusTest, UnprogrammedModuleGetsHoldEveryRecordInOrderAndRelease) {
    start(1);
    ASSERT_TRUE(waitForFirmware("QMUSB-1"));
    const std::vector<ControlRecord> all = bus->controlLog(0);
    std::vector<ControlRecord> loads;
    // Position of the last load request in the whole log, kept so that the traffic after the
    // release can be checked separately.
    std::size_t lastLoad = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (isVendorLoad(all[i])) {
            loads.push_back(all[i]);
            lastLoad = i;
        }
    }
    std::vector<const FirmwareRecord*> records;
    for (const FirmwareRecord& r : firmwareImage()) {
        // The first record that is not data ends the image and is never sent, so it must not be
        // counted among the expected loads.
        if (r.Type != kFirmwareRecordData) break;
        records.push_back(&r);
    }
    // One load per data record plus the hold before them and the release after them: 100 data
    // records would make 102 requests.
    ASSERT_EQ(loads.size(), records.size() + 2);
    EXPECT_EQ(loads.front().setup.value, kCpucsAddress);
    EXPECT_EQ(loads.front().data, std::vector<std::uint8_t>{1});
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        // Load 0 is the hold, so record i went out as load i + 1.
        EXPECT_EQ(loads[i + 1].setup.value, records[i]->Address);
        EXPECT_EQ(loads[i + 1].setup.index, 0);
        EXPECT_EQ(loads[i + 1].data, std::vector<std::uint8_t>(
                                         records[i]->Data, records[i]->Data + records[i]->Length));
    }
    EXPECT_EQ(loads.back().setup.value, kCpucsAddress);
    EXPECT_EQ(loads.back().data, std::vector<std::uint8_t>{0});

    // The module came back running the firmware: configured, and not one more load request.
    for (std::size_t i = lastLoad + 1; i < all.size(); ++i) EXPECT_FALSE(isVendorLoad(all[i]));
    // Attached once as the boot device and once more as the device the firmware presents.
    EXPECT_EQ(bus->module(0).attachCount(), 2);
    std::lock_guard lock(logMutex);
    int downloads = 0;
    // A "firmware download failed" line contains the same words and would be counted too, so a
    // total of 1 also rules out a failure logged beside the announcement.
    for (auto& l : log) downloads += l.find("firmware download") != std::string::npos;
    EXPECT_EQ(downloads, 1);
}

TEST_F(EmulatedBusTest, FailedHundredthRecordEndsTheDownloadWithTheCoreHeld) {
    // 101 entries, because the end record takes one place besides the 100 data records.
    ASSERT_GE(firmwareImage().size(), 101u) << "the image needs 100 data records";
    std::atomic<int> loads{0};
    bus = std::make_unique<EmulatedBus>(1);
    // The counter comes last in the condition, so other control requests do not advance it. The
    // comparison is for equality: one load request fails, and a later one would go through and
    // show up in the count below.
    bus->setControlFault(0, [&](const UsbSetup& s) {
        // The hold is load request 1, so the 100th record is request 101.
        return s.requestType == 0x40 && s.request == kFirmwareLoadRequest && ++loads == 101;
    });
    host = std::make_unique<UsbHost>();
    std::string error;
    ASSERT_TRUE(bus->start(*host, &error));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(logMutex);
        for (auto& l : log)
            if (l.find("firmware download failed") != std::string::npos) return true;
        return false;
    }));
    std::size_t sent = 0;
    // The log includes the request that failed, which is why the total is 101 and not 100.
    for (const ControlRecord& r : bus->controlLog(0)) sent += isVendorLoad(r);
    EXPECT_EQ(sent, 101u);  // hold + 100 records, no release
    // Lets the module run on before the check, so that the core is seen to stay held and not
    // merely to be held at the moment of the failure.
    bus->module(0).runFor(2000);
    EXPECT_TRUE(bus->module(0).cpu().heldInReset());
    EXPECT_EQ(bus->module(0).attachCount(), 1);
    EXPECT_EQ(names(), Names{"QMUSB-1"});  // still the boot device, served but unprogrammed
}

TEST_F(EmulatedBusTest, ImageOfOnlyTheEndRecordSendsHoldAndRelease) {
    // Static storage keeps the array alive beyond the test body, until TearDown has replaced the
    // image.
    static const FirmwareRecord endOnly[] = {{0, 0, 0, kFirmwareRecordEnd, {}, 0}};
    // Has to come before start(), since the download begins when the module arrives.
    QmusbSetFirmwareImage(endOnly);
    start(1);
    // waitForFirmware() would not do here, as this image puts no program into the module. The wait
    // accepts two or more loads, and the exact count is asserted afterwards, so a surplus request
    // fails the test instead of the wait.
    ASSERT_TRUE(waitFor([&] {
        std::size_t n = 0;
        for (const ControlRecord& r : bus->controlLog(0)) n += isVendorLoad(r);
        return n >= 2;
    }));
    std::vector<ControlRecord> loads;
    for (const ControlRecord& r : bus->controlLog(0))
        if (isVendorLoad(r)) loads.push_back(r);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].data, std::vector<std::uint8_t>{1});
    EXPECT_EQ(loads[1].data, std::vector<std::uint8_t>{0});
}

TEST_F(EmulatedBusTest, UnconfiguredDeviceFailsEveryControlCode) {
    // The configuration descriptor cannot be read: the start fails and the device stays
    // unconfigured, but named and open-able.
    bus = std::make_unique<EmulatedBus>(1);
    // Request 6 is the standard GET_DESCRIPTOR, with the descriptor type in the high byte of
    // `value`. Testing that byte lets the device descriptor through, so only the configuration
    // step fails.
    bus->setControlFault(0, [](const UsbSetup& s) {
        return s.request == 6 && (s.value >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE;
    });
    host = std::make_unique<UsbHost>();
    std::string error;
    ASSERT_TRUE(bus->start(*host, &error));
    // Waits for the name only: waitForFirmware() needs a descriptor request to succeed, and on
    // this device they all fail.
    ASSERT_TRUE(waitFor([&] { return names() == Names{"QMUSB-1"}; }));
    FileHandle a = open("QMUSB-1");
    FileHandle b = open("QMUSB-1");  // not exclusive
    ASSERT_TRUE(a && b);
    for (ULONG code : {QMUSB_IOCTL_RESET_PIPE, QMUSB_IOCTL_ABORT_PIPE, QMUSB_IOCTL_GET_FRAME_NUMBER,
                       QMUSB_IOCTL_GET_INTERFACE_INFO, QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR,
                       QMUSB_IOCTL_BULK_READ, QMUSB_IOCTL_BULK_WRITE}) {
        // Pipe 0 and a 64-byte buffer are acceptable arguments, so the refusal comes from the
        // unconfigured state and not from the parameter checks, which answer kInvalid.
        Io r = ioctl(b, code, {0}, 64);
        EXPECT_EQ(r.status, kUnsuccessful) << std::hex << code;
        EXPECT_EQ(r.information, 0u) << std::hex << code;
    }
    IoCloseFile(a);
    IoCloseFile(b);
}

// Starts each test with one module running its firmware and `file` open on it.
class ConfiguredModuleTest : public EmulatedBusTest {
  protected:
    void SetUp() override {
        EmulatedBusTest::SetUp();
        start(1);
        ASSERT_TRUE(waitForFirmware("QMUSB-1"));
        file = open("QMUSB-1");
    }
    void TearDown() override {
        // Closed before the base class runs, which stops the bus and then expects no device object
        // to be left.
        IoCloseFile(file);
        EmulatedBusTest::TearDown();
    }
    // One command exchange as the library makes it: the packet on pipe 1, the reply from pipe 0.
    Io exchange(std::vector<std::uint8_t> packet, std::size_t replyLength) {
        // The write names pipe 1 in its input and carries the packet in the buffer. Use this only
        // for commands that have a reply: the read has no time-out and would wait for one that
        // never comes.
        Io w = ioctl(file, QMUSB_IOCTL_BULK_WRITE, {1}, packet.size(), packet);
        EXPECT_EQ(w.status, STATUS_SUCCESS);
        return ioctl(file, QMUSB_IOCTL_BULK_READ, {0}, replyLength);
    }
    FileHandle file;
};

TEST_F(ConfiguredModuleTest, ControlCodesAnswerWithTheirStatusesAndCounts) {
    struct Case {
        const char* what;
        ULONG code;
        std::vector<std::uint8_t> input;
        std::size_t outLength;
        NTSTATUS status;
        ULONG information;
    };
    // Two differences are easy to miss. A bad pipe number is kInvalid for reset and abort but
    // kUnsuccessful for bulk transfers. A short buffer is refused for the frame number, while
    // interface info and the descriptor are cut to fit, so 10 bytes of the 56 still succeed. The
    // bulk rows all expect a failure, since a valid read with nothing asked of the module would
    // block the table.
    const Case cases[] = {
        {"reset pipe 0", QMUSB_IOCTL_RESET_PIPE, {0}, 0, STATUS_SUCCESS, 0},
        {"reset pipe 1", QMUSB_IOCTL_RESET_PIPE, {1}, 0, STATUS_SUCCESS, 0},
        {"reset, empty input", QMUSB_IOCTL_RESET_PIPE, {}, 0, kInvalid, 0},
        {"reset pipe 2", QMUSB_IOCTL_RESET_PIPE, {2}, 0, kInvalid, 0},
        {"abort pipe 1", QMUSB_IOCTL_ABORT_PIPE, {1}, 0, STATUS_SUCCESS, 0},
        {"abort, empty input", QMUSB_IOCTL_ABORT_PIPE, {}, 0, kInvalid, 0},
        {"abort pipe 255", QMUSB_IOCTL_ABORT_PIPE, {255}, 0, kInvalid, 0},
        {"frame number", QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4, STATUS_SUCCESS, 4},
        {"frame number, 2-byte buffer", QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 2, kInvalid, 0},
        {"interface info", QMUSB_IOCTL_GET_INTERFACE_INFO, {}, 100, STATUS_SUCCESS, 56},
        {"interface info, short buffer",
         QMUSB_IOCTL_GET_INTERFACE_INFO,
         {},
         10,
         STATUS_SUCCESS,
         10},
        {"device descriptor", QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, {}, 100, STATUS_SUCCESS, 18},
        {"device descriptor, no buffer",
         QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR,
         {},
         0,
         STATUS_SUCCESS,
         0},
        {"bulk, empty input", QMUSB_IOCTL_BULK_READ, {}, 64, kInvalid, 0},
        {"bulk, pipe 2", QMUSB_IOCTL_BULK_WRITE, {2}, 64, kUnsuccessful, 0},
        {"bulk, no buffer", QMUSB_IOCTL_BULK_WRITE, {1}, 0, kUnsuccessful, 0},
        {"other code", 0x222020, {0}, 4, kInvalid, 0},
        {"other method", 0x222003, {0}, 4, kInvalid, 0},
    };
    for (const Case& c : cases) {
        Io r = ioctl(file, c.code, c.input, c.outLength);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.information, c.information) << c.what;
    }
}

TEST_F(ConfiguredModuleTest, InterfaceInfoAndDescriptorDescribeTheRunningFirmware) {
    Io info = ioctl(file, QMUSB_IOCTL_GET_INTERFACE_INFO, {}, 100);
    ASSERT_EQ(info.information, 56u);
    USBD_INTERFACE_INFORMATION i;
    USBD_PIPE_INFORMATION p[2];
    // The reply is a 16-byte header followed by two 20-byte pipe entries, 16 + 40 = 56 bytes. Each
    // part is copied out by its own count into a properly aligned object.
    std::memcpy(&i, info.data.data(), 16);
    std::memcpy(p, info.data.data() + 16, 40);
    EXPECT_EQ(i.Length, 56);
    EXPECT_EQ(i.InterfaceNumber, 0);
    EXPECT_EQ(i.Class, 0xFF);
    EXPECT_EQ(i.NumberOfPipes, 2u);
    // Bit 7 of an endpoint address marks the direction towards the host, so pipe 0 is the reply
    // pipe and pipe 1 the command pipe. The pipe numbers used by exchange() rest on this order.
    EXPECT_EQ(p[0].EndpointAddress, 0x82);
    EXPECT_EQ(p[1].EndpointAddress, 0x02);
    for (auto& pipe : p) {
        EXPECT_EQ(pipe.PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(pipe.MaximumPacketSize, 64);
        EXPECT_EQ(pipe.MaximumTransferSize, 65535u);
        EXPECT_NE(pipe.PipeHandle, 0u);
    }
    Io d = ioctl(file, QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR, {}, 100);
    ASSERT_EQ(d.information, 18u);
    EXPECT_EQ(d.data[14], 1);                         // manufacturer string
    // The release number is stored low byte first, in bytes 12 and 13.
    EXPECT_EQ(d.data[12] | d.data[13] << 8, 0x0001);  // device release
    Io f1 = ioctl(file, QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4);
    std::uint32_t frame;
    std::memcpy(&frame, f1.data.data(), 4);
    EXPECT_NE(frame, 0u);
}

TEST_F(ConfiguredModuleTest, BulkTransfersMoveWhatTheModuleSendsAndFollowThePipe) {
    // A short read: 2 bytes come for the 64 asked.
    Io word = exchange({QM_CMD_READ_WORD, 0}, 64);
    EXPECT_EQ(word.status, STATUS_SUCCESS);
    EXPECT_EQ(word.information, 2u);

    // The read code on pipe 1 sends: the direction is the pipe's.
    std::vector<std::uint8_t> packet{QM_CMD_READ_WORD, 0};
    Io out = ioctl(file, QMUSB_IOCTL_BULK_READ, {1}, 2, packet);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(out.information, 2u);
    // Fetches the reply to the command just sent; left unread, it would be taken for the answer to
    // the block read below.
    Io reply = ioctl(file, QMUSB_IOCTL_BULK_READ, {0}, 64);
    EXPECT_EQ(reply.information, 2u);

    // Over the pipe's maximum transfer size: refused before any USB traffic.
    const std::size_t before = bus->bulkTransfers(0);
    // 65536 is one byte more than the 65535 that the interface information reports for each pipe.
    Io big = ioctl(file, QMUSB_IOCTL_BULK_WRITE, {1}, 65536);
    EXPECT_EQ(big.status, kUnsuccessful);
    EXPECT_EQ(big.information, 0u);
    EXPECT_EQ(bus->bulkTransfers(0), before);

    // A block read of 32 words.
    Io block = exchange({QM_CMD_READ_BLOCK, 0, 0, 32, 0}, 64);
    EXPECT_EQ(block.status, STATUS_SUCCESS);
    EXPECT_EQ(block.information, 64u);
}

TEST_F(ConfiguredModuleTest, AbortFromAnotherHandleEndsABlockedRead) {
    FileHandle other = open("QMUSB-1");
    auto blocked =
        std::async(std::launch::async, [&] { return ioctl(file, QMUSB_IOCTL_BULK_READ, {0}, 64); });
    // Nothing was asked of the module, so the read waits (there is no time-out in the driver).
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    // The abort itself succeeds; the failure shows up in the read that it ends.
    Io abort = ioctl(other, QMUSB_IOCTL_ABORT_PIPE, {0}, 0);
    EXPECT_EQ(abort.status, STATUS_SUCCESS);
    ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
    Io r = blocked.get();
    EXPECT_EQ(r.status, kUnsuccessful);
    EXPECT_EQ(r.information, 0u);
    // The pipe works again after the library's clean-up.
    EXPECT_EQ(ioctl(other, QMUSB_IOCTL_RESET_PIPE, {0}, 0).status, STATUS_SUCCESS);
    // Goes through `file`, whose read was aborted, although the reset came through the other
    // handle: the clean-up applies to the pipe, not to the handle that asked for it.
    EXPECT_EQ(exchange({QM_CMD_READ_WORD, 0}, 64).information, 2u);
    IoCloseFile(other);
}

TEST_F(ConfiguredModuleTest, RemovalWaitsForATransferInFlightAndRefusesNewRequests) {
    auto blocked =
        std::async(std::launch::async, [&] { return ioctl(file, QMUSB_IOCTL_BULK_READ, {0}, 64); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    UsbDevice* device = bus->device(0).get();
    // Returns while the read is still blocked, so the test can watch the removal from this thread.
    host->requestRemoval(device);

    // Once removal has begun every new request is refused; the device object is still there.
    FileHandle late = open("QMUSB-1");
    auto deletePending = [&] {
        return ioctl(late, QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4).status == STATUS_DELETE_PENDING;
    };
    auto until = std::chrono::steady_clock::now() + 20s;
    // Polls by itself instead of using waitFor(), which first waits for the host to go idle: the
    // removal is pending and cannot finish until the read has ended.
    while (!deletePending() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(deletePending());
    for (ULONG code :
         {QMUSB_IOCTL_BULK_WRITE, QMUSB_IOCTL_ABORT_PIPE, QMUSB_IOCTL_GET_INTERFACE_INFO})
        EXPECT_EQ(ioctl(late, code, {0}, 4).status, STATUS_DELETE_PENDING) << std::hex << code;
    // Removal does not cut the read short; it is still waiting after new requests are already
    // being refused.
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    FileHandle stillThere;
    EXPECT_EQ(IoOpenFile("QMUSB-1", &stillThere), STATUS_SUCCESS);
    IoCloseFile(stillThere);

    // The module goes away under the read: the read ends, and only then does removal finish.
    bus->unplug(0);
    ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(blocked.get().status, kUnsuccessful);
    ASSERT_TRUE(waitFor([&] { return names().empty(); }));
    FileHandle gone;
    EXPECT_EQ(IoOpenFile("QMUSB-1", &gone), STATUS_OBJECT_NAME_NOT_FOUND);
    // Handles opened before removal live on, refusing everything.
    EXPECT_EQ(ioctl(late, QMUSB_IOCTL_GET_FRAME_NUMBER, {}, 4).status, STATUS_DELETE_PENDING);
    IoCloseFile(late);
    // `file` is still open at this point, so the driver's memory comes back with the removal and
    // not with the last close.
    EXPECT_EQ(ExQueryPoolUsage(kQmusbPoolTag).blocks, 0);
}

}  // namespace
