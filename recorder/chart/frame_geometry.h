// Where the chart's frame goes: the grid dots on the chart surface (in chart coordinates) and the
// ticks and labels around it on the main window (in twips). Plain arithmetic, no drawing, so the
// figures can be checked without a window.
#pragma once

#include <string>
#include <vector>

#include "base/recorder_state.h"

namespace orvo::chart {

struct ChartPoint {
    double x;  // sample columns from the left edge
    double y;  // value units from the bottom edge
};

struct GridDots {
    std::vector<ChartPoint> major;  // 21 x 11 dots of width 2 on every division line
    std::vector<ChartPoint> minor;  // quarter-division dots of width 1 on the inner lines
};

// Grid of 20 x 10 divisions for a chart of chartSamples columns and currentSpan height.
GridDots gridDots(float chartSamples, float currentSpan);

// A rectangle of the main window in twips.
struct TwipRect {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
};

struct TwipLine {
    double x1, y1, x2, y2;
};

enum class LabelColour { Black, CurrentTrace, TemperatureTrace };

struct TwipLabel {
    double x;  // top-left corner of the text
    double y;
    std::string text;  // UTF-8
    LabelColour colour;
};

struct FrameDecoration {
    std::vector<TwipLine> ticks;  // drawn 2 pixels wide in black
    std::vector<TwipLabel> labels;
};

// Ticks and labels around a chart at `chart`, with the current-offset scroll bar at
// nvs1Position. Reads sampleInterval, viewStart, chartSamples, currentSpan, temperatureSpan and
// temperatureBase.
FrameDecoration frameDecoration(const RecorderState& state, int nvs1Position, TwipRect chart);

// The time label of the sample at a share of the chart's width: "150s/2.5m".
std::string timeLabel(long long seconds);

// Numbers as the general format writes them: at most 15 significant digits, no exponent for
// the magnitudes a chart shows, no trailing zeros.
std::string generalNumber(double value);

}  // namespace orvo::chart
