#include "chart/scroll_math.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"

namespace orvo::chart {

int roundedWithin(double value, int lo, int hi) {
    if (std::isnan(value)) return lo;
    const double bounded = std::clamp(value, static_cast<double>(lo), static_cast<double>(hi));
    return static_cast<int>(std::clamp<std::int64_t>(roundHalfEven(bounded), lo, hi));
}

namespace {

// Position and steps of a bar whose full travel stands for `extent` samples.
//
// The bar's thumb is one page (a chart width) long, and a bar's value is where the thumb's left
// end sits: so the highest value is the travel less one page, and the thumb at the far right
// shows the last chart width of the extent, not an empty chart beyond it. Positions still map to
// samples as P x extent / 32767.
HScrollSetting scaledTo(float extent, float viewStart, float chartSamples) {
    HScrollSetting s;
    s.largeStep = roundedWithin(chartSamples * static_cast<float>(kHScrollTravel) / extent, 1,
                                kHScrollTravel);
    s.smallStep = roundedWithin(chartSamples / 10.0f * static_cast<float>(kHScrollTravel) / extent,
                                1, kHScrollTravel);
    s.maximum = std::max(s.minimum, kHScrollTravel - s.largeStep);
    s.position =
        roundedWithin(viewStart * static_cast<float>(kHScrollTravel) / extent, 0, s.maximum);
    return s;
}

}  // namespace

HScrollSetting memoryScale(const RecorderState& state) {
    return scaledTo(state.memorySize, state.viewStart, state.chartSamples);
}

HScrollSetting recordScale(RecorderState& state) {
    if (state.plotEnd > state.chartSamples) {
        return scaledTo(state.plotEnd, state.viewStart, state.chartSamples);
    }
    state.viewStart = 1.0f;
    HScrollSetting s;
    s.minimum = kHScrollTravel;
    s.position = kHScrollTravel;
    return s;
}

float viewStartForPosition(int position, float plotEnd) {
    const float start = static_cast<float>(position) * plotEnd / static_cast<float>(kHScrollTravel);
    return start < 1.0f ? 1.0f : start;
}

}  // namespace orvo::chart
