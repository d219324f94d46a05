/*
 * Plays the bus side of a serial EEPROM. A write selection takes address bytes first, then data
 * that waits in a pending list until stop() commits it and starts the busy time. Reads continue
 * from the same pointer that writes set.
 */
#include "ezusb/i2c_eeprom.h"

#include <algorithm>

namespace orvo::emu {

I2cEeprom::I2cEeprom(uint8_t i2cAddress, std::size_t size, int addressBytes, std::size_t pageSize,
                     double writeCycleSeconds)
    : i2cAddress_(i2cAddress),
      addressBytes_(addressBytes == 2 ? 2 : 1),
      pageSize_(std::max<std::size_t>(pageSize, 1)),
      writeCycleSeconds_(writeCycleSeconds),
      data_(std::max<std::size_t>(size, 1), 0xFF) {}

void I2cEeprom::setContents(const std::vector<uint8_t>& bytes) {
    std::fill(data_.begin(), data_.end(), 0xFF);
    std::copy_n(bytes.begin(), std::min(bytes.size(), data_.size()), data_.begin());
}

bool I2cEeprom::select(bool read, double now) {
    // A (repeated) start abandons a page that was not closed by STOP.
    pending_.clear();
    if (now < busyUntil_) return false;
    writing_ = !read;
    // A read sends no address, so a random read first selects for writing to set the pointer.
    addressBytesToCome_ = read ? 0 : addressBytes_;
    return true;
}

bool I2cEeprom::writeByte(uint8_t value) {
    if (!writing_) return false;
    if (addressBytesToCome_ > 0) {
        if (addressBytes_ == 2 && addressBytesToCome_ == 2) {
            // High byte first: 0x12 then 0x34 gives 0x1234, reduced modulo the part's size.
            pointer_ = wrap(static_cast<std::size_t>(value) << 8);
        } else if (addressBytes_ == 2) {
            pointer_ = wrap((pointer_ & 0xFF00) | value);
        } else {
            pointer_ = wrap(value);
        }
        --addressBytesToCome_;
        return true;
    }
    pending_.emplace_back(pointer_, value);
    // The page counter wraps; the upper address bits stay.
    std::size_t page = pointer_ & ~(pageSize_ - 1);
    // With 32-byte pages, 0x3F is followed by 0x20.
    pointer_ = wrap(page | ((pointer_ + 1) & (pageSize_ - 1)));
    return true;
}

uint8_t I2cEeprom::readByte() {
    uint8_t v = data_[pointer_];
    pointer_ = wrap(pointer_ + 1);
    return v;
}

void I2cEeprom::stop(double now) {
    if (!pending_.empty()) {
        // Applied in arrival order, so after a page wraps the later byte wins.
        for (auto [a, v] : pending_) data_[a] = v;
        pending_.clear();
        busyUntil_ = now + writeCycleSeconds_;
        ++writeCycles_;
    }
    writing_ = false;
    addressBytesToCome_ = 0;
}

}  // namespace orvo::emu
