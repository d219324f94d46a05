// Figures of the chart that need no window: scale texts, frame labels and ticks, grid dots,
// scroll-bar ranges and the window layout.
#include <gtest/gtest.h>

#include "chart/frame_geometry.h"
#include "chart/scale_tables.h"
#include "chart/scroll_math.h"
#include "chart/trace_mapping.h"
#include "chart/window_layout.h"

namespace orvo::chart {
namespace {

// Keeps the order in which the decoration lists its labels, so the comparisons below also pin that
// order: times from left to right, scales from top to bottom.
std::vector<std::string> labelTexts(const FrameDecoration& d, LabelColour colour) {
    std::vector<std::string> out;
    for (const auto& l : d.labels)
        if (l.colour == colour) out.push_back(l.text);
    return out;
}

// Left, top, width and height in twips, the same chart rectangle that windowLayout gives for a
// 12000 x 9000 window.
const TwipRect kChart{30, 1950, 10580, 5200};

// 400 columns at 0.5 s span 200 s, so five time labels lie 50 s apart. The bar value -10 puts the
// bottom of the 2000 span at -200, and the six current labels rise from there in steps of 400.
TEST(ChartFrame, StartUpScalesGiveTheDesignLabels) {
    RecorderState state;  // 400 columns, span 2000, temperature span 100, base 0, 2 samples/s
    const FrameDecoration d = frameDecoration(state, -10, kChart);
    EXPECT_EQ(
        labelTexts(d, LabelColour::Black),
        (std::vector<std::string>{"0s/0.0m", "50s/0.8m", "100s/1.7m", "150s/2.5m", "200s/3.3m"}));
    EXPECT_EQ(labelTexts(d, LabelColour::CurrentTrace),
              (std::vector<std::string>{"1800", "1400", "1000", "600", "200", "-200"}));
    EXPECT_EQ(labelTexts(d, LabelColour::TemperatureTrace),
              (std::vector<std::string>{"100\u00B0C", "80\u00B0C", "60\u00B0C", "40\u00B0C",
                                        "20\u00B0C", "0\u00B0C"}));
}

// Sample 1 is time zero, so view start 401 gives (401 - 1) x 0.5 s = 200 s. An index below 1 is
// held at zero time.
TEST(ChartFrame, FirstTimeLabelFollowsTheViewStart) {
    struct Case {
        float viewStart;
        float sampleInterval;
        float chartSamples;
        const char* first;
    };
    const Case cases[] = {
        {401, 0.5f, 400, "200s/3.3m"},
        {0, 1.0f, 400, "0s/0.0m"},  // index 0 from a data file: not "-1s"
        {1, 0.2f, 100000, "0s/0.0m"},
    };
    for (const Case& c : cases) {
        RecorderState state;
        state.viewStart = c.viewStart;
        state.sampleInterval = c.sampleInterval;
        state.chartSamples = c.chartSamples;
        EXPECT_EQ(labelTexts(frameDecoration(state, -10, kChart), LabelColour::Black).front(),
                  c.first)
            << c.viewStart;
    }
}

TEST(ChartFrame, MinuteLabelsRoundTenthsHalvesToEven) {
    // Tenths of a minute are seconds / 6: 9 s (1.5 tenths) and 15 s (2.5) both round to the even
    // 0.2m, 27 s (4.5) to 0.4m.
    const std::pair<long long, const char*> cases[] = {
        {0, "0s/0.0m"},     {3, "3s/0.0m"},      {9, "9s/0.2m"},    {15, "15s/0.2m"},
        {21, "21s/0.4m"},   {27, "27s/0.4m"},    {33, "33s/0.6m"},  {200, "200s/3.3m"},
        {250, "250s/4.2m"}, {600, "600s/10.0m"}, {-9, "-9s/-0.2m"}, {-3, "-3s/0.0m"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(timeLabel(seconds), text) << seconds;
}

// The bar value 50 lifts the bottom current label to 1000. The temperature labels start at the
// base -50 and rise by a fifth of the span, 0.2 degrees, with the decimal shown only where it
// isn't zero.
TEST(ChartFrame, LabelsFollowOffsetBaseAndSpan) {
    RecorderState state;
    state.temperatureSpan = 1;  // "0.1 C"
    state.temperatureBase = -50;
    const FrameDecoration d = frameDecoration(state, 50, kChart);
    EXPECT_EQ(labelTexts(d, LabelColour::CurrentTrace),
              (std::vector<std::string>{"3000", "2600", "2200", "1800", "1400", "1000"}));
    EXPECT_EQ(labelTexts(d, LabelColour::TemperatureTrace),
              (std::vector<std::string>{"-49\u00B0C", "-49.2\u00B0C", "-49.4\u00B0C",
                                        "-49.6\u00B0C", "-49.8\u00B0C", "-50\u00B0C"}));
}

// A view or span restored from a damaged file lies far outside 64-bit sample arithmetic; the
// labels are still formed (the sanitizer build traps any overflow on the way).
TEST(ChartFrame, DamagedViewAndSpanStillGiveLabels) {
    // -9.2e18 lies just inside the 64-bit range, which ends near -9.22e18, while 1e30 is far
    // outside it on either side. Only the label counts are compared, as the texts carry no useful
    // figure here.
    for (const float damaged : {-1e30f, -9.2e18f, 1e30f}) {
        RecorderState state;
        state.viewStart = damaged;
        state.chartSamples = damaged;
        state.currentSpan = damaged;
        const FrameDecoration d = frameDecoration(state, 100, kChart);
        EXPECT_EQ(labelTexts(d, LabelColour::Black).size(), 5u) << damaged;
        EXPECT_EQ(labelTexts(d, LabelColour::CurrentTrace).size(), 6u) << damaged;
    }
}

// The indices depend on the order of the lists: labels[4] is the last of the five time labels and
// labels[5] the top current label. Inserting a tick or label earlier in a list shifts these checks
// to another element.
TEST(ChartFrame, TicksAndLabelsSitAtTheirTwipPositions) {
    RecorderState state;
    const FrameDecoration d = frameDecoration(state, -10, kChart);
    ASSERT_EQ(d.ticks.size(), 11u);
    // Under the chart: L + W x 0.003 from the bottom edge 100 twips down.
    EXPECT_DOUBLE_EQ(d.ticks[0].x1, 30 + 10580 * 0.003);
    EXPECT_DOUBLE_EQ(d.ticks[0].y1, 1950 + 5200);
    EXPECT_DOUBLE_EQ(d.ticks[0].y2, 1950 + 5200 + 100);
    // At the right: from the right edge 100 twips out, at T + H x 0.405.
    EXPECT_DOUBLE_EQ(d.ticks[7].x1, 30 + 10580);
    EXPECT_DOUBLE_EQ(d.ticks[7].x2, 30 + 10580 + 100);
    EXPECT_DOUBLE_EQ(d.ticks[7].y1, 1950 + 5200 * 0.405);
    const TwipLabel& lastTime = d.labels[4];
    EXPECT_DOUBLE_EQ(lastTime.x, 30 + 10580 * 0.97);
    EXPECT_DOUBLE_EQ(lastTime.y, 1950 + 5200 + 190);
    const TwipLabel& topCurrent = d.labels[5];
    EXPECT_DOUBLE_EQ(topCurrent.x, 30 + 10580 + 170);
    EXPECT_DOUBLE_EQ(topCurrent.y, 1950 - 100);
}

TEST(ChartFrame, GridHasMajorAndQuarterDivisionDots) {
    // 20 time divisions of 20 samples and 10 current divisions of 200 have 21 x 11 = 231
    // crossings.
    const GridDots dots = gridDots(400, 2000);
    EXPECT_EQ(dots.major.size(), 231u);
    // The minor dots come in two runs. First 19 inner vertical lines carry 41 dots each, 2000 / 40
    // = 50 apart; then 9 inner horizontal lines carry 81 dots each, 400 / 80 = 5 apart. Index 19 x
    // 41 + 1 is therefore the second dot of the first horizontal line.
    EXPECT_EQ(dots.minor.size(), 19u * 41 + 9u * 81);
    EXPECT_DOUBLE_EQ(dots.major.back().x, 400);
    EXPECT_DOUBLE_EQ(dots.major.back().y, 2000);
    EXPECT_DOUBLE_EQ(dots.minor[1].y, 50);  // a quarter of a 200 division
    EXPECT_DOUBLE_EQ(dots.minor[19 * 41 + 1].x, 5);
}

TEST(ChartScales, ItemsGiveSamplesAndTexts) {
    // The chart is 20 divisions wide: 20 x 10 s / 0.5 s = 400 samples.
    EXPECT_EQ(chartSamplesFor(0.5f, 10), 400.0f);
    EXPECT_EQ(chartSamplesFor(0.5f, 1000), 40000.0f);
    EXPECT_EQ(chartSamplesFor(1.0f / 5.0f, 1000), 100000.0f);
    EXPECT_EQ(timeDivText(kTimeDivItems[3]), "Time/DIV 10s");
    EXPECT_EQ(currentDivText(kCurrentDivItems[9]), "pA_nM/DIV 10,000");
    // The argument is the whole temperature span, and a division is a tenth of it: 1 gives 0.1
    // degrees and 120 gives 12.
    EXPECT_EQ(temperatureDivText(1), "Temp/DIV 0.1\u00B0C");
    EXPECT_EQ(temperatureDivText(120), "Temp/DIV 12\u00B0C");
    RecorderState state;
    state.timeDivText = "Time/DIV 10s";
    state.currentDivText = "pA_nM/DIV 200";
    state.temperatureDivText = temperatureDivText(100);
    EXPECT_EQ(statusLine(state), " Time/DIV 10s, pA_nM/DIV 200, Temp/DIV 10\u00B0C,");
}

TEST(ChartScroll, RecordOfThousandSamplesAtFourHundredColumns) {
    RecorderState state;
    state.plotEnd = 1001;
    state.viewStart = 1;
    // The bar's range of 32767 stands for the whole record. A page is 32767 x 400 / 1001 = 13094
    // after rounding, and the small step is a tenth of that.
    const HScrollSetting s = recordScale(state);
    EXPECT_EQ(s.minimum, 0);
    EXPECT_EQ(s.maximum, 32767 - 13094) << "the thumb's page ends at the record's end";
    EXPECT_EQ(s.largeStep, 13094);
    EXPECT_EQ(s.smallStep, 1309);
    // Half the bar's range leads to about half of 1001. Position 0 would give 0, but the view
    // starts at sample 1 at the earliest.
    EXPECT_NEAR(viewStartForPosition(16384, 1001), 500.5, 0.05);
    EXPECT_EQ(viewStartForPosition(0, 1001), 1.0f);
}

// All 300 samples fit in the 400 columns, so minimum and maximum coincide. recordScale also writes
// to the state it is given: the view start of 57 goes back to 1.
TEST(ChartScroll, ShortRecordGivesABarWithoutTravel) {
    RecorderState state;
    state.plotEnd = 300;
    state.viewStart = 57;
    const HScrollSetting s = recordScale(state);
    EXPECT_EQ(s.minimum, 32767);
    EXPECT_EQ(s.maximum, 32767);
    EXPECT_EQ(state.viewStart, 1.0f);
}

TEST(ChartScroll, FiguresOutsideTheBarAreBroughtInside) {
    RecorderState state;
    state.memorySize = 5000000;
    state.chartSamples = 20;  // steps round to 0
    state.viewStart = 1;
    // 32767 x 20 / 5000000 is about 0.13, which rounds to 0; both steps are raised to 1 so that
    // the bar still moves.
    HScrollSetting s = memoryScale(state);
    EXPECT_EQ(s.largeStep, 1);
    EXPECT_EQ(s.smallStep, 1);
    // A record shortened by an edit leaves the view beyond its end.
    state.plotEnd = 1000;
    state.viewStart = 5000;
    s = recordScale(state);
    EXPECT_EQ(s.position, s.maximum);
}

// Chart width and height follow the window by fixed margins: 12000 - 1420 = 10580 and 9000 - 3800
// = 5200. At the minimum size, setting the flag takes 740 twips from the chart's height, 2700
// against 1960.
TEST(WindowLayoutFigures, BothLayoutsAndTheMinimum) {
    WindowLayout l = windowLayout(12000, 9000, false);
    EXPECT_DOUBLE_EQ(l.p1.left, 30);
    EXPECT_DOUBLE_EQ(l.p1.top, 1950);
    EXPECT_DOUBLE_EQ(l.p1.width, 10580);
    EXPECT_DOUBLE_EQ(l.p1.height, 5200);
    EXPECT_DOUBLE_EQ(l.nhs1.width, 10800);
    EXPECT_DOUBLE_EQ(l.nhs1.top, 7570);
    EXPECT_DOUBLE_EQ(l.nvs1.left, 11450);
    EXPECT_DOUBLE_EQ(l.nvs2.left, 11680);
    EXPECT_DOUBLE_EQ(l.nvs1.height, 5300);
    EXPECT_DOUBLE_EQ(l.nvs2.height, 5300);
    l = windowLayout(kMinimumWindowWidth, kMinimumWindowHeight, true);
    EXPECT_DOUBLE_EQ(l.p1.width, 7580);
    EXPECT_DOUBLE_EQ(l.p1.height, 1960);
    EXPECT_DOUBLE_EQ(l.nt1.top, 6500 - 2100 + 270);
    EXPECT_DOUBLE_EQ(l.nt1.width, 9000 - 160);
    EXPECT_DOUBLE_EQ(windowLayout(9000, 6500, false).p1.height, 2700);
}

// Heights are counted from the chart's bottom edge in units of the current span, so 100 degrees on
// a span of 100 reach 2000.
TEST(TraceHeights, ConversionCompensationAndTemperature) {
    RecorderState state;  // offset 200, span 2000, temperature span 100
    TraceMapping m = TraceMapping::from(state, false, false);
    EXPECT_FLOAT_EQ(m.temperatureHeight(100), 2000);  // the top edge at 100 degrees
    state.conversionFactor = 2;
    m = TraceMapping::from(state, false, true);
    // The last flag selects concentration: 1000 / 2 = 500, plus the offset of 200.
    EXPECT_FLOAT_EQ(m.currentHeight(1000, 0), 500 + 200);
    m = TraceMapping::from(state, true, false);
    // Compensation subtracts (26.55 - 24.55) x 100 = 200 from 1000. The conversion factor is still
    // 2 but has no effect with its flag off.
    EXPECT_FLOAT_EQ(m.currentHeight(1000, 26.55f), 800 + 200);
    state.temperatureBase = 20;
    EXPECT_FLOAT_EQ(TraceMapping::from(state, false, false).temperatureHeight(20), 0);
    const std::vector<float> samples{0, 1, 2};
    EXPECT_EQ(sampleAt(samples, 2), 2.0f);
    // Index 3 is one past the end of three samples; indices outside the record read as 0.
    EXPECT_EQ(sampleAt(samples, 3), 0.0f);
    EXPECT_EQ(sampleAt(samples, -1), 0.0f);
}

}  // namespace
}  // namespace orvo::chart
