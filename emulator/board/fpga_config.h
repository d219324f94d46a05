// The module's FPGA as far as its configuration goes: a pulse on the start line (port A line 7
// low, then high) clears it and opens its configuration port; bytes written there make up an
// image; the done line (port A line 6) rises once a well-formed image has come in.
//
// A well-formed image, byte by byte:
//   any number of 0xFF padding bytes (the clocks a loader sends first),
//   the sync word 0x5A 0xA5 0x3C 0xC3,
//   the payload length L, 4 bytes big-endian, 1 <= L <= kMaxPayload,
//   L payload bytes,
//   the checksum, 2 bytes big-endian: the sum of the payload bytes modulo 65536.
// Done rises with the last checksum byte when it matches, and the configuration port closes
// (later bytes are ignored). Anything else (another byte where the sync word belongs, a length
// out of range, a wrong checksum) leaves done low and the port deaf until the next start pulse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvo::emu {

class FpgaConfig {
  public:
    static constexpr uint8_t kSync[4] = {0x5A, 0xA5, 0x3C, 0xC3};
    static constexpr uint32_t kMaxPayload = 4u << 20;

    enum class State { Configured, Cleared, Receiving, Failed };

    explicit FpgaConfig(bool configured = true) {
        state_ = configured ? State::Configured : State::Cleared;
    }

    // The start line: low clears the device, the rising edge opens the configuration port.
    void startLine(bool high);
    // A configuration byte (only heard while receiving).
    void feed(uint8_t byte);
    bool receiving() const { return state_ == State::Receiving; }
    bool done() const { return state_ == State::Configured; }
    State state() const { return state_; }
    std::size_t bytesAccepted() const { return accepted_; }
    const std::vector<uint8_t>& payload() const { return payload_; }

    // Wraps a payload as a well-formed image (for tools and tests).
    static std::vector<uint8_t> makeImage(std::span<const uint8_t> payload);

  private:
    State state_;
    bool startHigh_ = true;
    std::size_t accepted_ = 0;
    int syncMatched_ = 0;
    int lengthBytes_ = 0;
    uint32_t length_ = 0;
    int checksumBytes_ = 0;
    uint16_t checksum_ = 0;
    uint16_t sum_ = 0;
    std::vector<uint8_t> payload_;
};

}  // namespace orvo::emu
