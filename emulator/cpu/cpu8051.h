// MCS-51 instruction-set core for the emulated acquisition module.
//
// Two timing variants: the classic 12-clock 8051 and the 4-clock core of the AN21xx USB
// microcontroller (its own cycles per instruction, MOVX stretched by CKCON). Memory is kept in
// flat arrays; peripherals attach through hooks on chosen external-data ranges and SFR addresses
// only, so ordinary instructions never pay for them.
//
// Include as "cpu/cpu8051.h" (the include root of target orvo_cpu8051 is emulator/).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace orvo::emu {

enum class CpuVariant : uint8_t {
    Classic8051,  // 12 clocks per machine cycle, classic cycle counts, MOVX @Ri page from P2
    An21xx,       // 4 clocks per cycle, AN21xx cycle counts, CKCON stretch, DPS, MPAGE
};

// Interrupt sources in natural polling order within a priority level; the vector of source n is
// 0x0003 + 8 * n (the number SDCC's __interrupt takes).
enum class Interrupt : uint8_t {
    Int0 = 0,     // 0x0003, flag TCON.IE0
    Timer0 = 1,   // 0x000B, TCON.TF0
    Int1 = 2,     // 0x0013, TCON.IE1
    Timer1 = 3,   // 0x001B, TCON.TF1
    Serial0 = 4,  // 0x0023, SCON.RI | SCON.TI
    Timer2 = 5,   // 0x002B, T2CON.TF2 | T2CON.EXF2
    Resume = 6,   // 0x0033, EICON.RESI, enable EICON.ERESI (AN21xx), always high priority
    Serial1 = 7,  // 0x003B, SCON1.RI | SCON1.TI (AN21xx; flags only, no second UART engine)
    Usb = 8,      // 0x0043, EXIF.USBINT (bit 4), enable EIE.0, priority EIP.0 (AN21xx)
    I2c = 9,      // 0x004B, EXIF.I2CINT (bit 5), enable EIE.1, priority EIP.1 (AN21xx)
    Int4 = 10,    // 0x0053, EXIF.IE4 (bit 6), enable EIE.2, priority EIP.2 (AN21xx)
    Int5 = 11,    // 0x005B, EXIF.IE5 (bit 7), enable EIE.3, priority EIP.3 (AN21xx)
    Int6 = 12,    // 0x0063, EICON.INT6 (bit 3), enable EIE.4, priority EIP.4 (AN21xx)
};
inline constexpr int kInterruptCount = 13;
constexpr uint16_t interruptVector(Interrupt source) {
    return static_cast<uint16_t>(3 + 8 * static_cast<int>(source));
}

// SFR addresses the core knows by name.
namespace sfr {
inline constexpr uint8_t P0 = 0x80, SP = 0x81, DPL = 0x82, DPH = 0x83, DPL1 = 0x84, DPH1 = 0x85,
                         DPS = 0x86, PCON = 0x87, TCON = 0x88, TMOD = 0x89, TL0 = 0x8A, TL1 = 0x8B,
                         TH0 = 0x8C, TH1 = 0x8D, CKCON = 0x8E, SPC_FNC = 0x8F, P1 = 0x90,
                         EXIF = 0x91, MPAGE = 0x92, SCON = 0x98, SBUF = 0x99, P2 = 0xA0, IE = 0xA8,
                         P3 = 0xB0, IP = 0xB8, SCON1 = 0xC0, SBUF1 = 0xC1, T2CON = 0xC8,
                         RCAP2L = 0xCA, RCAP2H = 0xCB, TL2 = 0xCC, TH2 = 0xCD, PSW = 0xD0,
                         EICON = 0xD8, ACC = 0xE0, EIE = 0xE8, B = 0xF0, EIP = 0xF8;
}  // namespace sfr

// Owner of an external-data (MOVX) address range, e.g. a register block or a board bus.
class XdataHandler {
  public:
    virtual ~XdataHandler() = default;
    virtual uint8_t xdataRead(uint16_t address) = 0;
    virtual void xdataWrite(uint16_t address, uint8_t value) = 0;
};

// Owner of one or more SFR addresses. A hooked SFR's reads and writes (byte and bit instructions,
// PUSH/POP, read-modify-write) go to the handler instead of the core. The handler may keep the
// value in the core with setSfrRaw(), which is where the core's interrupt logic looks for EXIF,
// EICON, EIE and EIP: a handler owning those must store the value there (or, simpler, leave them
// unhooked and use raiseInterrupt()/clearInterrupt()).
class SfrHandler {
  public:
    virtual ~SfrHandler() = default;
    virtual uint8_t sfrRead(uint8_t address) = 0;
    virtual void sfrWrite(uint8_t address, uint8_t value) = 0;
};

enum class StopReason : uint8_t {
    InstructionLimit,  // run(): the instruction budget is spent
    CycleLimit,        // runCycles(): the cycle budget is spent
    SelfJump,          // an unconditional jump to its own address (SJMP $, AJMP $, LJMP $)
    PauseRequested,    // requestPause() was called (typically from a hook)
    HeldInReset,       // setHeldInReset(true): the core does not run
    Idle,              // PCON.IDLE set and nothing scheduled that could wake the core
};

class Cpu8051 {
  public:
    static constexpr std::size_t kCodeSize = 0x10000;
    static constexpr std::size_t kXdataSize = 0x10000;
    static constexpr std::size_t kIramSize = 0x100;

    explicit Cpu8051(CpuVariant variant = CpuVariant::Classic8051);
    ~Cpu8051();
    Cpu8051(const Cpu8051&) = delete;
    Cpu8051& operator=(const Cpu8051&) = delete;

    // --- Configuration -------------------------------------------------------------------
    CpuVariant variant() const { return variant_; }
    // Switches the cycle table at once; SFR reset values follow at the next reset().
    void setVariant(CpuVariant variant);
    // Code and external data as ONE 64 KiB memory (the AN21xx's program/data RAM): a MOVX
    // write to low RAM changes the program. Off: separate code and xdata arrays.
    void setUnifiedMemory(bool unified);
    bool unifiedMemory() const { return codeMem_ == xdataMem_; }
    // Oscillator frequency, for converting cycles to time (default 24 MHz on An21xx, 12 MHz
    // on the classic variant; set by setVariant()).
    void setClockHz(double hz) { clockHz_ = hz; }
    double clockHz() const { return clockHz_; }
    int clocksPerCycle() const { return variant_ == CpuVariant::An21xx ? 4 : 12; }
    double secondsPerCycle() const { return clocksPerCycle() / clockHz_; }

    // --- Memory --------------------------------------------------------------------------
    uint8_t* code() { return codeMem_; }
    const uint8_t* code() const { return codeMem_; }
    uint8_t* xdata() { return xdataMem_; }  // the same array as code() when unified
    const uint8_t* xdata() const { return xdataMem_; }
    uint8_t* iram() { return iram_.data(); }
    const uint8_t* iram() const { return iram_.data(); }
    void loadCode(uint16_t address, std::span<const uint8_t> bytes);

    // Raw SFR storage (0x80..0xFF), bypassing hooks and side effects.
    uint8_t sfrRaw(uint8_t address) const { return sfr_[address & 0x7F]; }
    void setSfrRaw(uint8_t address, uint8_t value) { sfr_[address & 0x7F] = value; }
    // Direct-address access exactly as an instruction does it (hooks, side effects).
    uint8_t readDirect(uint8_t address);
    void writeDirect(uint8_t address, uint8_t value);
    // MOVX access exactly as an instruction does it (handlers, flat array otherwise).
    uint8_t readXdata(uint16_t address);
    void writeXdata(uint16_t address, uint8_t value);

    // Routes MOVX to [first, last] to a handler (nullptr returns the range to the flat array).
    // The handler must outlive the core or be unmapped first; at most 255 distinct handlers.
    void mapXdata(uint16_t first, uint16_t last, XdataHandler* handler);
    // Routes reads and writes of one SFR (0x80..0xFF) to a handler (nullptr unhooks).
    void hookSfr(uint8_t address, SfrHandler* handler);

    // --- Registers -----------------------------------------------------------------------
    uint16_t pc() const { return pc_; }
    void setPc(uint16_t pc) { pc_ = pc; }
    uint8_t acc() const { return sfr_[sfr::ACC & 0x7F]; }
    uint8_t b() const { return sfr_[sfr::B & 0x7F]; }
    uint8_t sp() const { return sfr_[sfr::SP & 0x7F]; }
    uint8_t psw() const;  // with the parity bit computed from ACC
    bool carry() const { return sfr_[sfr::PSW & 0x7F] & 0x80; }
    uint16_t dptr() const;                                            // the pointer DPS selects
    uint16_t dptr(int which) const;                                   // 0 = DPL/DPH, 1 = DPL1/DPH1
    uint8_t reg(int n) const { return iram_[bankBase() + (n & 7)]; }  // Rn of the current bank

    // --- Interrupts ----------------------------------------------------------------------
    // Sets / clears a source's request flag (TCON.IE0/TF0/IE1/TF1, SCON.RI, T2CON.TF2,
    // EICON.RESI, SCON1.RI, EXIF.USBINT/I2CINT/IE4/IE5, EICON.INT6). The request is taken when
    // enabled (IE.EA and the source's enable bit) and not blocked by priority.
    void raiseInterrupt(Interrupt source);
    void clearInterrupt(Interrupt source);
    // Level of the INT0/INT1 pins (true = high, the idle level). A falling edge sets IE0/IE1
    // in edge mode (IT0/IT1 = 1); in level mode the flag follows the pin.
    void setExternalPin(int which, bool level);
    // Called when the core takes an interrupt (before the forced LCALL is executed).
    void setInterruptHook(std::function<void(Interrupt)> hook) { interruptHook_ = std::move(hook); }
    // Autovectoring: when the LJMP at ljmpAddress (0x0043) executes, its low target byte is
    // replaced by lowByte. lowByte < 0 turns the substitution off.
    void setAutovectorByte(uint16_t ljmpAddress, int lowByte);
    // Marks that something outside the core changed a register the interrupt logic reads
    // (after setSfrRaw() of IE/IP/EIE/EIP/EXIF/EICON/TCON/SCON/T2CON).
    void interruptStateChanged() { eventAt_ = 0; }

    // --- Serial port (SCON/SBUF at 0x98/0x99) ----------------------------------------------
    // Each byte sent: called when its frame has been shifted out (when TI rises).
    void setSerialSink(std::function<void(uint8_t)> sink) { serialSink_ = std::move(sink); }
    // Asked for the next received byte when the receiver is enabled and RI is clear; returns
    // the byte or -1 when none is available (asked again one frame time later).
    void setSerialSource(std::function<int()> source);
    // A byte is still being shifted out (a program that stops right after writing SBUF has
    // not sent its last byte yet; run on to let it go).
    bool serialTransmitting() const { return txBusy_; }

    // --- Execution -----------------------------------------------------------------------
    // Registers and SFRs to their reset values, PC = 0; internal RAM and memories are kept.
    void reset();
    // Executes one instruction and then, if a request is taken, the entry into the interrupt
    // (the forced LCALL); returns the machine cycles of both (0 while held in reset).
    int step();
    // Runs until maxInstructions more instructions have executed or something stops the core.
    StopReason run(uint64_t maxInstructions);
    // Runs until at least `cycles` more machine cycles have elapsed (the last instruction may
    // overshoot) or something stops the core. While held in reset or idle, time still passes.
    StopReason runCycles(uint64_t cycles);
    // Asks run()/runCycles() to return after the current instruction (safe from hooks).
    void requestPause() {
        pauseRequested_ = true;
        eventAt_ = 0;
    }
    // Holds the core in reset (the AN21xx's CPUCS.8051RES): entering resets the registers,
    // while held nothing executes; memories are kept.
    void setHeldInReset(bool held);
    bool heldInReset() const { return heldInReset_; }
    // A jump to its own address sets stopped() and makes run()/runCycles() return SelfJump.
    // Turned off, such a loop simply keeps running (interrupts still come in).
    void setStopOnSelfJump(bool stop) { stopOnSelfJump_ = stop; }
    bool stopped() const { return stopped_; }
    void clearStopped() { stopped_ = false; }
    bool idle() const { return idle_; }
    // Called before each instruction with the PC it starts at; makes the core slower, so use it
    // for tracing and tests only. An empty function removes it.
    void setTraceHook(std::function<void(Cpu8051&, uint16_t)> hook) {
        traceHook_ = std::move(hook);
    }

    uint64_t instructions() const { return instructions_ - instructionBase_; }
    uint64_t cycles() const { return cycles_ - cycleBase_; }
    void resetCounters() {
        instructionBase_ = instructions_;
        cycleBase_ = cycles_;
    }

    // Machine cycles of an opcode in the current variant (MOVX including the CKCON stretch).
    int opcodeCycles(uint8_t opcode) const;
    // Bytes of an opcode.
    static int opcodeLength(uint8_t opcode);

  private:
    template <bool Traced>
    StopReason runLoop(uint64_t maxInstructions, uint64_t maxCycles);
    int execute();
    uint8_t bankBase() const { return sfr_[sfr::PSW & 0x7F] & 0x18; }
    uint8_t readSfr(uint8_t address);
    void writeSfr(uint8_t address, uint8_t value);
    bool readBit(uint8_t bit);
    void writeBit(uint8_t bit, bool value);
    void push(uint8_t value);
    uint8_t pop();
    uint16_t pendingInterrupts() const;
    bool takeInterrupt();
    void returnFromInterrupt();
    void serviceEvents();
    void syncTimers();
    bool timerRunning(int which) const;
    uint64_t timerTickClocks(int which) const;
    void advanceTimer(int which, uint64_t ticks);
    uint64_t ticksToOverflow(int which) const;
    uint64_t clockNow() const { return cycles_ * static_cast<uint64_t>(clocksPerCycle()); }
    void startTransmit(uint8_t value);
    void scheduleReceive();
    uint64_t serialFrameClocks() const;
    void updateCycleTable();
    void setDptr(uint16_t value);

    CpuVariant variant_;
    double clockHz_ = 12e6;
    uint8_t* codeMem_;
    uint8_t* xdataMem_;
    std::unique_ptr<uint8_t[]> codeStore_;
    std::unique_ptr<uint8_t[]> xdataStore_;
    std::array<uint8_t, kIramSize> iram_{};
    std::array<uint8_t, 128> sfr_{};
    std::array<SfrHandler*, 128> sfrHooks_{};
    std::unique_ptr<uint8_t[]> xdataMap_;  // handler index + 1 per address, 0 = flat array
    std::vector<XdataHandler*> xdataHandlers_;
    std::array<uint8_t, 256> cycleTable_{};
    uint8_t dptrOffset_ = 0;  // 0 for DPTR0, 2 for DPTR1 (DPL1 sits two bytes above DPL)
    uint8_t xpageSfr_ = sfr::P2;

    uint16_t pc_ = 0;
    uint64_t instructions_ = 0;
    uint64_t cycles_ = 0;
    uint64_t instructionBase_ = 0;
    uint64_t cycleBase_ = 0;
    uint64_t eventAt_ = 0;  // cycle count at which serviceEvents() must run

    // Interrupts.
    uint8_t inService_ = 0;  // bit 0: a low-priority handler runs, bit 1: a high-priority one
    bool holdOff_ = false;   // one more instruction runs before a request is taken
    bool int0Pin_ = true;
    bool int1Pin_ = true;
    int autovectorAddress_ = -1;
    int autovectorByte_ = -1;
    std::function<void(Interrupt)> interruptHook_;

    // Timers, kept lazily: brought up to date on access and at scheduled overflows.
    uint64_t timerSyncClock_[3] = {0, 0, 0};  // oscillator clock up to which ticks are counted

    // Serial port.
    uint8_t sbufRx_ = 0;
    bool txBusy_ = false;
    bool txWaitingForClock_ = false;
    uint8_t txByte_ = 0;
    uint64_t txDueClock_ = 0;
    bool rxWaiting_ = false;
    uint64_t rxDueClock_ = 0;
    std::function<void(uint8_t)> serialSink_;
    std::function<int()> serialSource_;

    // Run control.
    bool exitRequested_ = false;
    bool pauseRequested_ = false;
    bool heldInReset_ = false;
    bool stopOnSelfJump_ = true;
    bool stopped_ = false;
    bool idle_ = false;
    std::function<void(Cpu8051&, uint16_t)> traceHook_;
};

}  // namespace orvo::emu
