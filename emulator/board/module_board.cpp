/*
 * Emulates the board around the controller: port lines, the external bus and the meter frames read
 * over it. Port B sets the word address, and words then cross the bus as a low byte followed by a
 * high byte, the high byte moving the address on. Port A drives the FPGA's start line, and while
 * the FPGA is receiving, low-byte writes feed its image instead of the word latch.
 */
#include "board/module_board.h"

namespace orvo::emu {

namespace {
constexpr uint16_t kWordLowOut = 0x8000, kWordHighOut = 0x8001, kWordLowIn = 0x8002,
                   kWordHighIn = 0x8003, kUserRead = 0x8004, kUserConfig = 0x8005,
                   kUserWrite = 0x8006;
constexpr int kPortA = 0, kPortB = 1, kPortC = 2;
constexpr uint8_t kDataAvailable = 0x04;  // port C line 2
constexpr uint8_t kFpgaDone = 0x40;       // port A line 6
constexpr int kFpgaStartLine = 7;         // port A line 7
}  // namespace

ModuleBoard::ModuleBoard() {
    powerUp();
}

void ModuleBoard::setFrameSource(FrameReady ready, TakeFrame take) {
    ready_ = std::move(ready);
    take_ = std::move(take);
}

// The input lines and the frame source are kept, since they belong to the outside. The FPGA comes
// up already configured.
void ModuleBoard::powerUp() {
    written_.fill(0);
    capture_.fill(0);
    outputLog_.clear();
    address_ = lowLatch_ = 0;
    readLatch_ = 0;
    captureUnread_ = false;
    out_.fill(0);
    oe_.fill(0);
    userConfig_ = userOut_ = 0;
    fpga_ = FpgaConfig(true);
}

std::array<uint16_t, ModuleBoard::kFrameWords> ModuleBoard::frameWords(const meter::MeterFrame& f) {
    std::array<uint16_t, kFrameWords> w{};
    uint16_t range = f.rangeX10 ? 0x4 : 0;
    // The range bit is repeated in every word of the frame, not just the first.
    for (auto& x : w) x = range;
    w[2] |= static_cast<uint16_t>((f.currentValid ? 1 : 0) | (f.temperatureValid ? 2 : 0));
    // Most significant bit first: word 3 carries bit 28 and word 31 bit 0, with current in bit 0
    // of the word and temperature in bit 1.
    for (int k = 0; k <= 28; ++k) {
        uint32_t bit = 28 - k;
        w[3 + k] |= static_cast<uint16_t>(((f.currentRaw >> bit) & 1) |
                                          (((f.temperatureRaw >> bit) & 1) << 1));
    }
    return w;
}

bool ModuleBoard::controllerLine(int port, int line) const {
    uint8_t mask = static_cast<uint8_t>(1 << line);
    // A line the controller does not drive reads high.
    return (oe_[port] & mask) ? (out_[port] & mask) != 0 : true;
}

void ModuleBoard::portOutputs(int port, uint8_t out, uint8_t oe) {
    if (port < 0 || port > 2) return;
    out_[port] = out;
    oe_[port] = oe;
    // Undriven address lines count as 1: out 0x05 with oe 0x0F gives address 0xF5.
    if (port == kPortB) address_ = static_cast<uint8_t>((out & oe) | (0xFF & ~oe));
    if (port == kPortA) fpga_.startLine(controllerLine(kPortA, kFpgaStartLine));
}

bool ModuleBoard::dataAvailable() {
    // A frame already taken keeps the line high until its last word has been read, even if no
    // newer one is ready.
    return frameReady() || (captureUnread_ && address_ < kFrameWords);
}

uint8_t ModuleBoard::portInputs(int port) {
    if (port < 0 || port > 2) return 0xFF;
    uint8_t v = inputs_[port];
    if (port == kPortA) v = static_cast<uint8_t>((v & ~kFpgaDone) | (fpga_.done() ? kFpgaDone : 0));
    if (port == kPortC)
        v = static_cast<uint8_t>((v & ~kDataAvailable) | (dataAvailable() ? kDataAvailable : 0));
    return v;
}

void ModuleBoard::setInputLine(int port, int line, bool high) {
    if (port < 0 || port > 2 || line < 0 || line > 7) return;
    uint8_t mask = static_cast<uint8_t>(1 << line);
    inputs_[port] = static_cast<uint8_t>(high ? (inputs_[port] | mask) : (inputs_[port] & ~mask));
}

uint8_t ModuleBoard::xdataRead(uint16_t a) {
    switch (a) {
        case kWordLowIn:
            if (address_ < kFrameWords) {
                // A new frame is taken only at word 0, so one read from there in sequence is never
                // mixed with the next. With none ready, the previous capture is read again.
                if (address_ == 0 && frameReady() && take_) {
                    capture_ = frameWords(take_());
                    captureUnread_ = true;
                }
                readLatch_ = capture_[address_];
            } else {
                readLatch_ = written_[address_];
            }
            return static_cast<uint8_t>(readLatch_);
        case kWordHighIn: {
            // Comes from the word latched by the low-byte read, so low must be read first.
            auto high = static_cast<uint8_t>(readLatch_ >> 8);
            ++address_;
            if (address_ >= kFrameWords) captureUnread_ = false;
            return high;
        }
        case kUserRead: {
            uint8_t v = static_cast<uint8_t>((userOut_ & userConfig_) | (userIn_ & ~userConfig_));
            // Bit 0 is active low, 0 meaning a frame is ready, and overrides whatever the user
            // port holds there.
            return static_cast<uint8_t>((v & ~1) | (frameReady() ? 0 : 1));
        }
        default:
            return 0xFF;  // nothing else answers on the bus
    }
}

void ModuleBoard::xdataWrite(uint16_t a, uint8_t v) {
    switch (a) {
        case kWordLowOut:
            if (fpga_.receiving())
                fpga_.feed(v);
            else
                lowLatch_ = v;
            return;
        case kWordHighOut: {
            auto w = static_cast<uint16_t>(v << 8 | lowLatch_);
            written_[address_] = w;
            // Keeps each word written to address 0 in order, where written_ holds just the latest.
            if (address_ == 0) outputLog_.push_back(w);
            ++address_;
            return;
        }
        case kUserConfig:
            userConfig_ = v;
            return;
        case kUserWrite:
            userOut_ = v;
            return;
        default:
            return;
    }
}

}  // namespace orvo::emu
