// The firmware image running on the emulated module: downloaded through vendor request 0xA0
// exactly as the driver does it, then driven through the bulk endpoints as the library does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/module_board.h"
#include "ezusb/i2c_eeprom.h"
#include "fw_host.h"

using namespace orvo::fwtest;
using orvo::emu::BusEvent;
using orvo::emu::EmulatedModule;
using orvo::emu::ModuleSettings;
using orvo::meter::MeterFrame;

namespace {

// Boot EEPROM contents: 0xB0, three device codes, the layout marker, 0.
std::vector<std::uint8_t> bootEeprom(char marker, std::uint16_t vid = 0x4711,
                                     std::uint16_t pid = 0x0815, std::uint16_t did = 0x0003) {
    return {0xB0,
            std::uint8_t(vid),
            std::uint8_t(vid >> 8),
            std::uint8_t(pid),
            std::uint8_t(pid >> 8),
            std::uint8_t(did),
            std::uint8_t(did >> 8),
            std::uint8_t(marker),
            0};
}

std::uint16_t le16(const std::vector<std::uint8_t>& d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

std::vector<std::uint8_t> words(std::initializer_list<unsigned> values) {
    std::vector<std::uint8_t> bytes;
    for (unsigned v : values) {
        bytes.push_back(std::uint8_t(v));
        bytes.push_back(std::uint8_t(v >> 8));
    }
    return bytes;
}

// A module with the firmware running, configured, and a frame source the test controls.
class FirmwareModule : public ::testing::Test {
  protected:
    void start(ModuleSettings settings = defaultSettings()) {
        module.emplace(std::move(settings));
        module->setFrameSource([this] { return frameReady; },
                               [this] {
                                   frameReady = false;
                                   return frame;
                               });
        ASSERT_TRUE(startFirmware(*module));
    }
    static ModuleSettings defaultSettings() {
        ModuleSettings s;
        s.eeprom50Contents = bootEeprom(QM_LAYOUT_MARKER_SINGLE_EEPROM);
        return s;
    }
    EmulatedModule& m() { return *module; }
    orvo::emu::ModuleBoard& board() { return module->board(); }

    // Sends a command and expects no reply at all.
    void expectNoReply(const char* what) {
        const TransferResult r = receive(m(), 64, kNoReplyMs);
        EXPECT_EQ(r.status, TransferStatus::Timeout) << what;
        EXPECT_TRUE(r.data.empty()) << what;
    }
    std::vector<std::uint8_t> reply(std::size_t length, double timeoutMs = 1000) {
        const TransferResult r = receive(m(), length, timeoutMs);
        EXPECT_TRUE(r.ok()) << orvo::emu::transferStatusName(r.status);
        return r.data;
    }

    std::optional<EmulatedModule> module;
    bool frameReady = false;
    MeterFrame frame;
};

TEST(FirmwareDownload, ModuleRenumeratesWithItsOwnDescriptors) {
    ModuleSettings settings;
    settings.eeprom50Contents = bootEeprom('S');
    EmulatedModule m(settings);
    std::vector<BusEvent> events;
    m.setBusEventCallback([&](BusEvent e) { events.push_back(e); });

    // The boot code's own device: the EEPROM's identifiers, no manufacturer string.
    TransferResult boot = m.getDescriptor(1, 0, 18);
    ASSERT_TRUE(boot.ok());
    ASSERT_EQ(boot.data.size(), 18u);
    EXPECT_EQ(boot.data[14], 0) << "boot code: manufacturer string index 0";
    EXPECT_EQ(le16(boot.data, 8), 0x4711);

    const int requests = downloadFirmware(m);
    EXPECT_EQ(requests, int(orvo::qmusb::firmwareImage().size()) + 1)
        << "hold, one request per data record, release";
    // The firmware's start pulse: port C lines 4 and 5 low for 10 ms.
    auto& board = m.board();
    ASSERT_TRUE(m.runUntil([&] { return !board.controllerLine(2, 4); }, 5));
    const double pulseFrom = m.emulatedMs();
    EXPECT_FALSE(board.controllerLine(2, 5));
    ASSERT_TRUE(m.runUntil([&] { return board.controllerLine(2, 4); }, 50));
    EXPECT_NEAR(m.emulatedMs() - pulseFrom, 10.0, 0.1);
    EXPECT_TRUE(board.controllerLine(2, 5));

    // Then it detaches and stays away 1500 ms.
    ASSERT_TRUE(m.runUntil([&] { return !m.attached(); }, 100));
    const double detachedAt = m.emulatedMs();
    ASSERT_TRUE(m.runUntil([&] { return m.attached(); }, kRenumerationLimitMs));
    const double detachedMs = m.emulatedMs() - detachedAt;
    EXPECT_GE(detachedMs, 1500.0);
    EXPECT_LT(detachedMs, 1550.0);
    EXPECT_EQ(m.attachCount(), 2);

    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], BusEvent::Detached);
    EXPECT_EQ(events.back(), BusEvent::Attached);

    const TransferResult dev = m.getDescriptor(1, 0, 64);
    ASSERT_TRUE(dev.ok());
    const std::vector<std::uint8_t> expectedDevice = {18,
                                                      1,
                                                      0x00,
                                                      0x01,
                                                      0,
                                                      0,
                                                      0,
                                                      64,
                                                      QM_USB_VENDOR_ID & 0xFF,
                                                      QM_USB_VENDOR_ID >> 8,
                                                      QM_USB_PRODUCT_ID & 0xFF,
                                                      QM_USB_PRODUCT_ID >> 8,
                                                      0x01,
                                                      0x00,
                                                      1,
                                                      0,
                                                      2,
                                                      1};
    EXPECT_EQ(dev.data, expectedDevice);

    const TransferResult cfg = m.getDescriptor(2, 0, 255);
    ASSERT_TRUE(cfg.ok());
    const std::vector<std::uint8_t> expectedConfiguration = {
        9, 2, 32,   0, 1,  1,    0, 0xA0, 0x30,  // configuration
        9, 4, 0,    0, 2,  0xFF, 0, 0,    0,     // vendor-specific interface
        7, 5, 0x82, 2, 64, 0,    0,              // bulk IN 0x82
        7, 5, 0x02, 2, 64, 0,    0};             // bulk OUT 0x02
    EXPECT_EQ(cfg.data, expectedConfiguration);
    // A host that asks for the first 9 bytes gets just those.
    EXPECT_EQ(m.getDescriptor(2, 0, 9).data.size(), 9u);

    const auto text = [&](std::uint8_t index) {
        const TransferResult s = m.getDescriptor(3, index, 255, 0x0409);
        std::string out;
        if (!s.ok() || s.data.size() < 2 || s.data[1] != 3) return std::string("<bad>");
        for (std::size_t i = 2; i + 1 < s.data.size(); i += 2) out += char(s.data[i]);
        return out;
    };
    EXPECT_EQ(m.getDescriptor(3, 0, 255).data, (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));
    EXPECT_EQ(text(1), "Orvo");
    EXPECT_EQ(text(2), "QM4200-1");
    EXPECT_EQ(m.getDescriptor(3, 3, 255).status, TransferStatus::Stall);
}

TEST(FirmwareDownload, StandardRequestsAndStalls) {
    ModuleSettings settings;
    settings.eeprom50Contents = bootEeprom('S');
    EmulatedModule m(settings);
    ASSERT_TRUE(startFirmware(m));

    struct Case {
        const char* name;
        SetupPacket setup;
        TransferStatus status;
        std::vector<std::uint8_t> data;
    };
    const Case cases[] = {
        {"get configuration", {0x80, 8, 0, 0, 1}, TransferStatus::Ok, {1}},
        {"get device status (bus-powered)", {0x80, 0, 0, 0, 2}, TransferStatus::Ok, {0, 0}},
        {"get interface", {0x81, 10, 0, 0, 1}, TransferStatus::Ok, {0}},
        {"get status of endpoint 0x82", {0x82, 0, 0, 0x82, 2}, TransferStatus::Ok, {0, 0}},
        {"get status of absent endpoint 0x81", {0x82, 0, 0, 0x81, 2}, TransferStatus::Stall, {}},
        {"configuration 2 does not exist", {0x00, 9, 2, 0, 0}, TransferStatus::Stall, {}},
        {"alternate setting 1 does not exist", {0x01, 11, 1, 0, 0}, TransferStatus::Stall, {}},
        {"vendor request other than 0xA0", {0x40, 0xB0, 0, 0, 0}, TransferStatus::Stall, {}},
        {"class request", {0x21, 0x01, 0, 0, 0}, TransferStatus::Stall, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransferResult r = m.controlTransfer(c.setup);
        EXPECT_EQ(r.status, c.status) << orvo::emu::transferStatusName(r.status);
        if (c.status == TransferStatus::Ok) {
            EXPECT_EQ(r.data, c.data);
        }
    }

    // Halting the reply endpoint shows in its status and is cleared by CLEAR_FEATURE.
    ASSERT_TRUE(m.controlTransfer(SetupPacket{0x02, 3, 0, 0x82, 0}).ok());
    EXPECT_EQ(m.controlTransfer(SetupPacket{0x82, 0, 0, 0x82, 2}).data,
              (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(m.bulkIn(0x82, 64, kNoReplyMs).status, TransferStatus::Stall);
    ASSERT_TRUE(m.controlTransfer(SetupPacket{0x02, 1, 0, 0x82, 0}).ok());
    EXPECT_EQ(m.controlTransfer(SetupPacket{0x82, 0, 0, 0x82, 2}).data,
              (std::vector<std::uint8_t>{0, 0}));
    // The module still serves commands.
    ASSERT_TRUE(send(m, {QM_CMD_USR_READ}));
    EXPECT_EQ(receive(m, 1).data.size(), 1u);
}

TEST_F(FirmwareModule, RecorderSwitchOnPulsesTheOutputWord) {
    start();
    ASSERT_TRUE(send(m(), {QM_CMD_USR_CONFIG, 0x00}));
    ASSERT_TRUE(send(m(), {QM_CMD_WRITE_WORD, 0, 0x02, 0x00}));
    ASSERT_TRUE(send(m(), {QM_CMD_WRITE_WORD, 0, 0x00, 0x00}));
    // A command without a reply is done once the next command is answered.
    ASSERT_TRUE(send(m(), {QM_CMD_READ_STATUS}));
    EXPECT_EQ(reply(1).size(), 1u);
    EXPECT_EQ(board().outputWordLog(), (std::vector<std::uint16_t>{0x0002, 0x0000}));
    EXPECT_EQ(board().userPortConfig(), 0x00);
}

TEST_F(FirmwareModule, RecorderTickReadsTheFrameInOnePacket) {
    start();
    // No new frame: user port bit 0 high.
    ASSERT_TRUE(send(m(), {QM_CMD_USR_READ}));
    std::vector<std::uint8_t> usr = reply(1);
    ASSERT_EQ(usr.size(), 1u);
    EXPECT_EQ(usr[0] & 1, 1);

    frame = MeterFrame{true, true, true, 0x1ABCDEF5u, 0x00123457u};
    frameReady = true;
    ASSERT_TRUE(send(m(), {QM_CMD_USR_READ}));
    usr = reply(1);
    ASSERT_EQ(usr.size(), 1u);
    EXPECT_EQ(usr[0] & 1, 0);

    ASSERT_TRUE(send(m(), {QM_CMD_READ_BLOCK, 0, 0, 32, 0}));
    const std::vector<std::uint8_t> block = reply(64);
    ASSERT_EQ(block.size(), 64u);
    const auto expected = orvo::emu::ModuleBoard::frameWords(frame);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(le16(block, 2 * k), expected[k]) << "word " << k;
    // Exactly one packet: nothing, not even a zero-length packet, follows.
    expectNoReply("after the 32-word block");
}

TEST_F(FirmwareModule, WordAndBlockTransfersWalkTheModuleAddresses) {
    start();
    // Write block: words split across packets anywhere, even inside a word.
    ASSERT_TRUE(send(m(), {QM_CMD_WRITE_BLOCK, 40, 0x00, 3, 0}));
    ASSERT_TRUE(send(m(), {0x34, 0x12, 0x78}));
    ASSERT_TRUE(send(m(), {0x56, 0xBC, 0x9A, 0xEE, 0xEE}));  // two bytes beyond the count
    ASSERT_TRUE(send(m(), {QM_CMD_READ_WORD, 41}));
    EXPECT_EQ(reply(2), words({0x5678}));
    EXPECT_EQ(board().word(40), 0x1234);
    EXPECT_EQ(board().word(42), 0x9ABC);
    EXPECT_EQ(board().word(43), 0x0000) << "bytes beyond the count are ignored";

    // 100 words through write block and read block: several packets each way.
    std::vector<std::uint8_t> data;
    for (unsigned i = 0; i < 100; ++i) {
        data.push_back(std::uint8_t(i * 7));
        data.push_back(std::uint8_t(0xA0 + i));
    }
    ASSERT_TRUE(send(m(), {QM_CMD_WRITE_BLOCK, 100, 0x00, 100, 0}));
    ASSERT_TRUE(send(m(), data));
    ASSERT_TRUE(send(m(), {QM_CMD_READ_BLOCK, 100, 0x00, 100, 0}));
    EXPECT_EQ(reply(200), data);
    expectNoReply("after a complete 100-word block");

    // (Addresses below 32 read the frame capture, so the round trip uses one above.)
    ASSERT_TRUE(send(m(), {QM_CMD_WRITE_WORD, 70, 0xCD, 0xAB}));
    ASSERT_TRUE(send(m(), {QM_CMD_READ_WORD, 70}));
    EXPECT_EQ(reply(2), words({0xABCD}));
}

TEST_F(FirmwareModule, EarlyStopEndsTheHostsReadWherever) {
    start();
    frame = MeterFrame{true, false, false, 0x0FFFFFFFu, 0};

    // The frame has 32 words; a read of 40 with early stop ends exactly after a full packet,
    // and a zero-length packet ends the host's read.
    frameReady = true;
    ASSERT_TRUE(send(m(), {QM_CMD_READ_BLOCK, 0, QM_OPT_STOP_ON_NO_DATA, 40, 0}));
    TransferResult r = receive(m(), 80);
    ASSERT_TRUE(r.ok()) << orvo::emu::transferStatusName(r.status);
    EXPECT_EQ(r.data.size(), 64u);
    expectNoReply("after the zero-length packet");

    // Stopping on the count's last word needs no zero-length packet.
    frameReady = true;
    ASSERT_TRUE(send(m(), {QM_CMD_READ_BLOCK, 0, QM_OPT_STOP_ON_NO_DATA, 32, 0}));
    EXPECT_EQ(reply(64).size(), 64u);
    expectNoReply("after a 32-word read that stopped on its last word");

    // A stop inside a packet: words 27 to 31 of a captured frame remain, then the line drops.
    frameReady = true;
    ASSERT_TRUE(send(m(), {QM_CMD_READ_BLOCK, 0, 0x00, 27, 0}));
    EXPECT_EQ(reply(54).size(), 54u);
    ASSERT_TRUE(send(m(), {QM_CMD_READ_BLOCK, 27, QM_OPT_STOP_ON_NO_DATA, 40, 0}));
    r = receive(m(), 80);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.data.size(), 10u);
    const auto expected = orvo::emu::ModuleBoard::frameWords(frame);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(le16(r.data, 2 * k), expected[27 + k]);

    // No data at all: the first word is sent, then the read stops.
    ASSERT_TRUE(send(m(), {QM_CMD_READ_BLOCK, 0, QM_OPT_STOP_ON_NO_DATA, 32, 0}));
    EXPECT_EQ(reply(64).size(), 2u);

    // Without the option the same read runs to its count.
    ASSERT_TRUE(send(m(), {QM_CMD_READ_BLOCK, 0, 0x00, 40, 0}));
    EXPECT_EQ(reply(80).size(), 80u);

    // The module answers the next command normally.
    ASSERT_TRUE(send(m(), {QM_CMD_FPGA_DONE}));
    EXPECT_EQ(reply(1).size(), 1u);
}

TEST_F(FirmwareModule, StatusByteFollowsTheInputLines) {
    start();
    struct Case {
        const char* name;
        int port;  // 0 = A, 2 = C; -1: a new frame instead of a line
        int line;
        std::uint8_t status;
    };
    // At rest: every input high and no data, so bit 2 (no data) and bit 5 (A1 high) are set.
    const Case cases[] = {
        {"at rest", -2, 0, 0x24}, {"new frame: data available", -1, 0, 0x20},
        {"C0 low", 2, 0, 0x25},   {"C1 low", 2, 1, 0x26},
        {"C3 low", 2, 3, 0x2C},   {"A0 low", 0, 0, 0x34},
        {"A1 low", 0, 1, 0x04},   {"A2 low", 0, 2, 0x64},
        {"A3 low", 0, 3, 0xA4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frameReady = c.port == -1;
        if (c.port >= 0) board().setInputLine(c.port, c.line, false);
        ASSERT_TRUE(send(m(), {QM_CMD_READ_STATUS}));
        EXPECT_EQ(reply(1), (std::vector<std::uint8_t>{c.status}));
        if (c.port >= 0) board().setInputLine(c.port, c.line, true);
    }
}

TEST_F(FirmwareModule, UserPort) {
    start();
    ASSERT_TRUE(send(m(), {QM_CMD_USR_CONFIG, 0xF0}));
    ASSERT_TRUE(send(m(), {QM_CMD_USR_WRITE, 0x5A}));
    board().setUserPortInputs(0x0A);
    ASSERT_TRUE(send(m(), {QM_CMD_USR_READ}));
    const std::vector<std::uint8_t> value = reply(1);
    EXPECT_EQ(board().userPortConfig(), 0xF0);
    EXPECT_EQ(board().userPortOutput(), 0x5A);
    ASSERT_EQ(value.size(), 1u);
    // Outputs read back in the high nibble, inputs in the low one; bit 0 is the board's
    // "no new frame" line.
    EXPECT_EQ(value[0], 0x5B);
}

TEST_F(FirmwareModule, DroppedPacketsGetNoReplyAndLeaveTheModuleWorking) {
    start();
    const std::vector<std::vector<std::uint8_t>> dropped = {
        {0xBF},
        {0xCC},
        {0x00},
        {0xFF, 0xC4},
        {QM_CMD_READ_RECORD, 0},
        {QM_CMD_READ_RECORD, 4},
        {QM_CMD_READ_WORD},                // shorter than the command
        {QM_CMD_READ_BLOCK, 0, 0, 32},     // count incomplete
        {QM_CMD_READ_BLOCK, 0, 0, 0, 0},   // count 0: nothing to send
        {QM_CMD_WRITE_BLOCK, 0, 0, 0, 0},  // count 0: no data to wait for
    };
    for (const auto& packet : dropped) {
        SCOPED_TRACE(testing::PrintToString(packet));
        ASSERT_TRUE(send(m(), packet));
        expectNoReply("dropped packet");
    }
    EXPECT_TRUE(board().outputWordLog().empty());
    ASSERT_TRUE(send(m(), {QM_CMD_READ_WORD, 5}));
    EXPECT_EQ(reply(2).size(), 2u);
}

TEST_F(FirmwareModule, PipeResetDropsAReplyTheHostNeverTook) {
    start();
    board().setUserPortInputs(0xA5);
    ASSERT_TRUE(send(m(), {QM_CMD_USR_READ}));
    m().runFor(5);  // the reply waits in the endpoint
    // The host's pipe clean-up: clear the halt on both bulk endpoints.
    ASSERT_TRUE(m().controlTransfer(SetupPacket{0x02, 1, 0, 0x82, 0}).ok());
    ASSERT_TRUE(m().controlTransfer(SetupPacket{0x02, 1, 0, 0x02, 0}).ok());
    ASSERT_TRUE(send(m(), {QM_CMD_READ_STATUS}));
    EXPECT_EQ(reply(1), (std::vector<std::uint8_t>{0x24})) << "the status, not the stale byte";

    // A block write left waiting for its data is ended the same way.
    ASSERT_TRUE(send(m(), {QM_CMD_WRITE_BLOCK, 0, 0, 10, 0}));
    ASSERT_TRUE(m().controlTransfer(SetupPacket{0x02, 1, 0, 0x02, 0}).ok());
    ASSERT_TRUE(send(m(), {QM_CMD_READ_STATUS}));
    EXPECT_EQ(reply(1), (std::vector<std::uint8_t>{0x24}));
    EXPECT_TRUE(board().outputWordLog().empty());
}

TEST_F(FirmwareModule, FpgaLoadThenDone) {
    start();
    std::vector<std::uint8_t> payload(3000);
    std::iota(payload.begin(), payload.end(), std::uint8_t{3});
    const auto load = [&](const std::vector<std::uint8_t>& file) {
        ASSERT_TRUE(send(
            m(), {QM_CMD_FPGA_LOAD, std::uint8_t(file.size()), std::uint8_t(file.size() >> 8)}));
        // The program line (port A line 7) goes low for 10 ms before the first byte.
        ASSERT_TRUE(m().runUntil([&] { return !board().controllerLine(0, 7); }, 5));
        const double lowAt = m().emulatedMs();
        ASSERT_TRUE(m().runUntil([&] { return board().controllerLine(0, 7); }, 50));
        EXPECT_NEAR(m().emulatedMs() - lowAt, 10.0, 0.1) << "program pulse";
        EXPECT_EQ(board().fpga().bytesAccepted(), 0u) << "no byte before the pulse ends";
        for (std::size_t at = 0; at < file.size(); at += 2048) {
            const std::size_t n = std::min<std::size_t>(2048, file.size() - at);
            ASSERT_TRUE(
                send(m(), std::vector<std::uint8_t>(file.begin() + at, file.begin() + at + n)));
        }
        m().runFor(20);
    };

    std::vector<std::uint8_t> broken = orvo::emu::FpgaConfig::makeImage(payload);
    broken.back() ^= 1;  // wrong checksum
    load(broken);
    ASSERT_TRUE(send(m(), {QM_CMD_FPGA_DONE}));
    EXPECT_EQ(reply(1), (std::vector<std::uint8_t>{0}));

    const std::vector<std::uint8_t> image = orvo::emu::FpgaConfig::makeImage(payload);
    load(image);
    ASSERT_TRUE(send(m(), {QM_CMD_FPGA_DONE}));
    EXPECT_EQ(reply(1), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(board().fpga().payload(), payload);
    EXPECT_EQ(board().fpga().bytesAccepted(), image.size());
}

// Stored records in both EEPROM layouts.
class FirmwareRecords : public FirmwareModule, public ::testing::WithParamInterface<char> {
  protected:
    bool single() const { return GetParam() == QM_LAYOUT_MARKER_SINGLE_EEPROM; }
    std::vector<std::uint8_t>& recordEeprom() { return m().eeprom(single() ? 0x50 : 0x51).data(); }
    std::vector<std::uint8_t> readRecord(std::uint8_t selector, std::size_t size) {
        EXPECT_TRUE(send(m(), {QM_CMD_READ_RECORD, selector}));
        return reply(size);
    }
    void programRecord(std::uint8_t selector, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(send(m(), {QM_CMD_PROGRAM_RECORD, selector}));
        ASSERT_TRUE(send(m(), bytes));
    }
};

TEST_P(FirmwareRecords, RecordsReadBackAfterProgramming) {
    ModuleSettings settings = defaultSettings();
    settings.eeprom50Contents = bootEeprom(GetParam());
    start(settings);

    std::vector<std::uint8_t> identity(QM_RECORD_SIZE_IDENTITY, 0);
    const char* text = "QM\0SN000001\0";
    std::memcpy(identity.data(), text, 12);
    identity[93] = 0x7E;
    programRecord(QM_RECORD_IDENTITY, identity);
    std::vector<std::uint8_t> calibration(QM_RECORD_SIZE_CALIBRATION);
    std::iota(calibration.begin(), calibration.end(), std::uint8_t{0x40});
    programRecord(QM_RECORD_CALIBRATION, calibration);

    // Each programming takes EEPROM write cycles; the read waits behind it.
    EXPECT_EQ(readRecord(QM_RECORD_IDENTITY, QM_RECORD_SIZE_IDENTITY), identity);
    EXPECT_EQ(readRecord(QM_RECORD_CALIBRATION, QM_RECORD_SIZE_CALIBRATION), calibration);
    expectNoReply("a 128-byte record is exactly two packets and complete");

    const std::size_t identityAt = single() ? 0x10 : 0x00;
    const auto& ee = recordEeprom();
    EXPECT_TRUE(std::equal(identity.begin(), identity.end(), ee.begin() + identityAt));
    EXPECT_TRUE(std::equal(calibration.begin(), calibration.end(), ee.begin() + 0x80));
    if (!single()) {
        // The boot EEPROM keeps only boot byte and device codes.
        EXPECT_EQ(m().eeprom(0x50).data()[0x10], 0xFF);
    }
}

TEST_P(FirmwareRecords, DeviceCodesChangeTheIdentifiersAtTheNextPowerUp) {
    ModuleSettings settings = defaultSettings();
    settings.eeprom50Contents = bootEeprom(GetParam());
    start(settings);

    EXPECT_EQ(readRecord(QM_RECORD_DEVICE_CODES, 8),
              (std::vector<std::uint8_t>{0x11, 0x47, 0x15, 0x08, 0x03, 0x00,
                                         std::uint8_t(GetParam()), 0}));
    const std::vector<std::uint8_t> codes = {
        0x34, 0x12, 0x78, 0x56, 0x02, 0x00, std::uint8_t(GetParam()), 0};
    programRecord(QM_RECORD_DEVICE_CODES, codes);
    EXPECT_EQ(readRecord(QM_RECORD_DEVICE_CODES, 8), codes);
    std::vector<std::uint8_t> boot(m().eeprom(0x50).data().begin(),
                                   m().eeprom(0x50).data().begin() + 9);
    EXPECT_EQ(boot, (std::vector<std::uint8_t>{0xB0, 0x34, 0x12, 0x78, 0x56, 0x02, 0x00,
                                               std::uint8_t(GetParam()), 0}));

    m().powerCycle();
    const TransferResult d = m().getDescriptor(1, 0, 18);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.data.size(), 18u);
    EXPECT_EQ(le16(d.data, 8), 0x1234);
    EXPECT_EQ(le16(d.data, 10), 0x5678);
    EXPECT_EQ(le16(d.data, 12), 0x0002);
    EXPECT_EQ(d.data[14], 0) << "the boot code, waiting for its download";
}

INSTANTIATE_TEST_SUITE_P(Layouts, FirmwareRecords, ::testing::Values('S', 'X'),
                         [](const auto& info) {
                             return info.param == 'S' ? std::string("SingleEeprom")
                                                      : std::string("SecondEeprom");
                         });

TEST_F(FirmwareModule, LayoutMarkerCountsOnlyFromTheNextStart) {
    start();  // layout 'S': identity in the boot EEPROM at 0x10
    const std::vector<std::uint8_t> codes = {0x11, 0x47, 0x15, 0x08, 0x03, 0x00, 'X', 0};
    ASSERT_TRUE(send(m(), {QM_CMD_PROGRAM_RECORD, QM_RECORD_DEVICE_CODES}));
    ASSERT_TRUE(send(m(), codes));
    std::vector<std::uint8_t> identity(QM_RECORD_SIZE_IDENTITY, 0);
    std::memcpy(identity.data(), "QM\0ABC", 7);
    ASSERT_TRUE(send(m(), {QM_CMD_PROGRAM_RECORD, QM_RECORD_IDENTITY}));
    ASSERT_TRUE(send(m(), identity));
    ASSERT_TRUE(send(m(), {QM_CMD_READ_RECORD, QM_RECORD_IDENTITY}));
    EXPECT_EQ(reply(QM_RECORD_SIZE_IDENTITY), identity) << "still the layout read at start";
    const auto& boot = m().eeprom(0x50).data();
    EXPECT_TRUE(std::equal(identity.begin(), identity.end(), boot.begin() + 0x10));
    EXPECT_EQ(m().eeprom(0x51).data()[0], 0xFF);

    // After a new start the marker 'X' sends the identity to the second, erased EEPROM.
    m().powerCycle();
    ASSERT_TRUE(startFirmware(m()));
    ASSERT_TRUE(send(m(), {QM_CMD_READ_RECORD, QM_RECORD_IDENTITY}));
    EXPECT_EQ(reply(QM_RECORD_SIZE_IDENTITY),
              std::vector<std::uint8_t>(QM_RECORD_SIZE_IDENTITY, 0xFF));
}

TEST_F(FirmwareModule, MissingSecondEepromReadsAsErasedAndProgrammingGivesUp) {
    ModuleSettings settings;
    settings.eeprom50Contents = bootEeprom('X');
    settings.eeprom51.size = 0;  // not fitted: nothing answers at 0x51
    start(settings);
    for (const auto& [selector, size] :
         {std::pair<std::uint8_t, std::size_t>{QM_RECORD_IDENTITY, QM_RECORD_SIZE_IDENTITY},
          {QM_RECORD_CALIBRATION, QM_RECORD_SIZE_CALIBRATION}}) {
        SCOPED_TRACE(int(selector));
        ASSERT_TRUE(send(m(), {QM_CMD_READ_RECORD, selector}));
        EXPECT_EQ(reply(size), std::vector<std::uint8_t>(size, 0xFF));
        ASSERT_TRUE(send(m(), {QM_CMD_PROGRAM_RECORD, selector}));
        ASSERT_TRUE(send(m(), std::vector<std::uint8_t>(size, 0x42)));
        expectNoReply("programming has no reply, failed or not");
    }
    // The boot EEPROM is left alone and the module goes on serving commands.
    const auto& boot = m().eeprom(0x50).data();
    EXPECT_TRUE(std::all_of(boot.begin() + 9, boot.end(), [](auto b) { return b == 0xFF; }));
    ASSERT_TRUE(send(m(), {QM_CMD_READ_STATUS}));
    EXPECT_EQ(reply(1).size(), 1u);
}

TEST_F(FirmwareModule, ErasedEepromGivesAnIdentityWithoutSignature) {
    ModuleSettings settings;  // both EEPROMs erased: all 0xFF
    start(settings);
    ASSERT_TRUE(send(m(), {QM_CMD_READ_RECORD, QM_RECORD_IDENTITY}));
    const std::vector<std::uint8_t> identity = reply(QM_RECORD_SIZE_IDENTITY);
    ASSERT_EQ(identity.size(), std::size_t{QM_RECORD_SIZE_IDENTITY});
    EXPECT_FALSE(identity[0] == 'Q' && identity[1] == 'M');
    EXPECT_TRUE(std::all_of(identity.begin(), identity.end(), [](auto b) { return b == 0xFF; }));
}

}  // namespace
