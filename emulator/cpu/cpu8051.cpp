#include "cpu/cpu8051.h"

#include <cstring>

namespace orvo::emu {

// Placeholder bodies: the interpreter follows.
Cpu8051::Cpu8051(CpuVariant variant)
    : variant_(variant),
      codeStore_(new uint8_t[kCodeSize]()),
      xdataStore_(new uint8_t[kXdataSize]()),
      xdataMap_(new uint8_t[kXdataSize]()) {
    codeMem_ = codeStore_.get();
    xdataMem_ = xdataStore_.get();
}
Cpu8051::~Cpu8051() = default;
void Cpu8051::setVariant(CpuVariant variant) {
    variant_ = variant;
}
void Cpu8051::setUnifiedMemory(bool unified) {
    xdataMem_ = unified ? codeStore_.get() : xdataStore_.get();
}
void Cpu8051::loadCode(uint16_t address, std::span<const uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) codeMem_[(address + i) & 0xFFFF] = bytes[i];
}
uint8_t Cpu8051::readDirect(uint8_t address) {
    return address < 0x80 ? iram_[address] : 0;
}
void Cpu8051::writeDirect(uint8_t, uint8_t) {}
uint8_t Cpu8051::readXdata(uint16_t address) {
    return xdataMem_[address];
}
void Cpu8051::writeXdata(uint16_t address, uint8_t value) {
    xdataMem_[address] = value;
}
void Cpu8051::mapXdata(uint16_t, uint16_t, XdataHandler*) {}
void Cpu8051::hookSfr(uint8_t, SfrHandler*) {}
uint8_t Cpu8051::psw() const {
    return sfr_[sfr::PSW & 0x7F];
}
uint16_t Cpu8051::dptr() const {
    return 0;
}
uint16_t Cpu8051::dptr(int) const {
    return 0;
}
void Cpu8051::raiseInterrupt(Interrupt) {}
void Cpu8051::clearInterrupt(Interrupt) {}
void Cpu8051::setExternalPin(int, bool) {}
void Cpu8051::setAutovectorByte(uint16_t, int) {}
void Cpu8051::setSerialSource(std::function<int()> source) {
    serialSource_ = std::move(source);
}
void Cpu8051::reset() {
    pc_ = 0;
}
int Cpu8051::step() {
    return 0;
}
StopReason Cpu8051::run(uint64_t) {
    return StopReason::InstructionLimit;
}
StopReason Cpu8051::runCycles(uint64_t) {
    return StopReason::CycleLimit;
}
void Cpu8051::setHeldInReset(bool held) {
    heldInReset_ = held;
}
int Cpu8051::opcodeCycles(uint8_t) const {
    return 1;
}
int Cpu8051::opcodeLength(uint8_t) {
    return 1;
}
void Cpu8051::rebaseTimers() {}

}  // namespace orvo::emu
