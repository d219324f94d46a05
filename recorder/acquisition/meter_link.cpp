#include "acquisition/meter_link.h"

#include <utility>

#include "acquisition/port_map.h"

namespace orvo::acquisition {

void switchOnPause() {
    const std::string source = "x";
    std::string copy;
    for (int pass = 0; pass < 10000; ++pass) {
        copy = source;
        // Keeps the compiler from dropping the copies: the pause is the work itself.
        asm volatile("" : : "g"(copy.data()) : "memory");
    }
}

SerialMeterLink::SerialMeterLink(std::unique_ptr<ModemLines> lines) : lines_(std::move(lines)) {}

SerialMeterLink::~SerialMeterLink() {
    switchOff();
}

bool SerialMeterLink::switchOn(std::string& error) {
    if (on_) return true;
    if (!openAndWake(error)) {
        // The caller shows the reason (the window in its message, orvo-record on standard error).
        return false;
    }
    on_ = true;
    return true;
}

bool SerialMeterLink::openAndWake(std::string& error) {
    if (!lines_->open(error)) return false;
    // RTS pulses the meter awake while the break holds its clock input in a known state.
    lines_->setRts(true);
    lines_->setDtr(false);
    lines_->setBreak(true);
    switchOnPause();
    lines_->setRts(false);
    lines_->setBreak(true);  // stays on for as long as the system is on
    return true;
}

bool SerialMeterLink::linkFailed() const {
    // A port whose reopening has not worked yet is as good as one that reports errors.
    return on_ && (!lines_->isOpen() || lines_->lineError() != 0);
}

bool SerialMeterLink::reopen(std::string& error) {
    if (!on_) return false;
    // The adapter may have come back under the same name; the old descriptor is dead for good.
    lines_->close();
    return openAndWake(error);
}

void SerialMeterLink::switchOff() {
    if (!on_) return;
    lines_->setBreak(false);
    lines_->close();  // RTS and DTR are left as they are
    on_ = false;
}

bool SerialMeterLink::isOn() const {
    return on_;
}

bool SerialMeterLink::frameReady() {
    if (!lines_->isOpen()) return false;
    // Both reads always happen, CTS first, as the meter expects to be polled.
    const bool cts = lines_->cts();
    const bool dcd = lines_->dcd();
    // A port that answers with an error reads every line as off, which would look ready.
    if (lines_->lineError() != 0) return false;
    return !cts && !dcd;
}

AcquiredFrame SerialMeterLink::readFrame() {
    AcquiredFrame frame;
    ModemLines& l = *lines_;
    l.setDtr(true);
    l.setDtr(false);
    l.setDtr(true);
    l.setDtr(false);
    l.setDtr(true);
    frame.currentValid = l.cts();
    frame.temperatureValid = l.dcd();
    for (int k = 0; k < kFrameDataBits; ++k) {
        l.setDtr(false);
        l.setDtr(true);
        const std::uint32_t bit = 1u << (kFrameDataBits - 1 - k);
        if (l.cts()) frame.currentBits |= bit;
        if (l.dcd()) frame.temperatureBits |= bit;
    }
    l.setDtr(false);
    frame.rangeX10 = l.dsr();
    return frame;
}

std::unique_ptr<SerialMeterLink> serialMeterLinkForPort(int comPort, const std::string& appDir,
                                                        std::vector<std::string>* mapMessages) {
    return std::make_unique<SerialMeterLink>(modemLinesForPort(comPort, appDir, mapMessages));
}

AcquiredFrame decodeModuleBlock(const std::array<std::int32_t, 41>& block) {
    AcquiredFrame frame;
    frame.currentValid = (block[2] & 1) != 0;
    frame.temperatureValid = (block[2] & 2) != 0;
    for (int k = 0; k < kFrameDataBits; ++k) {
        const std::uint32_t bit = 1u << (kFrameDataBits - 1 - k);
        if (block[3 + k] & 1) frame.currentBits |= bit;
        if (block[3 + k] & 2) frame.temperatureBits |= bit;
    }
    frame.rangeX10 = (block[30] & 4) != 0;
    return frame;
}

}  // namespace orvo::acquisition
