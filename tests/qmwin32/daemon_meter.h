// What the daemon's emulated meter can deliver: kxqmusb runs each module's meter on the wall clock
// from the daemon's start with the model's default settings, so a model of our own, stepped
// through the same conversions, knows every frame the module can hand out.
#pragma once

#include <set>
#include <utility>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "base/recorder_state.h"
#include "meter/meter_model.h"

namespace qmtest {

// Every frame the daemon's meter makes in its first `seconds`, in order.
inline std::vector<orvo::acquisition::AcquiredFrame> daemonMeterFrames(double seconds) {
    double now = 0.0;
    orvo::meter::MeterModel model(orvo::meter::MeterSettings{}, [&now] { return now; });
    std::vector<orvo::acquisition::AcquiredFrame> frames;
    for (int k = 1; k * 0.1 <= seconds; ++k) {
        now = k * 0.1 + 1e-6;
        if (!model.frameReady()) continue;
        const orvo::meter::MeterFrame f = model.takeFrame();
        frames.push_back(
            {f.currentValid, f.temperatureValid, f.rangeX10, f.currentRaw, f.temperatureRaw});
    }
    return frames;
}

// The currents and temperatures those frames become with the filter off, by the tick's own
// arithmetic. A reading the meter marks as not valid is none: a sample then carries the channel's
// last valid value, so a sample is the meter's when its current is one of a frame's valid
// currents and its temperature one of a frame's valid temperatures.
struct MeterReadings {
    std::set<float> currents, temperatures;
    std::size_t count(const std::pair<float, float>& sample) const {
        return currents.count(sample.first) && temperatures.count(sample.second) ? 1 : 0;
    }
};

inline MeterReadings daemonMeterSamples(double seconds) {
    MeterReadings readings;
    for (const orvo::acquisition::AcquiredFrame& f : daemonMeterFrames(seconds)) {
        orvo::RecorderState scratch;
        scratch.filterOrder = 1;
        scratch.createRecordArrays();
        orvo::acquisition::AcquiredFrame whole = f;
        whole.currentValid = whole.temperatureValid = true;
        orvo::acquisition::processFrame(scratch, &whole, 0.0f, false);
        if (f.currentValid) readings.currents.insert(scratch.liveCurrent);
        if (f.temperatureValid) readings.temperatures.insert(scratch.liveTemperature);
    }
    return readings;
}

}  // namespace qmtest
