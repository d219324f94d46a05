#include "analysis/span_statistics.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/cp1252.h"
#include "base/numbers.h"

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

    bool contains(std::int64_t i) const {
        return static_cast<std::uint64_t>(i) < static_cast<std::uint64_t>(size);
    }
    template <bool Checked = true>
    float value(std::int64_t i) const {
        if (Checked && !contains(i)) return 0.0f;
        if constexpr (Compensated) {
            return current[i] - (temperature[i] - startPointTemperature) * compensationFactor;
        } else {
            return current[i];
        }
    }
    template <bool Checked = true>
    float temp(std::int64_t i) const {
        return !Checked || contains(i) ? temperature[i] : 0.0f;
    }
};

template <bool Compensated>
SampleReader<Compensated> readerFor(const RecorderState& s) {
    const auto size =
        static_cast<std::int64_t>(std::min(s.recordCurrent.size(), s.recordTemperature.size()));
    return {s.recordCurrent.data(), s.recordTemperature.data(), size, s.startPointTemperature,
            s.compensationFactor};
}

// The largest power of two that divides v: every sum of such values with 1 stays a multiple of
// it. Infinite for 0, which divides into nothing.
double granularity(float v) {
    if (v == 0.0f) return INFINITY;
    int exponent = 0;
    const float mantissa = std::frexp(std::fabs(v), &exponent);
    const auto bits = static_cast<std::uint32_t>(std::ldexp(mantissa, 24));
    return std::ldexp(static_cast<double>(bits & (~bits + 1u)), exponent - 24);
}

// The scan's indices as one run of consecutive indices inside the arrays, when that is exactly
// what the single-precision positions give: every position a +- k and viewStart + (a +- k) is
// then a float without rounding (all are multiples of one power of two and small enough), and
// viewStart + a is not a half, whose rounding to even would take some index twice.
struct Run {
    std::int64_t first = 0;
    std::int64_t count = 0;
    int step = 1;
};

std::optional<Run> consecutiveRun(float a, float c, float viewStart, std::int64_t size) {
    const double grain = std::min({granularity(a), granularity(viewStart), 1.0});
    const double reach =
        std::fabs(static_cast<double>(viewStart)) +
        std::max(std::fabs(static_cast<double>(a)), std::fabs(static_cast<double>(c))) + 1.0;
    if (!(reach < 16777216.0 * grain)) return std::nullopt;
    const double start = static_cast<double>(viewStart) + a;  // exact, as shown above
    if (start - std::floor(start) == 0.5) return std::nullopt;
    Run run;
    run.step = a > c ? -1 : 1;
    run.count = static_cast<std::int64_t>(std::ceil(std::fabs(static_cast<double>(a) - c)));
    run.first = std::llrint(start);
    const std::int64_t last = run.first + run.step * (run.count - 1);
    if (run.count < 1 || std::min(run.first, last) < 0 || std::max(run.first, last) >= size)
        return std::nullopt;
    return run;
}

// Visits the indices of positions a, a +- 1, ... from the anchor towards c, c itself excluded:
// ceil(|a - c|) positions, in that order, since float sums depend on it. Both ends must lie
// where stepping by one still changes a float (below 2^24); ends beyond that, or NaN, come only
// from a damaged state and visit nothing. The accumulator travels by value and the scan is a
// function of its own, so its sums stay in registers instead of being spilled by the text
// formatting around it.
template <typename Accumulator>
[[gnu::noinline]] Accumulator scan(float a, float c, float viewStart, Accumulator acc) {
    constexpr float kExact = 16777216.0f;
    if (!(std::fabs(a) < kExact && std::fabs(c) < kExact)) return acc;
    if (const std::optional<Run> run = consecutiveRun(a, c, viewStart, acc.r.size)) {
        // The common case: plain loops over the arrays, no rounding and no bounds per sample.
        const std::int64_t end = run->first + run->step * run->count;
        if (run->step > 0) {
            for (std::int64_t i = run->first; i < end; ++i) acc.template visit<false>(i);
        } else {
            for (std::int64_t i = run->first; i > end; --i) acc.template visit<false>(i);
        }
        return acc;
    }
    if (a > c) {
        for (float p = a; p > c; p -= 1.0f) acc.visit(indexAt(viewStart + p));
    } else {
        for (float p = a; p < c; p += 1.0f) acc.visit(indexAt(viewStart + p));
    }
    return acc;
}

template <bool Compensated, bool Largest>
struct Extremes {
    SampleReader<Compensated> r;
    float m;
    float mT;
    template <bool Checked = true>
    void visit(std::int64_t i) {
        const float v = r.template value<Checked>(i);
        const float t = r.template temp<Checked>(i);
        if (Largest ? v > m : v < m) m = v;
        if (Largest ? t > mT : t < mT) mT = t;
    }
};

template <bool Compensated>
struct Sums {
    SampleReader<Compensated> r;
    float sum = 0.0f;
    float sumT = 0.0f;
    float k = 0.0f;
    template <bool Checked = true>
    void visit(std::int64_t i) {
        sum += r.template value<Checked>(i);
        sumT += r.template temp<Checked>(i);
        k += 1.0f;
    }
};

template <bool Compensated>
struct Integral {
    SampleReader<Compensated> r;
    float base;
    float sum = 0.0f;
    template <bool Checked = true>
    void visit(std::int64_t i) {
        sum += r.template value<Checked>(i) - base;
    }
};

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
            float m = 0.0f;
            float mT = 0.0f;
            if (max) {
                const auto e = scan(a, c, s.viewStart,
                                    Extremes<Compensated, true>{r, r.value(ia), r.temp(ia)});
                m = e.m;
                mT = e.mT;
            } else {
                const auto e = scan(a, c, s.viewStart,
                                    Extremes<Compensated, false>{r, r.value(ia), r.temp(ia)});
                m = e.m;
                mT = e.mT;
            }
            s.pointerReadout = std::string(max ? "   Max = " : "   Min = ") +
                               formatPicture(m, "0.0 pA") + "   " +
                               formatPicture(m / cf, "0.0 nM") + "   " + degrees(mT);
            s.downValue = m;
            break;
        }
        case Statistic::Average: {
            if (!(std::fabs(a - c) > 1.0f)) break;
            const Sums<Compensated> sums = scan(a, c, s.viewStart, Sums<Compensated>{r});
            const float m = sums.sum / sums.k;
            const float mT = sums.sumT / sums.k;
            s.pointerReadout = "   Average = " + formatPicture(m, "0.0 pA") + "   " +
                               formatPicture(m / cf, "0.0 nM") + "   " + degrees(mT);
            s.downValue = sums.sum;
            break;
        }
        case Statistic::Samples:
            s.pointerReadout = "   Samples = " + formatPicture(std::fabs(a - c), "0");
            break;
        case Statistic::Integral: {
            const float sum = scan(a, c, s.viewStart, Integral<Compensated>{r, s.integralBase}).sum;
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
