#include "analysis/span_statistics.h"

#include <cmath>

#include "core/cp1252.h"
#include "core/numbers.h"

namespace orvo::analysis {
namespace {

// Reads v(i) and T(i) with the bounds check and the compensation choice made once per scan.
template <bool Compensated>
struct SampleReader {
    const float* current;
    const float* temperature;
    std::int64_t size;
    float startPointTemperature;
    float compensationFactor;

    bool contains(std::int64_t i) const { return i >= 0 && i < size; }
    float value(std::int64_t i) const {
        if (!contains(i)) return 0.0f;
        if constexpr (Compensated) {
            return current[i] - (temperature[i] - startPointTemperature) * compensationFactor;
        } else {
            return current[i];
        }
    }
    float temp(std::int64_t i) const { return contains(i) ? temperature[i] : 0.0f; }
};

template <bool Compensated>
SampleReader<Compensated> readerFor(const RecorderState& s) {
    const auto size =
        static_cast<std::int64_t>(std::min(s.recordCurrent.size(), s.recordTemperature.size()));
    return {s.recordCurrent.data(), s.recordTemperature.data(), size, s.startPointTemperature,
            s.compensationFactor};
}

// Visits the indices of positions a, a +- 1, ... from the anchor towards c, c itself excluded:
// ceil(|a - c|) positions. A position that no longer changes when stepped (far beyond any
// chart) ends the scan rather than looping for ever.
template <typename Visit>
void scan(float a, float c, float viewStart, Visit&& visit) {
    if (a > c) {
        for (float p = a; p > c;) {
            visit(indexAt(viewStart + p));
            const float next = p - 1.0f;
            if (next == p) break;
            p = next;
        }
    } else if (a < c) {
        for (float p = a; p < c;) {
            visit(indexAt(viewStart + p));
            const float next = p + 1.0f;
            if (next == p) break;
            p = next;
        }
    }
}

std::string degrees(float t) {
    return formatPicture(t, "0.00") + kDegreeSign + "C";
}

template <bool Compensated>
void compute(RecorderState& s, Statistic statistic) {
    const SampleReader<Compensated> r = readerFor<Compensated>(s);
    const float a = s.markStart;
    const float c = s.markEnd;
    const std::int64_t ia = indexAt(s.viewStart + a);
    const std::int64_t ic = indexAt(s.viewStart + c);
    const float cf = s.conversionFactor;
    s.downX = s.markStart;

    switch (statistic) {
        case Statistic::Delta: {
            const float d = std::fabs(r.value(ia) - r.value(ic));
            const float dT = std::fabs(r.temp(ia) - r.temp(ic));
            const float dt = std::fabs(a - c) * s.sampleInterval;
            s.pointerReadout = "   Delta = " + formatPicture(d, "0.0 pA   ") +
                               formatPicture(d / cf, "0.0 nM   ") + degrees(dT) + "   " +
                               formatPicture(dt, "0s");
            s.downValue = d;
            break;
        }
        case Statistic::Maximum:
        case Statistic::Minimum: {
            const bool max = statistic == Statistic::Maximum;
            float m = r.value(ia);
            float mT = r.temp(ia);
            if (max) {
                scan(a, c, s.viewStart, [&](std::int64_t i) {
                    const float v = r.value(i);
                    const float t = r.temp(i);
                    if (v > m) m = v;
                    if (t > mT) mT = t;
                });
            } else {
                scan(a, c, s.viewStart, [&](std::int64_t i) {
                    const float v = r.value(i);
                    const float t = r.temp(i);
                    if (v < m) m = v;
                    if (t < mT) mT = t;
                });
            }
            s.pointerReadout = std::string(max ? "   Max = " : "   Min = ") +
                               formatPicture(m, "0.0 pA") + "   " +
                               formatPicture(m / cf, "0.0 nM") + "   " + degrees(mT);
            s.downValue = m;
            break;
        }
        case Statistic::Average: {
            if (!(std::fabs(a - c) > 1.0f)) break;
            float sum = 0.0f;
            float sumT = 0.0f;
            float k = 0.0f;
            scan(a, c, s.viewStart, [&](std::int64_t i) {
                sum += r.value(i);
                sumT += r.temp(i);
                k += 1.0f;
            });
            const float m = sum / k;
            const float mT = sumT / k;
            s.pointerReadout = "   Average = " + formatPicture(m, "0.0 pA") + "   " +
                               formatPicture(m / cf, "0.0 nM") + "   " + degrees(mT);
            s.downValue = sum;
            break;
        }
        case Statistic::Samples:
            s.pointerReadout = "   Samples = " + formatPicture(std::fabs(a - c), "0");
            break;
        case Statistic::Integral: {
            float sum = 0.0f;
            const float base = s.integralBase;
            scan(a, c, s.viewStart, [&](std::int64_t i) { sum += r.value(i) - base; });
            s.pointerReadout = "   Integral = " + formatPicture(sum * s.sampleInterval, "0.0 pAs") +
                               "   " + formatPicture(sum / cf * s.sampleInterval, "0.0 nMs");
            s.downValue = sum;
            break;
        }
    }
    s.downX = s.markStart;
}

}  // namespace

float displayedCurrent(const RecorderState& s, bool compensation, std::int64_t index) {
    return compensation ? readerFor<true>(s).value(index) : readerFor<false>(s).value(index);
}

float recordedTemperature(const RecorderState& s, std::int64_t index) {
    return readerFor<false>(s).temp(index);
}

bool onDrawnRecord(const RecorderState& s, float x) {
    return !(s.viewStart + x > s.plotEnd);
}

std::string valueReadout(const RecorderState& s, bool compensation, float x) {
    const float position = s.viewStart + x;
    const std::int64_t i = indexAt(position);
    const float v = displayedCurrent(s, compensation, i);
    return "   Value = " + formatPicture(v, "0.0 pA") + "   " +
           formatPicture(v / s.conversionFactor, "0.0 nM") + "   " +
           degrees(recordedTemperature(s, i)) +
           "   Time= " + formatPicture(position * s.sampleInterval, "0s");
}

std::string readoutStatusLine(const RecorderState& s) {
    return " " + s.timeDivText + ", " + s.currentDivText + ", " + s.temperatureDivText + ", " +
           s.pointerReadout;
}

void computeStatistic(RecorderState& s, Statistic statistic, bool compensation) {
    if (compensation)
        compute<true>(s, statistic);
    else
        compute<false>(s, statistic);
}

}  // namespace orvo::analysis
