// Instruction semantics, flags and cycle counts of the 8051 core, one table row per case.
#include <gtest/gtest.h>

#include <ostream>
#include <utility>
#include <vector>

#include "cpu/cpu8051.h"

namespace {

using orvo::emu::Cpu8051;
using orvo::emu::CpuVariant;
namespace sfr = orvo::emu::sfr;

// Addresses below 0x100 are direct addresses (RAM or SFR, as an instruction sees them);
// kIndirect + n is internal RAM byte n reached indirectly (the upper 128 bytes).
constexpr int kIndirect = 0x100;

// One table row: `code` is loaded at address 0, `before` is poked into a new core, `steps`
// instructions run, and the `after` pairs are compared. An address missing from `after` is not
// checked, so a row that cares about the flags has to list PSW.
struct OpCase {
    // Doubles as the test name once its punctuation is replaced, so it must stay unique within the
    // table even after that.
    const char* name;
    std::vector<uint8_t> code;
    // Registers R0 to R7 are given by their direct address in the bank that PSW selects: R3 in
    // bank 2 is 0x10 + 3 = 0x13. Whatever is not listed keeps its value from reset, which is why
    // the stack rows count from SP = 0x07.
    std::vector<std::pair<int, uint8_t>> before;
    // May be empty when the row is only about the branch, as in the JB, JNB and JZ rows; then the
    // PC is the sole check.
    std::vector<std::pair<int, uint8_t>> after;  // PSW compared whole, parity bit included
    // Counted from 0, where the code is loaded. A taken branch adds its offset to the address of
    // the next instruction: CJNE is 3 bytes, so offset 5 gives 8 and offset 0xFD (-3) gives 0.
    int pc = -1;                                 // expected PC afterwards, -1: not checked
    // Instructions, not cycles. Rows that need an earlier instruction to set up the flags or the
    // stack, such as ADD before DA or PUSH before POP, use 2.
    int steps = 1;
};

// gtest lists a parameter by its raw bytes unless told otherwise; the case's name says more.
void PrintTo(const OpCase& c, std::ostream* out) {
    *out << c.name;
}

// Takes addresses from 0 to 0x1FF. The split matters from 0x80 up, where one number names two
// different cells: 0xF0 is the SFR B, while kIndirect + 0xF0 is the RAM byte that @R1 reaches when
// R1 holds 0xF0.
void poke(Cpu8051& cpu, int address, uint8_t value) {
    // This branch has to come first, because the cast below would cut 0x190 down to 0x90 and hit
    // an SFR instead of upper RAM.
    if (address >= kIndirect)
        cpu.iram()[address - kIndirect] = value;
    else
        cpu.writeDirect(static_cast<uint8_t>(address), value);
}

// Mirror of poke with the same address convention, so a value set up and a value expected under
// the same number mean the same cell.
uint8_t peek(Cpu8051& cpu, int address) {
    if (address >= kIndirect) return cpu.iram()[address - kIndirect];
    return cpu.readDirect(static_cast<uint8_t>(address));
}

// Direct addresses of the three registers that the rows use most. The same numbers turn up as
// operands inside the code bytes: {0x75, 0xF0, 0x12} writes 0x12 to B.
constexpr int A = sfr::ACC, B = sfr::B, PSW = sfr::PSW;

// The table is a static inside a function, so it is built on the first call and is complete
// whenever gtest asks for the parameters, regardless of the order in which globals are
// initialised.
const std::vector<OpCase>& opCases() {
    // PSW values are sums of carry 0x80, half carry 0x40, F0 0x20, bank select 0x18, overflow 0x04
    // and parity of A 0x01. For 56+67, ADD gives 0xBD with overflow; DA adds 0x06 and 0x60,
    // leaving 0x23 with carry. Overflow stays from the ADD and 0x23 has three bits set, so PSW is
    // 0x80 + 0x04 + 0x01 = 0x85. Parity follows A even where the instruction does not write it:
    // CJNE with A = 0x20 expects bit 0 set although the poked PSW had it clear.
    static const std::vector<OpCase> cases = {
        // Arithmetic flags.
        {"ADD signed overflow and half carry", {0x24, 0x01}, {{A, 0x7F}}, {{A, 0x80}, {PSW, 0x45}}},
        {"ADD carry out", {0x24, 0x01}, {{A, 0xFF}}, {{A, 0x00}, {PSW, 0xC0}}},
        {"ADD two negatives overflow", {0x24, 0x80}, {{A, 0x80}}, {{A, 0x00}, {PSW, 0x84}}},
        {"ADDC adds the carry", {0x34, 0x01}, {{A, 0x0E}, {PSW, 0x80}}, {{A, 0x10}, {PSW, 0x41}}},
        {"ADD A,R3 in bank 2",
         {0x2B},
         {{PSW, 0x10}, {0x13, 0x22}, {A, 0x11}},
         {{A, 0x33}, {PSW, 0x10}}},
        {"ADD A,@R1 from upper RAM",
         {0x27},
         {{0x01, 0x90}, {kIndirect + 0x90, 0x05}, {A, 0x01}},
         {{A, 0x06}, {PSW, 0x00}}},
        {"SUBB borrow", {0x94, 0x01}, {{A, 0x00}}, {{A, 0xFF}, {PSW, 0xC0}}},
        {"SUBB overflow", {0x94, 0x01}, {{A, 0x80}}, {{A, 0x7F}, {PSW, 0x45}}},
        {"SUBB with borrow in", {0x94, 0xFF}, {{A, 0x7F}, {PSW, 0x80}}, {{A, 0x7F}, {PSW, 0xC1}}},
        {"SUBB positive minus negative", {0x94, 0xFF}, {{A, 0x7F}}, {{A, 0x80}, {PSW, 0x85}}},
        {"SUBB equal with borrow in",
         {0x95, 0x30},
         {{A, 0x10}, {0x30, 0x10}, {PSW, 0x80}},
         {{A, 0xFF}, {PSW, 0xC0}}},
        {"INC A leaves flags", {0x04}, {{A, 0xFF}, {PSW, 0x80}}, {{A, 0x00}, {PSW, 0x80}}},
        // Decimal adjust after ADD.
        {"DA after ADD 56+67", {0x24, 0x67, 0xD4}, {{A, 0x56}}, {{A, 0x23}, {PSW, 0x85}}, 3, 2},
        {"DA after ADD 99+01", {0x24, 0x01, 0xD4}, {{A, 0x99}}, {{A, 0x00}, {PSW, 0x80}}, 3, 2},
        {"DA after half carry 09+08",
         {0x24, 0x08, 0xD4},
         {{A, 0x09}},
         {{A, 0x17}, {PSW, 0x40}},
         3,
         2},
        {"DA keeps an incoming carry", {0xD4}, {{A, 0x10}, {PSW, 0x80}}, {{A, 0x70}, {PSW, 0x81}}},
        {"DA of a valid BCD leaves A", {0xD4}, {{A, 0x42}}, {{A, 0x42}, {PSW, 0x00}}},
        {"DA carry out of the low adjust", {0xD4}, {{A, 0xFA}}, {{A, 0x60}, {PSW, 0x80}}},
        // MUL and DIV.
        {"MUL overflow into B",
         {0xA4},
         {{A, 0x50}, {B, 0xA0}, {PSW, 0x80}},
         {{A, 0x00}, {B, 0x32}, {PSW, 0x04}}},
        {"MUL fits in A", {0xA4}, {{A, 0x0F}, {B, 0x0F}}, {{A, 0xE1}, {B, 0x00}, {PSW, 0x00}}},
        {"DIV quotient and remainder",
         {0x84},
         {{A, 0xFB}, {B, 0x12}, {PSW, 0x80}},
         {{A, 0x0D}, {B, 0x11}, {PSW, 0x01}}},
        {"DIV by zero sets OV",
         {0x84},
         {{A, 0x55}, {B, 0x00}, {PSW, 0x80}},
         {{A, 0x55}, {B, 0x00}, {PSW, 0x04}}},
        // CJNE carry and branch.
        {"CJNE less sets carry", {0xB4, 0x20, 0x05}, {{A, 0x10}}, {{PSW, 0x81}}, 8},
        {"CJNE greater clears carry",
         {0xB4, 0x10, 0x05},
         {{A, 0x20}, {PSW, 0x80}},
         {{PSW, 0x01}},
         8},
        {"CJNE equal falls through",
         {0xB4, 0x10, 0x05},
         {{A, 0x10}, {PSW, 0x80}},
         {{PSW, 0x01}},
         3},
        {"CJNE R2 backwards", {0xBA, 0x05, 0xFD}, {{0x02, 0x03}}, {{PSW, 0x80}}, 0},
        {"CJNE @R0 reads upper RAM",
         {0xB6, 0x80, 0x02},
         {{0x00, 0xA0}, {kIndirect + 0xA0, 0x90}},
         {{PSW, 0x00}},
         5},
        {"CJNE A,direct reads the SFR",
         {0xB5, 0xF0, 0x02},
         {{A, 0x01}, {B, 0x02}},
         {{PSW, 0x81}},
         5},
        // Rotates.
        {"RLC shifts into carry", {0x33}, {{A, 0x80}}, {{A, 0x00}, {PSW, 0x80}}},
        {"RRC shifts carry in", {0x13}, {{A, 0x01}, {PSW, 0x80}}, {{A, 0x80}, {PSW, 0x81}}},
        {"RL wraps", {0x23}, {{A, 0x81}}, {{A, 0x03}, {PSW, 0x00}}},
        {"RR wraps", {0x03}, {{A, 0x01}}, {{A, 0x80}, {PSW, 0x01}}},
        // Bit instructions on SFR bits and bit RAM.
        {"SETB ACC.7", {0xD2, 0xE7}, {{A, 0x00}}, {{A, 0x80}, {PSW, 0x01}}},
        {"CPL PSW.5 (F0)", {0xB2, 0xD5}, {}, {{PSW, 0x20}}},
        {"SETB RS0 switches bank", {0xD2, 0xD3, 0x78, 0x55}, {}, {{0x08, 0x55}, {PSW, 0x08}}, 4, 2},
        {"MOV C,ACC.0", {0xA2, 0xE0}, {{A, 0x01}}, {{PSW, 0x81}}},
        {"CLR B.0", {0xC2, 0xF0}, {{B, 0xFF}}, {{B, 0xFE}}},
        {"JBC clears a set SFR bit", {0x10, 0xF3, 0x05}, {{B, 0x08}}, {{B, 0x00}}, 8},
        {"JBC falls through on clear bit", {0x10, 0xF3, 0x05}, {{B, 0x00}}, {{B, 0x00}}, 3},
        {"JB on bit RAM", {0x20, 0x0F, 0x05}, {{0x21, 0x80}}, {}, 8},
        {"JNB on a set bit", {0x30, 0x0F, 0x05}, {{0x21, 0x80}}, {}, 3},
        {"ANL C,/bit clears", {0xB0, 0xF0}, {{B, 0x01}, {PSW, 0x80}}, {{PSW, 0x00}}},
        {"ANL C,/bit keeps", {0xB0, 0xF0}, {{B, 0x00}, {PSW, 0x80}}, {{PSW, 0x80}}},
        {"ANL C,bit clears", {0x82, 0xF0}, {{B, 0x00}, {PSW, 0x80}}, {{PSW, 0x00}}},
        {"ORL C,/bit", {0xA0, 0xF0}, {{B, 0x00}}, {{PSW, 0x80}}},
        {"ORL C,bit", {0x72, 0xF1}, {{B, 0x02}}, {{PSW, 0x80}}},
        {"MOV bit,C into bit RAM", {0x92, 0x08}, {{PSW, 0x80}}, {{0x21, 0x01}}},
        {"SETB highest bit-RAM bit", {0xD2, 0x7F}, {}, {{0x2F, 0x80}}},
        {"CPL C", {0xB3}, {}, {{PSW, 0x80}}},
        // Data transfer.
        {"MOV direct,direct source first", {0x85, 0x30, 0x40}, {{0x30, 0xAB}}, {{0x40, 0xAB}}},
        {"MOV direct,#data into an SFR", {0x75, 0xF0, 0x12}, {}, {{B, 0x12}}},
        {"MOV @R1,direct to upper RAM",
         {0xA7, 0x30},
         {{0x01, 0xC0}, {0x30, 0x99}},
         {{kIndirect + 0xC0, 0x99}}},
        {"XCH A,direct", {0xC5, 0x30}, {{A, 0x01}, {0x30, 0x02}}, {{A, 0x02}, {0x30, 0x01}}},
        {"XCHD swaps low nibbles",
         {0xD6},
         {{0x00, 0x30}, {0x30, 0x12}, {A, 0x34}},
         {{A, 0x32}, {0x30, 0x14}}},
        {"SWAP", {0xC4}, {{A, 0x12}}, {{A, 0x21}}},
        {"PUSH ACC then POP B",
         {0xC0, 0xE0, 0xD0, 0xF0},
         {{A, 0x5A}},
         {{B, 0x5A}, {sfr::SP, 0x07}, {0x08, 0x5A}},
         4,
         2},
        {"PUSH grows the stack upwards",
         {0xC0, 0xF0},
         {{B, 0x77}, {sfr::SP, 0x7F}},
         {{sfr::SP, 0x80}, {kIndirect + 0x80, 0x77}}},
        {"INC DPTR wraps",
         {0xA3},
         {{sfr::DPL, 0xFF}, {sfr::DPH, 0xFF}},
         {{sfr::DPL, 0x00}, {sfr::DPH, 0x00}}},
        {"INC DPTR carries into DPH",
         {0xA3},
         {{sfr::DPL, 0xFF}, {sfr::DPH, 0x12}},
         {{sfr::DPL, 0x00}, {sfr::DPH, 0x13}}},
        {"MOVC A,@A+PC", {0x83, 0x00, 0x77}, {{A, 0x01}}, {{A, 0x77}}},
        {"MOVC A,@A+DPTR", {0x93, 0x00, 0x00, 0x66}, {{A, 0x01}, {sfr::DPL, 0x02}}, {{A, 0x66}}},
        {"DJNZ direct loops", {0xD5, 0x30, 0xFD}, {{0x30, 0x02}}, {{0x30, 0x01}}, 0},
        {"DJNZ Rn ends", {0xDF, 0xFE}, {{0x07, 0x01}}, {{0x07, 0x00}}, 2},
        {"XRL direct,#data", {0x63, 0x30, 0xFF}, {{0x30, 0x0F}}, {{0x30, 0xF0}}},
        {"ANL direct,A", {0x52, 0x30}, {{0x30, 0x3C}, {A, 0x0F}}, {{0x30, 0x0C}}},
        {"ORL A,@R0", {0x46}, {{0x00, 0x30}, {0x30, 0x81}, {A, 0x02}}, {{A, 0x83}}},
        {"INC @R1 in upper RAM (bank 1)",
         {0x07},
         {{PSW, 0x08}, {0x09, 0x90}, {kIndirect + 0x90, 0x41}},
         {{kIndirect + 0x90, 0x42}}},
        {"DEC direct wraps", {0x15, 0x30}, {{0x30, 0x00}}, {{0x30, 0xFF}}},
        {"CPL A", {0xF4}, {{A, 0x0F}}, {{A, 0xF0}}},
        // The remaining addressing forms of each family, register bank 1 where a register is used.
        {"ADD A,direct", {0x25, 0x30}, {{A, 0x01}, {0x30, 0x02}}, {{A, 0x03}, {PSW, 0x00}}},
        {"ADDC A,R5", {0x3D}, {{PSW, 0x88}, {0x0D, 0x10}, {A, 0x01}}, {{A, 0x12}, {PSW, 0x08}}},
        {"ADDC A,@R0",
         {0x36},
         {{0x00, 0x30}, {0x30, 0xFF}, {A, 0x00}, {PSW, 0x80}},
         {{A, 0x00}, {PSW, 0xC0}}},
        {"SUBB A,R7", {0x9F}, {{PSW, 0x08}, {0x0F, 0x05}, {A, 0x03}}, {{A, 0xFE}, {PSW, 0xC9}}},
        {"SUBB A,@R1", {0x97}, {{0x01, 0x30}, {0x30, 0x01}, {A, 0x03}}, {{A, 0x02}, {PSW, 0x01}}},
        {"INC R4 wraps", {0x0C}, {{0x04, 0xFF}}, {{0x04, 0x00}}},
        {"DEC R1 in bank 1", {0x19}, {{PSW, 0x08}, {0x09, 0x00}}, {{0x09, 0xFF}}},
        {"DEC @R0", {0x16}, {{0x00, 0x30}, {0x30, 0x10}}, {{0x30, 0x0F}}},
        {"ANL A,#data", {0x54, 0x0F}, {{A, 0x3C}}, {{A, 0x0C}}},
        {"ANL A,R2", {0x5A}, {{0x02, 0xF0}, {A, 0x3C}}, {{A, 0x30}}},
        {"ANL A,direct", {0x55, 0x30}, {{0x30, 0x81}, {A, 0xFF}}, {{A, 0x81}}},
        {"ANL A,@R1", {0x57}, {{0x01, 0x30}, {0x30, 0x0F}, {A, 0xFF}}, {{A, 0x0F}}},
        {"ANL direct,#data", {0x53, 0x30, 0x0F}, {{0x30, 0xFF}}, {{0x30, 0x0F}}},
        {"ORL A,#data", {0x44, 0x01}, {{A, 0x80}}, {{A, 0x81}}},
        {"ORL A,R6", {0x4E}, {{0x06, 0x10}, {A, 0x01}}, {{A, 0x11}}},
        {"ORL A,direct", {0x45, 0x30}, {{0x30, 0x10}, {A, 0x01}}, {{A, 0x11}}},
        {"ORL direct,A", {0x42, 0x30}, {{0x30, 0x10}, {A, 0x01}}, {{0x30, 0x11}}},
        {"ORL direct,#data", {0x43, 0x30, 0x0F}, {{0x30, 0x10}}, {{0x30, 0x1F}}},
        {"XRL A,#data", {0x64, 0xFF}, {{A, 0x0F}}, {{A, 0xF0}}},
        {"XRL A,R0", {0x68}, {{0x00, 0x0F}, {A, 0xFF}}, {{A, 0xF0}}},
        {"XRL A,direct", {0x65, 0x30}, {{0x30, 0x0F}, {A, 0xFF}}, {{A, 0xF0}}},
        {"XRL A,@R0", {0x66}, {{0x00, 0x30}, {0x30, 0x0F}, {A, 0xFF}}, {{A, 0xF0}}},
        {"XRL direct,A", {0x62, 0x30}, {{0x30, 0x0F}, {A, 0xFF}}, {{0x30, 0xF0}}},
        {"CLR A", {0xE4}, {{A, 0x5A}}, {{A, 0x00}, {PSW, 0x00}}},
        {"MOV A,R3 in bank 3", {0xEB}, {{PSW, 0x18}, {0x1B, 0x77}}, {{A, 0x77}, {PSW, 0x18}}},
        {"MOV A,direct", {0xE5, 0x30}, {{0x30, 0x42}}, {{A, 0x42}}},
        {"MOV A,@R1", {0xE7}, {{0x01, 0xF0}, {kIndirect + 0xF0, 0x24}}, {{A, 0x24}}},
        {"MOV Rn,A", {0xFE}, {{A, 0x31}}, {{0x06, 0x31}}},
        {"MOV Rn,direct", {0xA9, 0xF0}, {{B, 0x44}}, {{0x01, 0x44}}},
        {"MOV direct,A", {0xF5, 0x30}, {{A, 0x31}}, {{0x30, 0x31}}},
        {"MOV direct,Rn", {0x8B, 0x30}, {{0x03, 0x21}}, {{0x30, 0x21}}},
        {"MOV direct,@R0", {0x86, 0xF0}, {{0x00, 0x30}, {0x30, 0x66}}, {{B, 0x66}}},
        {"MOV @R0,A", {0xF6}, {{0x00, 0xB0}, {A, 0x12}}, {{kIndirect + 0xB0, 0x12}}},
        {"MOV @R1,#data", {0x77, 0x99}, {{0x01, 0x30}}, {{0x30, 0x99}}},
        {"MOV DPTR,#data16", {0x90, 0x12, 0x34}, {}, {{sfr::DPH, 0x12}, {sfr::DPL, 0x34}}},
        {"XCH A,R7", {0xCF}, {{0x07, 0x01}, {A, 0x02}}, {{A, 0x01}, {0x07, 0x02}}},
        {"XCH A,@R1", {0xC7}, {{0x01, 0x30}, {0x30, 0x01}, {A, 0x02}}, {{A, 0x01}, {0x30, 0x02}}},
        {"POP into SP takes the popped value",
         {0xD0, 0x81},
         {{sfr::SP, 0x40}, {0x40, 0x22}},
         {{sfr::SP, 0x22}}},
        {"DJNZ on an SFR", {0xD5, 0xF0, 0x10}, {{B, 0x05}}, {{B, 0x04}}, 0x13},
        // Control flow.
        {"ACALL pushes the return address",
         {0x11, 0x20},
         {},
         {{sfr::SP, 0x09}, {0x08, 0x02}, {0x09, 0x00}},
         0x20},
        {"LCALL pushes two bytes", {0x12, 0x00, 0x10}, {}, {{sfr::SP, 0x09}}, 0x10},
        {"JMP @A+DPTR", {0x73}, {{A, 0x04}, {sfr::DPL, 0x10}}, {}, 0x14},
        {"JZ taken", {0x60, 0x10}, {{A, 0}}, {}, 0x12},
        {"JNZ not taken", {0x70, 0x10}, {{A, 0}}, {}, 0x02},
        {"JC taken backwards", {0x00, 0x40, 0xFD}, {{PSW, 0x80}}, {}, 0x00, 2},
        {"reserved A5 acts as NOP", {0xA5}, {{A, 0x12}}, {{A, 0x12}}, 1},
    };
    return cases;
}

// Holds no state of its own; it only ties the OpCase parameter to the test, which builds its cores
// itself.
class OpcodeTable : public ::testing::TestWithParam<OpCase> {};

// Runs one row from load to comparison. The EXPECT checks do not stop at the first mismatch, so a
// wrong result and a wrong flag show up together.
TEST_P(OpcodeTable, EffectAndFlags) {
    const OpCase& c = GetParam();
    // Both variants must give the same results from the same row; a difference between them
    // belongs in the cycle table further down.
    for (CpuVariant variant : {CpuVariant::Classic8051, CpuVariant::An21xx}) {
        // A new core for each pass, so that registers, RAM and SP left by the first variant cannot
        // reach the second.
        Cpu8051 cpu(variant);
        cpu.loadCode(0, c.code);
        // Pokes run in the listed order and use direct addresses, so a register of bank 2 can be
        // set whether PSW comes before or after it.
        for (const auto& [address, value] : c.before) poke(cpu, address, value);
        for (int i = 0; i < c.steps; ++i) cpu.step();
        for (const auto& [address, value] : c.after)
            EXPECT_EQ(peek(cpu, address), value) << c.name << ": address 0x" << std::hex << address;
        // Compares with 0 rather than testing for non-zero, because 0 is a real expectation: the
        // backward branches of CJNE, DJNZ and JC land there.
        if (c.pc >= 0) {
            EXPECT_EQ(cpu.pc(), c.pc) << c.name;
        }
    }
}

// Each row becomes a test of its own, named by the function passed last. gtest accepts only
// letters, digits and underscores there, and no name twice in a suite.
INSTANTIATE_TEST_SUITE_P(Cpu8051, OpcodeTable, ::testing::ValuesIn(opCases()),
                         [](const ::testing::TestParamInfo<OpCase>& info) {
                             std::string name;
                             // Each other character becomes one underscore and none is dropped.
                             // That keeps "ORL C,/bit" (ORL_C__bit) apart from "ORL C,bit"
                             // (ORL_C_bit). The cast is needed because isalnum is undefined for
                             // negative char values.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Follows a call and its return through the stack: LCALL pushes 0x0003, the address after its
// three bytes, and RET pops it, so the core ends on the SJMP there.
TEST(Cpu8051, RetReturnsToCaller) {
    Cpu8051 cpu;
    // 0000 LCALL 0010 / 0003 SJMP $ / 0010 RET
    cpu.loadCode(0, std::vector<uint8_t>{0x12, 0x00, 0x10, 0x80, 0xFE});
    cpu.loadCode(0x10, std::vector<uint8_t>{0x22});
    // The limit of 100 is far more than three instructions need, so any other stop reason means
    // that the return went astray.
    EXPECT_EQ(cpu.run(100), orvo::emu::StopReason::SelfJump);
    EXPECT_EQ(cpu.pc(), 0x03);
    // Back at the reset value: RET has taken off both bytes that LCALL pushed.
    EXPECT_EQ(cpu.sp(), 0x07);
}

// Every instruction that does not jump must consume exactly its length in bytes; a handler that
// fetches one operand too few or too many derails everything after it.
TEST(Cpu8051, EveryNonJumpOpcodeAdvancesByItsLength) {
    for (int op = 0; op < 256; ++op) {
        // Leaves out 21 opcodes whose target does not depend on their length: the 16 AJMP and
        // ACALL codes, which share the low nibble 1, then LJMP, LCALL, RET, RETI and JMP @A+DPTR.
        // SJMP and the conditional branches stay in, as they are relative to the next instruction.
        const bool jumps = (op & 0x0F) == 0x01 || op == 0x02 || op == 0x12 || op == 0x22 ||
                           op == 0x32 || op == 0x73;
        if (jumps) continue;
        for (CpuVariant variant : {CpuVariant::Classic8051, CpuVariant::An21xx}) {
            Cpu8051 cpu(variant);
            // Operands of zero: relative branches land on the next instruction either way.
            cpu.loadCode(0x100, std::vector<uint8_t>{static_cast<uint8_t>(op), 0x00, 0x00});
            // Needed because the code is not at address 0, where the rows of the opcode table
            // start.
            cpu.setPc(0x100);
            cpu.step();
            // The expected length comes from the core's own opcodeLength, so the handlers and that
            // table have to change together. Opcode 0x75 (MOV direct,#data) has three bytes and
            // must end at 0x103.
            EXPECT_EQ(cpu.pc(), 0x100 + Cpu8051::opcodeLength(static_cast<uint8_t>(op)))
                << "opcode 0x" << std::hex << op;
        }
    }
}

// Cycle counts of short programs, measured up to the final SJMP $ (its own cycles excluded).
struct CycleCase {
    const char* name;
    // Must end in SJMP to itself, since that is what stops the run; a program without it would run
    // into the limit.
    std::vector<uint8_t> code;
    // Rows write this as a sum, setup plus passes times cost per pass, to show where a count comes
    // from. In the INC DPTR loop, DPTR goes from 0xFFF0 to 0 in 16 passes: 3 + 16 * 10 = 163.
    uint64_t an21xxCycles;
    // Machine cycles of the standard 8051. The same INC DPTR loop takes 2 + 16 * 6 = 98 here.
    uint64_t classicCycles;
};

// gtest finds this overload through the namespace of CycleCase, so the two must stay in the same
// one.
void PrintTo(const CycleCase& c, std::ostream* out) {
    *out << c.name;
}

// A suite of its own because a parameterised fixture takes a single parameter type.
class CycleTable : public ::testing::TestWithParam<CycleCase> {};

// Runs a program from address 0 on a new core and returns its cost without the closing SJMP. Both
// counts of a row come from here, so they are measured the same way.
uint64_t cyclesUntilStop(CpuVariant variant, const std::vector<uint8_t>& code) {
    Cpu8051 cpu(variant);
    cpu.loadCode(0, code);
    // A run that ends for another reason fails the test here but still returns a count. ASSERT
    // could not be used, as it needs a function returning void.
    EXPECT_EQ(cpu.run(100000), orvo::emu::StopReason::SelfJump);
    // The closing SJMP has been charged once by the time the run stops, so one is taken off. Its
    // cost is asked of the same core because it depends on the variant.
    return cpu.cycles() - static_cast<uint64_t>(cpu.opcodeCycles(0x80));
}

// The same bytes run on both variants, even those that write CKCON or DPS. On the classic core
// such writes just cost their instruction: a copy pass is 2 + 1 + 2 + 1 + 2 = 8 cycles at any
// stretch, against 2 + 2 + 2 + 2 + 3 = 11 on the AN21xx at stretch 0.
TEST_P(CycleTable, MatchesTheChip) {
    const CycleCase& c = GetParam();
    EXPECT_EQ(cyclesUntilStop(CpuVariant::An21xx, c.code), c.an21xxCycles) << c.name;
    EXPECT_EQ(cyclesUntilStop(CpuVariant::Classic8051, c.code), c.classicCycles) << c.name;
}

// The AN21xx figures are the worked examples of the core's cycle table: a DJNZ pass is 3
// cycles, INC DPTR/MOV/ORL/JNZ 10, the dual-pointer copy loop 11 with no MOVX stretch and 13
// with the reset stretch, MOV DPTR + MOVX at stretch 7 is 12, LCALL + RET 8.
INSTANTIATE_TEST_SUITE_P(
    Cpu8051, CycleTable,
    ::testing::Values(
        // MOV R7,#10 / DJNZ R7,$ / SJMP $
        CycleCase{"djnz", {0x7F, 0x0A, 0xDF, 0xFE, 0x80, 0xFE}, 2 + 10 * 3, 1 + 10 * 2},
        // MOV DPTR,#0xFFF0 / loop: INC DPTR / MOV A,DPL / ORL A,DPH / JNZ loop / SJMP $
        CycleCase{"inc dptr loop",
                  {0x90, 0xFF, 0xF0, 0xA3, 0xE5, 0x82, 0x45, 0x83, 0x70, 0xF9, 0x80, 0xFE},
                  3 + 16 * 10,
                  2 + 16 * 6},
        // MOV CKCON,#0 / MOV R7,#4 / loop: MOVX A,@DPTR / INC DPS / MOVX @DPTR,A / INC DPS /
        // DJNZ R7,loop / SJMP $
        CycleCase{"dual pointer copy, stretch 0",
                  {0x75, 0x8E, 0x00, 0x7F, 0x04, 0xE0, 0x05, 0x86, 0xF0, 0x05, 0x86, 0xDF, 0xF8,
                   0x80, 0xFE},
                  3 + 2 + 4 * 11,
                  2 + 1 + 4 * 8},
        CycleCase{"dual pointer copy, reset stretch",
                  {0x7F, 0x04, 0xE0, 0x05, 0x86, 0xF0, 0x05, 0x86, 0xDF, 0xF8, 0x80, 0xFE},
                  2 + 4 * 13,
                  1 + 4 * 8},
        // MOV CKCON,#7 / MOV DPTR,#0x1000 / MOVX A,@DPTR / SJMP $
        CycleCase{"movx at stretch 7",
                  {0x75, 0x8E, 0x07, 0x90, 0x10, 0x00, 0xE0, 0x80, 0xFE},
                  3 + 3 + 9,
                  2 + 2 + 2},
        // LCALL f / SJMP $ / f: RET
        CycleCase{"lcall ret", {0x12, 0x00, 0x05, 0x80, 0xFE, 0x22}, 4 + 4, 2 + 2},
        // MOV A,#5 / MOV B,#7 / MUL AB / DIV AB / MOV 0x30,0x31 / SJMP $
        CycleCase{"mul div mov direct",
                  {0x74, 0x05, 0x75, 0xF0, 0x07, 0xA4, 0x84, 0x85, 0x31, 0x30, 0x80, 0xFE},
                  2 + 3 + 5 + 5 + 3,
                  1 + 2 + 4 + 4 + 2}),
    [](const ::testing::TestParamInfo<CycleCase>& info) {
        std::string name;
        // Same replacement as for the opcode rows, with the same need for unique results: "dual
        // pointer copy, stretch 0" becomes dual_pointer_copy__stretch_0.
        for (const char* p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// Asks for the cost of single opcodes without running them, so it shows that opcodeCycles follows
// the current CKCON rather than a fixed table.
TEST(Cpu8051, MovxStretchFollowsCkcon) {
    Cpu8051 cpu(CpuVariant::An21xx);
    // Has to come before the loop, which overwrites the reset value of CKCON: 2 cycles plus a
    // stretch of 1.
    EXPECT_EQ(cpu.opcodeCycles(0xE0), 3) << "reset stretch is one cycle";
    // The stretch is the low three bits of CKCON, so 0 to 7 covers each setting, from 2 cycles up
    // to 9.
    for (uint8_t md = 0; md < 8; ++md) {
        cpu.writeDirect(sfr::CKCON, md);
        // The six MOVX forms: reads through DPTR, R0 and R1, then writes through the same three.
        for (uint8_t op : {0xE0, 0xE2, 0xE3, 0xF0, 0xF2, 0xF3})
            EXPECT_EQ(cpu.opcodeCycles(op), 2 + md) << "MD " << int{md};
        // Checked at each stretch, since MOVC reads code memory and must stay at 3 cycles even
        // when MOVX takes 9.
        EXPECT_EQ(cpu.opcodeCycles(0x93), 3) << "MOVC is not stretched";
    }
}

}  // namespace
