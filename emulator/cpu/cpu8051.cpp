/*
 * Interprets 8051 machine code for the AN21xx core and the classic 12-clock core, with timers,
 * serial port and interrupts. The run loops execute one instruction, add its cycles to cycles_ and
 * call serviceEvents once that count reaches eventAt_. serviceEvents brings timers and serial
 * frames up to date, takes an interrupt if one is due and works out when it is needed next. Timers
 * are not counted per instruction; syncTimers adds the elapsed ticks when somebody looks. Code
 * that changes a timer setting, a request flag or an interrupt enable therefore sets eventAt_ to
 * 0, so that the change is noticed after the current instruction.
 */
#include "cpu/cpu8051.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvo::emu {

namespace {

// Stands for "nothing scheduled" in eventAt_ and for "no limit" in the run loops. As the largest
// value it loses every std::min against a real time.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// How often (in oscillator clocks) the serial port looks again for a baud clock that is stopped.
constexpr uint64_t kRetryClocks = 256 * 12;

// PSW bits.
constexpr uint8_t kCY = 0x80, kAC = 0x40, kOV = 0x04, kP = 0x01;

// Indexes into sfr_ (address - 0x80) of the registers the interpreter touches all the time.
constexpr int kAcc = sfr::ACC - 0x80;
constexpr int kB = sfr::B - 0x80;
constexpr int kPsw = sfr::PSW - 0x80;
constexpr int kSp = sfr::SP - 0x80;
// The second data pointer sits two addresses above the first, so dptrOffset_ (0 or 2) is added to
// both of these indexes.
constexpr int kDpl = sfr::DPL - 0x80;
constexpr int kDph = sfr::DPH - 0x80;

// Bytes per opcode, row = high nibble.
constexpr uint8_t kLength[256] = {
    1, 2, 3, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0_
    3, 2, 3, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1_
    3, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 2_
    3, 2, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 3_
    2, 2, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 4_
    2, 2, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 5_
    2, 2, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 6_
    2, 2, 2, 1, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 7_
    2, 2, 2, 1, 1, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 8_
    3, 2, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 9_
    2, 2, 2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // A_
    2, 2, 2, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,  // B_
    2, 2, 2, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // C_
    2, 2, 2, 1, 1, 3, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,  // D_
    1, 2, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // E_
    1, 2, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // F_
};

// 4-clock AN21xx core; the MOVX entries (E0 E2 E3 F0 F2 F3) hold the unstretched 2.
constexpr uint8_t kCyclesAn21xx[256] = {
    1, 3, 4, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0_
    4, 3, 4, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1_
    4, 3, 4, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 2_
    4, 3, 4, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 3_
    3, 3, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 4_
    3, 3, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 5_
    3, 3, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 6_
    3, 3, 2, 3, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 7_
    3, 3, 2, 3, 5, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 8_
    3, 3, 2, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 9_
    2, 3, 2, 3, 5, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // A_
    2, 3, 2, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  // B_
    2, 3, 2, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // C_
    2, 3, 2, 1, 1, 4, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3,  // D_
    2, 3, 2, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // E_
    2, 3, 2, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // F_
};

// 12-clock classic 8051.
constexpr uint8_t kCyclesClassic[256] = {
    1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0_
    2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1_
    2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 2_
    2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 3_
    2, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 4_
    2, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 5_
    2, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 6_
    2, 2, 2, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 7_
    2, 2, 2, 2, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 8_
    2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 9_
    2, 2, 1, 2, 4, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // A_
    2, 2, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // B_
    2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // C_
    2, 2, 1, 1, 1, 2, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,  // D_
    2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // E_
    2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // F_
};

// The opcodes whose cycle count updateCycleTable raises by the CKCON stretch on the AN21xx core.
constexpr bool isMovx(uint8_t op) {
    return op == 0xE0 || op == 0xE2 || op == 0xE3 || op == 0xF0 || op == 0xF2 || op == 0xF3;
}

// Request flag of each source: SFR address and bit mask (two masks for the serial ports).
struct SourceFlag {
    uint8_t sfrAddress;
    uint8_t mask;
};
// The order must match the values of Interrupt, which raiseInterrupt and clearInterrupt use as the
// index, and the bit numbers built in pendingInterrupts: entry 3 is TCON mask 0x80, reported there
// as bit 3. A serial port has only its 0x01 flag here, so raising it signals a received byte,
// while clearInterrupt widens the mask to both flags.
constexpr SourceFlag kSourceFlag[kInterruptCount] = {
    {sfr::TCON, 0x02},  {sfr::TCON, 0x20},  {sfr::TCON, 0x08},  {sfr::TCON, 0x80},
    {sfr::SCON, 0x01},  {sfr::T2CON, 0x80}, {sfr::EICON, 0x10}, {sfr::SCON1, 0x01},
    {sfr::EXIF, 0x10},  {sfr::EXIF, 0x20},  {sfr::EXIF, 0x40},  {sfr::EXIF, 0x80},
    {sfr::EICON, 0x08},
};

}  // namespace

// The empty parentheses zero the arrays; for xdataMap_ this is essential, since 0 means that no
// handler owns the address. reset comes last because it loads CKCON and rebuilds the cycle table
// from it, so on the AN21xx core a MOVX starts out at 2 + 1 = 3 cycles.
Cpu8051::Cpu8051(CpuVariant variant)
    : variant_(variant),
      codeStore_(new uint8_t[kCodeSize]()),
      xdataStore_(new uint8_t[kXdataSize]()),
      xdataMap_(new uint8_t[kXdataSize]()) {
    codeMem_ = codeStore_.get();
    xdataMem_ = xdataStore_.get();
    // Code memory the program does not load reads as an erased ROM does. Zeros would hide a
    // program that runs into or reads undefined code (0x00 is a NOP; 0xFF is MOV R7,A).
    std::fill_n(codeMem_, kCodeSize, uint8_t{0xFF});
    setVariant(variant);
    reset();
}

Cpu8051::~Cpu8051() = default;

// Changes the clock rate, the register that supplies the high address byte of MOVX @Ri, and the
// cycle table. Registers and memory keep their contents, so a caller that wants a fresh start must
// also call reset. The classic core has one data pointer, hence the forced offset of 0.
void Cpu8051::setVariant(CpuVariant variant) {
    variant_ = variant;
    clockHz_ = variant == CpuVariant::An21xx ? 24e6 : 12e6;
    xpageSfr_ = variant == CpuVariant::An21xx ? sfr::MPAGE : sfr::P2;
    if (variant != CpuVariant::An21xx) dptrOffset_ = 0;
    updateCycleTable();
}

void Cpu8051::updateCycleTable() {
    if (variant_ == CpuVariant::An21xx) {
        std::memcpy(cycleTable_.data(), kCyclesAn21xx, 256);
        // The low three bits of CKCON add 0 to 7 cycles, so a MOVX takes 2 to 9. The sum is put in
        // the table here, which leaves execute with a single lookup per instruction; the table
        // must be rebuilt whenever CKCON changes.
        const uint8_t stretch = sfr_[sfr::CKCON - 0x80] & 7;
        for (int op = 0; op < 256; ++op)
            if (isMovx(static_cast<uint8_t>(op))) cycleTable_[op] = 2 + stretch;
    } else {
        std::memcpy(cycleTable_.data(), kCyclesClassic, 256);
    }
}

// Gives the count in force now: for a MOVX on the AN21xx core it follows the current CKCON
// stretch.
int Cpu8051::opcodeCycles(uint8_t opcode) const {
    return cycleTable_[opcode];
}
int Cpu8051::opcodeLength(uint8_t opcode) {
    return kLength[opcode];
}

// Only the pointer moves and nothing is copied. In unified mode a MOVX write changes the bytes
// that execute fetches; addresses owned by a handler still go to the handler.
void Cpu8051::setUnifiedMemory(bool unified) {
    xdataMem_ = unified ? codeStore_.get() : xdataStore_.get();
}

// Addresses wrap at 64K: four bytes loaded at 0xFFFE land at 0xFFFE, 0xFFFF, 0x0000 and 0x0001.
// Bytes outside the loaded range keep their earlier contents.
void Cpu8051::loadCode(uint16_t address, std::span<const uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) codeMem_[(address + i) & 0xFFFF] = bytes[i];
}

// Gives the range, both ends included, to a handler, or back to plain memory when the handler is
// null. A handler is listed once however many ranges it owns, and stays listed after unmapping so
// that the indexes already in the map remain valid. The CPU keeps only the raw pointer, so the
// handler must outlive its mapping.
void Cpu8051::mapXdata(uint16_t first, uint16_t last, XdataHandler* handler) {
    uint8_t index = 0;
    if (handler) {
        auto it = std::find(xdataHandlers_.begin(), xdataHandlers_.end(), handler);
        if (it == xdataHandlers_.end()) {
            // The per-address map holds one byte per address: index + 1 of up to 255 owners.
            if (xdataHandlers_.size() >= 255) throw std::length_error("too many xdata handlers");
            xdataHandlers_.push_back(handler);
            it = xdataHandlers_.end() - 1;
        }
        index = static_cast<uint8_t>(it - xdataHandlers_.begin() + 1);
    }
    // The counter is wider than 16 bits on purpose: with last = 0xFFFF a uint16_t would wrap to 0
    // and the loop would never end.
    for (uint32_t a = first; a <= last; ++a) xdataMap_[a] = index;
}

// A hook replaces the register for program accesses through readSfr and writeSfr, including the
// side effects coded there. The core's own direct uses of sfr_, such as the accumulator in
// execute, do not pass through it. A null handler removes the hook, and addresses below 0x80 are
// ignored because they are internal RAM.
void Cpu8051::hookSfr(uint8_t address, SfrHandler* handler) {
    if (address >= 0x80) sfrHooks_[address - 0x80] = handler;
}

// Parity is worked out from A on each read instead of after each instruction, so the P bit stored
// in sfr_ means nothing. With A = 0x07, three bits are set and P reads as 1.
uint8_t Cpu8051::psw() const {
    const uint8_t p = __builtin_parity(sfr_[kAcc]) ? kP : 0;
    return static_cast<uint8_t>((sfr_[kPsw] & ~kP) | p);
}

uint16_t Cpu8051::dptr() const {
    return static_cast<uint16_t>(sfr_[kDph + dptrOffset_] << 8 | sfr_[kDpl + dptrOffset_]);
}

// Reads either data pointer whichever one is selected; any nonzero argument means the second.
uint16_t Cpu8051::dptr(int which) const {
    const int off = which ? 2 : 0;
    return static_cast<uint16_t>(sfr_[kDph + off] << 8 | sfr_[kDpl + off]);
}

void Cpu8051::setDptr(uint16_t value) {
    sfr_[kDpl + dptrOffset_] = static_cast<uint8_t>(value);
    sfr_[kDph + dptrOffset_] = static_cast<uint8_t>(value >> 8);
}

// --- Reset -------------------------------------------------------------------------------

void Cpu8051::reset() {
    // Restores registers and run state only. Internal RAM, code and external memory, handlers, and
    // the cycle and instruction counts all survive, so time keeps running forward across a reset.
    const bool ez = variant_ == CpuVariant::An21xx;
    sfr_.fill(0);
    auto set = [this](uint8_t a, uint8_t v) { sfr_[a - 0x80] = v; };
    set(sfr::SP, 0x07);
    set(sfr::P0, 0xFF);
    set(sfr::P1, 0xFF);
    set(sfr::P2, 0xFF);
    set(sfr::P3, 0xFF);
    if (ez) {
        // Read-as-one bits and the reset MOVX stretch of one cycle.
        set(sfr::PCON, 0x30);
        set(sfr::CKCON, 0x01);
        set(sfr::EXIF, 0x08);
        set(sfr::IP, 0x80);
        set(sfr::EICON, 0x40);
        set(sfr::EIE, 0xE0);
        set(sfr::EIP, 0xE0);
    }
    dptrOffset_ = 0;
    pc_ = 0;
    inService_ = 0;
    holdOff_ = false;
    txBusy_ = false;
    rxWaiting_ = false;
    sbufRx_ = 0;
    idle_ = false;
    stopped_ = false;
    // Since the clock is not reset, the timers must start from the present; with an older sync
    // point the first syncTimers would see ticks that elapsed before the reset.
    const uint64_t now = clockNow();
    for (auto& c : timerSyncClock_) c = now;
    updateCycleTable();
    eventAt_ = 0;
}

// Resets only on the change from released to held, so repeating the call is harmless. The CPU then
// stays at address 0 until released. When called during a run, clearing eventAt_ makes the loop
// reach serviceEvents after the current instruction and return HeldInReset.
void Cpu8051::setHeldInReset(bool held) {
    if (held && !heldInReset_) reset();
    heldInReset_ = held;
    if (held) {
        exitRequested_ = true;
        eventAt_ = 0;
    }
}

// --- Memory access -----------------------------------------------------------------------

uint8_t Cpu8051::readXdata(uint16_t address) {
    // The map holds the handler's index plus one, so 0 falls through to plain memory.
    if (const uint8_t h = xdataMap_[address]) return xdataHandlers_[h - 1]->xdataRead(address);
    return xdataMem_[address];
}

void Cpu8051::writeXdata(uint16_t address, uint8_t value) {
    // The handler gets the write alone. The memory byte underneath keeps its old value and shows
    // again if the range is unmapped.
    if (const uint8_t h = xdataMap_[address]) {
        xdataHandlers_[h - 1]->xdataWrite(address, value);
        return;
    }
    xdataMem_[address] = value;
}

uint8_t Cpu8051::readDirect(uint8_t address) {
    // Direct addresses from 0x80 up mean the special function registers. RAM at those addresses is
    // reached only by indirect access and the stack, which index iram_ without this test.
    if (address < 0x80) return iram_[address];
    return readSfr(address);
}

void Cpu8051::writeDirect(uint8_t address, uint8_t value) {
    if (address < 0x80) {
        iram_[address] = value;
        return;
    }
    writeSfr(address, value);
}

uint8_t Cpu8051::readSfr(uint8_t address) {
    // A hooked register is answered entirely by its handler, before any of the core's own rules
    // apply.
    if (SfrHandler* h = sfrHooks_[address - 0x80]) return h->sfrRead(address);
    switch (address) {
        case sfr::PSW:
            return psw();
        case sfr::SBUF:
            return sbufRx_;
        // These registers hold the state as of the last sync, so the elapsed ticks are added
        // before the program sees a count or an overflow flag. This is what lets serviceEvents
        // ignore overflows that cannot interrupt.
        case sfr::TCON:
        case sfr::TL0:
        case sfr::TH0:
        case sfr::TL1:
        case sfr::TH1:
        case sfr::T2CON:
        case sfr::TL2:
        case sfr::TH2:
            syncTimers();
            break;
        default:
            break;
    }
    return sfr_[address - 0x80];
}

void Cpu8051::writeSfr(uint8_t address, uint8_t value) {
    if (SfrHandler* h = sfrHooks_[address - 0x80]) {
        h->sfrWrite(address, value);
        return;
    }
    const bool ez = variant_ == CpuVariant::An21xx;
    uint8_t& reg = sfr_[address - 0x80];
    switch (address) {
        case sfr::DPS:
            // Only bit 0 is kept. It picks the register pair for every later DPTR instruction:
            // offset 0 for the first, 2 for the second. On the classic core the byte is merely
            // stored.
            if (ez) {
                reg = value & 1;
                dptrOffset_ = (value & 1) ? 2 : 0;
                return;
            }
            break;
        case sfr::TCON:
        case sfr::TMOD:
        case sfr::TL0:
        case sfr::TH0:
        case sfr::TL1:
        case sfr::TH1:
        case sfr::T2CON:
        case sfr::TL2:
        case sfr::TH2:
        case sfr::RCAP2L:
        case sfr::RCAP2H:
            // Count the ticks of the old setting first; overflows are rescheduled.
            syncTimers();
            reg = value;
            // The running state, tick rate or count may have changed, so the overflow time behind
            // eventAt_ no longer holds. Zero forces serviceEvents to compute it again after this
            // instruction.
            eventAt_ = 0;
            return;
        case sfr::CKCON:
            // The ticks so far must be counted at the old rate, because timerTickClocks reads
            // CKCON. The table is rebuilt after the store, so a new MOVX stretch applies from the
            // next instruction.
            syncTimers();
            reg = value;
            updateCycleTable();
            eventAt_ = 0;
            return;
        case sfr::SBUF:
            // The byte goes to the transmitter and is not stored, because reading SBUF returns the
            // separate receive byte in sbufRx_.
            startTransmit(value);
            return;
        case sfr::SCON:
            reg = value;
            // Reception is waiting to be allowed again: this write may have set the receive enable
            // bit 0x10 or cleared the received flag 0x01, and scheduleReceive checks both.
            scheduleReceive();
            eventAt_ = 0;
            return;
        case sfr::IE:
        case sfr::IP:
        case sfr::EIE:
        case sfr::EIP:
            // The classic core has no EIE or EIP, so there they behave as plain storage without
            // side effects.
            if (!ez && address != sfr::IE && address != sfr::IP) break;
            reg = static_cast<uint8_t>(
                value | (ez && address == sfr::IP ? 0x80 : 0) |
                (ez && (address == sfr::EIE || address == sfr::EIP) ? 0xE0 : 0));
            // After a write to an enable or priority register the core runs one more instruction
            // before it takes an interrupt; takeInterrupt consumes this mark.
            holdOff_ = true;
            eventAt_ = 0;
            return;
        case sfr::EXIF:
        case sfr::EICON:
        case sfr::SCON1:
            if (!ez) break;
            reg = static_cast<uint8_t>(value | (address == sfr::EXIF    ? 0x08
                                                : address == sfr::EICON ? 0x40
                                                                        : 0));
            // These registers hold request flags, so a write can request an interrupt or withdraw
            // one, and the pending set has to be looked at again.
            eventAt_ = 0;
            return;
        case sfr::PCON:
            // The idle bit is not stored; it lives in idle_ and ends when takeInterrupt accepts a
            // request. A program reading PCON afterwards therefore finds bit 0 clear.
            reg = static_cast<uint8_t>(ez ? (value & ~1) | 0x30 : value & ~1);
            if (value & 1) {
                idle_ = true;
                eventAt_ = 0;
            }
            return;
        default:
            break;
    }
    reg = value;
}

inline bool Cpu8051::readBit(uint8_t bit) {
    const uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
    // Bits 0x00 to 0x7F lie in RAM bytes 0x20 to 0x2F: bit 0x0B is mask 0x08 of byte 0x21. Higher
    // bit numbers name a register whose address is a multiple of 8: bit 0xD7 is bit 7 of 0xD0.
    if (bit < 0x80) return iram_[0x20 + (bit >> 3)] & mask;
    return readSfr(bit & 0xF8) & mask;
}

inline void Cpu8051::writeBit(uint8_t bit, bool value) {
    const uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
    if (bit < 0x80) {
        uint8_t& byte = iram_[0x20 + (bit >> 3)];
        byte = value ? (byte | mask) : (byte & ~mask);
        return;
    }
    const uint8_t address = bit & 0xF8;
    // Read-modify-write reads the latch: for the core's own SFRs that is the stored byte (PSW
    // without its computed parity bit, SBUF's transmit side never matters for bit writes).
    const uint8_t old = sfrHooks_[address - 0x80] || address == sfr::TCON || address == sfr::T2CON
                            ? readSfr(address)
                            : sfr_[address - 0x80];
    // TCON and T2CON have to be read through readSfr above because it syncs the timers. With the
    // stale stored byte, an overflow flag set by the sync inside writeSfr would be overwritten by
    // the old value and lost.
    writeSfr(address, static_cast<uint8_t>(value ? (old | mask) : (old & ~mask)));
}

// The stack grows upwards and SP is raised first, so with the reset value 0x07 the first byte goes
// to 0x08. SP wraps from 0xFF to 0x00 without any check.
inline void Cpu8051::push(uint8_t value) {
    const uint8_t sp = static_cast<uint8_t>(sfr_[kSp] + 1);
    sfr_[kSp] = sp;
    iram_[sp] = value;
}

inline uint8_t Cpu8051::pop() {
    const uint8_t sp = sfr_[kSp];
    sfr_[kSp] = static_cast<uint8_t>(sp - 1);
    return iram_[sp];
}

// --- Timers ------------------------------------------------------------------------------

uint64_t Cpu8051::timerTickClocks(int which) const {
    // In CKCON the bits 0x08, 0x10 and 0x20 select the fast rate for timers 0, 1 and 2: one tick
    // every 4 oscillator clocks instead of 12. The classic core ignores them.
    const uint8_t ckcon = sfr_[sfr::CKCON - 0x80];
    if (which == 2 && (sfr_[sfr::T2CON - 0x80] & 0x30)) return 2;  // baud-rate mode: CLK/2
    if (variant_ == CpuVariant::An21xx && (ckcon & (0x08 << which))) return 4;
    return 12;
}

bool Cpu8051::timerRunning(int which) const {
    if (which == 2) {
        const uint8_t t2con = sfr_[sfr::T2CON - 0x80];
        // Timer 2 needs its run bit 0x04 set and its external-count bit 0x02 clear, since no
        // external pulses are modelled.
        return (t2con & 0x04) && !(t2con & 0x02);
    }
    const uint8_t tcon = sfr_[sfr::TCON - 0x80];
    // TMOD holds timer 0 in its low nibble and timer 1 in its high one; after the shift the same
    // masks serve both.
    const uint8_t tmod = static_cast<uint8_t>(sfr_[sfr::TMOD - 0x80] >> (which * 4));
    if (which == 0 && (tmod & 3) == 3) return true;   // TL0 and TH0 are checked one by one
    if (which == 1 && (tmod & 3) == 3) return false;  // timer 1 in mode 3 holds its count
    if (!(tcon & (which ? 0x40 : 0x10))) return false;
    if (tmod & 0x04) return false;  // counting external pulses: no pin model, no pulses
    if ((tmod & 0x08) && !(which ? int1Pin_ : int0Pin_)) return false;  // gated off
    return true;
}

// Adds any number of ticks at once and sets the overflow flag once, even if the counter wrapped
// several times in between. The caller has already checked that the timer runs; only mode 3 tests
// its two halves here.
void Cpu8051::advanceTimer(int which, uint64_t ticks) {
    if (which == 2) {
        uint8_t& t2con = sfr_[sfr::T2CON - 0x80];
        uint8_t& tl = sfr_[sfr::TL2 - 0x80];
        uint8_t& th = sfr_[sfr::TH2 - 0x80];
        uint64_t v = (uint64_t{th} << 8 | tl) + ticks;
        if (v >= 0x10000) {
            // As a baud generator timer 2 always reloads and leaves its overflow flag alone.
            const bool baud = t2con & 0x30;
            if (!baud) t2con |= 0x80;
            if (baud || !(t2con & 0x01)) {
                const uint64_t reload =
                    uint64_t{sfr_[sfr::RCAP2H - 0x80]} << 8 | sfr_[sfr::RCAP2L - 0x80];
                // The ticks past the overflow continue from the reload value, and the remainder
                // folds in further wraps. With reload 0xFF00 and v = 0x10250 the excess is 0x250,
                // modulo 0x100 that is 0x50, and the counter ends at 0xFF50. The divisor is at
                // least 1, because reload is at most 0xFFFF.
                v = reload + (v - 0x10000) % (0x10000 - reload);
            } else {
                v &= 0xFFFF;
            }
        }
        tl = static_cast<uint8_t>(v);
        th = static_cast<uint8_t>(v >> 8);
        return;
    }
    uint8_t& tcon = sfr_[sfr::TCON - 0x80];
    uint8_t& tl = sfr_[sfr::TL0 - 0x80 + which];
    uint8_t& th = sfr_[sfr::TH0 - 0x80 + which];
    const uint8_t tf = which ? 0x80 : 0x20;
    const uint8_t tmod = static_cast<uint8_t>(sfr_[sfr::TMOD - 0x80] >> (which * 4));
    switch (tmod & 3) {
        case 0: {
            // A 13-bit counter: eight bits in TH and the low five in TL. The upper three bits of
            // TL take no part and are written back unchanged.
            uint64_t v = (uint64_t{th} << 5 | (tl & 0x1F)) + ticks;
            if (v >= 0x2000) tcon |= tf;
            v &= 0x1FFF;
            th = static_cast<uint8_t>(v >> 5);
            tl = static_cast<uint8_t>((tl & 0xE0) | (v & 0x1F));
            break;
        }
        case 1: {
            uint64_t v = (uint64_t{th} << 8 | tl) + ticks;
            if (v >= 0x10000) tcon |= tf;
            tl = static_cast<uint8_t>(v);
            th = static_cast<uint8_t>(v >> 8);
            break;
        }
        case 2: {
            uint64_t v = tl + ticks;
            if (v >= 0x100) {
                tcon |= tf;
                // TL reloads from TH. With TH = 0xF0, TL = 0xFE and 5 ticks, v is 0x103; the
                // excess 3 modulo 0x10 stays 3, so TL becomes 0xF3.
                v = th + (v - 0x100) % (0x100 - th);
            }
            tl = static_cast<uint8_t>(v);
            break;
        }
        case 3: {
            // Timer 0 only: TL0 runs on TR0/TF0 (with gate), TH0 on TR1/TF1.
            const bool tl0Runs = (tcon & 0x10) && !(tmod & 0x04) && (!(tmod & 0x08) || int0Pin_);
            if (tl0Runs) {
                const uint64_t v = tl + ticks;
                if (v >= 0x100) tcon |= 0x20;
                tl = static_cast<uint8_t>(v);
            }
            if (tcon & 0x40) {
                const uint64_t v = th + ticks;
                if (v >= 0x100) tcon |= 0x80;
                th = static_cast<uint8_t>(v);
            }
            break;
        }
    }
}

// The result is at least 1, as a full counter still needs one tick to wrap. In mode 3 it is the
// sooner of the two halves, whether or not that half runs; waking too early only makes
// serviceEvents compute the time again.
uint64_t Cpu8051::ticksToOverflow(int which) const {
    if (which == 2) {
        return 0x10000 - (uint64_t{sfr_[sfr::TH2 - 0x80]} << 8 | sfr_[sfr::TL2 - 0x80]);
    }
    const uint8_t tl = sfr_[sfr::TL0 - 0x80 + which];
    const uint8_t th = sfr_[sfr::TH0 - 0x80 + which];
    const uint8_t tmod = static_cast<uint8_t>(sfr_[sfr::TMOD - 0x80] >> (which * 4));
    switch (tmod & 3) {
        case 0:
            return 0x2000 - (uint64_t{th} << 5 | (tl & 0x1F));
        case 1:
            return 0x10000 - (uint64_t{th} << 8 | tl);
        case 2:
            return 0x100 - uint64_t{tl};
        default:
            return std::min<uint64_t>(0x100 - uint64_t{tl}, 0x100 - uint64_t{th});
    }
}

void Cpu8051::syncTimers() {
    const uint64_t now = clockNow();
    for (int t = 0; t < 3; ++t) {
        const uint64_t tick = timerTickClocks(t);
        if (now <= timerSyncClock_[t]) continue;
        const uint64_t ticks = (now - timerSyncClock_[t]) / tick;
        // Only whole ticks are consumed and the rest waits for the next call: from 120 to 150 at
        // 12 clocks a tick gives 2 ticks and a new sync point of 144, leaving 6 clocks. The point
        // moves on for a stopped timer too, otherwise its idle time would be counted once it
        // starts.
        timerSyncClock_[t] += ticks * tick;
        if (ticks && timerRunning(t)) advanceTimer(t, ticks);
    }
}

// --- Serial port -------------------------------------------------------------------------

uint64_t Cpu8051::serialFrameClocks() const {
    // Gives the length of one whole frame in oscillator clocks, or 0 when the baud clock is not
    // running; callers must test for 0. A frame has 10 bits in mode 1 and 11 in modes 2 and 3,
    // start and stop bits included.
    const uint8_t scon = sfr_[sfr::SCON - 0x80];
    const int mode = scon >> 6;
    const bool smod = sfr_[sfr::PCON - 0x80] & 0x80;
    if (mode == 0) return 8 * 12;
    const uint64_t bits = mode == 1 ? 10 : 11;
    if (mode == 2) return bits * (smod ? 32 : 64);
    // Modes 1 and 3: timer 2 in baud-rate mode, else timer 1 overflows.
    const uint8_t t2con = sfr_[sfr::T2CON - 0x80];
    if (t2con & 0x30) {
        if (!(t2con & 0x04)) return 0;
        const uint64_t reload = uint64_t{sfr_[sfr::RCAP2H - 0x80]} << 8 | sfr_[sfr::RCAP2L - 0x80];
        // Each bit takes 16 overflows and each timer 2 tick 2 clocks. With reload 0xFFD9, 39 ticks
        // from overflow, a mode 1 frame takes 10 * 16 * 39 * 2 = 12480 clocks, or 520 microseconds
        // at 24 MHz.
        return bits * 16 * (0x10000 - reload) * 2;
    }
    if (!timerRunning(1)) return 0;
    const uint8_t tmod = static_cast<uint8_t>(sfr_[sfr::TMOD - 0x80] >> 4);
    uint64_t period;  // timer 1 ticks per overflow
    switch (tmod & 3) {
        case 0:
            period = 0x2000;
            break;
        case 1:
            period = 0x10000;
            break;
        default:
            period = 0x100 - uint64_t{sfr_[sfr::TH1 - 0x80]};
            break;
    }
    // The SMOD bit halves the number of overflows per bit. In mode 1 with TH1 = 0xFD, SMOD clear
    // and 12 clocks a tick, this is 10 * 32 * 3 * 12 = 11520 clocks.
    return bits * (smod ? 16 : 32) * period * timerTickClocks(1);
}

// The byte reaches the sink only when its frame time is over. Another write before then replaces
// the byte and starts the time anew, so the program has to wait for the transmit flag between
// bytes.
void Cpu8051::startTransmit(uint8_t value) {
    txByte_ = value;
    txBusy_ = true;
    const uint64_t frame = serialFrameClocks();
    // Without a running baud clock the byte waits; look again a little later.
    txWaitingForClock_ = frame == 0;
    txDueClock_ = clockNow() + (frame ? frame : kRetryClocks);
    eventAt_ = 0;
}

// The source returns the next byte, or a negative number when it has none.
void Cpu8051::setSerialSource(std::function<int()> source) {
    serialSource_ = std::move(source);
    scheduleReceive();
    eventAt_ = 0;
}

void Cpu8051::scheduleReceive() {
    const uint8_t scon = sfr_[sfr::SCON - 0x80];
    // Nothing is received without a source, with reception disabled, in mode 0, or while the last
    // byte's flag 0x01 is still set. The last condition means that the source is not asked for a
    // byte the program is not ready to take.
    if (!serialSource_ || !(scon & 0x10) || (scon & 0x01) || (scon >> 6) == 0) {
        rxWaiting_ = false;
        return;
    }
    // A frame already under way keeps its due time; otherwise a program that writes SCON often
    // would push reception back each time.
    if (rxWaiting_) return;
    rxWaiting_ = true;
    const uint64_t frame = serialFrameClocks();
    rxDueClock_ = clockNow() + (frame ? frame : kRetryClocks);
}

// --- Interrupts --------------------------------------------------------------------------

void Cpu8051::raiseInterrupt(Interrupt source) {
    const SourceFlag& f = kSourceFlag[static_cast<int>(source)];
    sfr_[f.sfrAddress - 0x80] |= f.mask;
    eventAt_ = 0;
}

void Cpu8051::clearInterrupt(Interrupt source) {
    const SourceFlag& f = kSourceFlag[static_cast<int>(source)];
    uint8_t mask = f.mask;
    // Sources with two flags need both cleared: pendingInterrupts reports the serial ports for
    // either bit of 0x03 and timer 2 for either bit of 0xC0, so one flag left behind would
    // interrupt again.
    if (source == Interrupt::Serial0 || source == Interrupt::Serial1) mask = 0x03;
    if (source == Interrupt::Timer2) mask = 0xC0;
    sfr_[f.sfrAddress - 0x80] &= static_cast<uint8_t>(~mask);
    eventAt_ = 0;
}

void Cpu8051::setExternalPin(int which, bool level) {
    // timerRunning reads the pin for gated timers, so the ticks up to now must be counted while
    // the old level is still stored.
    syncTimers();  // a gate may change
    bool& pin = which ? int1Pin_ : int0Pin_;
    uint8_t& tcon = sfr_[sfr::TCON - 0x80];
    const uint8_t it = which ? 0x04 : 0x01;
    const uint8_t ie = which ? 0x08 : 0x02;
    // In edge mode only a fall from high to low sets the request, which then stays latched when
    // the pin rises. In level mode the request simply follows the pin and is set as long as it is
    // low.
    if (tcon & it) {
        if (pin && !level) tcon |= ie;  // falling edge
    } else {
        tcon = level ? (tcon & ~ie) : (tcon | ie);
    }
    pin = level;
    eventAt_ = 0;
}

void Cpu8051::setAutovectorByte(uint16_t ljmpAddress, int lowByte) {
    // A negative byte switches the feature off; -1 can never equal a 16-bit program counter.
    // Otherwise the LJMP at this address takes its low target byte from here, while code memory
    // itself is unchanged.
    autovectorAddress_ = lowByte < 0 ? -1 : ljmpAddress;
    autovectorByte_ = lowByte;
}

// Returns one bit per source that is both requested and enabled. The bit numbers are the Interrupt
// values and also the order of service within a priority level, since takeInterrupt picks the
// lowest one.
uint16_t Cpu8051::pendingInterrupts() const {
    const uint8_t ie = sfr_[sfr::IE - 0x80];
    const bool ez = variant_ == CpuVariant::An21xx;
    if (!(ie & 0x80)) return 0;
    uint16_t m = 0;
    const uint8_t eicon = sfr_[sfr::EICON - 0x80];
    if (ez && (eicon & 0x30) == 0x30) m |= 1 << 6;
    const uint8_t tcon = sfr_[sfr::TCON - 0x80];
    if ((ie & 0x01) && (tcon & 0x02)) m |= 1 << 0;
    if ((ie & 0x02) && (tcon & 0x20)) m |= 1 << 1;
    if ((ie & 0x04) && (tcon & 0x08)) m |= 1 << 2;
    if ((ie & 0x08) && (tcon & 0x80)) m |= 1 << 3;
    if ((ie & 0x10) && (sfr_[sfr::SCON - 0x80] & 0x03)) m |= 1 << 4;
    if ((ie & 0x20) && (sfr_[sfr::T2CON - 0x80] & 0xC0)) m |= 1 << 5;
    if (ez) {
        if ((ie & 0x40) && (sfr_[sfr::SCON1 - 0x80] & 0x03)) m |= 1 << 7;
        const uint8_t eie = sfr_[sfr::EIE - 0x80];
        const uint8_t exif = sfr_[sfr::EXIF - 0x80];
        if ((eie & 0x01) && (exif & 0x10)) m |= 1 << 8;
        if ((eie & 0x02) && (exif & 0x20)) m |= 1 << 9;
        if ((eie & 0x04) && (exif & 0x40)) m |= 1 << 10;
        if ((eie & 0x08) && (exif & 0x80)) m |= 1 << 11;
        if ((eie & 0x10) && (eicon & 0x08)) m |= 1 << 12;
    }
    return m;
}

// Returns true when a request is still pending (taken or blocked), so the caller keeps looking.
bool Cpu8051::takeInterrupt() {
    // The hold-off lasts for one look: it is cleared here, and if a request is pending the caller
    // schedules another look after the next instruction, when the request can be taken.
    const uint16_t pending = pendingInterrupts();
    const bool holdOff = holdOff_;
    holdOff_ = false;
    if (!pending) return false;
    if (holdOff) return true;
    const uint8_t ip = sfr_[sfr::IP - 0x80];
    const uint8_t eip = sfr_[sfr::EIP - 0x80];
    // Lines the priority bits up with the pending bits: IP bits 0 to 5 stay, source 6 is always
    // high, IP bit 6 moves to bit 7 and the EIP bits move to 8 to 12. With IP = 0x42 and no EIP
    // priorities the mask is 0x02 + 0x40 + 0x80 = 0xC2.
    const uint16_t highMask =
        static_cast<uint16_t>((ip & 0x3F) | (1 << 6) | ((ip & 0x40) << 1) | ((eip & 0x1F) << 8));
    uint16_t candidates = 0;
    uint8_t level = 0;
    // inService_ has 2 for a running high-priority handler and 1 for a low one. A high request may
    // break into a low handler but not into another high one; a low request waits until no handler
    // runs.
    if ((pending & highMask) && !(inService_ & 2)) {
        candidates = pending & highMask;
        level = 2;
    } else if ((pending & ~highMask) && !inService_) {
        candidates = pending & ~highMask;
        level = 1;
    }
    if (!candidates) return true;
    const int n = __builtin_ctz(candidates);
    const auto source = static_cast<Interrupt>(n);
    if (interruptHook_) interruptHook_(source);
    uint8_t& tcon = sfr_[sfr::TCON - 0x80];
    // Taking the interrupt clears the flags of timers 0 and 1 and of edge-triggered external pins.
    // Every other source keeps its flag, so its handler must clear it or it is entered again after
    // RETI.
    switch (source) {
        case Interrupt::Int0:
            if (tcon & 0x01) tcon &= ~0x02;
            break;
        case Interrupt::Int1:
            if (tcon & 0x04) tcon &= ~0x08;
            break;
        case Interrupt::Timer0:
            tcon &= ~0x20;
            break;
        case Interrupt::Timer1:
            tcon &= ~0x80;
            break;
        default:
            break;
    }
    inService_ |= level;
    idle_ = false;
    // The low byte goes first, the order in which RET and RETI expect to find the address. After
    // idle mode this is the instruction that follows the PCON write.
    push(static_cast<uint8_t>(pc_));
    push(static_cast<uint8_t>(pc_ >> 8));
    pc_ = interruptVector(source);
    // The forced LCALL: 4 cycles on the AN21xx core, 2 on the classic one.
    cycles_ += variant_ == CpuVariant::An21xx ? 4 : 2;
    return true;
}

void Cpu8051::returnFromInterrupt() {
    // A high-priority handler can sit on top of a low one but not the reverse, so the high level
    // is always the one to end first. The hold-off lets the interrupted program run one
    // instruction before the next interrupt, as the 8051 does.
    if (inService_ & 2)
        inService_ &= ~2;
    else
        inService_ &= ~1;
    holdOff_ = true;
    eventAt_ = 0;
}

// Runs when cycles_ reaches eventAt_: timer overflows, serial frames, interrupt requests, run
// control. Sets the next time it has to run.
void Cpu8051::serviceEvents() {
    // The timers come first and the serial port next, so that flags set at this very moment are
    // seen by takeInterrupt below.
    syncTimers();
    const uint64_t now = clockNow();
    if (txBusy_) {
        if (txWaitingForClock_) {
            if (now >= txDueClock_) {
                const uint64_t frame = serialFrameClocks();
                // Once a baud clock is found, a full frame is timed from now; the time spent
                // waiting does not shorten it.
                txWaitingForClock_ = frame == 0;
                txDueClock_ = now + (frame ? frame : kRetryClocks);
            }
        } else if (now >= txDueClock_) {
            txBusy_ = false;
            sfr_[sfr::SCON - 0x80] |= 0x02;
            if (serialSink_) serialSink_(txByte_);
        }
    }
    if (rxWaiting_ && now >= rxDueClock_) {
        rxWaiting_ = false;
        const int byte = serialSource_ ? serialSource_() : -1;
        // Without a byte the source is asked again one frame later. With one, the flag set here
        // makes scheduleReceive stand still until the program clears it through a write to SCON.
        if (byte >= 0) {
            sbufRx_ = static_cast<uint8_t>(byte);
            sfr_[sfr::SCON - 0x80] |= 0x05;  // RI, and RB8 = the stop bit
        }
        scheduleReceive();
    }
    uint64_t next = kNever;
    if (takeInterrupt()) next = cycles_;  // look again after the next instruction
    // An event time of cycles_ is already reached after the next instruction, so the run loop
    // comes back and can act on the request.
    if (exitRequested_ || pauseRequested_ || (stopped_ && stopOnSelfJump_)) next = cycles_;
    const uint64_t cpc = static_cast<uint64_t>(clocksPerCycle());
    auto atClock = [&](uint64_t clock) {
        // Rounds up so that the event is not served early: at 12 clocks a cycle, clock 1001
        // becomes cycle 84 (clock 1008), whereas 83 would be clock 996. The floor of cycles_ + 1
        // keeps an overdue event in the future.
        const uint64_t c = (clock + cpc - 1) / cpc;
        next = std::min(next, std::max(c, cycles_ + 1));
    };
    if (txBusy_) atClock(txDueClock_);
    if (rxWaiting_) atClock(rxDueClock_);
    // Overflows matter only where they can interrupt; otherwise the flag is brought up to date
    // when the program reads it.
    const uint8_t ie = sfr_[sfr::IE - 0x80];
    if (ie & 0x80) {
        auto overflowAt = [&](int t) {
            return timerSyncClock_[t] + ticksToOverflow(t) * timerTickClocks(t);
        };
        if ((ie & 0x02) && timerRunning(0)) atClock(overflowAt(0));
        if (ie & 0x08) {
            // With timer 0 in mode 3 its high half sets the timer 1 flag, so the wake-up for that
            // interrupt is computed from TH0 and the tick rate of timer 0.
            if ((sfr_[sfr::TMOD - 0x80] & 3) == 3) {  // TH0 owns TF1
                if (sfr_[sfr::TCON - 0x80] & 0x40)
                    atClock(timerSyncClock_[0] +
                            (0x100 - uint64_t{sfr_[sfr::TH0 - 0x80]}) * timerTickClocks(0));
            } else if (timerRunning(1)) {
                atClock(overflowAt(1));
            }
        }
        if ((ie & 0x20) && timerRunning(2)) atClock(overflowAt(2));
    }
    eventAt_ = next;
}

// --- The interpreter ---------------------------------------------------------------------

// Inlined into the run loops: the call and the big function's register saves cost as much as
// a simple instruction.
[[gnu::always_inline]] inline int Cpu8051::execute() {
    // Runs one instruction and returns its cycles, which the caller adds afterwards; clockNow
    // therefore still gives the starting time while the instruction works. The local pc always
    // points past the bytes fetched so far.
    uint8_t* const code = codeMem_;
    const uint16_t start = pc_;
    const uint8_t op = code[start];
    const int cycles = cycleTable_[op];
    uint16_t pc = static_cast<uint16_t>(start + 1);
    uint8_t& A = sfr_[kAcc];
    uint8_t& PSW = sfr_[kPsw];
    // The working registers are RAM: PSW bits 0x18 select one of four banks of eight, so with PSW
    // = 0x10, R3 is RAM byte 0x13.
    auto R = [&](int n) -> uint8_t& { return iram_[(PSW & 0x18) + n]; };
    auto imm = [&]() { return code[pc++]; };
    // The offset is signed and counts from the next instruction, so all operand bytes must be
    // fetched before this is called. An SJMP at 0x100 with offset 0xFE gives 0x102 - 2 = 0x100, a
    // jump to itself.
    auto rel = [&](uint8_t offset) { return static_cast<uint16_t>(pc + int8_t(offset)); };
    auto setCarry = [&](bool c) { PSW = c ? (PSW | kCY) : (PSW & ~kCY); };
    auto add = [&](uint8_t v, unsigned c) {
        const unsigned a = A;
        const unsigned r = a + v + c;
        uint8_t f = PSW & ~(kCY | kAC | kOV);
        if (r > 0xFF) f |= kCY;
        if ((a & 0xF) + (v & 0xF) + c > 0xF) f |= kAC;
        // Signed overflow: both operands have the same sign and the result has the other. 0x7F +
        // 0x01 = 0x80 sets OV and AC but leaves the carry clear.
        if (~(a ^ v) & (a ^ r) & 0x80) f |= kOV;
        PSW = f;
        A = static_cast<uint8_t>(r);
    };
    auto subb = [&](uint8_t v) {
        const unsigned c = (PSW & kCY) ? 1 : 0;
        const unsigned a = A;
        const unsigned r = a - v - c;
        uint8_t f = PSW & ~(kCY | kAC | kOV);
        if (a < unsigned{v} + c) f |= kCY;
        if ((a & 0xF) < (v & 0xFu) + c) f |= kAC;
        // For a subtraction, overflow needs operands of different sign and a result whose sign
        // differs from A: 0x80 - 0x01 = 0x7F sets OV.
        if ((a ^ v) & (a ^ r) & 0x80) f |= kOV;
        PSW = f;
        A = static_cast<uint8_t>(r);
    };
    auto cjne = [&](uint8_t x, uint8_t y, uint8_t offset) {
        // The carry is the unsigned comparison, set even when no jump follows, so the program can
        // test for less-than after CJNE.
        setCarry(x < y);
        if (x != y) pc = rel(offset);
    };
    auto indirectAddress = [&](int i) { return iram_[(PSW & 0x18) + i]; };
    auto jumpTo = [&](uint16_t target) {
        // A jump to its own address is how programs halt. Only AJMP, LJMP and SJMP come through
        // here. The run loop ends on it only if stopOnSelfJump_ is set; otherwise the program
        // keeps spinning and interrupts still work.
        if (target == start) [[unlikely]] {
            stopped_ = true;
            eventAt_ = 0;
        }
        pc = target;
    };

    switch (op) {
        case 0x00:  // NOP
        case 0xA5:  // reserved, executes as NOP
            break;
        case 0x01:
        case 0x21:
        case 0x41:
        case 0x61:
        case 0x81:
        case 0xA1:
        case 0xC1:
        case 0xE1: {  // AJMP addr11
            const uint8_t lo = imm();
            // The top five address bits come from the following instruction and three more from
            // the opcode. Opcode 0x41 with operand 0x34 at 0x1800 gives 0x1800 + 0x200 + 0x34 =
            // 0x1A34.
            jumpTo(static_cast<uint16_t>((pc & 0xF800) | ((op & 0xE0) << 3) | lo));
            break;
        }
        case 0x11:
        case 0x31:
        case 0x51:
        case 0x71:
        case 0x91:
        case 0xB1:
        case 0xD1:
        case 0xF1: {  // ACALL addr11
            const uint8_t lo = imm();
            push(static_cast<uint8_t>(pc));
            push(static_cast<uint8_t>(pc >> 8));
            pc = static_cast<uint16_t>((pc & 0xF800) | ((op & 0xE0) << 3) | lo);
            break;
        }
        case 0x02: {  // LJMP addr16
            const uint8_t hi = code[pc];
            uint8_t lo = code[static_cast<uint16_t>(pc + 1)];
            if (start == autovectorAddress_) [[unlikely]]
                lo = static_cast<uint8_t>(autovectorByte_);
            jumpTo(static_cast<uint16_t>(hi << 8 | lo));
            break;
        }
        case 0x12: {  // LCALL addr16
            const uint8_t hi = code[pc];
            const uint8_t lo = code[static_cast<uint16_t>(pc + 1)];
            pc = static_cast<uint16_t>(pc + 2);
            push(static_cast<uint8_t>(pc));
            push(static_cast<uint8_t>(pc >> 8));
            pc = static_cast<uint16_t>(hi << 8 | lo);
            break;
        }
        case 0x22:    // RET
        case 0x32: {  // RETI
            const uint8_t hi = pop();
            const uint8_t lo = pop();
            pc = static_cast<uint16_t>(hi << 8 | lo);
            if (op == 0x32) returnFromInterrupt();
            break;
        }
        case 0x03:  // RR A
            A = static_cast<uint8_t>(A >> 1 | A << 7);
            break;
        case 0x13: {  // RRC A
            // The old carry is saved as 0x80, already in the place where it enters A from the
            // left, before bit 0 replaces it.
            const uint8_t c = PSW & kCY;
            setCarry(A & 1);
            A = static_cast<uint8_t>(A >> 1 | c);
            break;
        }
        case 0x23:  // RL A
            A = static_cast<uint8_t>(A << 1 | A >> 7);
            break;
        case 0x33: {  // RLC A
            const uint8_t c = (PSW & kCY) ? 1 : 0;
            setCarry(A & 0x80);
            A = static_cast<uint8_t>(A << 1 | c);
            break;
        }
        case 0x04:  // INC A
            ++A;
            break;
        case 0x05: {  // INC direct
            const uint8_t d = imm();
            writeDirect(d, static_cast<uint8_t>(readDirect(d) + 1));
            break;
        }
        case 0x06:
        case 0x07:  // INC @Ri
            // Indirect access indexes iram_ directly, so addresses from 0x80 up reach RAM here and
            // never a special function register.
            ++iram_[indirectAddress(op & 1)];
            break;
        case 0x08:
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x0E:
        case 0x0F:  // INC Rn
            ++R(op & 7);
            break;
        case 0x14:  // DEC A
            --A;
            break;
        case 0x15: {  // DEC direct
            const uint8_t d = imm();
            writeDirect(d, static_cast<uint8_t>(readDirect(d) - 1));
            break;
        }
        case 0x16:
        case 0x17:  // DEC @Ri
            --iram_[indirectAddress(op & 1)];
            break;
        case 0x18:
        case 0x19:
        case 0x1A:
        case 0x1B:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:  // DEC Rn
            --R(op & 7);
            break;
        case 0x10:
        case 0x20:
        case 0x30: {  // JBC / JB / JNB bit,rel
            const uint8_t bit = imm();
            const uint8_t offset = imm();
            const bool set = readBit(bit);
            if (op == 0x30 ? !set : set) {
                // Only JBC clears the bit, and only when it was set and the jump is taken.
                if (op == 0x10) writeBit(bit, false);
                pc = rel(offset);
            }
            break;
        }
        case 0x40: {
            const uint8_t o = imm();
            if (PSW & kCY) pc = rel(o);
            break;
        }  // JC
        case 0x50: {
            const uint8_t o = imm();
            if (!(PSW & kCY)) pc = rel(o);
            break;
        }  // JNC
        case 0x60: {
            const uint8_t o = imm();
            if (!A) pc = rel(o);
            break;
        }  // JZ
        case 0x70: {
            const uint8_t o = imm();
            if (A) pc = rel(o);
            break;
        }  // JNZ
        case 0x80: {
            const uint8_t o = imm();
            jumpTo(rel(o));
            break;
        }           // SJMP
        case 0x73:  // JMP @A+DPTR
            pc = static_cast<uint16_t>(A + dptr());
            break;

        case 0x24:
            add(imm(), 0);
            break;  // ADD A,#
        case 0x25:
            add(readDirect(imm()), 0);
            break;  // ADD A,dir
        case 0x26:
        case 0x27:
            add(iram_[indirectAddress(op & 1)], 0);
            break;  // ADD A,@Ri
        case 0x28:
        case 0x29:
        case 0x2A:
        case 0x2B:
        case 0x2C:
        case 0x2D:
        case 0x2E:
        case 0x2F:
            add(R(op & 7), 0);
            break;  // ADD A,Rn
        case 0x34:
            // Bit 7 of PSW is the carry, so the shift gives exactly 0 or 1 to add.
            add(imm(), (PSW >> 7));
            break;  // ADDC A,#
        case 0x35:
            add(readDirect(imm()), (PSW >> 7));
            break;
        case 0x36:
        case 0x37:
            add(iram_[indirectAddress(op & 1)], (PSW >> 7));
            break;
        case 0x38:
        case 0x39:
        case 0x3A:
        case 0x3B:
        case 0x3C:
        case 0x3D:
        case 0x3E:
        case 0x3F:
            add(R(op & 7), (PSW >> 7));
            break;
        case 0x94:
            subb(imm());
            break;  // SUBB A,#
        case 0x95:
            subb(readDirect(imm()));
            break;
        case 0x96:
        case 0x97:
            subb(iram_[indirectAddress(op & 1)]);
            break;
        case 0x98:
        case 0x99:
        case 0x9A:
        case 0x9B:
        case 0x9C:
        case 0x9D:
        case 0x9E:
        case 0x9F:
            subb(R(op & 7));
            break;

        // ORL / ANL / XRL: rows 4, 5, 6 share one layout.
        case 0x42:
        case 0x52:
        case 0x62: {  // op direct,A
            const uint8_t d = imm();
            const uint8_t v = readDirect(d);
            writeDirect(d, op == 0x42 ? (v | A) : op == 0x52 ? (v & A) : (v ^ A));
            break;
        }
        case 0x43:
        case 0x53:
        case 0x63: {  // op direct,#data
            const uint8_t d = imm();
            const uint8_t k = imm();
            const uint8_t v = readDirect(d);
            writeDirect(d, op == 0x43 ? (v | k) : op == 0x53 ? (v & k) : (v ^ k));
            break;
        }
        case 0x44:
            A |= imm();
            break;
        case 0x45:
            A |= readDirect(imm());
            break;
        case 0x46:
        case 0x47:
            A |= iram_[indirectAddress(op & 1)];
            break;
        case 0x48:
        case 0x49:
        case 0x4A:
        case 0x4B:
        case 0x4C:
        case 0x4D:
        case 0x4E:
        case 0x4F:
            A |= R(op & 7);
            break;
        case 0x54:
            A &= imm();
            break;
        case 0x55:
            A &= readDirect(imm());
            break;
        case 0x56:
        case 0x57:
            A &= iram_[indirectAddress(op & 1)];
            break;
        case 0x58:
        case 0x59:
        case 0x5A:
        case 0x5B:
        case 0x5C:
        case 0x5D:
        case 0x5E:
        case 0x5F:
            A &= R(op & 7);
            break;
        case 0x64:
            A ^= imm();
            break;
        case 0x65:
            A ^= readDirect(imm());
            break;
        case 0x66:
        case 0x67:
            A ^= iram_[indirectAddress(op & 1)];
            break;
        case 0x68:
        case 0x69:
        case 0x6A:
        case 0x6B:
        case 0x6C:
        case 0x6D:
        case 0x6E:
        case 0x6F:
            A ^= R(op & 7);
            break;

        case 0x72: {
            const uint8_t b = imm();
            if (readBit(b)) PSW |= kCY;
            break;
        }  // ORL C,bit
        case 0xA0: {
            const uint8_t b = imm();
            if (!readBit(b)) PSW |= kCY;
            break;
        }  // ORL C,/bit
        case 0x82: {
            const uint8_t b = imm();
            if (!readBit(b)) PSW &= ~kCY;
            break;
        }  // ANL C,bit
        case 0xB0: {
            const uint8_t b = imm();
            if (readBit(b)) PSW &= ~kCY;
            break;
        }  // ANL C,/bit
        case 0xA2:
            setCarry(readBit(imm()));
            break;  // MOV C,bit
        case 0x92:
            writeBit(imm(), PSW & kCY);
            break;  // MOV bit,C
        case 0xB2: {
            const uint8_t b = imm();
            writeBit(b, !readBit(b));
            break;
        }  // CPL bit
        case 0xC2:
            writeBit(imm(), false);
            break;  // CLR bit
        case 0xD2:
            writeBit(imm(), true);
            break;  // SETB bit
        case 0xB3:
            PSW ^= kCY;
            break;  // CPL C
        case 0xC3:
            PSW &= ~kCY;
            break;  // CLR C
        case 0xD3:
            PSW |= kCY;
            break;  // SETB C

        case 0x74:
            A = imm();
            break;    // MOV A,#
        case 0x75: {  // MOV direct,#data
            const uint8_t d = imm();
            writeDirect(d, imm());
            break;
        }
        case 0x76:
        case 0x77:
            iram_[indirectAddress(op & 1)] = imm();
            break;  // MOV @Ri,#
        case 0x78:
        case 0x79:
        case 0x7A:
        case 0x7B:
        case 0x7C:
        case 0x7D:
        case 0x7E:
        case 0x7F:
            R(op & 7) = imm();
            break;  // MOV Rn,#
        case 0x83:  // MOVC A,@A+PC
            // The table offset counts from the instruction after this one, as pc has already moved
            // on.
            A = code[static_cast<uint16_t>(A + pc)];
            break;
        case 0x93:  // MOVC A,@A+DPTR
            A = code[static_cast<uint16_t>(A + dptr())];
            break;
        case 0x84: {  // DIV AB
            uint8_t& B = sfr_[kB];
            PSW &= ~(kCY | kOV);
            if (B == 0) {
                PSW |= kOV;  // A and B are left as they were
            } else {
                const uint8_t q = A / B;
                B = static_cast<uint8_t>(A % B);
                A = q;
            }
            break;
        }
        case 0xA4: {  // MUL AB
            uint8_t& B = sfr_[kB];
            const unsigned r = unsigned{A} * B;
            PSW &= ~(kCY | kOV);
            // Here OV only says that B is not zero: 0x50 * 0xA0 = 0x3200 leaves 0x00 in A and 0x32
            // in B, with OV set. The carry is always cleared.
            if (r > 0xFF) PSW |= kOV;
            A = static_cast<uint8_t>(r);
            B = static_cast<uint8_t>(r >> 8);
            break;
        }
        case 0x85: {  // MOV direct,direct (source first in the encoding)
            const uint8_t src = imm();
            const uint8_t dst = imm();
            writeDirect(dst, readDirect(src));
            break;
        }
        case 0x86:
        case 0x87:
            writeDirect(imm(), iram_[indirectAddress(op & 1)]);
            break;
        case 0x88:
        case 0x89:
        case 0x8A:
        case 0x8B:
        case 0x8C:
        case 0x8D:
        case 0x8E:
        case 0x8F:
            writeDirect(imm(), R(op & 7));
            break;
        case 0x90: {  // MOV DPTR,#data16
            const uint8_t hi = imm();
            const uint8_t lo = imm();
            setDptr(static_cast<uint16_t>(hi << 8 | lo));
            break;
        }
        case 0xA3:  // INC DPTR
            setDptr(static_cast<uint16_t>(dptr() + 1));
            break;
        case 0xA6:
        case 0xA7:
            iram_[indirectAddress(op & 1)] = readDirect(imm());
            break;
        case 0xA8:
        case 0xA9:
        case 0xAA:
        case 0xAB:
        case 0xAC:
        case 0xAD:
        case 0xAE:
        case 0xAF:
            R(op & 7) = readDirect(imm());
            break;

        case 0xB4: {  // CJNE A,#data,rel
            // The constant is fetched in its own statement because C++ does not fix the order in
            // which arguments are evaluated, and the two operand bytes must be read in sequence.
            const uint8_t k = imm();
            cjne(A, k, imm());
            break;
        }
        case 0xB5: {  // CJNE A,direct,rel
            const uint8_t v = readDirect(imm());
            cjne(A, v, imm());
            break;
        }
        case 0xB6:
        case 0xB7: {  // CJNE @Ri,#data,rel
            const uint8_t k = imm();
            cjne(iram_[indirectAddress(op & 1)], k, imm());
            break;
        }
        case 0xB8:
        case 0xB9:
        case 0xBA:
        case 0xBB:
        case 0xBC:
        case 0xBD:
        case 0xBE:
        case 0xBF: {  // CJNE Rn,#data,rel
            const uint8_t k = imm();
            cjne(R(op & 7), k, imm());
            break;
        }
        case 0xC0: {  // PUSH direct
            const uint8_t v = readDirect(imm());
            push(v);
            break;
        }
        case 0xD0: {  // POP direct
            const uint8_t d = imm();
            // The stack pointer is lowered before the write, so a POP into SP leaves the popped
            // byte there.
            writeDirect(d, pop());
            break;
        }
        case 0xC4:  // SWAP A
            A = static_cast<uint8_t>(A << 4 | A >> 4);
            break;
        case 0xC5: {  // XCH A,direct
            const uint8_t d = imm();
            const uint8_t v = readDirect(d);
            writeDirect(d, A);
            A = v;
            break;
        }
        case 0xC6:
        case 0xC7:
            std::swap(A, iram_[indirectAddress(op & 1)]);
            break;
        case 0xC8:
        case 0xC9:
        case 0xCA:
        case 0xCB:
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF:
            std::swap(A, R(op & 7));
            break;
        case 0xD4: {  // DA A
            unsigned a = A;
            bool c = PSW & kCY;
            // Corrects a BCD sum digit by digit. 0x45 + 0x38 = 0x7D becomes 0x83. 0x85 + 0x16 =
            // 0x9B becomes 0xA1 and then, with 0x60 added, 0x101: A is 0x01 with carry, meaning
            // 101. The carry is only ever set here, not cleared.
            if ((a & 0x0F) > 9 || (PSW & kAC)) {
                a += 0x06;
                if (a > 0xFF) c = true;
            }
            if (c || (a & 0xF0) > 0x90) {
                a += 0x60;
                if (a > 0xFF) c = true;
            }
            A = static_cast<uint8_t>(a);
            if (c) PSW |= kCY;
            break;
        }
        case 0xD5: {  // DJNZ direct,rel
            const uint8_t d = imm();
            const uint8_t o = imm();
            const uint8_t v = static_cast<uint8_t>(readDirect(d) - 1);
            writeDirect(d, v);
            if (v) pc = rel(o);
            break;
        }
        case 0xD6:
        case 0xD7: {  // XCHD A,@Ri
            uint8_t& m = iram_[indirectAddress(op & 1)];
            const uint8_t a = A;
            A = static_cast<uint8_t>((a & 0xF0) | (m & 0x0F));
            m = static_cast<uint8_t>((m & 0xF0) | (a & 0x0F));
            break;
        }
        case 0xD8:
        case 0xD9:
        case 0xDA:
        case 0xDB:
        case 0xDC:
        case 0xDD:
        case 0xDE:
        case 0xDF: {  // DJNZ Rn,rel
            const uint8_t o = imm();
            // The decrement comes before the test, so a register that starts at 0 wraps to 255 and
            // the loop runs 256 times.
            if (--R(op & 7)) pc = rel(o);
            break;
        }
        // Handlers see the PC of the next instruction and may move it (a reset, say), so it is
        // handed over and taken back around every MOVX.
        case 0xE0:  // MOVX A,@DPTR
            pc_ = pc;
            A = readXdata(dptr());
            pc = pc_;
            break;
        case 0xE2:
        case 0xE3:  // MOVX A,@Ri
            pc_ = pc;
            // The page register supplies the high address byte: page 0x12 and R0 = 0x34 address
            // 0x1234. It is read from sfr_ directly, so a hook on that register is not asked.
            A = readXdata(
                static_cast<uint16_t>(sfr_[xpageSfr_ - 0x80] << 8 | indirectAddress(op & 1)));
            pc = pc_;
            break;
        case 0xF0:  // MOVX @DPTR,A
            pc_ = pc;
            writeXdata(dptr(), A);
            pc = pc_;
            break;
        case 0xF2:
        case 0xF3:  // MOVX @Ri,A
            pc_ = pc;
            writeXdata(static_cast<uint16_t>(sfr_[xpageSfr_ - 0x80] << 8 | indirectAddress(op & 1)),
                       A);
            pc = pc_;
            break;
        case 0xE4:
            A = 0;
            break;  // CLR A
        case 0xE5:
            A = readDirect(imm());
            break;  // MOV A,direct
        case 0xE6:
        case 0xE7:
            A = iram_[indirectAddress(op & 1)];
            break;  // MOV A,@Ri
        case 0xE8:
        case 0xE9:
        case 0xEA:
        case 0xEB:
        case 0xEC:
        case 0xED:
        case 0xEE:
        case 0xEF:
            A = R(op & 7);
            break;  // MOV A,Rn
        case 0xF4:
            A = static_cast<uint8_t>(~A);
            break;  // CPL A
        case 0xF5:
            writeDirect(imm(), A);
            break;  // MOV direct,A
        case 0xF6:
        case 0xF7:
            iram_[indirectAddress(op & 1)] = A;
            break;  // MOV @Ri,A
        case 0xF8:
        case 0xF9:
        case 0xFA:
        case 0xFB:
        case 0xFC:
        case 0xFD:
        case 0xFE:
        case 0xFF:
            R(op & 7) = A;
            break;  // MOV Rn,A
    }
    pc_ = pc;
    return cycles;
}

// --- Run control -------------------------------------------------------------------------

int Cpu8051::step() {
    // A held CPU does nothing and no time passes, unlike in runLoop, which moves the cycle count
    // on to the end of a limited run.
    if (heldInReset_) return 0;
    const uint64_t before = cycles_;
    if (idle_) {
        serviceEvents();
        if (idle_) {
            // While idle, one step jumps straight to the next event, or by a single cycle if none
            // is scheduled. If an interrupt ends the idle state, the first instruction of its
            // handler runs in this same step.
            const uint64_t target = eventAt_ == kNever ? cycles_ + 1 : eventAt_;
            cycles_ = std::max(cycles_ + 1, target);
            return static_cast<int>(cycles_ - before);
        }
    }
    if (traceHook_) traceHook_(*this, pc_);
    cycles_ += static_cast<uint64_t>(execute());
    ++instructions_;
    if (cycles_ >= eventAt_) serviceEvents();
    return static_cast<int>(cycles_ - before);
}

StopReason Cpu8051::run(uint64_t maxInstructions) {
    // The choice is made once per run, which keeps the test for a trace hook out of the untraced
    // loop; a hook installed during such a run is first called in the next one.
    return traceHook_ ? runLoop<true>(maxInstructions, kNever)
                      : runLoop<false>(maxInstructions, kNever);
}

StopReason Cpu8051::runCycles(uint64_t n) {
    return traceHook_ ? runLoop<true>(kNever, n) : runLoop<false>(kNever, n);
}

// Runs until a limit or a stop condition is met. Limits are relative to the current counts and are
// checked after whole instructions, so a limit of 10 cycles with 4-cycle instructions ends at 12.
template <bool Traced>
StopReason Cpu8051::runLoop(uint64_t maxInstructions, uint64_t maxCycles) {
    const uint64_t endCycles = maxCycles == kNever ? kNever : cycles_ + maxCycles;
    if (heldInReset_) {
        // Time still passes for a held CPU, so a caller that runs it in slices of cycles keeps its
        // clock in step.
        if (endCycles != kNever) cycles_ = endCycles;
        return StopReason::HeldInReset;
    }
    const uint64_t endInstructions =
        maxInstructions == kNever ? kNever : instructions_ + maxInstructions;
    exitRequested_ = false;
    pauseRequested_ = false;
    stopped_ = false;
    // State may have been changed between runs, so the first instruction is followed by a full
    // look at the events.
    eventAt_ = 0;
    for (;;) {
        if (idle_) [[unlikely]] {
            serviceEvents();
            if (idle_) {
                // With no event scheduled and no cycle limit, nothing inside the loop could wake
                // the CPU, so it returns instead of spinning. Otherwise time skips to the next
                // event or to the limit, whichever is sooner.
                if (eventAt_ == kNever && endCycles == kNever) return StopReason::Idle;
                cycles_ = std::max(cycles_, std::min(eventAt_, endCycles));
                if (cycles_ >= endCycles) return StopReason::CycleLimit;
                continue;
            }
        }
        if constexpr (Traced) traceHook_(*this, pc_);
        cycles_ += static_cast<uint64_t>(execute());
        ++instructions_;
        if (cycles_ >= eventAt_) [[unlikely]] {
            serviceEvents();
            // Tested ahead of the other reasons, because a held CPU must not execute another
            // instruction.
            if (heldInReset_) return StopReason::HeldInReset;
            if (pauseRequested_) {
                pauseRequested_ = false;
                return StopReason::PauseRequested;
            }
            // serviceEvents has already run at this point, so an interrupt due at the same moment
            // has been entered and pc_ may lie in its handler.
            if (stopped_ && stopOnSelfJump_) return StopReason::SelfJump;
            exitRequested_ = false;
        }
        if (instructions_ >= endInstructions) [[unlikely]]
            return StopReason::InstructionLimit;
        if (cycles_ >= endCycles) [[unlikely]]
            return StopReason::CycleLimit;
    }
}

}  // namespace orvo::emu
