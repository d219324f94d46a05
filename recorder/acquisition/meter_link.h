// The link between the acquisition tick and the meter. A link answers two questions per tick:
// has the meter a new frame, and what is in it. The serial link clocks the frame out of the
// modem lines; the USB module link reads it as a block of words from the module. Both hand the
// tick the same AcquiredFrame, so the arithmetic never knows which link it runs on, except for
// the link's own temperature offset.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/modem_lines.h"

namespace orvo::acquisition {

// Data bits per channel in one frame; the first bit on the wire carries weight 2^28.
inline constexpr int kFrameDataBits = 29;

// One meter frame as the tick works on it. The raw values hold the 29 data bits exactly as
// received (bit 28 = first received), whether or not the channel's valid flag is set: it is
// the tick that drops the bits of a channel without its flag.
struct AcquiredFrame {
    bool currentValid = false;
    bool temperatureValid = false;
    bool rangeX10 = false;
    std::uint32_t currentBits = 0;
    std::uint32_t temperatureBits = 0;
};

// What one tick needs from a link. Calls come from the user-interface thread only, one at a
// time. A link that cannot reach the meter says so (linkFailed) instead of handing out zeros as
// if they were a frame; the tick then repeats its last sample, and the owner reopens the link.
class MeterLink {
  public:
    virtual ~MeterLink() = default;

    // Opens the link and prepares the meter. False (with a reason in `error`) when the port or
    // unit cannot be opened; the system must then stay off. The link is closed again on failure.
    virtual bool switchOn(std::string& error) = 0;
    // Releases the link; harmless when it is not on.
    virtual void switchOff() = 0;
    virtual bool isOn() const = 0;

    // True when the meter has a new frame ready. False means the tick repeats its last sample.
    virtual bool frameReady() = 0;
    // Reads the frame; called only right after frameReady() returned true.
    virtual AcquiredFrame readFrame() = 0;
    // True when the last frameReady() or readFrame() could not reach the meter (a module call
    // failed, the device is gone, the port reports an error): its answer is not the meter's.
    virtual bool linkFailed() const = 0;
    // After a failure: closes the link and opens it again, as switching on does, without a
    // word to the user. False (with the reason) while the port or unit cannot be opened yet;
    // the link then stays on and failed, and may be reopened again later.
    virtual bool reopen(std::string& error) = 0;

    // Degrees C subtracted from every temperature after scaling: the serial path reads 3.37 C
    // higher than the module path for the same probe, the module path needs no correction.
    virtual float temperatureOffset() const = 0;
};

// The pause in the meter's switch-on sequence: a busy wait of 10000 passes of a loop that copies
// a one-character text. Its length in time is whatever the machine makes of it.
void switchOnPause();

// The serial link: the meter is clocked with DTR and answers on CTS (current), DCD
// (temperature) and DSR (range). RTS and the break state wake it up at switch-on.
class SerialMeterLink final : public MeterLink {
  public:
    // The lines are opened by switchOn() and closed by switchOff().
    explicit SerialMeterLink(std::unique_ptr<ModemLines> lines);
    ~SerialMeterLink() override;

    bool switchOn(std::string& error) override;
    void switchOff() override;
    bool isOn() const override;
    bool frameReady() override;
    AcquiredFrame readFrame() override;
    bool linkFailed() const override;
    bool reopen(std::string& error) override;
    float temperatureOffset() const override { return kSerialTemperatureOffsetC; }

    ModemLines& lines() { return *lines_; }

    static constexpr float kSerialTemperatureOffsetC = 3.37f;

  private:
    bool openAndWake(std::string& error);

    std::unique_ptr<ModemLines> lines_;
    bool on_ = false;
};

// The serial link for COM port `comPort` (1..4) as the user's port map says: a real device or
// the built-in meter simulator (see port_map.h). `appDir` is the program's directory, where a
// port map may sit beside the program. Never fails: a bad port shows up at switchOn(). The port
// map's problems are appended to `mapMessages` when given.
std::unique_ptr<SerialMeterLink> serialMeterLinkForPort(
    int comPort, const std::string& appDir, std::vector<std::string>* mapMessages = nullptr);

// Decodes the module's block of 32 words (elements 0..31 of a 41-element buffer; bit 0 of a word
// is the channel-1 line, bit 1 the channel-2 line, bit 2 the range line): word 2 carries the
// valid flags, words 3..31 the data bits from weight 2^28 down, word 30 the range.
AcquiredFrame decodeModuleBlock(const std::array<std::int32_t, 41>& block);

}  // namespace orvo::acquisition
