// The firmware image on the emulated module under what a real host stack does to a device:
// data toggles and their resets, halts cleared one pipe at a time, bus resets in the middle of
// an exchange, suspend, resume and remote wake-up; and two-wire bus faults under its EEPROM
// reads and writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <vector>

#include "board/module_board.h"
#include "cpu/cpu8051.h"
#include "ezusb/ezusb.h"
#include "fw_host.h"

using namespace orvo::fwtest;
using orvo::emu::I2cFault;
using orvo::emu::ModuleSettings;
using orvo::meter::MeterFrame;

namespace {

constexpr std::uint8_t kClearFeature = 1, kSetFeature = 3;
constexpr std::uint16_t kEndpointHalt = 0, kDeviceRemoteWakeup = 1;

TransferResult endpointFeature(EmulatedModule& m, std::uint8_t request, std::uint8_t endpoint) {
    return m.controlTransfer(SetupPacket{0x02, request, kEndpointHalt, endpoint, 0});
}

class FirmwareBus : public ::testing::Test {
  protected:
    void SetUp() override {
        ModuleSettings s;
        // Layout 'S': the identity record lives in the boot EEPROM at 0x10.
        s.eeprom50Contents = {
            0xB0, 0x11, 0x47, 0x15, 0x08, 0x03, 0x00, QM_LAYOUT_MARKER_SINGLE_EEPROM, 0};
        s.eeprom50Contents.resize(0x10, 0xFF);
        identity.resize(QM_RECORD_SIZE_IDENTITY);
        std::iota(identity.begin(), identity.end(), std::uint8_t{0x20});
        s.eeprom50Contents.insert(s.eeprom50Contents.end(), identity.begin(), identity.end());
        module.emplace(std::move(s));
        module->setFrameSource([this] { return frameReady; },
                               [this] {
                                   frameReady = false;
                                   return frame;
                               });
        ASSERT_TRUE(startFirmware(m()));
    }
    EmulatedModule& m() { return *module; }
    orvo::emu::ModuleBoard& board() { return module->board(); }

    // A command that has a reply, and the reply.
    std::vector<std::uint8_t> ask(std::initializer_list<std::uint8_t> command, std::size_t length,
                                  double timeoutMs = 1000) {
        EXPECT_TRUE(send(m(), command));
        const TransferResult r = receive(m(), length, timeoutMs);
        return r.ok() ? r.data : std::vector<std::uint8_t>{};
    }
    // The recorder's tick: the user port, then one frame of 32 words in one packet.
    void expectTickWorks() {
        frame = MeterFrame{true, true, true, 0x1ABCDEF5u, 0x00123457u};
        frameReady = true;
        const std::vector<std::uint8_t> usr = ask({QM_CMD_USR_READ}, 1);
        ASSERT_EQ(usr.size(), 1u);
        EXPECT_EQ(usr[0] & 1, 0) << "a new frame";
        const std::vector<std::uint8_t> block = ask({QM_CMD_READ_BLOCK, 0, 0, 32, 0}, 64);
        ASSERT_EQ(block.size(), 64u);
        const auto expected = orvo::emu::ModuleBoard::frameWords(frame);
        for (int k = 0; k < 32; ++k)
            EXPECT_EQ(block[2 * k] | block[2 * k + 1] << 8, expected[k]) << "word " << k;
    }
    std::vector<std::uint8_t> readIdentity() {
        return ask({QM_CMD_READ_RECORD, QM_RECORD_IDENTITY}, QM_RECORD_SIZE_IDENTITY);
    }

    std::optional<EmulatedModule> module;
    std::vector<std::uint8_t> identity;
    bool frameReady = false;
    MeterFrame frame;
};

TEST_F(FirmwareBus, HaltClearedOnOnePipeLeavesTheOtherPipesToggle) {
    for (std::uint8_t endpoint : {std::uint8_t{QM_EP_REPLY_IN}, std::uint8_t{QM_EP_COMMAND_OUT}}) {
        SCOPED_TRACE(int(endpoint));
        // The other pipe at DATA1, where resetting it by mistake shows. Each exchange flips
        // both pipes' toggles.
        const std::uint8_t other = endpoint == QM_EP_REPLY_IN ? QM_EP_COMMAND_OUT : QM_EP_REPLY_IN;
        if (!m().hostDataToggle(other)) {
            ASSERT_EQ(ask({QM_CMD_READ_STATUS}, 1).size(), 1u);
        }
        ASSERT_TRUE(m().hostDataToggle(other));

        ASSERT_TRUE(endpointFeature(m(), kSetFeature, endpoint).ok());
        const TransferStatus halted = endpoint == QM_EP_REPLY_IN
                                          ? receive(m(), 64, kNoReplyMs).status
                                          : m().bulkOut(endpoint, {QM_CMD_READ_STATUS}).status;
        EXPECT_EQ(halted, TransferStatus::Stall);
        ASSERT_TRUE(endpointFeature(m(), kClearFeature, endpoint).ok());
        EXPECT_FALSE(m().hostDataToggle(endpoint));

        // Commands and replies keep flowing on both pipes, none lost.
        for (std::uint8_t value : {0x41, 0x43, 0x45}) {  // bit 0 high: no new frame
            board().setUserPortInputs(value);
            EXPECT_EQ(ask({QM_CMD_USR_READ}, 1), (std::vector<std::uint8_t>{value}));
        }
        expectTickWorks();
        EXPECT_EQ(m().duplicatePacketsDropped(), 0u);
    }
}

TEST_F(FirmwareBus, ToggleMismatchLosesOnePacketAndPipeCleanUpRecovers) {
    for (std::uint8_t endpoint : {std::uint8_t{QM_EP_COMMAND_OUT}, std::uint8_t{QM_EP_REPLY_IN}}) {
        SCOPED_TRACE(int(endpoint));
        const std::uint64_t droppedBefore = m().duplicatePacketsDropped();
        m().setHostDataToggle(endpoint, !m().hostDataToggle(endpoint));
        // The command (or its reply) is acknowledged on the bus and thrown away as a
        // retransmission: the host sees its read time out.
        ASSERT_TRUE(send(m(), {QM_CMD_USR_READ}));
        EXPECT_EQ(receive(m(), 1, kNoReplyMs).status, TransferStatus::Timeout);
        EXPECT_EQ(m().duplicatePacketsDropped(), droppedBefore + 1);

        // The library's pipe clean-up: abort, then reset, for each pipe.
        for (std::uint8_t pipe : {std::uint8_t{QM_EP_REPLY_IN}, std::uint8_t{QM_EP_COMMAND_OUT}}) {
            m().abortTransfers(pipe);
            ASSERT_TRUE(endpointFeature(m(), kClearFeature, pipe).ok());
        }
        expectTickWorks();
        EXPECT_EQ(m().duplicatePacketsDropped(), droppedBefore + 1);
    }
}

TEST_F(FirmwareBus, BusResetInTheMiddleOfAnExchange) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> command;
        std::size_t replyTaken;  // bytes of the reply the host reads before the reset
    };
    const Case cases[] = {
        {"block reply of four packets, one taken", {QM_CMD_READ_BLOCK, 3, 0, 100, 0}, 64},
        {"block reply not yet read", {QM_CMD_READ_BLOCK, 3, 0, 100, 0}, 0},
        {"block write waiting for its data", {QM_CMD_WRITE_BLOCK, 3, 0, 10, 0}, 0},
        {"record programming waiting for its data", {QM_CMD_PROGRAM_RECORD, 2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(send(m(), c.command));
        if (c.replyTaken) {
            ASSERT_EQ(receive(m(), c.replyTaken).data.size(), c.replyTaken);
        }
        m().runFor(2);
        m().busReset();
        EXPECT_FALSE(m().chip().dataToggle(QM_EP_REPLY_IN));
        ASSERT_TRUE(setConfiguration(m(), 1).ok()) << "the host configures the reset device";
        // The next command is answered, not a leftover of the broken exchange.
        board().setUserPortInputs(0x5B);
        EXPECT_EQ(ask({QM_CMD_USR_READ}, 64), (std::vector<std::uint8_t>{0x5B}));
    }
    EXPECT_TRUE(board().outputWordLog().empty()) << "no block-write data arrived";
    EXPECT_EQ(readIdentity(), identity) << "no record was programmed";
    EXPECT_EQ(m().duplicatePacketsDropped(), 0u);
}

// Whatever the host does to end a broken exchange, it sends its next command as soon as what it
// did is over (a request acknowledged, a reset and its recovery time passed). The firmware must
// be done with the endpoints by then, whatever instruction of its wait loop the host's action
// found it at: an endpoint reset that came late would throw away the command that followed.
TEST_F(FirmwareBus, WhatEndsAnExchangeAtAnyInstructionLeavesTheNextCommandAnswered) {
    auto feature = [&](std::uint8_t endpoint) {
        m().abortTransfers(endpoint);
        return endpointFeature(m(), kClearFeature, endpoint).ok();
    };
    struct Action {
        const char* name;
        std::function<bool()> run;
    };
    const Action actions[] = {
        {"a bus reset and the configuration again",
         [&] {
             m().busReset();
             return setConfiguration(m(), 1).ok();
         }},
        {"the configuration set again", [&] { return setConfiguration(m(), 1).ok(); }},
        {"the interface set again",
         [&] {
             return m().controlTransfer(SetupPacket{0x01, 11, 0, 0, 0}).ok();
         }},
        {"the library's pipe clean-up",
         [&] { return feature(QM_EP_REPLY_IN) && feature(QM_EP_COMMAND_OUT); }},
    };
    for (const Action& action : actions) {
        for (std::uint64_t phase = 0; phase < 64; ++phase) {
            SCOPED_TRACE(testing::Message() << action.name << ", phase " << phase);
            ASSERT_TRUE(send(m(), {QM_CMD_READ_BLOCK, 3, 0, 100, 0}));
            ASSERT_EQ(receive(m(), 64).data.size(), 64u);
            m().runFor(1);
            m().runCycles(phase);
            ASSERT_TRUE(action.run());
            const auto value = static_cast<std::uint8_t>(0x41 + 2 * (phase % 8));
            board().setUserPortInputs(value);
            ASSERT_EQ(ask({QM_CMD_USR_READ}, 64), (std::vector<std::uint8_t>{value}));
        }
    }
    EXPECT_EQ(m().duplicatePacketsDropped(), 0u);
}

TEST_F(FirmwareBus, SuspendIdlesTheCoreUntilTheHostResumes) {
    m().suspendBus();
    m().runFor(10);  // the chip sees 3 ms without frames
    EXPECT_TRUE(m().cpu().idle());
    const std::uint64_t instructions = m().cpu().instructions();
    m().runFor(100);
    EXPECT_EQ(m().cpu().instructions(), instructions) << "nothing runs while suspended";
    EXPECT_EQ(board().outputWordLog().size(), 0u);

    m().resumeBus();
    m().runFor(1);
    EXPECT_FALSE(m().cpu().idle());
    EXPECT_FALSE(m().busSuspended());
    expectTickWorks();

    // Suspended again, a transfer resumes the bus first, as a host stack does.
    m().suspendBus();
    m().runFor(10);
    ASSERT_TRUE(m().cpu().idle());
    expectTickWorks();
}

TEST_F(FirmwareBus, RemoteWakeUpOnlyWhenTheHostEnabledIt) {
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "enabled" : "not enabled");
        ASSERT_TRUE(m().controlTransfer(SetupPacket{0x00, enabled ? kSetFeature : kClearFeature,
                                                    kDeviceRemoteWakeup, 0, 0})
                        .ok());
        const TransferResult status = m().controlTransfer(SetupPacket{0x80, 0, 0, 0, 2});
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status.data, (std::vector<std::uint8_t>{std::uint8_t(enabled ? 2 : 0), 0}));
        const int wakeupsBefore = m().remoteWakeupCount();

        m().suspendBus();
        m().runFor(10);
        ASSERT_TRUE(m().cpu().idle());
        m().pulseWakeupPin();
        m().runFor(50);
        EXPECT_EQ(m().remoteWakeupCount(), wakeupsBefore + (enabled ? 1 : 0));
        EXPECT_EQ(m().busSuspended(), !enabled);
        EXPECT_EQ(m().cpu().idle(), !enabled) << "without leave the core idles again";
        EXPECT_FALSE(m().chip().peek(orvo::emu::ezreg::USBCS) & orvo::emu::ezreg::kUsbcsSigrsume)
            << "signalling ends";

        m().resumeBus();
        expectTickWorks();
    }
}

TEST_F(FirmwareBus, WakeUpPinDuringALongCommandIsNotLost) {
    ASSERT_TRUE(
        m().controlTransfer(SetupPacket{0x00, kSetFeature, kDeviceRemoteWakeup, 0, 0}).ok());
    // The FPGA load starts with a 10 ms program pulse during which the firmware looks at
    // nothing else; the bus is suspended and the pin pulled before it is over.
    ASSERT_TRUE(send(m(), {QM_CMD_FPGA_LOAD, 4, 0}));
    m().suspendBus();
    m().runFor(5);
    m().pulseWakeupPin();
    m().runFor(40);
    EXPECT_EQ(m().remoteWakeupCount(), 1);
    EXPECT_FALSE(m().busSuspended());
    ASSERT_TRUE(send(m(), {1, 2, 3, 4}));
    expectTickWorks();
}

TEST_F(FirmwareBus, TwoWireFaultThenAGoodIdentityRead) {
    // Bytes on the bus of an identity read: device address, word address, device address for
    // reading, then the 94 data bytes.
    struct Case {
        const char* name;
        I2cFault fault;
        unsigned bytesBefore;
    };
    const Case cases[] = {
        {"no acknowledge of the device address", I2cFault::NoAcknowledge, 0},
        {"no acknowledge of the word address", I2cFault::NoAcknowledge, 1},
        {"bus error on the address for reading", I2cFault::BusError, 2},
        {"bus error on the first byte read", I2cFault::BusError, 3},
        {"bus error in the middle of the read", I2cFault::BusError, 3 + 40},
        {"bus error on the last byte read", I2cFault::BusError, 3 + 93},
    };
    const std::vector<std::uint8_t> erased(QM_RECORD_SIZE_IDENTITY, 0xFF);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m().chip().injectI2cFault(c.fault, c.bytesBefore);
        EXPECT_EQ(readIdentity(), erased) << "a failed read reads as erased";
        EXPECT_EQ(readIdentity(), identity) << "the next read works";
    }
}

TEST_F(FirmwareBus, TwoWireFaultInTheMiddleOfProgrammingThenAGoodWrite) {
    // Each byte is written on its own: device address, word address, data, then acknowledge
    // polling of the write cycle.
    std::vector<std::uint8_t> next = identity;
    for (auto& b : next) b = std::uint8_t(~b);
    for (I2cFault fault : {I2cFault::NoAcknowledge, I2cFault::BusError}) {
        SCOPED_TRACE(int(fault));
        m().chip().injectI2cFault(fault, 2);  // the first data byte
        ASSERT_TRUE(send(m(), {QM_CMD_PROGRAM_RECORD, QM_RECORD_IDENTITY}));
        ASSERT_TRUE(send(m(), next));
        EXPECT_EQ(readIdentity(), identity) << "programming stopped at its first byte";

        ASSERT_TRUE(send(m(), {QM_CMD_PROGRAM_RECORD, QM_RECORD_IDENTITY}));
        ASSERT_TRUE(send(m(), next));
        EXPECT_EQ(readIdentity(), next);
        std::swap(next, identity);
    }
}

}  // namespace
