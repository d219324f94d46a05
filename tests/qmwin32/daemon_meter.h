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

// The (current, temperature) sample each of those frames becomes with the filter off, by the
// tick's own arithmetic.
inline std::set<std::pair<float, float>> daemonMeterSamples(double seconds) {
    std::set<std::pair<float, float>> samples;
    for (const orvo::acquisition::AcquiredFrame& f : daemonMeterFrames(seconds)) {
        orvo::RecorderState scratch;
        scratch.filterOrder = 1;
        scratch.createRecordArrays();
        orvo::acquisition::processFrame(scratch, &f, 0.0f, false);
        samples.insert({scratch.liveCurrent, scratch.liveTemperature});
    }
    return samples;
}

}  // namespace qmtest
