/*
 * Parses a configuration image one byte at a time, with no buffering beyond the payload. The start
 * line resets the counters, and feed uses them to tell which field the next byte belongs to;
 * makeImage writes the same layout.
 */
#include "board/fpga_config.h"

namespace orvo::emu {

void FpgaConfig::startLine(bool high) {
    // Only edges count: the board reports the level after every port A write, and a repeated high
    // must not restart a half-received image.
    if (high == startHigh_) return;
    startHigh_ = high;
    if (!high) {
        state_ = State::Cleared;
        return;
    }
    state_ = State::Receiving;
    accepted_ = 0;
    syncMatched_ = lengthBytes_ = checksumBytes_ = 0;
    length_ = 0;
    checksum_ = sum_ = 0;
    payload_.clear();
}

void FpgaConfig::feed(uint8_t byte) {
    if (state_ != State::Receiving) return;
    ++accepted_;
    if (syncMatched_ < 4) {
        // Padding is accepted only before the first sync byte. There is no resynchronising: 0x5A
        // 0x5A fails.
        if (byte == kSync[syncMatched_]) {
            ++syncMatched_;
        } else if (!(syncMatched_ == 0 && byte == 0xFF)) {
            state_ = State::Failed;
        }
        return;
    }
    if (lengthBytes_ < 4) {
        length_ = length_ << 8 | byte;
        // Checked before any payload is stored, so payload_ cannot grow past kMaxPayload.
        if (++lengthBytes_ == 4 && (length_ == 0 || length_ > kMaxPayload)) state_ = State::Failed;
        return;
    }
    if (payload_.size() < length_) {
        payload_.push_back(byte);
        sum_ = static_cast<uint16_t>(sum_ + byte);
        return;
    }
    checksum_ = static_cast<uint16_t>(checksum_ << 8 | byte);
    if (++checksumBytes_ == 2) state_ = checksum_ == sum_ ? State::Configured : State::Failed;
}

std::vector<uint8_t> FpgaConfig::makeImage(std::span<const uint8_t> payload) {
    std::vector<uint8_t> image(std::begin(kSync), std::end(kSync));
    auto length = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        image.push_back(static_cast<uint8_t>(length >> shift));
    uint16_t sum = 0;
    for (uint8_t b : payload) {
        image.push_back(b);
        sum = static_cast<uint16_t>(sum + b);
    }
    image.push_back(static_cast<uint8_t>(sum >> 8));
    image.push_back(static_cast<uint8_t>(sum));
    return image;
}

}  // namespace orvo::emu
