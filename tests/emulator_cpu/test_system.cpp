// Timers, interrupts, the serial port, memory modes and peripheral hooks of the 8051 core, with
// small hand-assembled programs (address and mnemonic beside each byte run).
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cpu/cpu8051.h"

namespace {

using orvo::emu::Cpu8051;
using orvo::emu::CpuVariant;
using orvo::emu::Interrupt;
using orvo::emu::StopReason;
namespace sfr = orvo::emu::sfr;

void load(Cpu8051& cpu, uint16_t address, std::initializer_list<uint8_t> bytes) {
    cpu.loadCode(address, std::vector<uint8_t>(bytes));
}

// --- Timers ------------------------------------------------------------------------------

struct TimerCase {
    CpuVariant variant;
    uint8_t ckcon;
    int interruptsIn10000Cycles;  // timer 0 reloads every 100 ticks
};

// Listed as, say, An21xx_CKCON_08 rather than by the struct's raw bytes (ctest shows it as the
// case's name).
void PrintTo(const TimerCase& c, std::ostream* out) {
    static const char kDigits[] = "0123456789ABCDEF";
    *out << (c.variant == CpuVariant::An21xx ? "An21xx" : "Classic8051") << "_CKCON_"
         << kDigits[c.ckcon >> 4] << kDigits[c.ckcon & 0x0F];
}

class TimerInterrupts : public ::testing::TestWithParam<TimerCase> {};

TEST_P(TimerInterrupts, CountAtTheTimerClock) {
    const TimerCase& c = GetParam();
    Cpu8051 cpu(c.variant);
    load(cpu, 0x0000, {0x02, 0x00, 0x30});  // LJMP 0030
    load(cpu, 0x000B, {0x05, 0x40, 0x32});  // INC 40h / RETI
    load(cpu, 0x0030,
         {
             0x75, 0x8E, c.ckcon,  // MOV CKCON,#ckcon
             0x75, 0x89, 0x02,     // MOV TMOD,#02h (timer 0 mode 2)
             0x75, 0x8C, 0x9C,     // MOV TH0,#9Ch (256 - 100)
             0x75, 0x8A, 0x9C,     // MOV TL0,#9Ch
             0x75, 0xA8, 0x82,     // MOV IE,#82h (EA, ET0)
             0xD2, 0x8C,           // SETB TR0
             0x00,                 // loop: NOP
             0x80, 0xFD,           // SJMP loop
         });
    cpu.run(7);  // LJMP and the set-up
    cpu.resetCounters();
    cpu.runCycles(10000);
    EXPECT_NEAR(cpu.iram()[0x40], c.interruptsIn10000Cycles, 1);
}

// One tick per machine cycle on the classic core; on the AN21xx the timers run at CLK/12 (one
// tick per 3 cycles) unless CKCON.T0M selects CLK/4.
INSTANTIATE_TEST_SUITE_P(Cpu8051, TimerInterrupts,
                         ::testing::Values(TimerCase{CpuVariant::Classic8051, 0x00, 100},
                                           TimerCase{CpuVariant::An21xx, 0x00, 33},
                                           TimerCase{CpuVariant::An21xx, 0x08, 100}));

TEST(Cpu8051Timers, PolledOverflowFlagInMode1) {
    Cpu8051 cpu;
    load(cpu, 0,
         {
             0x75, 0x89, 0x01,  // MOV TMOD,#01h
             0x75, 0x8C, 0xFF,  // MOV TH0,#0FFh
             0x75, 0x8A, 0x00,  // MOV TL0,#00h (256 ticks to overflow)
             0xD2, 0x8C,        // SETB TR0
             0x30, 0x8D, 0xFD,  // JNB TF0,$
             0x80, 0xFE,        // SJMP $
         });
    EXPECT_EQ(cpu.run(10000), StopReason::SelfJump);
    // 2+2+2 cycles of set-up, then 256 ticks; the JNB polls in steps of 2 cycles.
    EXPECT_GE(cpu.cycles(), 6u + 256u);
    EXPECT_LE(cpu.cycles(), 6u + 256u + 1u + 2u + 2u);
    EXPECT_EQ(cpu.readDirect(sfr::TH0), 0x00);
    EXPECT_LE(cpu.readDirect(sfr::TL0), 8) << "the timer keeps counting after the overflow";
}

// --- Interrupts --------------------------------------------------------------------------

// Main program at 0100h enables INT0 (low priority, edge triggered) and the USB interrupt with
// the priority given; the INT0 handler sets 30h and waits for 31h, which only the USB handler
// sets. A high-priority USB request must preempt the waiting INT0 handler; a low-priority one
// must wait for it forever.
void loadPriorityProgram(Cpu8051& cpu, uint8_t eip) {
    load(cpu, 0x0000, {0x02, 0x01, 0x00});  // LJMP 0100
    load(cpu, 0x0003, {0x02, 0x02, 0x00});  // LJMP 0200 (INT0)
    load(cpu, 0x0043, {0x02, 0x03, 0x00});  // LJMP 0300 (USB)
    load(cpu, 0x0100,
         {
             0x75, 0xA8, 0x81,  // MOV IE,#81h (EA, EX0)
             0x75, 0xE8, 0xE1,  // MOV EIE,#0E1h (EUSB)
             0x75, 0xF8, eip,   // MOV EIP,#eip
             0xD2, 0x88,        // SETB IT0
             0x05, 0x40,        // loop: INC 40h
             0x80, 0xFC,        // SJMP loop
         });
    load(cpu, 0x0200,
         {
             0x75, 0x30, 0x01,  // MOV 30h,#1
             0xE5, 0x31,        // wait: MOV A,31h
             0x60, 0xFC,        // JZ wait
             0x32,              // RETI
         });
    load(cpu, 0x0300,
         {
             0x75, 0x31, 0x01,  // MOV 31h,#1
             0x53, 0x91, 0xEF,  // ANL EXIF,#0EFh (clear USBINT)
             0x32,              // RETI
         });
}

TEST(Cpu8051Interrupts, HighPriorityPreemptsLowButEqualPriorityWaits) {
    for (const bool usbHigh : {true, false}) {
        SCOPED_TRACE(usbHigh ? "USB high priority" : "USB low priority");
        Cpu8051 cpu(CpuVariant::An21xx);
        loadPriorityProgram(cpu, usbHigh ? 0xE1 : 0xE0);
        cpu.run(20);
        cpu.setExternalPin(0, false);  // falling edge on INT0
        cpu.setExternalPin(0, true);
        cpu.run(20);
        EXPECT_EQ(cpu.iram()[0x30], 1);
        EXPECT_GE(cpu.pc(), 0x0203);
        EXPECT_LE(cpu.pc(), 0x0206);
        const uint8_t mainLoops = cpu.iram()[0x40];
        cpu.raiseInterrupt(Interrupt::Usb);
        cpu.run(100);
        if (usbHigh) {
            EXPECT_EQ(cpu.iram()[0x31], 1);
            EXPECT_GT(cpu.iram()[0x40], mainLoops) << "INT0 handler returned to the main loop";
            EXPECT_EQ(cpu.readDirect(sfr::EXIF) & 0x10, 0);
        } else {
            EXPECT_EQ(cpu.iram()[0x31], 0);
            EXPECT_EQ(cpu.iram()[0x40], mainLoops);
        }
    }
}

TEST(Cpu8051Interrupts, UsbEntryCostsTheForcedLcall) {
    Cpu8051 cpu(CpuVariant::An21xx);
    loadPriorityProgram(cpu, 0xE0);
    cpu.run(10);
    cpu.raiseInterrupt(Interrupt::Usb);
    const int instructionCycles = cpu.opcodeCycles(cpu.code()[cpu.pc()]);
    EXPECT_EQ(cpu.step(), instructionCycles + 4);
    EXPECT_EQ(cpu.pc(), 0x0043);
    EXPECT_EQ(cpu.sp(), 0x09);
}

TEST(Cpu8051Interrupts, OneMoreInstructionRunsAfterAnIeWrite) {
    Cpu8051 cpu;
    load(cpu, 0x0000, {0x02, 0x00, 0x10});  // LJMP 0010
    load(cpu, 0x0003, {0x05, 0x31, 0x32});  // INC 31h / RETI
    load(cpu, 0x0010,
         {
             0x75, 0x88, 0x01,  // MOV TCON,#01h (IT0)
             0x75, 0xA8, 0x81,  // MOV IE,#81h
             0x05, 0x30,        // INC 30h
             0x80, 0xFE,        // SJMP $
         });
    cpu.step();
    cpu.step();
    cpu.raiseInterrupt(Interrupt::Int0);
    cpu.step();  // MOV IE
    EXPECT_EQ(cpu.pc(), 0x0016) << "no interrupt right after the IE write";
    cpu.step();  // INC 30h, then the request is taken
    EXPECT_EQ(cpu.iram()[0x30], 1);
    EXPECT_EQ(cpu.pc(), 0x0003);
    EXPECT_EQ(cpu.readDirect(sfr::TCON) & 0x02, 0) << "edge flag cleared by the vector";
    EXPECT_EQ(cpu.run(10), StopReason::SelfJump);
    EXPECT_EQ(cpu.iram()[0x31], 1);
}

TEST(Cpu8051Interrupts, AutovectorReplacesTheLjmpLowByte) {
    Cpu8051 cpu(CpuVariant::An21xx);
    load(cpu, 0x0043, {0x02, 0x05, 0x00});  // LJMP 0500 (the jump table)
    cpu.setAutovectorByte(0x0043, 0x2C);
    cpu.setPc(0x0043);
    cpu.step();
    EXPECT_EQ(cpu.pc(), 0x052C);
    cpu.setAutovectorByte(0x0043, -1);
    cpu.setPc(0x0043);
    cpu.step();
    EXPECT_EQ(cpu.pc(), 0x0500);
}

TEST(Cpu8051Interrupts, IdleUntilAnInterruptWakesTheCore) {
    Cpu8051 cpu(CpuVariant::An21xx);
    load(cpu, 0x0000, {0x02, 0x01, 0x00});  // LJMP 0100
    load(cpu, 0x0043,
         {0x05, 0x31, 0x53, 0x91, 0xEF,  // INC 31h / ANL EXIF,#0EFh
          0x32});                        // RETI
    load(cpu, 0x0100,
         {
             0x75, 0xA8, 0x80,  // MOV IE,#80h
             0x75, 0xE8, 0xE1,  // MOV EIE,#0E1h
             0x43, 0x87, 0x01,  // ORL PCON,#01h (idle)
             0x05, 0x30,        // INC 30h
             0x80, 0xFE,        // SJMP $
         });
    EXPECT_EQ(cpu.run(1000), StopReason::Idle);
    EXPECT_EQ(cpu.iram()[0x30], 0);
    EXPECT_EQ(cpu.runCycles(500), StopReason::CycleLimit) << "time passes while idle";
    cpu.raiseInterrupt(Interrupt::Usb);
    EXPECT_EQ(cpu.run(1000), StopReason::SelfJump);
    EXPECT_EQ(cpu.iram()[0x31], 1);
    EXPECT_EQ(cpu.iram()[0x30], 1);
}

// --- Serial port -------------------------------------------------------------------------

TEST(Cpu8051Serial, TransmitsAtTheTimer1BaudRate) {
    // Mode 1, timer 1 mode 2 reload FDh: a frame is 10 bits x 32 x 3 timer ticks.
    const std::initializer_list<uint8_t> program = {
        0x75, 0x98, 0x50,  // MOV SCON,#50h
        0x75, 0x89, 0x20,  // MOV TMOD,#20h
        0x75, 0x8D, 0xFD,  // MOV TH1,#0FDh
        0xD2, 0x8E,        // SETB TR1
        0x75, 0x99, 'O',   // MOV SBUF,#'O'
        0x30, 0x99, 0xFD,  // JNB TI,$
        0xC2, 0x99,        // CLR TI
        0x75, 0x99, 'K',   // MOV SBUF,#'K'
        0x30, 0x99, 0xFD,  // JNB TI,$
        0xC2, 0x99,        // CLR TI
        0x80, 0xFE,        // SJMP $
    };
    struct Case {
        CpuVariant variant;
        uint64_t frameCycles;
    };
    for (const Case& c : {Case{CpuVariant::Classic8051, 960}, Case{CpuVariant::An21xx, 2880}}) {
        Cpu8051 cpu(c.variant);
        load(cpu, 0, program);
        std::string sent;
        cpu.setSerialSink([&](uint8_t byte) { sent += static_cast<char>(byte); });
        EXPECT_EQ(cpu.run(1000000), StopReason::SelfJump);
        EXPECT_EQ(sent, "OK");
        EXPECT_GE(cpu.cycles(), 2 * c.frameCycles);
        EXPECT_LE(cpu.cycles(), 2 * c.frameCycles + 40);
    }
}

TEST(Cpu8051Serial, ReceivesFromTheSourceAndEchoes) {
    Cpu8051 cpu;
    load(cpu, 0,
         {
             0x75, 0x98, 0x50,  // MOV SCON,#50h (REN)
             0x75, 0x89, 0x20,  // MOV TMOD,#20h
             0x75, 0x8D, 0xFD,  // MOV TH1,#0FDh
             0xD2, 0x8E,        // SETB TR1
             0x30, 0x98, 0xFD,  // loop: JNB RI,$
             0xC2, 0x98,        // CLR RI
             0xE5, 0x99,        // MOV A,SBUF
             0x24, 0xE0,        // ADD A,#-20h (upper case)
             0xF5, 0x99,        // MOV SBUF,A
             0x30, 0x99, 0xFD,  // JNB TI,$
             0xC2, 0x99,        // CLR TI
             0x80, 0xEE,        // SJMP loop
         });
    std::string input = "abc";
    std::size_t next = 0;
    std::string sent;
    cpu.setSerialSource(
        [&]() -> int { return next < input.size() ? static_cast<uint8_t>(input[next++]) : -1; });
    cpu.setSerialSink([&](uint8_t byte) { sent += static_cast<char>(byte); });
    EXPECT_EQ(cpu.run(200000), StopReason::InstructionLimit);
    EXPECT_EQ(sent, "ABC");
}

// --- Memory and hooks --------------------------------------------------------------------

class RecordingBlock : public orvo::emu::XdataHandler {
  public:
    uint8_t xdataRead(uint16_t address) override {
        reads.push_back(address);
        return 0xA5;
    }
    void xdataWrite(uint16_t address, uint8_t value) override { writes[address] = value; }
    std::vector<uint16_t> reads;
    std::map<uint16_t, uint8_t> writes;
};

TEST(Cpu8051Memory, MovxReachesHandlersOnlyInTheirRange) {
    for (CpuVariant variant : {CpuVariant::Classic8051, CpuVariant::An21xx}) {
        Cpu8051 cpu(variant);
        RecordingBlock registers;
        cpu.mapXdata(0x7B40, 0x7FFF, &registers);
        cpu.xdata()[0x2040] = 0x33;
        load(cpu, 0,
             {
                 0x90, 0x7F, 0x92,  // MOV DPTR,#7F92h
                 0x74, 0x5A,        // MOV A,#5Ah
                 0xF0,              // MOVX @DPTR,A (handler)
                 0x90, 0x7B, 0x3F,  // MOV DPTR,#7B3Fh
                 0xF0,              // MOVX @DPTR,A (just below the range: flat)
                 0x75, 0x92, 0x7F,  // MOV MPAGE,#7Fh
                 0x75, 0xA0, 0x20,  // MOV P2,#20h
                 0x78, 0x40,        // MOV R0,#40h
                 0xE2,              // MOVX A,@R0
                 0x80, 0xFE,        // SJMP $
             });
        EXPECT_EQ(cpu.run(100), StopReason::SelfJump);
        EXPECT_EQ(registers.writes, (std::map<uint16_t, uint8_t>{{0x7F92, 0x5A}}));
        EXPECT_EQ(cpu.xdata()[0x7B3F], 0x5A);
        EXPECT_EQ(cpu.xdata()[0x7F92], 0x00);
        if (variant == CpuVariant::An21xx) {  // MOVX @Ri takes its page from MPAGE
            EXPECT_EQ(registers.reads, std::vector<uint16_t>{0x7F40});
            EXPECT_EQ(cpu.acc(), 0xA5);
        } else {  // ... and from P2 on the classic core
            EXPECT_TRUE(registers.reads.empty());
            EXPECT_EQ(cpu.acc(), 0x33);
        }
        cpu.mapXdata(0x7B40, 0x7FFF, nullptr);
        cpu.writeXdata(0x7F00, 0x11);
        EXPECT_EQ(cpu.xdata()[0x7F00], 0x11) << "unmapped range goes back to the flat array";
    }
}

TEST(Cpu8051Memory, UnifiedMemoryLetsMovxRewriteTheProgram) {
    // Writes INC A / SJMP $ to 0100h with MOVX, then jumps there.
    const std::initializer_list<uint8_t> program = {
        0x90, 0x01, 0x00,  // MOV DPTR,#0100h
        0x74, 0x04,        // MOV A,#04h (INC A)
        0xF0, 0xA3,        // MOVX @DPTR,A / INC DPTR
        0x74, 0x80,        // MOV A,#80h (SJMP)
        0xF0, 0xA3,        // MOVX @DPTR,A / INC DPTR
        0x74, 0xFE,        // MOV A,#0FEh ($)
        0xF0,              // MOVX @DPTR,A
        0x74, 0x10,        // MOV A,#10h
        0x02, 0x01, 0x00,  // LJMP 0100h
    };
    Cpu8051 unified(CpuVariant::An21xx);
    unified.setUnifiedMemory(true);
    load(unified, 0, program);
    EXPECT_EQ(unified.run(1000), StopReason::SelfJump);
    EXPECT_EQ(unified.acc(), 0x11);
    EXPECT_EQ(unified.pc(), 0x0101);

    Cpu8051 separate(CpuVariant::An21xx);
    load(separate, 0, program);
    EXPECT_EQ(separate.run(1000), StopReason::InstructionLimit) << "erased code memory";
    EXPECT_EQ(separate.xdata()[0x0100], 0x04);
    EXPECT_EQ(separate.code()[0x0100], 0xFF);
}

TEST(Cpu8051Memory, CodeThatWasNeverLoadedReadsAsErasedRom) {
    // MOVC from beyond the program, then run on into the unloaded code after it.
    const std::initializer_list<uint8_t> program = {
        0x90, 0x40, 0x00,  // MOV DPTR,#4000h
        0xE4,              // CLR A
        0x93,              // MOVC A,@A+DPTR
        0xF5, 0x30,        // MOV 30h,A
    };
    Cpu8051 cpu(CpuVariant::Classic8051);
    load(cpu, 0, program);
    cpu.run(4);
    EXPECT_EQ(cpu.iram()[0x30], 0xFF);
    cpu.iram()[7] = 0x5A;  // R7 of bank 0
    cpu.run(1);
    EXPECT_EQ(cpu.reg(7), 0xFF) << "0xFF is MOV R7,A, not a NOP";
}

TEST(Cpu8051Memory, DualDataPointerOnlyOnTheAn21xx) {
    const std::initializer_list<uint8_t> program = {
        0x75, 0x86, 0x01,  // MOV DPS,#01h
        0x90, 0x12, 0x34,  // MOV DPTR,#1234h
        0x05, 0x86,        // INC DPS (toggles back to DPTR0)
        0x90, 0x56, 0x78,  // MOV DPTR,#5678h
        0x80, 0xFE,        // SJMP $
    };
    Cpu8051 ez(CpuVariant::An21xx);
    load(ez, 0, program);
    ez.run(10);
    EXPECT_EQ(ez.dptr(0), 0x5678);
    EXPECT_EQ(ez.dptr(1), 0x1234);
    EXPECT_EQ(ez.readDirect(sfr::DPL1), 0x34);
    EXPECT_EQ(ez.readDirect(sfr::DPS), 0x00);

    Cpu8051 classic;
    load(classic, 0, program);
    classic.run(10);
    EXPECT_EQ(classic.dptr(0), 0x5678);
    EXPECT_EQ(classic.dptr(1), 0x0000);
}

class PortModel : public orvo::emu::SfrHandler {
  public:
    uint8_t sfrRead(uint8_t) override { return latch; }
    void sfrWrite(uint8_t, uint8_t value) override {
        latch = value;
        writes.push_back(value);
    }
    uint8_t latch = 0x00;
    std::vector<uint8_t> writes;
};

TEST(Cpu8051Memory, HookedSfrSeesByteAndBitAccesses) {
    Cpu8051 cpu;
    PortModel port;
    cpu.hookSfr(sfr::P1, &port);
    load(cpu, 0,
         {
             0xD2, 0x93,        // SETB P1.3
             0x43, 0x90, 0x40,  // ORL P1,#40h
             0xE5, 0x90,        // MOV A,P1
             0xC0, 0x90,        // PUSH P1
             0x80, 0xFE,        // SJMP $
         });
    cpu.run(10);
    EXPECT_EQ(port.writes, (std::vector<uint8_t>{0x08, 0x48}));
    EXPECT_EQ(cpu.acc(), 0x48);
    EXPECT_EQ(cpu.iram()[0x08], 0x48);
    EXPECT_EQ(cpu.sfrRaw(sfr::P1), 0xFF) << "the core's own storage is untouched";
}

TEST(Cpu8051Run, HeldInResetKeepsMemoryAndRestartsAtZero) {
    Cpu8051 cpu(CpuVariant::An21xx);
    load(cpu, 0, {0x05, 0x30, 0x80, 0xFC});  // INC 30h / SJMP back
    cpu.run(11);
    EXPECT_EQ(cpu.iram()[0x30], 6);
    cpu.setHeldInReset(true);
    EXPECT_EQ(cpu.run(100), StopReason::HeldInReset);
    EXPECT_EQ(cpu.step(), 0);
    EXPECT_EQ(cpu.pc(), 0x0000);
    EXPECT_EQ(cpu.sp(), 0x07);
    EXPECT_EQ(cpu.iram()[0x30], 6);
    cpu.setHeldInReset(false);
    cpu.run(1);
    EXPECT_EQ(cpu.iram()[0x30], 7);
}

TEST(Cpu8051Run, SelfJumpStopsUnlessTurnedOff) {
    Cpu8051 cpu;
    load(cpu, 0, {0x00, 0x02, 0x00, 0x01});  // NOP / LJMP $
    EXPECT_EQ(cpu.run(100), StopReason::SelfJump);
    EXPECT_TRUE(cpu.stopped());
    EXPECT_EQ(cpu.instructions(), 2u);
    cpu.setStopOnSelfJump(false);
    EXPECT_EQ(cpu.runCycles(1000), StopReason::CycleLimit);
    EXPECT_EQ(cpu.pc(), 0x0001);
}

TEST(Cpu8051Run, PauseFromAHandlerReturnsAfterTheInstruction) {
    struct PausingBlock : orvo::emu::XdataHandler {
        Cpu8051* cpu = nullptr;
        uint8_t xdataRead(uint16_t) override { return 0; }
        void xdataWrite(uint16_t, uint8_t) override { cpu->requestPause(); }
    } block;
    Cpu8051 cpu;
    block.cpu = &cpu;
    cpu.mapXdata(0x8000, 0xFFFF, &block);
    load(cpu, 0,
         {
             0x90, 0x80, 0x00,  // MOV DPTR,#8000h
             0xF0,              // MOVX @DPTR,A
             0x00,              // NOP
             0x80, 0xFE,        // SJMP $
         });
    EXPECT_EQ(cpu.run(100), StopReason::PauseRequested);
    EXPECT_EQ(cpu.pc(), 0x0004);
    EXPECT_EQ(cpu.run(100), StopReason::SelfJump);
}

TEST(Cpu8051Run, ResetFromAHandlerRestartsAtZero) {
    struct ResettingBlock : orvo::emu::XdataHandler {
        Cpu8051* cpu = nullptr;
        uint8_t xdataRead(uint16_t) override { return 0; }
        void xdataWrite(uint16_t, uint8_t value) override { cpu->setHeldInReset(value & 1); }
    } block;
    Cpu8051 cpu(CpuVariant::An21xx);
    block.cpu = &cpu;
    cpu.mapXdata(0x7F92, 0x7F92, &block);
    load(cpu, 0,
         {
             0x05, 0x30,        // INC 30h
             0x90, 0x7F, 0x92,  // MOV DPTR,#7F92h
             0x74, 0x01,        // MOV A,#01h
             0xF0,              // MOVX @DPTR,A (holds the core in reset)
             0x80, 0xFE,        // SJMP $
         });
    EXPECT_EQ(cpu.run(100), StopReason::HeldInReset);
    EXPECT_EQ(cpu.pc(), 0x0000);
    EXPECT_EQ(cpu.acc(), 0x00);
    cpu.setHeldInReset(false);
    cpu.run(1);
    EXPECT_EQ(cpu.iram()[0x30], 2) << "started again from 0000h";
}

}  // namespace
