// The emulated acquisition module as a USB device: an AN21xx controller (8051 core plus its
// USB, port and I2C block), the module board behind its external bus, the two serial EEPROMs
// and the meter that feeds the board's frame capture. A bus backend, a firmware test or a demo
// talks to it exactly as a host talks to the real module: control transfers on endpoint 0,
// bulk transfers, attach and detach events, the bus frame counter.
//
// Include as "module/emulated_module.h" (target orvo_module, include root emulator/).
//
// The face in short:
//
//   EmulatedModule m;                               // powered up: core held in reset, the chip's
//                                                   // boot code answers with the EEPROM's IDs
//   m.setBusEventCallback([](BusEvent e) {...});    // Attached / Detached, also on renumeration
//   m.writeRam(0x7F92, {1});                        // vendor request 0xA0, as a loader does it
//   m.loadIntelHex(text);                           // the records, by 0xA0 writes
//   m.writeRam(0x7F92, {0});                        // the core starts at 0x0000
//   m.runUntil([&] { return m.attachCount() >= 2; }, 3000);  // firmware renumerates
//   auto d = m.getDescriptor(1, 0, 18);             // d.status == TransferStatus::Ok, d.data
//   m.bulkOut(0x02, {0xC9});                        // a command packet
//   auto r = m.bulkIn(0x82, 64);                    // its reply (short packets end a transfer)
//   m.busReset(); m.suspendBus(); m.resumeBus();    // what a host stack does to the bus
//   m.setHostDataToggle(0x02, !m.hostDataToggle(0x02));  // out of step: the next packet is lost
//
// Every transfer call is synchronous: it runs the emulated core until the transfer completes or
// until `timeoutMs` of EMULATED time have passed (then TransferStatus::Timeout), so a call never
// hangs, whatever the firmware does. With Pacing::WallClock the same calls also take the same
// wall-clock time as on the real module; with Pacing::FreeRunning (the default, for tests) the
// emulation runs as fast as the host allows.
//
// Between calls the module does not run by itself: whoever owns it advances emulated time with
// runFor()/runCycles()/runUntil() (a daemon calls runFor() from its service loop; with
// Pacing::WallClock runFor(ms) takes ms of wall time). Transfers run the core too.
//
// Threads: every public call takes the module's mutex, so calls from several threads are safe
// and serialised; with WallClock pacing the mutex is released while the call sleeps (so keep
// to one transfer per endpoint at a time). The bus event callback runs at the end of a public
// call (on that call's thread) after the mutex has been released, in the order the events
// happened; it may call back into the module.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meter/meter_model.h"

namespace orvo::emu {

class Cpu8051;
class EzUsb;
class ModuleBoard;
class I2cEeprom;

// The 8 bytes of a SETUP packet (USB chapter 9 layout, multi-byte fields little-endian).
struct SetupPacket {
    uint8_t requestType = 0;  // bmRequestType: bit 7 = device to host
    uint8_t request = 0;      // bRequest
    uint16_t value = 0;       // wValue
    uint16_t index = 0;       // wIndex
    uint16_t length = 0;      // wLength

    bool deviceToHost() const { return (requestType & 0x80) != 0; }
    std::array<uint8_t, 8> bytes() const;
    static SetupPacket fromBytes(std::span<const uint8_t, 8> bytes);
};

enum class TransferStatus {
    Ok,           // completed; for IN, `data` holds what came (possibly short or empty)
    Stall,        // the device stalled the endpoint (or the control request)
    Timeout,      // the device NAKed until the emulated-time limit passed
    NoDevice,     // the module is not attached (before power-up, disconnected, renumerating)
    Overflow,     // an IN packet was longer than the room the caller gave
    NoResponse,   // the endpoint is not valid in the chip (IN07VAL/OUT07VAL): no handshake
    BadArgument,  // malformed request (e.g. OUT data size differs from wLength, bad endpoint)
    Cancelled,    // abortTransfers() was called for the endpoint while the transfer waited
};
const char* transferStatusName(TransferStatus status);

struct TransferResult {
    TransferStatus status = TransferStatus::Ok;
    std::vector<uint8_t> data;  // IN: the bytes received (also the part before an error)
    std::size_t length = 0;     // bytes moved in the data stage (IN or OUT)
    bool ok() const { return status == TransferStatus::Ok; }
};

enum class BusEvent { Attached, Detached };

enum class Pacing {
    FreeRunning,  // emulated time runs as fast as the host can compute it
    WallClock,    // emulated time never runs ahead of the wall clock
};

// One I2C serial EEPROM: size, word-address width, write page and write-cycle time.
struct EepromSpec {
    std::size_t size = 256;  // 0: no part fitted (nothing answers at that address)
    int addressBytes = 1;    // 1: one word-address byte; 2: high byte first
    std::size_t pageSize = 8;
    double writeCycleMs = 5.0;  // the part NAKs its address while it writes
};

struct ModuleSettings {
    // Boot EEPROM at I2C 0x50 (24LC02-like: 256 bytes, 1-byte address, 8-byte pages) and the
    // second one at 0x51 (24LC64-like: 8 KiB, 2-byte address, 32-byte pages), as the chip's boot
    // probe expects a part strapped 001 to be. Initial contents: padded with 0xFF (erased).
    EepromSpec eeprom50{};
    EepromSpec eeprom51{8192, 2, 32, 5.0};
    std::vector<uint8_t> eeprom50Contents;
    std::vector<uint8_t> eeprom51Contents;

    // The meter behind the board. Without a clock the meter runs on the module's emulated time
    // (seconds since power-up), which keeps tests deterministic.
    meter::MeterSettings meter{};
    meter::MeterClock meterClock;

    Pacing pacing = Pacing::FreeRunning;
    uint64_t ramSeed = 0x5EED;  // RAM holds pseudo-random bytes at power-up (undefined on chip)

    // Identifiers of the chip's built-in device when no EEPROM supplies them.
    uint16_t builtinVendorId = 0x0547;
    uint16_t builtinProductId = 0x2131;
    uint16_t builtinDeviceRelease = 0x0004;
    // Whether bulk OUT endpoints come out of reset already armed (unclear on the chip; off makes
    // firmware that forgets to arm them fail here as it might on a real module).
    bool outEndpointsArmedAtReset = false;
};

class EmulatedModule {
  public:
    static constexpr double kDefaultControlTimeoutMs = 5000;
    static constexpr double kDefaultBulkTimeoutMs = 1000;

    explicit EmulatedModule(ModuleSettings settings = {});
    ~EmulatedModule();
    EmulatedModule(const EmulatedModule&) = delete;
    EmulatedModule& operator=(const EmulatedModule&) = delete;

    // --- Bus presence ---------------------------------------------------------------------
    using BusEventCallback = std::function<void(BusEvent)>;
    void setBusEventCallback(BusEventCallback callback);
    bool attached() const;
    // Times the module has attached since construction (1 after power-up; +1 per renumeration).
    int attachCount() const;
    // Unplug and plug in again: detach, RAM undefined, core held in reset, the chip's boot
    // decision from the EEPROMs (whose contents survive), attach.
    void powerCycle();
    // Unplugged: detached and not running until plugIn().
    void unplug();
    void plugIn();

    // --- Bus states the host drives -----------------------------------------------------------
    // A bus reset now, also in the middle of a command or a reply: the chip goes back to
    // address 0 with every data toggle at DATA0 and raises its reset request; the host's
    // toggles start again at DATA0 too. As after any reset, the host configures the device again
    // (SET_CONFIGURATION) before using its bulk endpoints. Like every reset (also the one after
    // each attach) it lasts 10 ms without frames, and the host then leaves the device 10 ms to
    // recover: a transfer started meanwhile waits, in emulated time, until both have passed.
    void busReset();
    // Suspends the bus: no more frames; after 3 ms of silence the chip raises its suspend
    // request. A transfer started while the bus is suspended resumes it first, as a host stack
    // does for a device it wants to talk to.
    void suspendBus();
    // Host resume: the chip's resume interrupt, and frames again.
    void resumeBus();
    bool busSuspended() const;
    // Pulls the controller's WAKEUP# pin, as a board event that should wake the host would.
    void pulseWakeupPin();
    // Times the module drove remote wake-up signalling on the suspended bus (the host resumes
    // the bus when it sees it).
    int remoteWakeupCount() const;

    // --- Data toggles ------------------------------------------------------------------------
    // The host keeps a DATA0/DATA1 toggle per endpoint as a real host stack does: every packet
    // acknowledged flips it, and a successful SET_CONFIGURATION, SET_INTERFACE or
    // CLEAR_FEATURE(ENDPOINT_HALT) for an endpoint (control transfers through this face) and a
    // bus reset put it back to DATA0. An IN packet whose toggle differs from the host's is
    // acknowledged and thrown away as a retransmission; the chip does the same with OUT packets.
    // So a toggle fault shows as a lost packet, as on a real bus.
    bool hostDataToggle(uint8_t endpoint) const;
    // Sets the host's toggle for an endpoint (to provoke a mismatch on purpose).
    void setHostDataToggle(uint8_t endpoint, bool data1);
    // Packets lost to toggle mismatch so far, both directions.
    uint64_t duplicatePacketsDropped() const;

    // --- Host transfers -------------------------------------------------------------------
    // A whole control transfer: SETUP, data stage (IN: up to setup.length bytes, ended by a
    // short packet; OUT: `outData`, whose size must equal setup.length), status stage.
    TransferResult controlTransfer(const SetupPacket& setup, std::span<const uint8_t> outData = {},
                                   double timeoutMs = kDefaultControlTimeoutMs);
    TransferResult controlTransfer(std::span<const uint8_t, 8> setup,
                                   std::span<const uint8_t> outData = {},
                                   double timeoutMs = kDefaultControlTimeoutMs);
    // Bulk OUT on endpoint (0x01..0x07, direction bit clear): split into 64-byte packets; an
    // empty span sends one zero-length packet. `length` = bytes accepted before any error.
    TransferResult bulkOut(uint8_t endpoint, std::span<const uint8_t> bytes,
                           double timeoutMs = kDefaultBulkTimeoutMs);
    TransferResult bulkOut(uint8_t endpoint, std::initializer_list<uint8_t> bytes,
                           double timeoutMs = kDefaultBulkTimeoutMs) {
        return bulkOut(endpoint, std::span<const uint8_t>(bytes.begin(), bytes.size()), timeoutMs);
    }
    // Bulk IN on endpoint (0x81..0x87): packets until a short (or zero-length) packet or until
    // maxLength bytes have come. A packet longer than the room left gives Overflow.
    TransferResult bulkIn(uint8_t endpoint, std::size_t maxLength,
                          double timeoutMs = kDefaultBulkTimeoutMs);
    // The bus's frame counter: 1 ms frames of emulated time since construction.
    uint32_t frameNumber() const;
    // Ends the transfers waiting on `endpoint` (0x00 for control, else the endpoint address)
    // with Cancelled at their next retry. Takes no lock: callable from any thread while another
    // thread's transfer runs. Transfers started later are not affected.
    void abortTransfers(uint8_t endpoint);

    // --- Conveniences built on controlTransfer ---------------------------------------------
    TransferResult getDescriptor(uint8_t type, uint8_t index, uint16_t length,
                                 uint16_t languageId = 0);
    // Vendor request 0xA0 writes / reads (split into 64-byte requests), as a loader does.
    bool writeRam(uint16_t address, std::span<const uint8_t> bytes);
    bool writeRam(uint16_t address, std::initializer_list<uint8_t> bytes) {
        return writeRam(address, std::span<const uint8_t>(bytes.begin(), bytes.size()));
    }
    std::vector<uint8_t> readRam(uint16_t address, std::size_t count, bool* ok = nullptr);
    // Intel HEX text: data records written by 0xA0 (core not touched; hold it first). Returns
    // false with `error` set on a malformed file or a failed write.
    bool loadIntelHex(std::string_view text, std::string* error = nullptr);

    // --- Emulated time ----------------------------------------------------------------------
    void setPacing(Pacing pacing);
    Pacing pacing() const;
    uint64_t cycles() const;    // machine cycles since construction (6000 per ms)
    double emulatedMs() const;  // the same in milliseconds
    void runCycles(uint64_t cycles);
    void runFor(double ms);
    // One step of a service loop that runs the module free of the wall clock yet near it: while
    // the module is detached (renumerating) it races ahead in 5 ms slices, for at most 5 s of
    // emulated time, so that a host sees the new device at once; otherwise it runs 1 ms and the
    // calling thread sleeps 1 ms, so an idle module does not burn a core.
    void freeRunningStep();
    // Runs until `done()` (checked every few microseconds of emulated time) or until limitMs of
    // emulated time have passed; returns done()'s last value.
    bool runUntil(const std::function<bool()>& done, double limitMs);

    // --- Parts, for tests and tools (call only from the thread that drives the module) --------
    Cpu8051& cpu();
    EzUsb& chip();
    ModuleBoard& board();
    I2cEeprom& eeprom(uint8_t i2cAddress);  // 0x50 or 0x51
    meter::MeterModel& meter();
    // Replaces the meter as the board's frame source (tests that need a known frame).
    void setFrameSource(std::function<bool()> ready, std::function<meter::MeterFrame()> take);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::emu
