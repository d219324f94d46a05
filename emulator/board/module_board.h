// The acquisition module's board behind the controller: the word registers and the user port
// on the external bus, the status and FPGA lines on ports A and C, and the capture of the
// meter's frames.
//
// External bus (MOVX):
//   0x8000 write  low byte of a word (while the FPGA's configuration port is open: a
//                 configuration byte instead)
//   0x8001 write  high byte: the word goes to the current module address, which then advances
//   0x8002 read   low byte of the word at the current module address
//   0x8003 read   high byte of that word; the module address then advances
//   0x8004 read   user port; bit 0 is high while the meter has no new frame
//   0x8005 write  user port configuration (1 = the bit is an output)
//   0x8006 write  user port output
// Every write to a port B register loads the module address from port B's pins, so firmware
// may set it once per block or once per word.
//
// Module addresses: writes at any address go to a register file of 256 words (address 0 is the
// module's output word, whose every write is also logged). Reads at 0..31 return the frame
// capture: reading the low byte at address 0 takes the meter's new frame if it has one (else
// the previous capture stays), and word 2 + k follows the frame as the serial link clocks it:
//   word 2:      bit 0 current valid, bit 1 temperature valid
//   word 3 + k:  bit 0 current bit 2^(28-k), bit 1 temperature bit 2^(28-k)  (k = 0..28)
//   every word:  bit 2 the range line (x10)
// Reads at 32..255 return what was last written there.
//
// Port lines: port C line 2 (data available) is high while the meter has a new frame or a
// captured frame still has words to read; port A line 6 is the FPGA's done line; port A line 7
// (an output of the controller) is its start line. The other port A and C lines are inputs
// that tests can set (high when left alone).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "board/fpga_config.h"
#include "cpu/cpu8051.h"
#include "meter/meter_model.h"

namespace orvo::emu {

class ModuleBoard : public XdataHandler {
  public:
    static constexpr int kFrameWords = 32;
    using FrameReady = std::function<bool()>;
    using TakeFrame = std::function<meter::MeterFrame()>;

    ModuleBoard();

    void setFrameSource(FrameReady ready, TakeFrame take);
    // Back to power-up state (registers, lines, FPGA configured from its own memory).
    void powerUp();

    // The controller's side.
    void portOutputs(int port, uint8_t out, uint8_t oe);  // 0 = A, 1 = B, 2 = C
    uint8_t portInputs(int port);
    uint8_t xdataRead(uint16_t address) override;
    void xdataWrite(uint16_t address, uint8_t value) override;

    // Tests and tools.
    static std::array<uint16_t, kFrameWords> frameWords(const meter::MeterFrame& frame);
    uint8_t moduleAddress() const { return address_; }
    uint16_t word(uint8_t address) const { return written_[address]; }
    const std::vector<uint16_t>& outputWordLog() const { return outputLog_; }
    void setInputLine(int port, int line, bool high);
    void setUserPortInputs(uint8_t levels) { userIn_ = levels; }
    uint8_t userPortConfig() const { return userConfig_; }
    uint8_t userPortOutput() const { return userOut_; }
    bool dataAvailable();
    FpgaConfig& fpga() { return fpga_; }
    // Level of a port line as the board sees it (driven by the controller or pulled up).
    bool controllerLine(int port, int line) const;

  private:
    bool frameReady() { return ready_ ? ready_() : false; }

    FrameReady ready_;
    TakeFrame take_;
    std::array<uint16_t, 256> written_{};
    std::array<uint16_t, kFrameWords> capture_{};
    std::vector<uint16_t> outputLog_;
    uint8_t address_ = 0;
    uint8_t lowLatch_ = 0;
    uint16_t readLatch_ = 0;
    bool captureUnread_ = false;
    std::array<uint8_t, 3> out_{}, oe_{};
    std::array<uint8_t, 3> inputs_{0xFF, 0xFF, 0xFF};
    uint8_t userConfig_ = 0, userOut_ = 0, userIn_ = 0xFF;
    FpgaConfig fpga_;
};

}  // namespace orvo::emu
