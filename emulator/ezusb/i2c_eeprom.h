// A serial I2C EEPROM of the 24xx kind as the module carries two of them: word address of one
// or two bytes, reads that run on through the whole part, page writes that wrap inside their
// page and become real only after STOP, and a write cycle during which the part does not
// acknowledge its address (so firmware has to poll for it, as with the real parts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvo::emu {

class I2cEeprom {
  public:
    // addressBytes 1 or 2; pageSize a power of two; time in seconds of emulated time.
    I2cEeprom(uint8_t i2cAddress, std::size_t size, int addressBytes, std::size_t pageSize,
              double writeCycleSeconds);

    uint8_t i2cAddress() const { return i2cAddress_; }
    std::size_t size() const { return data_.size(); }
    int addressBytes() const { return addressBytes_; }
    // Contents as tests and the boot loader see them; they survive power cycles of the module.
    std::vector<uint8_t>& data() { return data_; }
    const std::vector<uint8_t>& data() const { return data_; }
    // Copies `bytes` from offset 0 and fills the rest with 0xFF (an erased part).
    void setContents(const std::vector<uint8_t>& bytes);
    std::size_t pointer() const { return pointer_; }
    int writeCycles() const { return writeCycles_; }  // completed page writes

    // Bus side, called by the I2C master. now = emulated seconds.
    bool select(bool read, double now);  // after START and the address byte: ACK?
    bool writeByte(uint8_t value);       // ACK?
    uint8_t readByte();
    void stop(double now);

  private:
    std::size_t wrap(std::size_t a) const { return a % data_.size(); }

    uint8_t i2cAddress_;
    int addressBytes_;
    std::size_t pageSize_;
    double writeCycleSeconds_;
    std::vector<uint8_t> data_;
    std::size_t pointer_ = 0;
    int addressBytesToCome_ = 0;
    bool writing_ = false;
    std::vector<std::pair<std::size_t, uint8_t>> pending_;
    double busyUntil_ = -1;
    int writeCycles_ = 0;
};

}  // namespace orvo::emu
