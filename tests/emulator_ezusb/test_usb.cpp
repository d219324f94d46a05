// A real 8051 program on the emulated module (programs/echo.asm): download through 0xA0,
// renumeration with detach and re-attach, endpoint 0 served by the firmware (SUDPTR
// descriptors, IN and OUT data stages, stall), and bulk endpoint 2 in both directions with full,
// short and zero-length packets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu/cpu8051.h"
#include "ezusb/ezusb.h"
#include "module/emulated_module.h"

namespace orvo::emu {
namespace {

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 3 * i);
    return v;
}

class EchoFirmware : public ::testing::Test {
  protected:
    void SetUp() override {
        module.setBusEventCallback([this](BusEvent e) {
            events.push_back(e);
            attachedWhenTold.push_back(module.attached());  // the callback may call back in
        });
        std::string hex = readFile(ORVO_ECHO_PROGRAM);
        ASSERT_FALSE(hex.empty()) << ORVO_ECHO_PROGRAM;
        ASSERT_TRUE(module.writeRam(0x7F92, {1}));
        std::string error;
        ASSERT_TRUE(module.loadIntelHex(hex, &error)) << error;
        ASSERT_TRUE(module.writeRam(0x7F92, {0}));
        ASSERT_TRUE(module.runUntil([this] { return !module.attached(); }, 10));
        detachedAt = module.emulatedMs();
        ASSERT_TRUE(module.runUntil([this] { return module.attachCount() == 2; }, 100));
        attachedAt = module.emulatedMs();
    }

    EmulatedModule module;
    std::vector<BusEvent> events;
    std::vector<bool> attachedWhenTold;
    double detachedAt = 0, attachedAt = 0;
};

TEST_F(EchoFirmware, RenumeratesAndPresentsItsOwnDescriptors) {
    ASSERT_EQ(events, (std::vector<BusEvent>{BusEvent::Detached, BusEvent::Attached}));
    EXPECT_EQ(attachedWhenTold, (std::vector<bool>{false, true}));
    EXPECT_NEAR(attachedAt - detachedAt, 2.5, 0.3);  // the program's delay loop
    EXPECT_TRUE(module.chip().renumerated());
    EXPECT_EQ(module.chip().peek(ezreg::FNADDR), 0);  // a new device on the bus

    auto d = module.getDescriptor(1, 0, 64);
    ASSERT_TRUE(d.ok()) << transferStatusName(d.status);
    ASSERT_EQ(d.data.size(), 18u);
    EXPECT_EQ(d.data[8] | d.data[9] << 8, 0x1234);
    EXPECT_EQ(d.data[14], 1);
    // The configuration goes by wTotalLength, cut to what the host asked for.
    auto c = module.getDescriptor(2, 0, 255);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.data.size(), 32u);
    EXPECT_EQ(c.data[18 + 2], 0x82);
    EXPECT_EQ(module.getDescriptor(2, 0, 9).data.size(), 9u);
    // SET_ADDRESS stays with the chip; SET_CONFIGURATION goes to the firmware.
    EXPECT_TRUE(module.controlTransfer({0x00, 5, 3, 0, 0}).ok());
    EXPECT_EQ(module.chip().peek(ezreg::FNADDR), 3);
    EXPECT_TRUE(module.controlTransfer({0x00, 9, 1, 0, 0}).ok());
    // Request 0xA0 still works while the firmware runs.
    EXPECT_EQ(module.readRam(0x0200, 2), (std::vector<uint8_t>{18, 1}));
}

TEST_F(EchoFirmware, ControlDataStagesAndStall) {
    auto in = module.controlTransfer({0xC0, 0x51, 0, 0, 16});
    ASSERT_TRUE(in.ok()) << transferStatusName(in.status);
    EXPECT_EQ(in.data, (std::vector<uint8_t>{0x11, 0x22, 0x33}));  // short packet ends it

    auto data = pattern(10, 0x40);
    auto out = module.controlTransfer({0x40, 0x52, 0, 0, 10}, data);
    ASSERT_TRUE(out.ok()) << transferStatusName(out.status);
    EXPECT_EQ(out.length, 10u);
    EXPECT_EQ(module.readRam(0x1000, 10), data);

    EXPECT_EQ(module.controlTransfer({0xC0, 0x77, 0, 0, 4}).status, TransferStatus::Stall);
    EXPECT_EQ(module.getDescriptor(3, 1, 255).status, TransferStatus::Stall);
    // Endpoint 0 works again after a stall.
    EXPECT_TRUE(module.controlTransfer({0xC0, 0x51, 0, 0, 3}).ok());
}

TEST_F(EchoFirmware, BulkEchoWithShortAndZeroLengthPackets) {
    // A transfer of whole packets ends with a zero-length packet or when the reader's room is
    // full.
    struct Case {
        std::size_t size;
        bool zeroLengthAfter;
        std::size_t room;
    };
    for (Case c : {Case{1, false, 4096}, Case{5, false, 4096}, Case{63, false, 4096},
                   Case{100, false, 4096}, Case{64, true, 4096}, Case{128, false, 128}}) {
        SCOPED_TRACE(c.size);
        auto data = pattern(c.size, static_cast<uint8_t>(c.size));
        auto w = module.bulkOut(0x02, data);
        ASSERT_TRUE(w.ok()) << transferStatusName(w.status);
        EXPECT_EQ(w.length, c.size);
        if (c.zeroLengthAfter) {
            ASSERT_TRUE(module.bulkOut(0x02, {}).ok());
        }
        auto r = module.bulkIn(0x82, c.room);
        ASSERT_TRUE(r.ok()) << transferStatusName(r.status);
        EXPECT_EQ(r.data, data);
    }
    // A zero-length packet alone comes back as an empty transfer.
    ASSERT_TRUE(module.bulkOut(0x02, {}).ok());
    auto empty = module.bulkIn(0x82, 64);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.data.empty());
}

TEST_F(EchoFirmware, BulkErrors) {
    // Nothing to send: NAKs until the emulated-time limit.
    double before = module.emulatedMs();
    EXPECT_EQ(module.bulkIn(0x82, 64, 20).status, TransferStatus::Timeout);
    EXPECT_NEAR(module.emulatedMs() - before, 20, 1);
    // A packet larger than the room given.
    ASSERT_TRUE(module.bulkOut(0x02, pattern(40, 1)).ok());
    EXPECT_EQ(module.bulkIn(0x82, 16).status, TransferStatus::Overflow);
    // Endpoint 4 is not valid in this firmware; 0x82 is not an OUT endpoint.
    EXPECT_EQ(module.bulkIn(0x84, 64).status, TransferStatus::NoResponse);
    EXPECT_EQ(module.bulkOut(0x82, pattern(1, 1)).status, TransferStatus::BadArgument);
    // The firmware holds a packet until its previous reply has gone, so with two replies
    // waiting a third packet is NAKed until the host reads.
    ASSERT_TRUE(module.bulkOut(0x02, pattern(8, 2)).ok());
    ASSERT_TRUE(module.bulkOut(0x02, pattern(8, 3)).ok());  // the endpoint was re-armed
    EXPECT_EQ(module.bulkOut(0x02, pattern(8, 4), 10).status, TransferStatus::Timeout);
    EXPECT_EQ(module.bulkIn(0x82, 64).data, pattern(8, 2));
    EXPECT_EQ(module.bulkIn(0x82, 64).data, pattern(8, 3));
}

TEST_F(EchoFirmware, FrameCounterFollowsEmulatedTime) {
    module.runFor(10);  // the reset the host gives a new device carries no frames
    uint32_t f0 = module.frameNumber();
    module.runFor(10);
    EXPECT_EQ(module.frameNumber() - f0, 10u);
    uint16_t chipFrame = static_cast<uint16_t>(module.chip().peek(ezreg::USBFRAMEL) |
                                               module.chip().peek(ezreg::USBFRAMEH) << 8);
    EXPECT_EQ(chipFrame, module.frameNumber() & 0x7FF);
}

// The request bits, their enables, IVEC and the INT2 flag, driven through the registers as
// firmware drives them (the core held, so nothing clears them behind the test's back).
TEST(EzUsbInterrupts, RequestBitsSelectTheAutovector) {
    using namespace ezreg;
    EmulatedModule m;
    Cpu8051& cpu = m.cpu();
    cpu.writeXdata(USBCS, kUsbcsDiscoe | kUsbcsRenum);  // the firmware answers endpoint 0
    cpu.writeXdata(USBIEN, kSudav | kSutok | kSof);
    cpu.writeXdata(OUT07IEN, 0x04);
    cpu.writeXdata(USBBAV, 0x01);  // AVEN
    cpu.writeXdata(USBIRQ, 0xFF);  // the bus reset at attach is not of interest here
    cpu.setSfrRaw(sfr::EXIF, 0x08);

    // A vendor request goes to the (held) firmware: SUTOK and SUDAV, no answer.
    EXPECT_EQ(m.controlTransfer({0x40, 0x10, 0, 0, 0}, {}, 0.5).status, TransferStatus::Timeout);
    EXPECT_TRUE(cpu.sfrRaw(sfr::EXIF) & 0x10) << "USBINT";
    EXPECT_EQ(cpu.readXdata(USBIRQ) & (kSudav | kSutok), kSudav | kSutok);
    EXPECT_TRUE(cpu.readXdata(EP0CS) & kHsnak);
    // Eight setup bytes as the host sent them.
    for (int i = 0; i < 8; ++i) {
        static const uint8_t setup[8] = {0x40, 0x10, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(cpu.readXdata(static_cast<uint16_t>(SETUPDAT + i)), setup[i]);
    }

    struct Step {
        const char* what;
        uint16_t clearRegister;
        uint8_t clearBits;
        int ivec;
    };
    // Arm EP2 OUT and let a packet arrive; one frame later SOF is pending too.
    cpu.writeXdata(outBc(2), 0);
    ASSERT_TRUE(m.bulkOut(0x02, {1, 2, 3}).ok());
    m.runFor(1);
    EXPECT_EQ(cpu.readXdata(outBc(2)), 3);
    for (Step step :
         {Step{"SUDAV first", USBIRQ, kSudav, 0x00}, Step{"then SOF", USBIRQ, kSof, 0x04},
          Step{"then SUTOK", USBIRQ, kSutok, 0x08}, Step{"then EP2 OUT", OUT07IRQ, 0x04, 0x2C}}) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(cpu.readXdata(IVEC), step.ivec);
        cpu.setSfrRaw(sfr::EXIF, 0x08);
        cpu.writeXdata(step.clearRegister, step.clearBits);  // write 1 to clear
        if (step.ivec != 0x2C) {
            EXPECT_TRUE(cpu.sfrRaw(sfr::EXIF) & 0x10) << "the next request interrupts again";
        }
    }
    EXPECT_FALSE(cpu.sfrRaw(sfr::EXIF) & 0x10);
    // A disabled request sets its bit but does not interrupt.
    cpu.writeXdata(USBIEN, 0);
    m.runFor(1);
    EXPECT_TRUE(cpu.readXdata(USBIRQ) & kSof);
    EXPECT_FALSE(cpu.sfrRaw(sfr::EXIF) & 0x10);
}

// TOGCTL and the toggle check, driven through the registers with the core held.
TEST(EzUsbToggles, TogctlAndPacketsWithTheWrongToggle) {
    using namespace ezreg;
    EmulatedModule m;
    Cpu8051& cpu = m.cpu();
    cpu.writeXdata(USBCS, kUsbcsDiscoe | kUsbcsRenum);
    auto q = [&](uint8_t select) {
        cpu.writeXdata(TOGCTL, select);
        return (cpu.readXdata(TOGCTL) & kTogQ) != 0;
    };
    // Select, then set or reset in a second write that repeats the selection.
    cpu.writeXdata(TOGCTL, kTogIo | 2);
    cpu.writeXdata(TOGCTL, kTogIo | 2 | kTogS);
    EXPECT_EQ(cpu.readXdata(TOGCTL), kTogQ | kTogIo | 2);
    EXPECT_FALSE(q(2)) << "IN2 and OUT2 have toggles of their own";
    cpu.writeXdata(TOGCTL, kTogIo | 2 | kTogR);
    EXPECT_FALSE(q(kTogIo | 2));

    // OUT: a packet with the toggle the endpoint expects is taken and flips it; one with the
    // other toggle is acknowledged and dropped, and the endpoint stays armed.
    cpu.writeXdata(outBc(2), 0);
    ASSERT_TRUE(m.bulkOut(0x02, {1, 2, 3}).ok());
    EXPECT_TRUE(q(2));
    cpu.writeXdata(outBc(2), 0);
    m.setHostDataToggle(0x02, false);
    ASSERT_TRUE(m.bulkOut(0x02, {4}).ok());
    EXPECT_EQ(m.duplicatePacketsDropped(), 1u);
    EXPECT_EQ(cpu.readXdata(outBc(2)), 3) << "the first packet is still there";
    EXPECT_TRUE(cpu.readXdata(outCs(2)) & kEpBusy);
    ASSERT_TRUE(m.bulkOut(0x02, {5}).ok()) << "host and chip in step again";
    EXPECT_EQ(cpu.readXdata(outBc(2)), 1);
    EXPECT_EQ(cpu.readXdata(outBuf(2)), 5);

    // IN: the host drops a packet with the toggle it does not expect; the chip sees it taken.
    cpu.writeXdata(inBuf(2), 9);
    cpu.writeXdata(inBc(2), 1);
    m.setHostDataToggle(0x82, true);
    EXPECT_EQ(m.bulkIn(0x82, 64, 5).status, TransferStatus::Timeout);
    EXPECT_EQ(m.duplicatePacketsDropped(), 2u);
    EXPECT_FALSE(cpu.readXdata(inCs(2)) & kEpBusy);
    EXPECT_TRUE(q(kTogIo | 2));

    // A bus reset puts every toggle, the host's too, back to DATA0.
    m.busReset();
    EXPECT_FALSE(q(kTogIo | 2));
    EXPECT_FALSE(q(2));
    EXPECT_FALSE(m.hostDataToggle(0x02));
    EXPECT_FALSE(m.hostDataToggle(0x82));
}

// A bus reset takes bus time, as on a real bus: the request at its onset, no frames while the
// host drives it, and no transaction until it and the device's recovery time have passed. The
// firmware relies on that time to act on the reset before the host's next SETUP.
TEST(EmulatedModuleBus, ABusResetLastsItsTimeBeforeTheHostSendsAnything) {
    using namespace ezreg;
    EmulatedModule m;  // the core held: the chip answers endpoint 0 and clears no request
    Cpu8051& cpu = m.cpu();
    m.runFor(30);  // past the reset that follows power-up
    cpu.writeXdata(USBIRQ, 0xFF);
    const double start = m.emulatedMs();
    const uint8_t frame = m.chip().peek(USBFRAMEL);
    m.busReset();
    EXPECT_TRUE(cpu.readXdata(USBIRQ) & kUres) << "at the onset";
    m.runFor(9.5);
    EXPECT_FALSE(cpu.readXdata(USBIRQ) & kSof) << "no frames while the bus is in reset";
    EXPECT_EQ(m.chip().peek(USBFRAMEL), frame);
    const TransferResult d = m.getDescriptor(1, 0, 18);
    ASSERT_TRUE(d.ok()) << transferStatusName(d.status);
    EXPECT_GE(m.emulatedMs() - start, 20.0) << "10 ms of reset and 10 ms of recovery first";
    EXPECT_TRUE(cpu.readXdata(USBIRQ) & kSof) << "frames again";
}

// A daemon's shape: one thread keeps emulated time going with the wall clock while another
// makes transfers; the paced thread lets go of the module while it sleeps.
TEST_F(EchoFirmware, TimeThreadAndTransferThreadShareTheModule) {
    module.setPacing(Pacing::WallClock);
    std::atomic<bool> stop{false};
    std::thread clock([&] {
        while (!stop) module.runFor(1);
    });
    int good = 0;
    for (int i = 0; i < 20; ++i) {
        auto data = pattern(static_cast<std::size_t>(1 + i), static_cast<uint8_t>(i));
        if (module.bulkOut(0x02, data).ok() && module.bulkIn(0x82, 64).data == data) ++good;
    }
    stop = true;
    clock.join();
    EXPECT_EQ(good, 20);
}

// Aborting a pipe ends the read that waits on it, from another thread, and only that one.
TEST_F(EchoFirmware, AbortEndsAWaitingTransfer) {
    TransferResult waiting;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        waiting = module.bulkIn(0x82, 64, 3600e3);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    module.abortTransfers(0x02);  // another pipe
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    while (!done) {  // the reader may not have started yet on a busy machine
        module.abortTransfers(0x82);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();
    EXPECT_EQ(waiting.status, TransferStatus::Cancelled);
    ASSERT_TRUE(module.bulkOut(0x02, pattern(3, 9)).ok());
    EXPECT_EQ(module.bulkIn(0x82, 64).data, pattern(3, 9));
}

TEST(EmulatedModulePacing, WallClockPacingTakesRealTime) {
    EmulatedModule m;
    m.setPacing(Pacing::WallClock);
    auto start = std::chrono::steady_clock::now();
    m.runFor(30);
    double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(wallMs, 25);  // never ahead of the wall clock (loose: a busy machine may lag)
}

}  // namespace
}  // namespace orvo::emu
