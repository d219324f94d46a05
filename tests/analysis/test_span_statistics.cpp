// The pointer readout and the span statistics on a RecorderState of their own, no window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "analysis/span_statistics.h"
#include "base/cp1252.h"
#include "base/numbers.h"

namespace orvo::analysis {
namespace {

const std::string kDeg = std::string(kDegreeSign) + "C";

// Sample i holds current 100 x i pA and temperature 20 + i / 10 C, for i = 1..50.
RecorderState rampRecord() {
    RecorderState s;
    s.memorySize = 1000;
    s.createRecordArrays();
    for (int i = 1; i <= 50; ++i) {
        s.recordCurrent[i] = 100.0f * static_cast<float>(i);
        s.recordTemperature[i] = 20.0f + static_cast<float>(i) / 10.0f;
    }
    s.writeIndex = 51;
    s.plotEnd = 51;
    s.viewStart = 1;
    return s;
}

std::string statistic(RecorderState& s, float a, float c, Statistic which,
                      bool compensation = false) {
    s.markStart = a;
    s.markEnd = c;
    computeStatistic(s, which, compensation);
    return s.pointerReadout;
}

TEST(IndexAt, RoundsHalvesToEvenLikeTheSharedRule) {
    for (float p : {0.0f, 0.5f, 1.5f, 2.5f, 2.4999998f, 10.5f, 11.5f, 99999.5f, 16777215.0f, -0.5f,
                    -1.5f, -2.7f, 3.7f})
        EXPECT_EQ(indexAt(p), roundHalfEven(p)) << p;
}

TEST(ValueReadout, ShowsValueConcentrationTemperatureAndUnroundedTime) {
    RecorderState s = rampRecord();
    s.conversionFactor = 4.0f;
    s.viewStart = 2;
    // Position 2 + 7.6 = 9.6 addresses index 10; the time is 9.6 x 0.5 s = 4.8 s, shown as 5s.
    EXPECT_EQ(valueReadout(s, false, 7.6f),
              "   Value = 1000.0 pA   250.0 nM   21.00" + kDeg + "   Time= 5s");
    // Compensated: 1000 - (21 - 24.55) x 100 = 1355; the temperature stays the recorded one.
    EXPECT_EQ(valueReadout(s, true, 7.6f),
              "   Value = 1355.0 pA   338.8 nM   21.00" + kDeg + "   Time= 5s");
    s.timeDivText = "Time/DIV 10s";
    s.currentDivText = "pA_nM/DIV 200";
    s.temperatureDivText = "Temp/DIV 10" + kDeg;
    s.pointerReadout = "   Samples = 3";
    EXPECT_EQ(readoutStatusLine(s),
              " Time/DIV 10s, pA_nM/DIV 200, Temp/DIV 10" + kDeg + ",    Samples = 3");
}

TEST(SpanStatistics, AnchorOnTheMovingEndShowsTheAnchorAndKeepsAnAverage) {
    RecorderState s = rampRecord();
    EXPECT_EQ(statistic(s, 9, 9, Statistic::Maximum),
              "   Max = 1000.0 pA   1000.0 nM   21.00" + kDeg);
    EXPECT_EQ(statistic(s, 9, 9, Statistic::Minimum),
              "   Min = 1000.0 pA   1000.0 nM   21.00" + kDeg);
    EXPECT_EQ(statistic(s, 9, 9, Statistic::Integral), "   Integral = 0.0 pAs   0.0 nMs");
    EXPECT_EQ(statistic(s, 9, 9, Statistic::Samples), "   Samples = 0");
    EXPECT_EQ(statistic(s, 9, 9, Statistic::Average), "   Samples = 0");
    EXPECT_EQ(s.downX, 9.0f);
}

TEST(SpanStatistics, ScanRunsFromTheAnchorAndStopsBeforeTheMovingEnd) {
    struct Case {
        float a, c;
        Statistic which;
        std::string expected;
    };
    const Case cases[] = {
        // Left to right over positions 10, 11, 12 (indices 11..13); 13 is the end and not seen.
        {10, 13, Statistic::Maximum, "   Max = 1300.0 pA   1300.0 nM   21.30" + kDeg},
        {10, 13, Statistic::Minimum, "   Min = 1100.0 pA   1100.0 nM   21.10" + kDeg},
        // Right to left from the anchor 13 down to one after the end: indices 14, 13, 12.
        {13, 10, Statistic::Maximum, "   Max = 1400.0 pA   1400.0 nM   21.40" + kDeg},
        {13, 10, Statistic::Minimum, "   Min = 1200.0 pA   1200.0 nM   21.20" + kDeg},
        // Fractional ends: K = ceil(2.2) = 3 positions 10.4, 11.4, 12.4 (indices 11, 12, 13).
        {10.4f, 12.6f, Statistic::Average, "   Average = 1200.0 pA   1200.0 nM   21.20" + kDeg},
        // Sample is the rounded distance, which differs from K here.
        {10.4f, 12.6f, Statistic::Samples, "   Samples = 2"},
        // An anchor on a half: positions 11.5, 12.5, 13.5 round to 12, 12 and 14.
        {10.5f, 13.5f, Statistic::Average, "   Average = 1266.7 pA   1266.7 nM   21.27" + kDeg},
        // 1.5 units: two samples (indices 11 and 12) averaged.
        {10, 11.5f, Statistic::Average, "   Average = 1150.0 pA   1150.0 nM   21.15" + kDeg},
        // Integral over indices 11..13 above 0 is 3600 pA x 0.5 s.
        {10, 13, Statistic::Integral, "   Integral = 1800.0 pAs   1800.0 nMs"},
        // Delta uses the two ends' indices and the distance between the chart positions.
        {10, 13, Statistic::Delta, "   Delta = 300.0 pA   300.0 nM   0.30" + kDeg + "   2s"},
        {13, 10, Statistic::Delta, "   Delta = 300.0 pA   300.0 nM   0.30" + kDeg + "   2s"},
    };
    for (const Case& k : cases) {
        RecorderState s = rampRecord();
        EXPECT_EQ(statistic(s, k.a, k.c, k.which), k.expected) << k.a << " .. " << k.c;
        EXPECT_EQ(s.downX, k.a);
    }
}

TEST(SpanStatistics, AverageNeedsMoreThanOneUnit) {
    RecorderState s = rampRecord();
    s.pointerReadout = "before";
    EXPECT_EQ(statistic(s, 10, 11, Statistic::Average), "before");
    EXPECT_EQ(statistic(s, 11, 10, Statistic::Average), "before");
}

TEST(SpanStatistics, IntegralBelowTheBaseLineIsNegativeAndConcentrationIsScaled) {
    RecorderState s = rampRecord();
    s.integralBase = 5000;
    s.conversionFactor = 2;
    // (1100 + 1200 + 1300 - 3 x 5000) x 0.5 = -5700 pAs; / 2 = -2850 nMs.
    EXPECT_EQ(statistic(s, 10, 13, Statistic::Integral), "   Integral = -5700.0 pAs   -2850.0 nMs");
}

TEST(SpanStatistics, CompensationChangesTheCurrentButNotTheTemperatures) {
    RecorderState s = rampRecord();
    s.startPointTemperature = 20.0f;
    s.compensationFactor = 1000.0f;
    // Index i: 100 i - (i / 10) x 1000 = 0 for every i: the compensated trace is flat.
    EXPECT_EQ(statistic(s, 10, 13, Statistic::Maximum, true),
              "   Max = 0.0 pA   0.0 nM   21.30" + kDeg);
    EXPECT_EQ(statistic(s, 10, 13, Statistic::Delta, true),
              "   Delta = 0.0 pA   0.0 nM   0.30" + kDeg + "   2s");
    EXPECT_EQ(statistic(s, 10, 13, Statistic::Integral, true), "   Integral = 0.0 pAs   0.0 nMs");
}

// The scan as the statistics define it, one float position after the other, for comparison
// with the loops the recorder runs.
struct ReferenceScan {
    float sum = 0, sumT = 0, max = 0, min = 0;
    ReferenceScan(const RecorderState& s, float a, float c) {
        const auto at = [&](float p) {
            const std::int64_t i = roundHalfEven(s.viewStart + p);
            const bool inside = i >= 0 && i < static_cast<std::int64_t>(s.recordCurrent.size());
            return std::pair<float, float>{inside ? s.recordCurrent[i] : 0.0f,
                                           inside ? s.recordTemperature[i] : 0.0f};
        };
        max = min = at(a).first;
        const float step = a > c ? -1.0f : 1.0f;
        for (float p = a; a > c ? p > c : p < c; p += step) {
            const auto [v, t] = at(p);
            sum += v;
            sumT += t;
            max = std::max(max, v);
            min = std::min(min, v);
        }
    }
};

TEST(SpanStatistics, EveryScanVisitsExactlyThePositionsOfTheFloatSteps) {
    RecorderState s;
    s.memorySize = 20000;
    s.createRecordArrays();
    // Irregular values, so that the order of the float sums shows as well.
    for (int i = 1; i < 20000; ++i) {
        s.recordCurrent[i] = 1000.0f * std::sin(0.37f * i) + 0.001f * i;
        s.recordTemperature[i] = 20.0f + std::cos(0.11f * i);
    }
    for (float viewStart : {1.0f, 1.5f, 100.25f, 12345.0f, 0.1f}) {
        for (float a : {10.0f, 10.4f, 10.5f, 0.3f, 1000.25f, 4096.1f, 7000.7f}) {
            for (float d :
                 {0.5f, 1.0f, 1.5f, 2.2f, 300.7f, -0.5f, -2.2f, -9.0f, -300.7f, 9000.0f}) {
                const float c = a + d;
                const ReferenceScan ref(s, a, c);
                s.markStart = a;
                s.markEnd = c;
                computeStatistic(s, Statistic::Integral, false);
                EXPECT_EQ(s.downValue, ref.sum) << viewStart << " " << a << " " << c;
                computeStatistic(s, Statistic::Maximum, false);
                EXPECT_EQ(s.downValue, ref.max) << viewStart << " " << a << " " << c;
                computeStatistic(s, Statistic::Minimum, false);
                EXPECT_EQ(s.downValue, ref.min) << viewStart << " " << a << " " << c;
                if (std::fabs(d) > 1) {
                    computeStatistic(s, Statistic::Average, false);
                    EXPECT_EQ(s.downValue, ref.sum) << viewStart << " " << a << " " << c;
                }
            }
        }
    }
}

TEST(SpanStatistics, AccumulatesInSinglePrecision) {
    // 2^24 + 1 is not a float: a double sum would show the odd 1.
    RecorderState s = rampRecord();
    s.recordCurrent[11] = 16777216.0f;
    s.recordCurrent[12] = 1.0f;
    s.recordCurrent[13] = 1.0f;
    EXPECT_EQ(statistic(s, 10, 13, Statistic::Integral),
              "   Integral = 8388608.0 pAs   8388608.0 nMs");
}

TEST(SpanStatistics, ReadsOutsideTheArraysAsZeroInsteadOfCrashing) {
    RecorderState s = rampRecord();
    s.viewStart = 990;  // positions up to 1010 on a 1001-element record
    EXPECT_EQ(statistic(s, 5, 20, Statistic::Maximum), "   Max = 0.0 pA   0.0 nM   0.00" + kDeg);
}

}  // namespace
}  // namespace orvo::analysis
