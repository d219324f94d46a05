// The I2C master of the controller and the two EEPROMs, driven through I2CS/I2DAT exactly as
// firmware drives them (MOVX through the core's bus, the core itself held in reset), with the
// byte timing and the EEPROMs' write cycle in emulated time.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/cpu8051.h"
#include "ezusb/ezusb.h"
#include "module/emulated_module.h"

namespace orvo::emu {
namespace {

using namespace ezreg;

class I2cBus {
  public:
    explicit I2cBus(EmulatedModule& m) : m_(m) {}

    uint8_t status() { return m_.cpu().readXdata(I2CS); }
    void setStatus(uint8_t v) { m_.cpu().writeXdata(I2CS, v); }
    // Polls DONE as firmware does; returns the cycles it took (or -1 when it never came).
    long waitDone() {
        uint64_t start = m_.cycles();
        for (int i = 0; i < 100000; ++i) {
            if (status() & kI2cDone) return static_cast<long>(m_.cycles() - start);
            m_.runCycles(4);
        }
        return -1;
    }
    bool waitStopGone() {
        for (int i = 0; i < 100000; ++i) {
            if (!(status() & kI2cStop)) return true;
            m_.runCycles(4);
        }
        return false;
    }
    bool start(uint8_t control) {
        setStatus(kI2cStart);
        m_.cpu().writeXdata(I2DAT, control);
        EXPECT_GE(waitDone(), 0);
        return status() & kI2cAck;
    }
    bool send(uint8_t b) {
        m_.cpu().writeXdata(I2DAT, b);
        EXPECT_GE(waitDone(), 0);
        return status() & kI2cAck;
    }
    void stop() {
        setStatus(status() | kI2cStop);
        EXPECT_TRUE(waitStopGone());
    }
    bool setPointer(uint8_t device, uint16_t address, int addressBytes) {
        if (!start(static_cast<uint8_t>(device << 1))) return false;
        if (addressBytes == 2 && !send(static_cast<uint8_t>(address >> 8))) return false;
        return send(static_cast<uint8_t>(address));
    }
    bool write(uint8_t device, uint16_t address, int addressBytes,
               const std::vector<uint8_t>& bytes) {
        bool ok = setPointer(device, address, addressBytes);
        for (uint8_t b : bytes) ok = ok && send(b);
        stop();
        return ok;
    }
    // Polls the address until the part acknowledges again; returns the number of NAKs.
    int ackPoll(uint8_t device) {
        int naks = 0;
        for (; naks < 1000; ++naks) {
            bool ack = start(static_cast<uint8_t>(device << 1));
            stop();
            if (ack) break;
        }
        return naks;
    }
    // The read sequence of the reference firmware: dummy read, LASTRD before the last byte,
    // STOP before reading it.
    std::vector<uint8_t> readCurrent(uint8_t device, std::size_t n) {
        std::vector<uint8_t> out;
        if (!start(static_cast<uint8_t>(device << 1 | 1))) {
            stop();
            return out;
        }
        if (n == 1) setStatus(status() | kI2cLastRd);
        (void)m_.cpu().readXdata(I2DAT);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_GE(waitDone(), 0);
            if (i + 2 == n) setStatus(status() | kI2cLastRd);
            if (i + 1 == n) setStatus(status() | kI2cStop);
            out.push_back(m_.cpu().readXdata(I2DAT));
        }
        EXPECT_TRUE(waitStopGone());
        return out;
    }
    std::vector<uint8_t> read(uint8_t device, uint16_t address, int addressBytes, std::size_t n) {
        if (!setPointer(device, address, addressBytes)) return {};
        return readCurrent(device, n);
    }

  private:
    EmulatedModule& m_;
};

TEST(EzUsbI2c, ByteTimingAndInterruptFlag) {
    EmulatedModule m;
    I2cBus bus(m);
    m.cpu().setSfrRaw(sfr::EXIF, 0x08);
    bus.setStatus(kI2cStart);
    m.cpu().writeXdata(I2DAT, 0xA0);
    EXPECT_FALSE(bus.status() & kI2cDone);
    long cycles = bus.waitDone();
    EXPECT_NEAR(cycles, 594, 8);  // 9 clocks of about 11 us, 6 cycles per us
    EXPECT_TRUE(bus.status() & kI2cAck);
    EXPECT_TRUE(m.cpu().sfrRaw(sfr::EXIF) & 0x20);  // I2CINT
    bus.stop();
    // Reported boot EEPROM: a one-byte-address part at 0x50.
    EXPECT_EQ(bus.status() & (kI2cId1 | kI2cId0), kI2cId0);
}

TEST(EzUsbI2c, WriteThenReadBothEeproms) {
    struct Case {
        uint8_t device;
        int addressBytes;
        uint16_t address;
    };
    EmulatedModule m;
    I2cBus bus(m);
    for (Case c : {Case{0x50, 1, 0x10}, Case{0x51, 2, 0x0180}}) {
        SCOPED_TRACE(c.device);
        std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44};
        ASSERT_TRUE(bus.write(c.device, c.address, c.addressBytes, bytes));
        EXPECT_GT(bus.ackPoll(c.device), 0) << "the write cycle must keep the part busy";
        EXPECT_EQ(bus.read(c.device, c.address, c.addressBytes, 4), bytes);
        EXPECT_EQ(bus.read(c.device, c.address + 2, c.addressBytes, 1), std::vector<uint8_t>{0x33});
        // A current-address read goes on after the last byte read.
        EXPECT_EQ(bus.readCurrent(c.device, 1), std::vector<uint8_t>{0x44});
        auto& data = m.eeprom(c.device).data();
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + c.address, data.begin() + c.address + 4),
                  bytes);
    }
}

TEST(EzUsbI2c, WriteCycleLengthPageWrapAndAbsentDevice) {
    EmulatedModule m;
    I2cBus bus(m);
    ASSERT_TRUE(bus.write(0x50, 0x06, 1, {1, 2, 3, 4}));  // 8-byte pages: wraps to 0x00
    double start = m.emulatedMs();
    bus.ackPoll(0x50);
    EXPECT_NEAR(m.emulatedMs() - start, 5.0, 0.3);
    auto& data = m.eeprom(0x50).data();
    EXPECT_EQ(data[6], 1);
    EXPECT_EQ(data[7], 2);
    EXPECT_EQ(data[0], 3);
    EXPECT_EQ(data[1], 4);
    EXPECT_EQ(data[8], 0xFF);

    // A write abandoned by a repeated start (no STOP) changes nothing.
    ASSERT_TRUE(bus.setPointer(0x50, 0x20, 1));
    ASSERT_TRUE(bus.send(0x99));
    EXPECT_EQ(bus.read(0x50, 0x20, 1, 1), std::vector<uint8_t>{0xFF});

    EXPECT_FALSE(bus.start(0x52 << 1));  // nobody at 0x52
    bus.stop();
    EXPECT_TRUE(bus.read(0x52, 0, 1, 1).empty());
}

}  // namespace
}  // namespace orvo::emu
