#include "chart/fit_traces.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chart/scroll_math.h"

namespace orvo::chart {
namespace {

// The bars' travel as the window is built with it.
constexpr int kCurrentBarMin = -150;
constexpr int kCurrentBarMax = 50;
constexpr int kTemperatureBarMin = -50;
constexpr int kTemperatureBarMax = 100;

struct Extent {
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    bool empty() const { return !(low <= high); }
    void add(float v) {
        if (!std::isfinite(v)) return;  // a damaged sample is not drawn where it could be fitted
        low = std::min(low, v);
        high = std::max(high, v);
    }
};

// Of the bar positions that show [low, high] whole, the one that centres it; otherwise the one
// nearest to that centre. `window(p)` gives the values at the bottom and top edges at p.
template <typename Window>
std::pair<int, bool> bestPosition(int first, int last, const Extent& e, Window window) {
    const double middle = (static_cast<double>(e.low) + e.high) / 2.0;
    int best = first;
    bool bestWhole = false;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int p = first; p <= last; ++p) {
        const auto [bottom, top] = window(p);
        const bool whole = bottom <= e.low && e.high <= top;
        const double distance = std::fabs((static_cast<double>(bottom) + top) / 2.0 - middle);
        if ((whole && !bestWhole) || (whole == bestWhole && distance < bestDistance)) {
            best = p;
            bestWhole = whole;
            bestDistance = distance;
        }
    }
    return {best, bestWhole};
}

}  // namespace

TraceFit fitTraces(const RecorderState& s, const TraceMapping& mapping) {
    TraceMapping values = mapping;
    values.currentOffset = 0.0f;
    const auto held =
        static_cast<std::int64_t>(std::min(s.recordCurrent.size(), s.recordTemperature.size()));
    const std::int64_t first = std::max<std::int64_t>(1, roundHalfEven(s.viewStart));
    const std::int64_t last =
        std::min({roundHalfEven(s.viewStart + s.chartSamples), roundHalfEven(s.plotEnd) - 1,
                  roundHalfEven(s.writeIndex) - 1, held - 1});
    Extent current, temperature;
    for (std::int64_t i = first; i <= last; ++i) {
        const float t = s.recordTemperature[static_cast<std::size_t>(i)];
        current.add(values.currentHeight(s.recordCurrent[static_cast<std::size_t>(i)], t));
        temperature.add(t);
    }

    TraceFit fit;
    if (!current.empty()) {
        for (const CurrentDivItem& item : kCurrentDivItems) {
            const float span = 10.0f * static_cast<float>(item.valuePerDivision);
            // The chart shows heights 0 to span; a value v is drawn at v + offset.
            const auto [p, whole] =
                bestPosition(kCurrentBarMin, kCurrentBarMax, current, [span](int position) {
                    const float offset = currentOffsetForPosition(position, span);
                    return std::pair<float, float>{-offset, span - offset};
                });
            fit.current = CurrentFit{&item, p, whole};
            if (whole) break;
        }
    }
    if (!temperature.empty()) {
        for (const TemperatureDivItem& item : kTemperatureDivItems) {
            const auto span = static_cast<float>(item.span);
            const auto [p, whole] = bestPosition(
                kTemperatureBarMin, kTemperatureBarMax, temperature, [span](int position) {
                    return std::pair<float, float>{static_cast<float>(position),
                                                   static_cast<float>(position) + span};
                });
            fit.temperature = TemperatureFit{&item, p, whole};
            if (whole) break;
        }
    }
    return fit;
}

}  // namespace orvo::chart
