// The AN21xx (EZ-USB) peripheral block around the 8051 core: the register and buffer block at
// 0x7B40..0x7FFF, endpoint 0 and the bulk endpoints 1..7, USBCS disconnect and renumeration,
// ports A, B and C, the I2C master with its EEPROMs, the USB and I2C interrupts, CPUCS, and
// the chip's own boot behaviour (EEPROM probe, the built-in device that answers the standard
// requests until the firmware renumerates, vendor request 0xA0 in every state).
//
// The host side is modelled at the level of USB transactions: one call per token (SETUP, an IN
// or OUT data packet, the status stage), each answered with ACK/NAK/STALL as the chip would;
// the module's USB face builds whole transfers from them and runs the core while the chip
// NAKs.
//
// Memory decode (MOVX): 0x0000..0x1B3F RAM (code and data are one memory), 0x1B40..0x1F3F the
// endpoint buffers again (alias of 0x7B40..0x7F3F), 0x1F40..0x1FFF RAM, 0x2000..0x27FF the
// isochronous FIFO memory as extra data RAM only while ISOCTL.ISODISAB = 1 (else reads 0xFF),
// 0x2800..0x7B3F nothing (reads 0xFF), 0x7B40..0x7FFF this block, 0x8000..0xFFFF the external
// bus (the board), strobed by port C lines 6 (WR#) and 7 (RD#) once PORTCCFG selects them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "cpu/cpu8051.h"
#include "ezusb/i2c_eeprom.h"

namespace orvo::emu {

namespace ezreg {
inline constexpr uint16_t kBlockFirst = 0x7B40, kBlockLast = 0x7FFF;
inline constexpr uint16_t kRamTop = 0x1B3F;  // host loaders' top of plain RAM
inline constexpr uint16_t OUT0BUF = 0x7EC0, IN0BUF = 0x7F00;
inline constexpr uint16_t CPUCS = 0x7F92, PORTACFG = 0x7F93, PORTBCFG = 0x7F94, PORTCCFG = 0x7F95,
                          OUTA = 0x7F96, OUTB = 0x7F97, OUTC = 0x7F98, PINSA = 0x7F99,
                          PINSB = 0x7F9A, PINSC = 0x7F9B, OEA = 0x7F9C, OEB = 0x7F9D, OEC = 0x7F9E,
                          ISOCTL = 0x7FA1, I2CS = 0x7FA5, I2DAT = 0x7FA6, IVEC = 0x7FA8,
                          IN07IRQ = 0x7FA9, OUT07IRQ = 0x7FAA, USBIRQ = 0x7FAB, IN07IEN = 0x7FAC,
                          OUT07IEN = 0x7FAD, USBIEN = 0x7FAE, USBBAV = 0x7FAF, EP0CS = 0x7FB4,
                          IN0BC = 0x7FB5, IN1CS = 0x7FB6, OUT0BC = 0x7FC5, OUT1CS = 0x7FC6,
                          SUDPTRH = 0x7FD4, SUDPTRL = 0x7FD5, USBCS = 0x7FD6, TOGCTL = 0x7FD7,
                          USBFRAMEL = 0x7FD8, USBFRAMEH = 0x7FD9, FNADDR = 0x7FDB, USBPAIR = 0x7FDD,
                          IN07VAL = 0x7FDE, OUT07VAL = 0x7FDF, SETUPDAT = 0x7FE8;
constexpr uint16_t inBuf(int n) {
    return static_cast<uint16_t>(0x7F00 - 0x80 * n);
}
constexpr uint16_t outBuf(int n) {
    return static_cast<uint16_t>(0x7EC0 - 0x80 * n);
}
constexpr uint16_t inCs(int n) {
    return static_cast<uint16_t>(0x7FB6 + 2 * (n - 1));
}
constexpr uint16_t inBc(int n) {
    return n == 0 ? 0x7FB5 : static_cast<uint16_t>(inCs(n) + 1);
}
constexpr uint16_t outCs(int n) {
    return static_cast<uint16_t>(0x7FC6 + 2 * (n - 1));
}
constexpr uint16_t outBc(int n) {
    return n == 0 ? 0x7FC5 : static_cast<uint16_t>(outCs(n) + 1);
}
// Bits.
inline constexpr uint8_t kCpucsReset = 0x01;
inline constexpr uint8_t kUsbcsWakesrc = 0x80, kUsbcsDiscon = 0x08, kUsbcsDiscoe = 0x04,
                         kUsbcsRenum = 0x02, kUsbcsSigrsume = 0x01;
inline constexpr uint8_t kTogQ = 0x80, kTogS = 0x40, kTogR = 0x20, kTogIo = 0x10;
inline constexpr uint8_t kEp0Stall = 0x01, kHsnak = 0x02, kIn0Bsy = 0x04, kOut0Bsy = 0x08;
inline constexpr uint8_t kEpStall = 0x01, kEpBusy = 0x02;
inline constexpr uint8_t kSudav = 0x01, kSof = 0x02, kSutok = 0x04, kSusp = 0x08, kUres = 0x10;
inline constexpr uint8_t kI2cStart = 0x80, kI2cStop = 0x40, kI2cLastRd = 0x20, kI2cId1 = 0x10,
                         kI2cId0 = 0x08, kI2cBerr = 0x04, kI2cAck = 0x02, kI2cDone = 0x01;
}  // namespace ezreg

// Answer of the chip to one USB transaction.
enum class Handshake { Ack, Nak, Stall, None };

// Faults the two-wire bus can be made to show, for tests of the firmware's failure paths.
enum class I2cFault {
    NoAcknowledge,  // nobody pulls SDA low in the acknowledge slot (a read byte reads 0xFF)
    BusError,       // the controller flags BERR at the end of the byte
};

class EzUsb : public XdataHandler {
  public:
    struct Config {
        uint16_t builtinVendorId = 0x0547;
        uint16_t builtinProductId = 0x2131;
        uint16_t builtinDeviceRelease = 0x0004;
        bool outEndpointsArmedAtReset = false;
        uint8_t chipRevision = 0x0;  // CPUCS bits 7..4
        // The board decodes bus cycles from the RD#/WR# strobes on port C lines 7 and 6, which
        // exist only while PORTCCFG selects them; without them a MOVX above 0x7FFF reaches
        // nothing (reads 0xFF).
        bool externalBusNeedsStrobes = true;
    };
    // Port pins: the board reports the level of each line it drives (1 = high); lines nobody
    // drives read high (pull-ups).
    using PortInputs = std::function<uint8_t(int port)>;  // port 0 = A, 1 = B, 2 = C
    using PortOutputs = std::function<void(int port, uint8_t out, uint8_t oe)>;

    EzUsb(Cpu8051& cpu, Config config);
    ~EzUsb() override;
    EzUsb(const EzUsb&) = delete;
    EzUsb& operator=(const EzUsb&) = delete;

    // --- Wiring ----------------------------------------------------------------------------
    void addI2cDevice(I2cEeprom* eeprom);
    void setExternalBus(XdataHandler* bus);  // MOVX 0x8000..0xFFFF
    void setPortInputs(PortInputs inputs) { portInputs_ = std::move(inputs); }
    void setPortOutputs(PortOutputs outputs) { portOutputs_ = std::move(outputs); }
    // Called (from inside the core's run) when the D+ pull-up comes or goes.
    void setConnectionListener(std::function<void(bool)> listener) {
        connectionListener_ = std::move(listener);
    }

    // --- Power and time --------------------------------------------------------------------
    // Power-on: RAM undefined (seeded pseudo-random), registers to reset values, core held,
    // then the boot decision from the EEPROMs (built-in IDs, 0xB0 IDs, or a 0xB2 load).
    void powerUp(uint64_t ramSeed);
    // Completes I2C byte timing due by the core's present cycle; the module calls it between
    // slices, register reads do it on their own.
    void update();
    // Cycle at which update() next has something to do (UINT64_MAX: nothing pending).
    uint64_t nextEventCycle() const;
    // Start of bus frame `frame` (every 1 ms while attached): USBFRAME and the SOF request.
    void startOfFrame(uint32_t frame);
    // The onset of a bus reset by the host (after each attach, or whenever the host likes):
    // address 0, endpoint 0 idle, every data toggle DATA0, URES request. How long the reset
    // lasts is the bus's business (the module's host side sends no token meanwhile).
    void busReset();
    // The bus has been idle for 3 ms (the host suspended it): SUSP request.
    void busSuspended();
    // Resume: the host drives resume signalling (`fromPin` false), or the WAKEUP# pin is pulled
    // low while the bus is suspended (`fromPin` true, which also sets USBCS.WAKESRC). Either
    // raises the resume interrupt (EICON.RESI), which takes the core out of idle.
    void resume(bool fromPin);
    // Called (from inside the core's run) when the firmware starts driving remote wake-up
    // signalling (USBCS.SIGRSUME rising).
    void setRemoteWakeupListener(std::function<void()> listener) {
        remoteWakeupListener_ = std::move(listener);
    }

    // --- State -----------------------------------------------------------------------------
    bool connected() const;  // DISCOE = 1 and DISCON = 0
    bool renumerated() const { return (usbcs_ & ezreg::kUsbcsRenum) != 0; }
    bool coreHeld() const { return (cpucs_ & ezreg::kCpucsReset) != 0; }
    uint16_t vendorId() const { return vid_; }
    uint16_t productId() const { return pid_; }
    uint16_t deviceRelease() const { return did_; }
    // Set whenever the firmware touched something a waiting host transaction depends on.
    bool takeHostAttention() {
        bool a = hostAttention_;
        hostAttention_ = false;
        return a;
    }

    // --- Host transactions -------------------------------------------------------------------
    // Data toggles: each endpoint and direction keeps its own DATA0/DATA1 bit (TOGCTL). An IN
    // packet carries the endpoint's toggle in `data1`, which flips when the host acknowledges
    // it. An OUT packet whose toggle differs from the endpoint's is acknowledged and thrown
    // away as a retransmission the chip has already taken; one that matches is stored and
    // flips the toggle. A SETUP sets both endpoint 0 toggles to DATA1 (its data stage starts
    // there); the status stage is not checked.
    Handshake setupToken(std::span<const uint8_t, 8> setup);
    Handshake ep0In(std::vector<uint8_t>& packet, bool& data1);
    Handshake ep0Out(std::span<const uint8_t> packet, bool data1 = true);
    // Status stage: zero-length IN after an OUT/no-data transfer, zero-length OUT after IN.
    Handshake ep0Status();
    Handshake bulkIn(int endpoint, std::vector<uint8_t>& packet, bool& data1);
    Handshake bulkOut(int endpoint, std::span<const uint8_t> packet, bool data1);
    // The toggle an endpoint expects (OUT) or sends (IN) next; endpoint address as on the bus.
    bool dataToggle(uint8_t endpoint) const;
    // OUT packets acknowledged and thrown away because their toggle did not match.
    uint64_t duplicatePacketsDropped() const { return duplicatesDropped_; }

    // --- Faults for tests --------------------------------------------------------------------
    // The byte that the two-wire controller completes after `bytesBefore` more bytes (address,
    // data written or data read) shows `fault`. One fault is pending at a time.
    void injectI2cFault(I2cFault fault, unsigned bytesBefore = 0);

    // --- Debug / test access (no side effects) ---------------------------------------------
    uint8_t peek(uint16_t address) const;
    void poke(uint16_t address, uint8_t value);

    // XdataHandler (the core's MOVX).
    uint8_t xdataRead(uint16_t address) override;
    void xdataWrite(uint16_t address, uint8_t value) override;

  private:
    enum class Ep0Owner { Idle, Chip, Firmware };
    enum class I2cMode { Idle, Write, Read, NotAcked };
    enum class I2cOp { None, Address, Send, Receive, Stop };

    uint8_t& reg(uint16_t a) { return block_[a - ezreg::kBlockFirst]; }
    uint8_t reg(uint16_t a) const { return block_[a - ezreg::kBlockFirst]; }
    uint8_t readBlock(uint16_t a);
    void writeBlock(uint16_t a, uint8_t v);
    uint8_t pins(int port) const;
    bool strobe(uint8_t which) const;
    void portsChanged(int port);
    void setCpucs(uint8_t v);
    void setUsbcs(uint8_t v);
    void updateUsbInterrupt(bool newRequest);
    int pendingVector() const;
    void requestAttention();
    void chipRequest(const std::array<uint8_t, 8>& s);
    void boot();
    double nowSeconds() const;
    uint64_t cyclesFor(double seconds) const;
    // I2C.
    void i2cComplete();
    void i2cStart(I2cOp op, double seconds);
    I2cEeprom* i2cDevice(uint8_t address) const;
    // Host-side memory access for request 0xA0.
    uint8_t hostRead(uint16_t a) const;
    void hostWrite(uint16_t a, uint8_t v);

    Cpu8051& cpu_;
    Config config_;
    std::array<uint8_t, ezreg::kBlockLast - ezreg::kBlockFirst + 1> block_{};
    std::array<uint8_t, 0x800> isoRam_{};
    XdataHandler* externalBus_ = nullptr;
    std::vector<I2cEeprom*> i2cDevices_;
    PortInputs portInputs_;
    PortOutputs portOutputs_;
    std::function<void(bool)> connectionListener_;
    std::function<void()> remoteWakeupListener_;

    uint8_t cpucs_ = ezreg::kCpucsReset;
    uint8_t usbcs_ = ezreg::kUsbcsDiscoe;
    uint16_t vid_ = 0, pid_ = 0, did_ = 0;
    bool hostAttention_ = false;

    // Endpoint 0.
    Ep0Owner ep0Owner_ = Ep0Owner::Idle;
    std::array<uint8_t, 8> setup_{};
    std::vector<uint8_t> chipInData_;  // the chip's own IN data stage
    std::size_t chipInOffset_ = 0;
    bool chipStall_ = false;
    uint16_t a0Address_ = 0;  // next address of a 0xA0 OUT data stage
    bool sudptrActive_ = false;
    uint16_t sudptrAddress_ = 0;
    std::size_t sudptrRemaining_ = 0;
    uint8_t configuration_ = 0, alternate_ = 0;

    // Data toggles, bit n = endpoint n.
    uint8_t inToggles_ = 0, outToggles_ = 0;
    uint64_t duplicatesDropped_ = 0;

    // I2C master.
    I2cMode i2cMode_ = I2cMode::Idle;
    I2cOp i2cOp_ = I2cOp::None;
    uint64_t i2cDoneAt_ = 0;
    uint8_t i2cOut_ = 0;
    uint8_t i2cIn_ = 0;
    uint8_t i2cs_ = 0;
    I2cEeprom* i2cTarget_ = nullptr;
    bool i2cNakThisByte_ = false;
    bool i2cFaultArmed_ = false;
    I2cFault i2cFault_ = I2cFault::NoAcknowledge;
    unsigned i2cFaultCountdown_ = 0;
};

}  // namespace orvo::emu
