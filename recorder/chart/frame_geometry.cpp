#include "chart/frame_geometry.h"

#include <cstdint>
#include <cstdio>

#include "base/cp1252.h"
#include "base/numbers.h"

namespace orvo::chart {

GridDots gridDots(float chartSamples, float currentSpan) {
    const double dx = static_cast<double>(roundHalfEven(chartSamples / 20.0f));
    const double dy = static_cast<double>(roundHalfEven(currentSpan / 10.0f));
    GridDots dots;
    dots.major.reserve(21 * 11);
    for (int i = 0; i <= 20; ++i) {
        for (int k = 0; k <= 10; ++k) dots.major.push_back({i * dx, k * dy});
    }
    dots.minor.reserve(19 * 41 + 9 * 81);
    for (int i = 1; i <= 19; ++i) {
        for (int k = 0; k <= 40; ++k) dots.minor.push_back({i * dx, k * dy / 4});
    }
    for (int k = 1; k <= 9; ++k) {
        for (int i = 0; i <= 80; ++i) dots.minor.push_back({i * dx / 4, k * dy});
    }
    return dots;
}

std::string timeLabel(long long seconds) {
    // Tenths of a minute are seconds / 6, rounded halves to even from the whole numbers: the
    // binary value of seconds / 60 would round 9 s up but 15 s and 27 s down.
    // Unsigned, so the most negative value (a damaged view start) has a magnitude too.
    const unsigned long long magnitude = seconds < 0
                                             ? 0ULL - static_cast<unsigned long long>(seconds)
                                             : static_cast<unsigned long long>(seconds);
    unsigned long long tenths = magnitude / 6;
    const unsigned long long twiceRest = 2 * (magnitude % 6);
    if (twiceRest > 6 || (twiceRest == 6 && tenths % 2 == 1)) ++tenths;
    std::string minutes = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "m";
    if (seconds < 0 && tenths != 0) minutes = "-" + minutes;
    return formatPicture(static_cast<double>(seconds), "0s/") + minutes;
}

std::string generalNumber(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    std::string text(buffer);
    if (text == "-0") text = "0";
    return text;
}

FrameDecoration frameDecoration(const RecorderState& state, int nvs1Position, TwipRect chart) {
    const double L = chart.left;
    const double T = chart.top;
    const double W = chart.width;
    const double H = chart.height;
    FrameDecoration out;

    // Ticks every five time divisions under the chart and every two value divisions at its right.
    for (double f : {0.003, 0.253, 0.501, 0.75, 1.0}) {
        const double x = L + W * f;
        out.ticks.push_back({x, T + H, x, T + H + 100});
    }
    for (double f : {0.005, 0.205, 0.405, 0.6, 0.8, 1.0}) {
        const double y = T + H * f;
        out.ticks.push_back({L + W, y, L + W + 100, y});
    }

    // Time labels: seconds from the first sample of the record at each quarter of the width.
    // The sample numbers are whole and far below 2^53 from any menu, so doubles hold them exactly;
    // unlike 64-bit integers they also take a view restored from a damaged file without overflow.
    const std::int64_t rate = roundHalfEven(1.0f / state.sampleInterval);
    const double s0 = static_cast<double>(roundHalfEven(state.viewStart)) - 1.0;
    const double n = static_cast<double>(roundHalfEven(state.chartSamples));
    const int shares[] = {0, 25, 50, 75, 100};
    const double places[] = {0, 0.22, 0.47, 0.72, 0.97};
    for (int i = 0; i < 5; ++i) {
        long long t;
        if (rate == 0) {
            t = 0;  // a sample interval above two seconds cannot come from the menus
        } else if (shares[i] == 0) {
            t = roundHalfEven(s0 / static_cast<double>(rate));
            if (t == -1) t = 0;  // a view starting at index 0 is still the record's start
        } else {
            const double sample = s0 + n * shares[i] / 100.0;
            t = roundHalfEven(sample / static_cast<double>(rate));
        }
        out.labels.push_back({L + W * places[i], T + H + 190, timeLabel(t), LabelColour::Black});
    }

    // Current labels: the value at each tick at the right, just above it. Formed in doubles (exact
    // for any span the menus offer) so a span restored from a damaged file cannot overflow the
    // products.
    const double c = static_cast<double>(roundHalfEven(state.currentSpan));
    const double shift = c * nvs1Position / 100.0;
    const double labelX = L + W + 170;
    const struct {
        double y;
        int hundredths;
    } currentRows[] = {
        {T - 100, 100},         {T + H * 16 / 100, 80}, {T + H * 36 / 100, 60},
        {T + H * 55 / 100, 40}, {T + H * 75 / 100, 20}, {T + H * 94 / 100, 0},
    };
    for (const auto& row : currentRows) {
        const double value = c * row.hundredths / 100.0 + shift;
        out.labels.push_back({labelX, row.y, generalNumber(value), LabelColour::CurrentTrace});
    }

    // Temperature labels: the value at each tick at the right, just under it.
    const double S = state.temperatureSpan;
    const double B = state.temperatureBase;
    const std::string degrees = std::string(kDegreeSign) + "C";
    const float top = static_cast<float>(state.temperatureSpan) + state.temperatureBase;
    out.labels.push_back(
        {labelX, T + 100, shortestFloat(top) + degrees, LabelColour::TemperatureTrace});
    const struct {
        double y;
        int tenths;
    } temperatureRows[] = {
        {T + H * 22 / 100, 8}, {T + H * 42 / 100, 6}, {T + H * 61 / 100, 4}, {T + H * 81 / 100, 2}};
    for (const auto& row : temperatureRows) {
        out.labels.push_back({labelX, row.y, generalNumber(S / 10 * row.tenths + B) + degrees,
                              LabelColour::TemperatureTrace});
    }
    out.labels.push_back({labelX, T + H, shortestFloat(state.temperatureBase) + degrees,
                          LabelColour::TemperatureTrace});
    return out;
}

}  // namespace orvo::chart
