/*
 * Emulates a USB microcontroller built around an 8051 core, with its register block, endpoints,
 * I2C master and boot from EEPROM. Firmware comes in through xdataRead and xdataWrite, the USB
 * host through setupToken, the ep0 methods, bulkIn and bulkOut. Both sides meet in the register
 * block: a busy bit hands a packet buffer from one to the other, and a finished packet sets a
 * request bit that updateUsbInterrupt turns into an 8051 interrupt. I2C transfers take CPU time
 * and are finished by update(). EEPROMs must be attached before powerUp(), which probes for them.
 */
#include "ezusb/ezusb.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvo::emu {

using namespace ezreg;

namespace {

// Adding the offset maps this low window onto the packet buffers: 0x1B40 becomes 0x7B40 and 0x1F3F
// becomes 0x7F3F, which is kBuffersLast.
constexpr uint16_t kAliasFirst = 0x1B40, kAliasLast = 0x1F3F, kAliasOffset = 0x6000;
// These 2 KiB act as ordinary RAM only while the kIsoDisable bit is set in ISOCTL; otherwise reads
// give 0xFF and writes are dropped.
constexpr uint16_t kIsoFirst = 0x2000, kIsoLast = 0x27FF;
constexpr uint16_t kBuffersLast = 0x7F3F;
constexpr uint16_t kUsbVectorLjmp = 0x0043;
constexpr uint8_t kIsoDisable = 0x01;
constexpr double kI2cBitSeconds = 11e-6;  // about 90.9 kHz SCL from the 12 MHz crystal
constexpr std::size_t kPacket = 64;
constexpr uint8_t kWriteStrobe = 0x40, kReadStrobe = 0x80;  // PORTCCFG: WR# on PC6, RD# on PC7

// splitmix64: a fixed, seedable stand-in for the undefined contents of RAM at power-up.
uint64_t nextRandom(uint64_t& state) {
    // The state moves on with each call, so one seed reproduces the same byte sequence on every
    // run.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void appendEndpoint(std::vector<uint8_t>& d, uint8_t address, uint8_t attributes,
                    uint8_t interval) {
    // The maximum packet size is the little-endian pair 64, 0, matching kPacket.
    d.insert(d.end(), {7, 5, address, attributes, 64, 0, interval});
}

// The built-in device's configuration: 218 bytes, bus powered, 100 mA, one vendor-specific
// interface whose alternate setting 0 has no endpoints; settings 1 and 2 open the bulk and
// interrupt endpoints (1..7 IN, 2..7 OUT).
std::vector<uint8_t> builtinConfiguration() {
    // Bytes 2 and 3 hold the total length and stay 0 until the list is complete. The 50 counts
    // units of 2 mA.
    std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    d.insert(d.end(), {9, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0});
    for (uint8_t alt = 1; alt <= 2; ++alt) {
        d.insert(d.end(), {9, 4, 0, alt, 13, 0xFF, 0xFF, 0xFF, 0});
        // Setting 1 gets bulk endpoints (attributes 2), setting 2 interrupt endpoints (attributes
        // 3) with polling interval 10.
        uint8_t attributes = alt == 1 ? 2 : 3;
        uint8_t interval = alt == 1 ? 0 : 10;
        // Seven IN and six OUT endpoints make the 13 announced in the interface descriptor. A
        // setting takes 9 + 13 * 7 = 100 bytes, so the total is 18 + 2 * 100 = 218.
        for (uint8_t n = 1; n <= 7; ++n) appendEndpoint(d, 0x80 | n, attributes, interval);
        for (uint8_t n = 2; n <= 7; ++n) appendEndpoint(d, n, attributes, interval);
    }
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

}  // namespace

// Registers this object as the handler for the alias window and for everything from 0x2000 up. The
// CPU is given a plain pointer, so the object must stay at its address while mapped, and the
// destructor needs the CPU to be still alive.
EzUsb::EzUsb(Cpu8051& cpu, Config config) : cpu_(cpu), config_(config) {
    cpu_.setUnifiedMemory(true);
    cpu_.mapXdata(kAliasFirst, kAliasLast, this);
    cpu_.mapXdata(kIsoFirst, 0xFFFF, this);
}

EzUsb::~EzUsb() {
    cpu_.mapXdata(kAliasFirst, kAliasLast, nullptr);
    cpu_.mapXdata(kIsoFirst, 0xFFFF, nullptr);
}

void EzUsb::addI2cDevice(I2cEeprom* eeprom) {
    // The pointer must not be null and must stay valid while attached, since i2cDevice()
    // dereferences it on a lookup that reaches it.
    i2cDevices_.push_back(eeprom);
}

void EzUsb::setExternalBus(XdataHandler* bus) {
    // Null detaches the bus: reads from 0x8000 up then give 0xFF and writes are dropped.
    externalBus_ = bus;
}

I2cEeprom* EzUsb::i2cDevice(uint8_t address) const {
    // The address is the 7-bit one, without the read/write bit. If two parts share an address, the
    // one added first answers.
    for (auto* d : i2cDevices_)
        if (d->i2cAddress() == address) return d;
    return nullptr;
}

double EzUsb::nowSeconds() const {
    return static_cast<double>(cpu_.cycles()) * cpu_.secondsPerCycle();
}

uint64_t EzUsb::cyclesFor(double seconds) const {
    // Adding 0.5 rounds to the nearest cycle, so a time worth 2.6 cycles becomes 3.
    return static_cast<uint64_t>(seconds / cpu_.secondsPerCycle() + 0.5);
}

// --- Power-up and boot ---------------------------------------------------------------------

void EzUsb::powerUp(uint64_t ramSeed) {
    // One generator state runs through RAM, the 2 KiB block and the packet buffers in turn, so
    // changing the order of these fills changes the contents a given seed produces.
    uint64_t state = ramSeed;
    uint8_t* ram = cpu_.xdata();
    for (unsigned a = 0; a < kIsoFirst; ++a) ram[a] = static_cast<uint8_t>(nextRandom(state));
    for (auto& b : isoRam_) b = static_cast<uint8_t>(nextRandom(state));
    // Zeroes the whole register block first; the loop below then randomizes just the buffer part,
    // so the registers above it start at 0.
    block_.fill(0);
    for (unsigned a = kBlockFirst; a <= kBuffersLast; ++a)
        reg(static_cast<uint16_t>(a)) = static_cast<uint8_t>(nextRandom(state));

    cpucs_ = kCpucsReset;
    // This bit set with the disconnect bit clear is what connected() tests for, so the device is
    // visible to the host from power-up.
    usbcs_ = kUsbcsDiscoe;
    reg(IN07VAL) = 0x07;
    reg(OUT07VAL) = 0x07;
    if (config_.outEndpointsArmedAtReset)
        for (int n = 1; n <= 7; ++n) reg(outCs(n)) = kEpBusy;
    ep0Owner_ = Ep0Owner::Idle;
    chipInData_.clear();
    sudptrActive_ = false;
    configuration_ = alternate_ = 0;
    inToggles_ = outToggles_ = 0;
    i2cMode_ = I2cMode::Idle;
    i2cOp_ = I2cOp::None;
    i2cs_ = 0;
    i2cTarget_ = nullptr;
    i2cFaultArmed_ = false;
    hostAttention_ = false;

    // The order matters: the core is reset and held before boot() runs, because an EEPROM image
    // may write CPUCS and release it. Holding it afterwards would undo that start.
    cpu_.setAutovectorByte(kUsbVectorLjmp, -1);
    cpu_.reset();
    cpu_.setHeldInReset(true);
    boot();
    for (int p = 0; p < 3; ++p) portsChanged(p);
}

// The chip's own start: probe 0x50 (one-byte-address part), else 0x51 (two-byte), and act on
// the first byte. The EEPROM reads are not timed: they finish before the host sees the device.
void EzUsb::boot() {
    // The built-in IDs stand unless an EEPROM starting with 0xB0 replaces them.
    vid_ = config_.builtinVendorId;
    pid_ = config_.builtinProductId;
    did_ = config_.builtinDeviceRelease;
    I2cEeprom* e = i2cDevice(0x50);
    i2cs_ = e ? kI2cId0 : 0;
    if (!e) {
        e = i2cDevice(0x51);
        if (e) i2cs_ = kI2cId1;
    }
    if (!e) return;
    const auto& d = e->data();
    // Reading past the end of the EEPROM contents yields 0xFF, so a short image cannot index out
    // of range.
    auto at = [&](std::size_t i) -> uint8_t { return i < d.size() ? d[i] : 0xFF; };
    // Loads IDs only, low byte first: 34 12 in bytes 1 and 2 gives vendor ID 0x1234.
    if (at(0) == 0xB0) {
        vid_ = static_cast<uint16_t>(at(1) | at(2) << 8);
        pid_ = static_cast<uint16_t>(at(3) | at(4) << 8);
        did_ = static_cast<uint16_t>(at(5) | at(6) << 8);
    } else if (at(0) == 0xB2) {
        // A program image hands the standard device requests to the firmware. Its ID bytes are
        // skipped, and the load records start at byte 7.
        usbcs_ |= kUsbcsRenum;
        std::size_t i = 7;
        while (i + 4 <= d.size()) {
            bool last = (at(i) & 0x80) != 0;
            // A record header has a last-record flag in bit 7, a 10-bit length and a big-endian
            // address. Header bytes 01 20 announce 0x120 = 288 data bytes with more records to
            // follow.
            std::size_t len = static_cast<std::size_t>((at(i) & 0x03) << 8 | at(i + 1));
            uint16_t addr = static_cast<uint16_t>(at(i + 2) << 8 | at(i + 3));
            i += 4;
            for (std::size_t k = 0; k < len; ++k)
                hostWrite(static_cast<uint16_t>(addr + k), at(i + k));
            i += len;
            if (last) break;
        }
    }
}

// --- Time ----------------------------------------------------------------------------------

void EzUsb::update() {
    while (i2cOp_ != I2cOp::None && cpu_.cycles() >= i2cDoneAt_) i2cComplete();
}

// Gives the cycle at which update() next has work to do; the maximum value stands for no transfer
// in progress.
uint64_t EzUsb::nextEventCycle() const {
    return i2cOp_ != I2cOp::None ? i2cDoneAt_ : std::numeric_limits<uint64_t>::max();
}

void EzUsb::startOfFrame(uint32_t frame) {
    if (!connected()) return;
    // The frame number is split into 8 low and 3 high bits: 1500 is 0x5DC, stored as 0xDC and
    // 0x05, and 2048 shows as 0.
    reg(USBFRAMEL) = static_cast<uint8_t>(frame);
    reg(USBFRAMEH) = static_cast<uint8_t>((frame >> 8) & 0x07);
    // The request bit is set even when the source is disabled, so enabling it later can still
    // deliver the interrupt.
    reg(USBIRQ) |= kSof;
    updateUsbInterrupt((reg(USBIEN) & kSof) != 0);
}

void EzUsb::busReset() {
    // Forgets the address, the configuration, the endpoint 0 transfer and the data toggles. RAM,
    // USBCS and the control registers of endpoints 1 to 7 are left alone, so loaded firmware keeps
    // running.
    reg(FNADDR) = 0;
    ep0Owner_ = Ep0Owner::Idle;
    sudptrActive_ = false;
    reg(EP0CS) = 0;
    configuration_ = alternate_ = 0;
    inToggles_ = outToggles_ = 0;
    reg(USBIRQ) |= kUres;
    updateUsbInterrupt((reg(USBIEN) & kUres) != 0);
}

void EzUsb::busSuspended() {
    reg(USBIRQ) |= kSusp;
    updateUsbInterrupt((reg(USBIEN) & kSusp) != 0);
}

void EzUsb::resume(bool fromPin) {
    // The source bit stays set until the firmware writes a 1 to it, see setUsbcs.
    if (fromPin) usbcs_ |= kUsbcsWakesrc;
    cpu_.raiseInterrupt(Interrupt::Resume);
}

bool EzUsb::dataToggle(uint8_t endpoint) const {
    // Bit 7 picks the direction and the low three bits the endpoint: 0x82 reads bit 2 of the IN
    // toggles.
    int n = endpoint & 0x07;
    return (((endpoint & 0x80) ? inToggles_ : outToggles_) >> n) & 1;
}

void EzUsb::injectI2cFault(I2cFault fault, unsigned bytesBefore) {
    // One-shot: with bytesBefore 0 the next byte on the bus fails, with 2 two bytes pass first.
    // Address, sent and received bytes count, STOP does not. A second call replaces a fault that
    // is still waiting.
    i2cFaultArmed_ = true;
    i2cFault_ = fault;
    i2cFaultCountdown_ = bytesBefore;
}

bool EzUsb::connected() const {
    return (usbcs_ & kUsbcsDiscoe) != 0 && (usbcs_ & kUsbcsDiscon) == 0;
}

// --- Interrupts ----------------------------------------------------------------------------

// Highest-priority enabled request: SUDAV, SOF, SUTOK, SUSP, URES, then EP0 IN, EP0 OUT, EP1 IN...
int EzUsb::pendingVector() const {
    // A source takes part only when it is both requested and enabled.
    uint8_t usb = reg(USBIRQ) & reg(USBIEN);
    // Vectors are four apart, so bit 1 gives 0x04 and bit 4 gives 0x10. Bit 0 gives 0, which is
    // why "nothing pending" has to be -1.
    for (int b = 0; b < 5; ++b)
        if (usb & (1 << b)) return 4 * b;
    uint8_t in = reg(IN07IRQ) & reg(IN07IEN), out = reg(OUT07IRQ) & reg(OUT07IEN);
    for (int n = 0; n < 8; ++n) {
        // IN and OUT alternate per endpoint: endpoint 1 gives 0x20 for IN and 0x24 for OUT.
        if (in & (1 << n)) return 0x18 + 8 * n;
        if (out & (1 << n)) return 0x1C + 8 * n;
    }
    return -1;
}

void EzUsb::updateUsbInterrupt(bool newRequest) {
    // Must follow a change to the request or enable bits, to keep IVEC and the autovector byte in
    // step with them. `newRequest` decides whether the core is interrupted too; the vector shown
    // is the highest-priority one, not necessarily the one just added.
    int v = pendingVector();
    reg(IVEC) = static_cast<uint8_t>(v < 0 ? 0 : v);
    // Uses the IVEC value stored just above, so the two lines cannot be swapped. With bit 0 of
    // USBBAV clear, -1 is passed instead of a vector.
    cpu_.setAutovectorByte(kUsbVectorLjmp, (reg(USBBAV) & 0x01) ? reg(IVEC) : -1);
    if (newRequest && v >= 0) cpu_.raiseInterrupt(Interrupt::Usb);
}

void EzUsb::requestAttention() {
    // Used after firmware writes that can change the answer to a host token; the pause request
    // gives the caller running the CPU a chance to act on them.
    hostAttention_ = true;
    cpu_.requestPause();
}

// --- Ports ---------------------------------------------------------------------------------

uint8_t EzUsb::pins(int port) const {
    uint8_t out = reg(static_cast<uint16_t>(OUTA + port));
    uint8_t oe = reg(static_cast<uint16_t>(OEA + port));
    uint8_t in = portInputs_ ? portInputs_(port) : 0xFF;
    // Driven pins show the output latch, the others the outside level. With out 0xA5, oe 0xF0 and
    // in 0x3C the result is 0xA0 | 0x0C = 0xAC. Without an input callback undriven pins read 1.
    return static_cast<uint8_t>((out & oe) | (in & ~oe));
}

void EzUsb::portsChanged(int port) {
    // Passes the latch and the output enables separately, not the pin levels: a latch bit counts
    // only where its enable bit is set.
    if (portOutputs_)
        portOutputs_(port, reg(static_cast<uint16_t>(OUTA + port)),
                     reg(static_cast<uint16_t>(OEA + port)));
}

// --- CPUCS / USBCS -------------------------------------------------------------------------

void EzUsb::setCpucs(uint8_t v) {
    bool hold = (v & kCpucsReset) != 0;
    cpucs_ = static_cast<uint8_t>(v & 0x03);
    // Acts on a change only, so rewriting the current value does not disturb a running core.
    if (hold != cpu_.heldInReset()) cpu_.setHeldInReset(hold);
}

void EzUsb::setUsbcs(uint8_t v) {
    bool was = connected();
    // The wake-up source bit is cleared by writing a 1 to it; writing 0 keeps it. The other low
    // bits simply take the written value.
    uint8_t wakesrc = (usbcs_ & kUsbcsWakesrc) & ~(v & kUsbcsWakesrc);
    bool signalling = (usbcs_ & kUsbcsSigrsume) != 0;
    usbcs_ = static_cast<uint8_t>(wakesrc | (v & 0x0F));
    bool now = connected();
    requestAttention();
    // Listeners hear about edges only: a write that leaves the connection state as it was stays
    // silent, and the resume signal counts only when it goes from 0 to 1.
    if (was != now && connectionListener_) connectionListener_(now);
    if (!signalling && (usbcs_ & kUsbcsSigrsume) && remoteWakeupListener_) remoteWakeupListener_();
}

// --- Register block ------------------------------------------------------------------------

bool EzUsb::strobe(uint8_t which) const {
    // When the configuration asks for strobes, the external bus answers only once the firmware has
    // switched the matching port C pin to its strobe function.
    return !config_.externalBusNeedsStrobes || (reg(PORTCCFG) & which) != 0;
}

// The firmware's read path. Reads in the register block go through readBlock, where touching I2DAT
// has side effects; the alias window holds packet buffers and needs no such handling. Addresses
// that nothing claims read 0xFF.
uint8_t EzUsb::xdataRead(uint16_t a) {
    if (a >= kAliasFirst && a <= kAliasLast) return reg(static_cast<uint16_t>(a + kAliasOffset));
    if (a >= kIsoFirst && a <= kIsoLast)
        return (reg(ISOCTL) & kIsoDisable) ? isoRam_[a - kIsoFirst] : 0xFF;
    if (a >= kBlockFirst && a <= kBlockLast) return readBlock(a);
    if (a >= 0x8000 && externalBus_ && strobe(kReadStrobe)) return externalBus_->xdataRead(a);
    return 0xFF;
}

void EzUsb::xdataWrite(uint16_t a, uint8_t v) {
    if (a >= kAliasFirst && a <= kAliasLast) {
        reg(static_cast<uint16_t>(a + kAliasOffset)) = v;
    } else if (a >= kIsoFirst && a <= kIsoLast) {
        if (reg(ISOCTL) & kIsoDisable) isoRam_[a - kIsoFirst] = v;
    } else if (a >= kBlockFirst && a <= kBlockLast) {
        writeBlock(a, v);
    } else if (a >= 0x8000 && externalBus_ && strobe(kWriteStrobe)) {
        externalBus_->xdataWrite(a, v);
    }
}

uint8_t EzUsb::readBlock(uint16_t a) {
    switch (a) {
        case PINSA:
        case PINSB:
        case PINSC:
            return pins(a - PINSA);
        case I2CS:
            // Finishes a transfer that is due by now, so firmware polling this register sees DONE
            // without waiting for an outside update().
            update();
            return i2cs_;
        case I2DAT: {
            update();
            // Reading returns the byte already received and, in read mode, starts the next one.
            // The first read after the address byte therefore returns an old value and just gets
            // the transfer going.
            i2cs_ &= static_cast<uint8_t>(~kI2cDone);
            uint8_t value = i2cIn_;
            if (i2cMode_ == I2cMode::Read && i2cOp_ == I2cOp::None) {
                // With STOP set no further byte is fetched: this read hands over the final byte
                // and ends the transfer.
                if (i2cs_ & kI2cStop) {
                    i2cStart(I2cOp::Stop, kI2cBitSeconds);
                } else {
                    // Latched when the byte starts, so a LASTRD written while it is on the bus
                    // affects the following byte only.
                    i2cNakThisByte_ = (i2cs_ & kI2cLastRd) != 0;
                    i2cStart(I2cOp::Receive, 9 * kI2cBitSeconds);
                }
            }
            return value;
        }
        default:
            return peek(a);
    }
}

uint8_t EzUsb::peek(uint16_t a) const {
    // Looks at a register without side effects: no I2C transfer is completed or started and DONE
    // stays set, unlike readBlock.
    if (a < kBlockFirst || a > kBlockLast) return hostRead(a);
    switch (a) {
        case CPUCS:
            // The low bits are the stored state, the high nibble is the chip revision: revision 4
            // with both low bits clear reads 0x40.
            return static_cast<uint8_t>(cpucs_ | (config_.chipRevision << 4));
        case USBCS:
            return usbcs_;
        case PINSA:
        case PINSB:
        case PINSC:
            return pins(a - PINSA);
        case I2CS:
            return i2cs_;
        case I2DAT:
            return i2cIn_;
        case TOGCTL: {
            // The register stores just the selection; the Q bit is worked out on each read,
            // because packets flip the toggles in between.
            uint8_t select = reg(TOGCTL) & (kTogIo | 0x07);
            bool q = (((select & kTogIo) ? inToggles_ : outToggles_) >> (select & 0x07)) & 1;
            return static_cast<uint8_t>(select | (q ? kTogQ : 0));
        }
        default:
            return reg(a);
    }
}

void EzUsb::poke(uint16_t a, uint8_t v) {
    // CPUCS and USBCS go through their setters, since the core and the listeners depend on them.
    // Other registers are stored as they are: poking a byte count here does not arm an endpoint.
    if (a == CPUCS)
        setCpucs(v);
    else if (a == USBCS)
        setUsbcs(v);
    else if (a >= kBlockFirst && a <= kBlockLast)
        reg(a) = v;
    else
        hostWrite(a, v);
}

void EzUsb::writeBlock(uint16_t a, uint8_t v) {
    // Packet buffers are plain memory; an endpoint is armed by writing its byte count, not its
    // data.
    if (a <= kBuffersLast) {
        reg(a) = v;
        return;
    }
    switch (a) {
        case CPUCS:  // the firmware may drive CLK24 but cannot reset itself
            cpucs_ = static_cast<uint8_t>((cpucs_ & ~0x02) | (v & 0x02));
            return;
        case PORTACFG:
        case PORTBCFG:
        case PORTCCFG:
        case OUTA:
        case OUTB:
        case OUTC:
        case OEA:
        case OEB:
        case OEC:
            reg(a) = v;
            // The registers come in runs of three for ports A, B and C, so the remainder is the
            // port number: PORTBCFG gives 1.
            portsChanged((a - PORTACFG) % 3);
            return;
        // These show pin levels or state set by the chip, so firmware writes are ignored.
        case PINSA:
        case PINSB:
        case PINSC:
        case IVEC:
        case USBFRAMEL:
        case USBFRAMEH:
        case FNADDR:
            return;
        case I2CS: {
            update();
            // ID and status bits survive the write, and so does a STOP already asked for, which
            // stays until it has been sent. START and LASTRD take the written value.
            uint8_t keep = i2cs_ & (kI2cId1 | kI2cId0 | kI2cBerr | kI2cAck | kI2cDone | kI2cStop);
            if (v & kI2cStart) keep &= static_cast<uint8_t>(~kI2cBerr);  // a new transfer
            i2cs_ = static_cast<uint8_t>(keep | (v & (kI2cStart | kI2cStop | kI2cLastRd)));
            // STOP goes out at once only between bytes and outside a read. Otherwise i2cComplete
            // sends it after the current byte, or the final I2DAT read does.
            bool between = i2cOp_ == I2cOp::None && i2cMode_ != I2cMode::Read;
            if ((v & kI2cStop) && between) i2cStart(I2cOp::Stop, kI2cBitSeconds);
            return;
        }
        case I2DAT:
            update();
            i2cs_ &= static_cast<uint8_t>(~kI2cDone);
            if (i2cOp_ != I2cOp::None) return;  // the bus is busy: the byte is lost
            i2cOut_ = v;
            // START marks this byte as an address and is used up by it. No STOP is needed first,
            // so a write of the memory address can be followed directly by a read.
            if (i2cs_ & kI2cStart) {
                i2cs_ &= static_cast<uint8_t>(~kI2cStart);
                i2cStart(I2cOp::Address, 9 * kI2cBitSeconds);
            } else if (i2cMode_ == I2cMode::Write || i2cMode_ == I2cMode::NotAcked) {
                i2cStart(I2cOp::Send, 9 * kI2cBitSeconds);
            }
            return;
        case IN07IRQ:
        case OUT07IRQ:
        case USBIRQ:
            // Writing a 1 clears a request and a 0 leaves it, so the firmware can acknowledge one
            // source without losing others.
            reg(a) &= static_cast<uint8_t>(~v);
            updateUsbInterrupt(true);  // another pending request interrupts again
            return;
        case IN07IEN:
        case OUT07IEN:
        case USBIEN:
        case USBBAV:
            reg(a) = v;
            // Enabling a source can deliver a request that was already waiting. USBBAV only
            // changes how the vector is presented, so it raises nothing.
            updateUsbInterrupt(a != USBBAV);
            return;
        case EP0CS:
            // The firmware can change the stall bit here but not the busy bits. Writing a 1 to
            // HSNAK clears it, which lets ep0Status acknowledge the transfer.
            reg(EP0CS) = static_cast<uint8_t>((reg(EP0CS) & (kIn0Bsy | kOut0Bsy | kHsnak)) |
                                              (v & kEp0Stall));
            if (v & kHsnak) reg(EP0CS) &= static_cast<uint8_t>(~kHsnak);
            requestAttention();
            return;
        case IN0BC:
            // Writing the count hands the buffer to the host, so the data must be in place before
            // it. A count of 0 arms an empty packet; values above 64 are cut to 64.
            reg(IN0BC) = static_cast<uint8_t>(std::min<unsigned>(v, kPacket));
            reg(EP0CS) |= kIn0Bsy;
            requestAttention();
            return;
        case OUT0BC:
            // The value written is ignored: the write itself makes the buffer available for the
            // next OUT packet.
            reg(EP0CS) |= kOut0Bsy;
            requestAttention();
            return;
        case SUDPTRH:
            reg(a) = v;
            return;
        case TOGCTL: {
            // The endpoint is selected by the same write that sets or resets its toggle.
            reg(TOGCTL) = v & (kTogIo | 0x07);
            // Reset is applied after set, so a write with both bits ends with the toggle at 0.
            // With neither bit it just selects an endpoint.
            uint8_t& toggles = (v & kTogIo) ? inToggles_ : outToggles_;
            uint8_t bit = static_cast<uint8_t>(1 << (v & 0x07));
            if (v & kTogS) toggles |= bit;
            if (v & kTogR) toggles &= static_cast<uint8_t>(~bit);
            return;
        }
        case SUDPTRL: {
            // Writing the low byte starts the transfer, so SUDPTRH must be written first.
            reg(a) = v;
            // The chip sends the descriptor at SUDPTR itself: its length from the descriptor
            // (wTotalLength for a configuration), at most wLength, and ACKs the status stage.
            uint16_t at = static_cast<uint16_t>(reg(SUDPTRH) << 8 | v);
            std::size_t len = hostRead(at);
            if (hostRead(static_cast<uint16_t>(at + 1)) == 2)
                len = static_cast<std::size_t>(hostRead(static_cast<uint16_t>(at + 2)) |
                                               hostRead(static_cast<uint16_t>(at + 3)) << 8);
            std::size_t wLength = static_cast<std::size_t>(setup_[6] | setup_[7] << 8);
            sudptrAddress_ = at;
            // A 218-byte configuration asked for with wLength 9 sends 9 bytes; with wLength 255 it
            // sends 218.
            sudptrRemaining_ = std::min(len, wLength);
            sudptrActive_ = true;
            reg(EP0CS) &= static_cast<uint8_t>(~kHsnak);
            requestAttention();
            return;
        }
        case USBCS:
            setUsbcs(v);
            return;
        default:
            break;
    }
    if (a >= SETUPDAT) return;  // the setup packet is read-only for the firmware
    for (int n = 1; n <= 7; ++n) {
        if (a == inCs(n)) {
            uint8_t busy = (v & kEpBusy) ? 0 : (reg(a) & kEpBusy);  // writing BSY un-arms
            reg(a) = static_cast<uint8_t>(busy | (v & kEpStall));
            requestAttention();
            return;
        }
        if (a == inBc(n)) {
            reg(a) = static_cast<uint8_t>(std::min<unsigned>(v, kPacket));
            reg(inCs(n)) |= kEpBusy;
            requestAttention();
            return;
        }
        if (a == outCs(n)) {
            // Busy is kept whatever is written: an armed OUT endpoint is released by a packet
            // arriving in bulkOut.
            reg(a) = static_cast<uint8_t>((reg(a) & kEpBusy) | (v & kEpStall));
            requestAttention();
            return;
        }
        if (a == outBc(n)) {  // any write arms the endpoint for the next packet
            reg(outCs(n)) |= kEpBusy;
            requestAttention();
            return;
        }
    }
    reg(a) = v;
}

// --- Host-side memory access (request 0xA0) --------------------------------------------------

uint8_t EzUsb::hostRead(uint16_t a) const {
    // Reads what is stored, without the live pin levels or the toggle lookup that peek adds; CPUCS
    // is the exception. The first test removes plain RAM on both sides of the alias window, which
    // is why the next one needs only an upper bound.
    if (a < kAliasFirst || (a > kAliasLast && a < kIsoFirst)) return cpu_.xdata()[a];
    if (a <= kAliasLast) return reg(static_cast<uint16_t>(a + kAliasOffset));
    if (a <= kIsoLast) return (reg(ISOCTL) & kIsoDisable) ? isoRam_[a - kIsoFirst] : 0xFF;
    if (a >= kBlockFirst && a <= kBlockLast) return a == CPUCS ? peek(CPUCS) : reg(a);
    return 0xFF;
}

void EzUsb::hostWrite(uint16_t a, uint8_t v) {
    // Shared by the EEPROM loader, host uploads and poke. Stores go in without the side effects of
    // writeBlock.
    if (a < kAliasFirst || (a > kAliasLast && a < kIsoFirst)) {
        cpu_.xdata()[a] = v;
    } else if (a <= kAliasLast) {
        reg(static_cast<uint16_t>(a + kAliasOffset)) = v;
    } else if (a <= kIsoLast) {
        if (reg(ISOCTL) & kIsoDisable) isoRam_[a - kIsoFirst] = v;
    } else if (a >= kBlockFirst && a <= kBuffersLast) {
        reg(a) = v;
    } else if (a == CPUCS) {
        // Lets a host download firmware: hold the core with the reset bit, upload the code, then
        // clear the bit to start it.
        setCpucs(v);
    }
    // Every other register is out of reach of request 0xA0.
}

// --- Endpoint 0 ------------------------------------------------------------------------------

Handshake EzUsb::setupToken(std::span<const uint8_t, 8> s) {
    // Kept twice: setup_ serves the chip's own logic, the copy at SETUPDAT is what the firmware
    // reads.
    std::copy(s.begin(), s.end(), setup_.begin());
    std::copy(s.begin(), s.end(), block_.begin() + (SETUPDAT - kBlockFirst));
    // A new SETUP ends whatever came before it: stall, armed buffers, a pending descriptor and
    // unsent chip data are dropped.
    reg(EP0CS) = 0;
    // The data stage starts with DATA1 in both directions.
    inToggles_ |= 0x01;
    outToggles_ |= 0x01;
    chipInData_.clear();
    chipInOffset_ = 0;
    chipStall_ = false;
    sudptrActive_ = false;

    uint8_t type = (s[0] >> 5) & 3, request = s[1];
    // The chip answers RAM access (0xA0) and SET_ADDRESS itself even after renumeration, as well
    // as requests 2 and 4, which chipRequest stalls. Other standard requests are its own only
    // until renumeration; class and remaining vendor requests go to the firmware.
    bool chip = (type == 2 && request == 0xA0) || (type == 0 && request == 5) ||
                (type == 0 && (request == 2 || request == 4)) || (type == 0 && !renumerated());
    if (chip) {
        ep0Owner_ = Ep0Owner::Chip;
        chipRequest(setup_);
    } else {
        ep0Owner_ = Ep0Owner::Firmware;
        // HSNAK makes ep0Status answer NAK until the firmware has dealt with the request.
        reg(EP0CS) = kHsnak;
        reg(USBIRQ) |= kSutok | kSudav;
        updateUsbInterrupt((reg(USBIEN) & (kSutok | kSudav)) != 0);
    }
    return Handshake::Ack;
}

void EzUsb::chipRequest(const std::array<uint8_t, 8>& s) {
    uint8_t rt = s[0], request = s[1], type = (rt >> 5) & 3, recipient = rt & 0x1F;
    uint16_t value = static_cast<uint16_t>(s[2] | s[3] << 8);
    uint16_t index = static_cast<uint16_t>(s[4] | s[5] << 8);
    std::size_t length = static_cast<std::size_t>(s[6] | s[7] << 8);
    bool in = (rt & 0x80) != 0;
    auto& out = chipInData_;
    // Finds the control register that holds an endpoint's stall bit, or null for endpoint numbers
    // above 7, which makes the caller stall the request.
    auto stallBit = [&](uint16_t ep) -> uint8_t* {
        int n = ep & 0x0F;
        if (n > 7) return nullptr;
        if (n == 0) return &reg(EP0CS);
        return &reg((ep & 0x80) ? inCs(n) : outCs(n));
    };

    if (type == 2) {  // 0xA0: the chip's own RAM access
        if (in)
            for (std::size_t i = 0; i < length; ++i)
                out.push_back(hostRead(static_cast<uint16_t>(value + i)));
        // For an upload this is where ep0Out stores the first byte; it advances the address as
        // packets arrive.
        a0Address_ = value;
        return;
    }
    switch (request) {
        case 0:  // GET_STATUS
            if (recipient == 2) {
                uint8_t* b = stallBit(index);
                if (!b) break;
                out = {static_cast<uint8_t>(*b & kEpStall), 0};
            } else {
                out = {0, 0};
            }
            goto done;
        case 1:  // CLEAR_FEATURE
        case 3:  // SET_FEATURE
            if (recipient == 2 && value == 0) {
                uint8_t* b = stallBit(index);
                if (!b) break;
                *b = static_cast<uint8_t>(request == 3 ? (*b | kEpStall) : (*b & ~kEpStall));
                // Clearing a halt also puts the endpoint back to DATA0: index 0x82 clears bit 2 of
                // the IN toggles. Endpoint 0 is left out, as its toggle belongs to the running
                // transfer.
                if (request == 1 && (index & 0x0F) != 0) {
                    uint8_t& toggles = (index & 0x80) ? inToggles_ : outToggles_;
                    toggles &= static_cast<uint8_t>(~(1 << (index & 0x0F)));
                }
                goto done;
            }
            if (recipient == 0 && value == 1) goto done;  // remote wake-up
            break;
        case 5:  // SET_ADDRESS
            reg(FNADDR) = static_cast<uint8_t>(value & 0x7F);
            goto done;
        case 6:  // GET_DESCRIPTOR
            if ((value >> 8) == 1) {
                // The 18-byte device descriptor: 64-byte packets on endpoint 0, the IDs chosen by
                // boot(), no strings and one configuration.
                out = {18,
                       1,
                       0x00,
                       0x01,
                       0xFF,
                       0xFF,
                       0xFF,
                       64,
                       static_cast<uint8_t>(vid_),
                       static_cast<uint8_t>(vid_ >> 8),
                       static_cast<uint8_t>(pid_),
                       static_cast<uint8_t>(pid_ >> 8),
                       static_cast<uint8_t>(did_),
                       static_cast<uint8_t>(did_ >> 8),
                       0,
                       0,
                       0,
                       1};
                goto done;
            }
            if ((value >> 8) == 2 && (value & 0xFF) == 0) {
                out = builtinConfiguration();
                goto done;
            }
            break;  // no strings, no other descriptors
        case 8:     // GET_CONFIGURATION
            out = {configuration_};
            goto done;
        case 9:  // SET_CONFIGURATION
            if (value > 1) break;
            configuration_ = static_cast<uint8_t>(value);
            // Endpoints 1 to 7 restart at DATA0. Bit 0 is kept because endpoint 0 is still in the
            // middle of this request.
            inToggles_ &= 0x01;
            outToggles_ &= 0x01;
            goto done;
        case 10:  // GET_INTERFACE
            out = {alternate_};
            goto done;
        case 11:  // SET_INTERFACE
            if (value > 2 || index != 0) break;
            alternate_ = static_cast<uint8_t>(value);
            inToggles_ &= 0x01;
            outToggles_ &= 0x01;
            goto done;
        default:
            break;
    }
    // Cases that leave the switch by `break` end here as refused; accepted ones jump past it to
    // `done`.
    chipStall_ = true;
    return;
done:
    // Never returns more than the host asked for: with wLength 8 the device descriptor is cut to
    // its first 8 bytes.
    if (out.size() > length) out.resize(length);
}

Handshake EzUsb::ep0In(std::vector<uint8_t>& packet, bool& data1) {
    packet.clear();
    data1 = (inToggles_ & 0x01) != 0;
    switch (ep0Owner_) {
        case Ep0Owner::Idle:
            return Handshake::Stall;
        case Ep0Owner::Chip: {
            if (chipStall_) return Handshake::Stall;
            // Sends the reply in pieces of up to 64 bytes: 218 bytes go out as 64, 64, 64 and 26.
            // Once it is used up, a further IN gets an empty packet.
            std::size_t n = std::min(kPacket, chipInData_.size() - chipInOffset_);
            packet.assign(chipInData_.begin() + static_cast<std::ptrdiff_t>(chipInOffset_),
                          chipInData_.begin() + static_cast<std::ptrdiff_t>(chipInOffset_ + n));
            chipInOffset_ += n;
            inToggles_ ^= 0x01;
            return Handshake::Ack;
        }
        case Ep0Owner::Firmware:
            break;
    }
    if (reg(EP0CS) & kEp0Stall) return Handshake::Stall;
    if (sudptrActive_) {
        std::size_t n = std::min(kPacket, sudptrRemaining_);
        for (std::size_t i = 0; i < n; ++i)
            packet.push_back(hostRead(static_cast<uint16_t>(sudptrAddress_ + i)));
        sudptrAddress_ = static_cast<uint16_t>(sudptrAddress_ + n);
        sudptrRemaining_ -= n;
        // A short packet ends the descriptor. One of exactly 64 bytes is therefore followed by an
        // empty packet if the host asks again.
        if (n < kPacket) sudptrActive_ = false;
    } else if (reg(EP0CS) & kIn0Bsy) {
        for (std::size_t i = 0; i < reg(IN0BC); ++i)
            packet.push_back(reg(static_cast<uint16_t>(IN0BUF + i)));
        // Gives the buffer back to the firmware; the request bit below tells it that the next
        // packet can be loaded.
        reg(EP0CS) &= static_cast<uint8_t>(~kIn0Bsy);
    } else {
        return Handshake::Nak;
    }
    inToggles_ ^= 0x01;
    reg(IN07IRQ) |= 0x01;
    updateUsbInterrupt((reg(IN07IEN) & 0x01) != 0);
    return Handshake::Ack;
}

Handshake EzUsb::ep0Out(std::span<const uint8_t> packet, bool data1) {
    switch (ep0Owner_) {
        case Ep0Owner::Idle:
            return Handshake::Stall;
        case Ep0Owner::Chip:
            if (chipStall_) return Handshake::Stall;
            // A wrong toggle means the host is repeating a packet because it missed the ACK. It is
            // acknowledged again but not stored, otherwise the upload address would advance twice.
            if (data1 != ((outToggles_ & 0x01) != 0)) {
                ++duplicatesDropped_;
                return Handshake::Ack;
            }
            outToggles_ ^= 0x01;
            // The bytes take effect as they arrive, so an upload that reaches CPUCS can hold or
            // start the core.
            for (uint8_t b : packet) hostWrite(a0Address_++, b);
            return Handshake::Ack;
        case Ep0Owner::Firmware:
            break;
    }
    if (reg(EP0CS) & kEp0Stall) return Handshake::Stall;
    if (!(reg(EP0CS) & kOut0Bsy)) return Handshake::Nak;
    if (data1 != ((outToggles_ & 0x01) != 0)) {
        ++duplicatesDropped_;
        return Handshake::Ack;
    }
    outToggles_ ^= 0x01;
    std::size_t n = std::min(packet.size(), kPacket);
    // Data and count are in place before busy is cleared and the interrupt raised, so the firmware
    // finds a complete packet.
    for (std::size_t i = 0; i < n; ++i) reg(static_cast<uint16_t>(OUT0BUF + i)) = packet[i];
    reg(OUT0BC) = static_cast<uint8_t>(n);
    reg(EP0CS) &= static_cast<uint8_t>(~kOut0Bsy);
    reg(OUT07IRQ) |= 0x01;
    updateUsbInterrupt((reg(OUT07IEN) & 0x01) != 0);
    return Handshake::Ack;
}

Handshake EzUsb::ep0Status() {
    switch (ep0Owner_) {
        case Ep0Owner::Idle:
            return Handshake::Stall;
        case Ep0Owner::Chip:
            if (chipStall_) return Handshake::Stall;
            // The transfer is over: endpoint 0 stalls further tokens until the next SETUP.
            ep0Owner_ = Ep0Owner::Idle;
            return Handshake::Ack;
        case Ep0Owner::Firmware:
            break;
    }
    if (reg(EP0CS) & kEp0Stall) return Handshake::Stall;
    // Cleared by the firmware through EP0CS, or by writing SUDPTRL.
    if (reg(EP0CS) & kHsnak) return Handshake::Nak;
    ep0Owner_ = Ep0Owner::Idle;
    return Handshake::Ack;
}

// --- Bulk endpoints ----------------------------------------------------------------------------

Handshake EzUsb::bulkIn(int n, std::vector<uint8_t>& packet, bool& data1) {
    packet.clear();
    // An endpoint that does not exist or is not marked valid gives no answer at all, unlike the
    // stall and NAK cases below.
    if (n < 1 || n > 7 || !(reg(IN07VAL) & (1 << n))) return Handshake::None;
    uint8_t& cs = reg(inCs(n));
    if (cs & kEpStall) return Handshake::Stall;
    if (!(cs & kEpBusy)) return Handshake::Nak;
    for (std::size_t i = 0; i < reg(inBc(n)); ++i)
        packet.push_back(reg(static_cast<uint16_t>(inBuf(n) + i)));
    cs &= static_cast<uint8_t>(~kEpBusy);
    // The packet carries the toggle from before the flip; the host compares it to spot repeats.
    data1 = ((inToggles_ >> n) & 1) != 0;
    inToggles_ ^= static_cast<uint8_t>(1 << n);
    reg(IN07IRQ) |= static_cast<uint8_t>(1 << n);
    updateUsbInterrupt((reg(IN07IEN) & (1 << n)) != 0);
    return Handshake::Ack;
}

Handshake EzUsb::bulkOut(int n, std::span<const uint8_t> packet, bool data1) {
    if (n < 1 || n > 7 || !(reg(OUT07VAL) & (1 << n))) return Handshake::None;
    uint8_t& cs = reg(outCs(n));
    if (cs & kEpStall) return Handshake::Stall;
    // Tested before the toggle, so even a repeated packet gets a NAK until the firmware has armed
    // the endpoint again.
    if (!(cs & kEpBusy)) return Handshake::Nak;
    const uint8_t bit = static_cast<uint8_t>(1 << n);
    if (data1 != ((outToggles_ & bit) != 0)) {
        ++duplicatesDropped_;
        return Handshake::Ack;
    }
    outToggles_ ^= bit;
    std::size_t len = std::min(packet.size(), kPacket);
    for (std::size_t i = 0; i < len; ++i) reg(static_cast<uint16_t>(outBuf(n) + i)) = packet[i];
    reg(outBc(n)) = static_cast<uint8_t>(len);
    // The firmware owns the buffer from here on, and packets get a NAK until it writes the byte
    // count register again.
    cs &= static_cast<uint8_t>(~kEpBusy);
    reg(OUT07IRQ) |= static_cast<uint8_t>(1 << n);
    updateUsbInterrupt((reg(OUT07IEN) & (1 << n)) != 0);
    return Handshake::Ack;
}

// --- I2C master ----------------------------------------------------------------------------

void EzUsb::i2cStart(I2cOp op, double seconds) {
    // Only schedules the operation; its effect on the device and on I2CS comes in i2cComplete. A
    // byte takes nine bit times, eight data bits and the acknowledge, or 99 microseconds.
    i2cOp_ = op;
    i2cDoneAt_ = cpu_.cycles() + cyclesFor(seconds);
}

void EzUsb::i2cComplete() {
    I2cOp op = i2cOp_;
    // Cleared first, because a STOP waiting for this byte is started at the end of this function
    // and must not be overwritten.
    i2cOp_ = I2cOp::None;
    double now = nowSeconds();
    bool ack = false;
    // An injected fault takes the byte off the bus: the part never sees it (or, reading,
    // never drives it).
    bool fault = false, busError = false;
    if (op != I2cOp::None && op != I2cOp::Stop && i2cFaultArmed_) {
        if (i2cFaultCountdown_ == 0) {
            i2cFaultArmed_ = false;
            fault = true;
            busError = i2cFault_ == I2cFault::BusError;
        } else {
            --i2cFaultCountdown_;
        }
    }
    switch (op) {
        case I2cOp::None:
            return;
        case I2cOp::Address: {
            bool read = (i2cOut_ & 1) != 0;
            // The low bit is the direction and the rest the address: 0xA1 reads from device 0x50.
            // Under a fault no device is selected, so the address goes unacknowledged.
            i2cTarget_ = fault ? nullptr : i2cDevice(i2cOut_ >> 1);
            ack = i2cTarget_ && i2cTarget_->select(read, now);
            i2cMode_ = ack ? (read ? I2cMode::Read : I2cMode::Write) : I2cMode::NotAcked;
            break;
        }
        case I2cOp::Send:
            ack = !fault && i2cMode_ == I2cMode::Write && i2cTarget_ &&
                  i2cTarget_->writeByte(i2cOut_);
            break;
        case I2cOp::Receive:
            // A read stays a read after a fault: only a NAKed last byte and STOP end it.
            i2cIn_ = i2cTarget_ && !fault ? i2cTarget_->readByte() : 0xFF;
            ack = !i2cNakThisByte_;  // what the master answered
            break;
        case I2cOp::Stop:
            // STOP ends without setting DONE or raising an interrupt; firmware sees it finish when
            // the STOP bit in I2CS goes back to 0.
            if (i2cTarget_) i2cTarget_->stop(now);
            i2cTarget_ = nullptr;
            i2cMode_ = I2cMode::Idle;
            i2cs_ &= static_cast<uint8_t>(~(kI2cStop | kI2cLastRd));
            return;
    }
    // ACK is replaced with each byte, while a bus error stays until the firmware writes START
    // again.
    i2cs_ = static_cast<uint8_t>((i2cs_ & ~kI2cAck) | (ack ? kI2cAck : 0) | kI2cDone |
                                 (busError ? kI2cBerr : 0));
    cpu_.raiseInterrupt(Interrupt::I2c);
    // A STOP asked for while the byte was on the bus follows it (not in a read: there the
    // final I2DAT read sends it).
    if ((i2cs_ & kI2cStop) && i2cMode_ != I2cMode::Read) i2cStart(I2cOp::Stop, kI2cBitSeconds);
}

}  // namespace orvo::emu
