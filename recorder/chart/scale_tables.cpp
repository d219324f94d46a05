/*
 * Turns scale choices into a sample count and status bar texts; statusLine only joins the three
 * texts already held in the state.
 */
#include "chart/scale_tables.h"

#include "base/cp1252.h"
#include "base/numbers.h"

namespace orvo::chart {

float chartSamplesFor(float sampleInterval, int secondsPerDivision) {
    const float samplesPerSecond = 1.0f / sampleInterval;
    // At 0.5 s per sample and 10 s per division: 2 x 10 x 20 = 400 samples.
    return samplesPerSecond * static_cast<float>(secondsPerDivision) * 20.0f;
}

std::string timeDivText(const TimeDivItem& item) {
    return "Time/DIV " + std::string(item.caption);
}

std::string currentDivText(const CurrentDivItem& item) {
    return "pA_nM/DIV " + std::string(item.caption);
}

std::string temperatureDivText(std::int16_t temperatureSpan) {
    // The span covers ten divisions, so 100 gives 10 per division.
    return "Temp/DIV " + shortestFloat(static_cast<float>(temperatureSpan) / 10.0f) + kDegreeSign +
           "C";
}

std::string statusLine(const RecorderState& state) {
    return " " + state.timeDivText + ", " + state.currentDivText + ", " + state.temperatureDivText +
           ",";
}

}  // namespace orvo::chart
