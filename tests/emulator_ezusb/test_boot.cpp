// The controller's own behaviour as a host meets it after power-up: the built-in device with
// the EEPROM's identifiers, vendor request 0xA0 on RAM and CPUCS, and the core held and
// released through CPUCS.
#include <gtest/gtest.h>

#include <vector>

#include "ezusb/i2c_eeprom.h"
#include "module/emulated_module.h"

namespace orvo::emu {
namespace {

constexpr uint16_t kCpucs = 0x7F92;

ModuleSettings withEeprom50(std::vector<uint8_t> contents) {
    ModuleSettings s;
    s.eeprom50Contents = std::move(contents);
    return s;
}

uint16_t word(const std::vector<uint8_t>& d, std::size_t at) {
    return static_cast<uint16_t>(d.at(at) | d.at(at + 1) << 8);
}

struct BootCase {
    const char* name;
    std::vector<uint8_t> eeprom;
    uint16_t vid, pid, did;
};

TEST(EzUsbBoot, BuiltinDeviceTakesItsIdentifiersFromTheEeprom) {
    const BootCase cases[] = {
        {"erased EEPROM", {}, 0x0547, 0x2131, 0x0004},
        {"0xB0 record", {0xB0, 0x34, 0x12, 0x78, 0x56, 0x02, 0x01, 'A', 0}, 0x1234, 0x5678, 0x0102},
        {"other first byte", {0xB1, 0x34, 0x12, 0x78, 0x56, 0x02, 0x01}, 0x0547, 0x2131, 0x0004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedModule m(withEeprom50(c.eeprom));
        ASSERT_TRUE(m.attached());
        // A host first asks for 8 bytes, then for the whole descriptor.
        auto head = m.getDescriptor(1, 0, 8);
        ASSERT_TRUE(head.ok()) << transferStatusName(head.status);
        EXPECT_EQ(head.data.size(), 8u);
        auto d = m.getDescriptor(1, 0, 255);
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d.data.size(), 18u);
        EXPECT_EQ(d.data[1], 1);
        EXPECT_EQ(d.data[7], 64);  // endpoint 0 packet size
        EXPECT_EQ(word(d.data, 8), c.vid);
        EXPECT_EQ(word(d.data, 10), c.pid);
        EXPECT_EQ(word(d.data, 12), c.did);
        EXPECT_EQ(d.data[14], 0);  // no manufacturer string: the loader's cue to download
        EXPECT_EQ(d.data[17], 1);
    }
}

TEST(EzUsbBoot, BuiltinConfigurationAndStandardRequests) {
    EmulatedModule m;
    auto c = m.getDescriptor(2, 0, 1024);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.data.size(), 218u);  // more than one packet: 64 + 64 + 64 + 26
    EXPECT_EQ(word(c.data, 2), 218);
    EXPECT_EQ(c.data[7], 0x80);  // bus powered
    EXPECT_EQ(c.data[8], 50);    // 100 mA
    EXPECT_EQ(c.data[9 + 1], 4);
    EXPECT_EQ(c.data[9 + 3], 0);  // alternate setting 0 ...
    EXPECT_EQ(c.data[9 + 4], 0);  // ... has no endpoints

    EXPECT_EQ(m.getDescriptor(3, 0, 255).status, TransferStatus::Stall);  // no strings
    EXPECT_TRUE(m.controlTransfer({0x00, 9, 1, 0, 0}).ok());              // SET_CONFIGURATION
    auto config = m.controlTransfer({0x80, 8, 0, 0, 1});
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config.data, std::vector<uint8_t>{1});
    EXPECT_EQ(m.controlTransfer({0x00, 9, 7, 0, 0}).status, TransferStatus::Stall);
    EXPECT_EQ(m.controlTransfer({0x00, 2, 0, 0, 0}).status, TransferStatus::Stall);  // reserved
    // OUT data that does not match wLength is refused before it reaches the bus.
    std::vector<uint8_t> three(3);
    EXPECT_EQ(m.controlTransfer({0x40, 0xA0, 0x100, 0, 2}, three).status,
              TransferStatus::BadArgument);
}

TEST(EzUsbBoot, VendorRequestA0ReadsAndWritesRamAndCpucs) {
    EmulatedModule m;
    std::vector<uint8_t> image(200);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(m.writeRam(0x0100, image));  // four requests of at most 64 bytes
    bool ok = false;
    EXPECT_EQ(m.readRam(0x0100, image.size(), &ok), image);
    EXPECT_TRUE(ok);
    // The top of RAM, the endpoint buffers and CPUCS are in reach; other registers are not.
    ASSERT_TRUE(m.writeRam(0x1B3F, {0x5A}));
    EXPECT_EQ(m.readRam(0x1B3F, 1), std::vector<uint8_t>{0x5A});
    ASSERT_TRUE(m.writeRam(0x7E00, {1, 2, 3}));
    EXPECT_EQ(m.readRam(0x7E00, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(m.readRam(kCpucs, 1).at(0) & 0x01, 1);  // held at power-up
    ASSERT_TRUE(m.writeRam(0x7FD6, {0x08}));          // USBCS.DISCON: not writable this way
    EXPECT_TRUE(m.attached());
}

TEST(EzUsbBoot, CpucsHoldsTheCoreAndReleaseStartsTheProgramAtZero) {
    EmulatedModule m;
    // 0x0000: MOV DPTR,#0x1000; MOVX A,@DPTR; INC A; MOVX @DPTR,A; SJMP $
    const std::vector<uint8_t> program = {0x90, 0x10, 0x00, 0xE0, 0x04, 0xF0, 0x80, 0xFE};
    ASSERT_TRUE(m.writeRam(kCpucs, {1}));
    ASSERT_TRUE(m.writeRam(0x0000, program));
    ASSERT_TRUE(m.writeRam(0x1000, {0}));
    m.runFor(5);
    EXPECT_EQ(m.readRam(0x1000, 1).at(0), 0) << "the core ran while held";

    ASSERT_TRUE(m.writeRam(kCpucs, {0}));
    EXPECT_EQ(m.readRam(kCpucs, 1).at(0) & 0x01, 0);
    m.runFor(1);
    EXPECT_EQ(m.readRam(0x1000, 1).at(0), 1);
    m.runFor(5);
    EXPECT_EQ(m.readRam(0x1000, 1).at(0), 1) << "the program ran once and now loops";

    // Held again, the core stops where it is; released, it starts over at 0x0000 with the RAM
    // as the host left it.
    ASSERT_TRUE(m.writeRam(kCpucs, {1}));
    m.runFor(1);
    EXPECT_EQ(m.readRam(0x1000, 1).at(0), 1);
    ASSERT_TRUE(m.writeRam(kCpucs, {0}));
    m.runFor(1);
    EXPECT_EQ(m.readRam(0x1000, 1).at(0), 2);

    // Without renumeration the chip keeps answering the standard requests itself.
    auto d = m.getDescriptor(1, 0, 18);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(word(d.data, 8), 0x0547);
}

TEST(EzUsbBoot, OtherVendorRequestsWaitForFirmwareAndTimeOutInEmulatedTime) {
    EmulatedModule m;
    double before = m.emulatedMs();
    auto r = m.controlTransfer({0xC0, 0x51, 0, 0, 4}, {}, 50);
    EXPECT_EQ(r.status, TransferStatus::Timeout);
    EXPECT_NEAR(m.emulatedMs() - before, 50, 1);
    EXPECT_GE(m.frameNumber(), 50u);
}

// A 0xB2 EEPROM: the chip loads the records itself, takes endpoint 0 away from the built-in
// device and starts the core with the last record.
TEST(EzUsbBoot, B2EepromLoadsRamAndStartsTheCore) {
    ModuleSettings s;
    // Only the two-byte-address part at 0x51 answers the probe.
    s.eeprom50.size = 0;
    std::vector<uint8_t> image = {0xB2, 0x47, 0x05, 0x31, 0x21, 0x00, 0x00};
    // 0x0000: MOV DPTR,#0x1000; MOV A,#0x5A; MOVX @DPTR,A; SJMP $
    for (uint8_t b : {0x00, 0x08, 0x00, 0x00, 0x90, 0x10, 0x00, 0x74, 0x5A, 0xF0, 0x80, 0xFE})
        image.push_back(b);
    for (uint8_t b : {0x80, 0x01, 0x7F, 0x92, 0x00}) image.push_back(b);
    s.eeprom51Contents = image;
    s.eeprom50Contents = {};
    EmulatedModule m(s);
    m.runFor(1);
    EXPECT_EQ(m.readRam(0x1000, 1).at(0), 0x5A);
    EXPECT_EQ(m.readRam(kCpucs, 1).at(0) & 0x01, 0);
    // Endpoint 0 belongs to the (silent) firmware now.
    EXPECT_EQ(m.controlTransfer({0x80, 6, 0x0100, 0, 18}, {}, 20).status, TransferStatus::Timeout);
}

TEST(EzUsbBoot, PowerCycleKeepsTheEepromAndLosesRam) {
    EmulatedModule m;
    std::vector<BusEvent> events;
    m.setBusEventCallback([&](BusEvent e) { events.push_back(e); });
    std::vector<uint8_t> zeros(64, 0);
    ASSERT_TRUE(m.writeRam(0x0400, zeros));
    m.eeprom(0x50).setContents({0xB0, 0xCD, 0xAB, 0x01, 0xEF, 0x03, 0x00});

    m.powerCycle();
    EXPECT_EQ(events, (std::vector<BusEvent>{BusEvent::Detached, BusEvent::Attached}));
    EXPECT_EQ(m.attachCount(), 2);
    EXPECT_EQ(m.eeprom(0x50).data().at(1), 0xCD);
    auto d = m.getDescriptor(1, 0, 18);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(word(d.data, 8), 0xABCD);
    EXPECT_EQ(word(d.data, 10), 0xEF01);
    EXPECT_EQ(word(d.data, 12), 0x0003);
    EXPECT_NE(m.readRam(0x0400, 64), zeros);
    EXPECT_EQ(m.readRam(kCpucs, 1).at(0) & 0x01, 1);

    m.unplug();
    EXPECT_EQ(m.getDescriptor(1, 0, 18).status, TransferStatus::NoDevice);
    m.plugIn();
    EXPECT_TRUE(m.getDescriptor(1, 0, 18).ok());
}

}  // namespace
}  // namespace orvo::emu
