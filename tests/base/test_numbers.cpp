/*
 * Checks rounding, number and text formatting, code-page conversion and the sizing and placement
 * of a record. Most tests run a table of inputs against exact expected results and print the
 * failing input. The record tests build a fresh RecorderState, set only the fields the figure
 * depends on and read the derived bound or view start, so the other fields keep their defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/cp1252.h"
#include "base/numbers.h"
#include "base/recorder_state.h"

namespace orvo {
namespace {

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
    struct Case {
        double in;
        std::int64_t out;
    } cases[] = {{0.5, 0},    {1.5, 2},    {2.5, 2},
                 {-0.5, 0},   {-1.5, -2},  {-2.5, -2},
                 {2.4999, 2}, {2.5001, 3}, {16777215.0, 16777215},
                 {399.5, 400}};
    for (const auto& c : cases) EXPECT_EQ(roundHalfEven(c.in), c.out) << c.in;
}

// The picture's literal characters stay in place, and a minus goes in front of the whole text. So
// -1234.56 under a picture that starts with a plus gives "-+001'234.6 pA", with both signs.
TEST(FormatPicture, PicturesOfTheRecorder) {
    struct Case {
        double value;
        const char* picture;
        const char* text;
    } cases[] = {
        {0, "0s/", "0s/"},
        {200, "0s/", "200s/"},
        {3.3333333, "0.0m", "3.3m"},
        {0.16666667, "0.0m", "0.2m"},
        {12.345, "0.00", "12.35"},
        {-5.04, "0.0 pA", "-5.0 pA"},
        {1234.56, "+000'000.0 pA", "+001'234.6 pA"},
        {-1234.56, "+000'000.0 pA", "-+001'234.6 pA"},
        {738302.875, "+000'000.0 pA", "+738'302.9 pA"},
        {1234567.0, "+000'000.0 pA", "+1234'567.0 pA"},  // extra digits go in front
        {-0.01, "0.0", "0.0"},                           // no sign on a rounded zero
        {0.96, "0.0", "1.0"},
        {25.0, "00.0", "25.0"},
        {7.0, "00.0", "07.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatPicture(c.value, c.picture), c.text) << c.value << " " << c.picture;
    }
}

TEST(ShortestFloat, ReadsBackAsTheSameFloat) {
    EXPECT_EQ(shortestFloat(0.1f), "0.1");
    EXPECT_EQ(shortestFloat(1800.0f), "1800");
    // Whole values print without a decimal point or exponent, and negative zero loses its sign.
    EXPECT_EQ(shortestFloat(-200.0f), "-200");
    EXPECT_EQ(shortestFloat(0.0f), "0");
    EXPECT_EQ(shortestFloat(-0.0f), "0");
    EXPECT_EQ(shortestFloat(24.55f), "24.55");
    EXPECT_EQ(shortestFloat(100000.0f), "100000");
    EXPECT_EQ(shortestFloat(0.02f), "0.02");
}

// Blanks inside the number are skipped, and reading stops at the first character that doesn't fit:
// "1,5" gives 1, and "1e" without exponent digits also gives 1. Text without a leading number, and
// a number too large for a double such as "1e999", give 0.
TEST(TextValue, ReadsTheNumberAtTheStart) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"", 0},     {"abc", 0},   {"12.5", 12.5},   {" 1 2 . 5 ", 12.5}, {"-3.25xyz", -3.25},
        {"+7", 7},   {".5", 0.5},  {"1,5", 1},       {"1e3", 1000},       {"2E-1", 0.2},
        {"1e", 1},   {"-", 0},     {".", 0},         {"inf", 0},          {"nan", 0},
        {"0x10", 0}, {"1e999", 0}, {"24.55", 24.55},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(textValue(c.text), c.value) << c.text;
}

TEST(Cp1252, DegreeSignAndRoundTrip) {
    // The literal is split because C is a hex digit and would otherwise be read as part of the
    // \xB0 escape.
    EXPECT_EQ(utf8ToCp1252("10 \u00B0C"), std::string("10 \xB0"
                                                      "C"));
    EXPECT_EQ(cp1252ToUtf8("\xB0"), kDegreeSign);
    EXPECT_EQ(cp1252ToUtf8("\x80"), "\u20AC");
    // All 256 byte values must survive the round trip, including those the code page leaves
    // unassigned.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(utf8ToCp1252(cp1252ToUtf8(all)), all);
    EXPECT_EQ(utf8ToCp1252("\u4E2D"), "?");  // not in the code page
    EXPECT_EQ(utf8ToCp1252("a\xC3"), "a?");  // cut-off sequence
}

TEST(RecordArrays, BoundIsTheMemorySizeRoundedAndNeverUndefined) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, std::size_t> cases[] = {
        {100000.0f, 100000},
        {5000000.0f, 5000000},
        {2.5f, 2},
        {3.5f, 4},
        {0.4f, 0},
        {-5.0f, 0},
        {nan, 0},
        {-inf, 0},
        {inf, 16777216},
        {1e30f, 16777216},
    };
    for (const auto& [size, bound] : cases) {
        RecorderState state;
        state.memorySize = size;
        EXPECT_EQ(state.recordArrayBound(), bound) << size;
    }
    // The arrays have one element more than the bound, so that the bound itself is a valid index:
    // 200000.4 rounds to 200000 and gives 200001 elements.
    RecorderState state;
    state.memorySize = 200000.4f;
    state.createRecordArrays();
    EXPECT_EQ(state.recordCurrent.size(), 200001u);
    EXPECT_EQ(state.recordTemperature.size(), 200001u);
}

TEST(RecordView, NewestSampleViewLeavesATenthOfTheChartFree) {
    RecorderState state;
    state.chartSamples = 400;
    state.writeIndex = 1000;
    // 1000 - 0.9 x 400 = 640. With 300 the same sum is -60, and the view start is held at 1.
    EXPECT_EQ(state.viewStartOnNewest(), 640.0f);
    state.writeIndex = 300;
    EXPECT_EQ(state.viewStartOnNewest(), 1.0f) << "a record shorter than the chart";
}

}  // namespace
}  // namespace orvo
