/*
 * Plays the meter's end of the serial link in memory, turning changes of DTR into frames taken
 * from a MeterModel. The first rising edge with a frame ready leaves Idle for Start, the third
 * takes the frame and shows its flags, and each further one puts the next bit of both readings on
 * CTS and DCD. The falling edge after the last bit returns to Idle, where CTS and DCD high mean
 * that no frame is ready. A port fault makes the line calls do nothing and is kept in lineError_.
 */
#include <cmath>
#include <cstring>
#include <utility>

#include "acquisition/meter_link.h"
#include "acquisition/modem_lines.h"

namespace orvo::acquisition {

namespace {

constexpr int kStartSequenceRisingEdges = 3;  // DTR on, off, on, off, on
constexpr std::uint32_t kRawMax = (1u << kFrameDataBits) - 1;
constexpr double kCountsPerDegree = 715828.0;

}  // namespace

// The result is clamped before the cast because converting a negative or too large double to an
// unsigned integer is undefined, and a value past kRawMax would not fit the frame's bits.
std::uint32_t SimulatedMeterLines::withSerialTemperatureError(std::uint32_t raw) {
    const double shifted = std::nearbyint(raw + kSerialTemperatureErrorC * kCountsPerDegree);
    if (shifted <= 0.0) return 0;
    if (shifted >= kRawMax) return kRawMax;
    return static_cast<std::uint32_t>(shifted);
}

SimulatedMeterLines::SimulatedMeterLines(meter::MeterModel& model) : model_(model) {}

// model_ refers to what owned_ holds, so owned_ must stay declared before model_ in the class, and
// the pointer must not be null.
SimulatedMeterLines::SimulatedMeterLines(std::unique_ptr<meter::MeterModel> model)
    : owned_(std::move(model)), model_(*owned_) {}

SimulatedMeterLines::~SimulatedMeterLines() = default;

bool SimulatedMeterLines::failing() {
    // The first fault stays in lineError_ even after portFault_ is cleared; open() resets it.
    if (portFault_ != 0 && lineError_ == 0) lineError_ = portFault_;
    return portFault_ != 0;
}

bool SimulatedMeterLines::open(std::string& error) {
    if (portFault_ != 0) {
        error = "simulated meter: " + std::string(std::strerror(portFault_));
        return false;
    }
    open_ = true;
    lineError_ = 0;
    note("open ");
    phase_ = Phase::Idle;
    risingEdges_ = 0;
    ++activity_.opens;
    return true;
}

void SimulatedMeterLines::close() {
    if (!open_) return;
    open_ = false;
    note("close ");
    ++activity_.closes;
}

void SimulatedMeterLines::setRts(bool on) {
    if (!open_ || failing()) return;
    note(on ? "rts+ " : "rts- ");
    rts_ = on;
}

void SimulatedMeterLines::setBreak(bool on) {
    if (!open_ || failing()) return;
    note(on ? "brk+ " : "brk- ");
    break_ = on;
}

bool SimulatedMeterLines::notReady() {
    return phase_ == Phase::Idle && !model_.frameReady();
}

void SimulatedMeterLines::setDtr(bool on) {
    if (!open_ || failing()) return;
    note(on ? "dtr+ " : "dtr- ");
    ++activity_.dtrWrites;
    if (on == dtr_) return;
    ++activity_.dtrEdges;
    // Judged before the edge is acted on, so the falling edge that ends a frame still counts as
    // part of that frame.
    if (notReady()) ++activity_.edgesWhileBusy;
    dtr_ = on;
    if (on)
        onRisingEdge();
    else
        onFallingEdge();
}

void SimulatedMeterLines::onRisingEdge() {
    switch (phase_) {
        case Phase::Idle:
            // A clock while the meter has nothing to send is ignored, as the meter does.
            if (!model_.frameReady()) return;
            phase_ = Phase::Start;
            risingEdges_ = 1;
            return;
        case Phase::Start:
            if (++risingEdges_ < kStartSequenceRisingEdges) return;
            {
                // Taken once, at the third edge, so that all the bits clocked out later come from
                // the same frame.
                const meter::MeterFrame frame = model_.takeFrame();
                currentRaw_ = frame.currentRaw & kRawMax;
                temperatureRaw_ = withSerialTemperatureError(frame.temperatureRaw & kRawMax);
                ctsOut_ = frame.currentValid;
                dcdOut_ = frame.temperatureValid;
                dsrOut_ = frame.rangeX10;
            }
            phase_ = Phase::Bits;
            risingEdges_ = 0;
            return;
        case Phase::Bits:
            if (risingEdges_ >= kFrameDataBits) return;  // extra clocks past the last bit
            {
                // Highest bit first: with risingEdges_ at 0 the weight is kFrameDataBits - 1, and
                // the last bit has weight 0.
                const int weight = kFrameDataBits - 1 - risingEdges_;
                ctsOut_ = (currentRaw_ >> weight) & 1u;
                dcdOut_ = (temperatureRaw_ >> weight) & 1u;
            }
            ++risingEdges_;
            return;
    }
}

void SimulatedMeterLines::onFallingEdge() {
    if (phase_ == Phase::Bits && risingEdges_ >= kFrameDataBits) {
        phase_ = Phase::Idle;
        risingEdges_ = 0;
        ++activity_.framesDelivered;
    }
}

bool SimulatedMeterLines::cts() {
    if (!open_ || failing()) return false;
    note("cts? ");
    if (phase_ == Phase::Idle) return !model_.frameReady();
    if (phase_ == Phase::Start) return false;
    return ctsOut_;
}

bool SimulatedMeterLines::dcd() {
    if (!open_ || failing()) return false;
    note("dcd? ");
    if (phase_ == Phase::Idle) return !model_.frameReady();
    if (phase_ == Phase::Start) return false;
    return dcdOut_;
}

bool SimulatedMeterLines::dsr() {
    if (!open_ || failing()) return false;
    note("dsr? ");
    return dsrOut_;
}

}  // namespace orvo::acquisition
