// The readout texts: number pictures by sign and range, compensation, unit swap, temperature.
#include <gtest/gtest.h>

#include "base/readout_text.h"

namespace orvo {
namespace {

// One row pairs live readings and display choices with the exact texts expected, including sign,
// padding zeros and blanks.
struct Case {
    const char* what;
    float current;
    float temperature;
    // 0 gives six digits and a tenth, 1 gives seven digits without decimals, so 1234.7 becomes
    // +0'001'235.
    float rangeX10;
    bool compensation;
    bool displayInPa;
    // pA per nM: 500 pA at 250 reads 2.0 nM, while at 1 both units show the same number.
    float conversionFactor;
    // Holds the chosen unit and t1 the other one, so displayInPa = false swaps them.
    const char* t2;
    const char* t1;
    const char* t4;
};

const Case kCases[] = {
    {"zero counts as non-negative", 0, 0, 0, false, true, 1, "+000'000.0 pA", "+000'000.0 nM",
     "0.00\u00B0C"},
    {"normal range rounds to a tenth", 1234.56f, 36.1f, 0, false, true, 1, "+001'234.6 pA",
     "+001'234.6 nM", "36.10\u00B0C"},
    {"negative value: minus before the blank sign position", -12.3f, 0, 0, false, true, 1,
     "- 000'012.3 pA", "- 000'012.3 nM", "0.00\u00B0C"},
    {"x10 range shows whole pA", 123456.7f, 0, 1, false, true, 1, "+0'123'457 pA", "+0'123'457 nM",
     "0.00\u00B0C"},
    {"x10 range rounds 1234.7 up", 1234.7f, 0, 1, false, true, 1, "+0'001'235 pA", "+0'001'235 nM",
     "0.00\u00B0C"},
    {"compensation subtracts the temperature slope", 1000, 26.55f, 0, true, true, 1,
     "+000'800.0 pA", "+000'800.0 nM", "26.55\u00B0C"},
    {"compensation leaves the temperature alone", 1000, 26.55f, 0, false, true, 1, "+001'000.0 pA",
     "+001'000.0 nM", "26.55\u00B0C"},
    {"nM display swaps the labels", 500, 20, 0, false, false, 250, "+000'002.0 nM", "+000'500.0 pA",
     "20.00\u00B0C"},
    {"negative temperature", 0, -3.456f, 0, false, true, 1, "+000'000.0 pA", "+000'000.0 nM",
     "-3.46\u00B0C"},
};

TEST(ReadoutText, PicturesFollowSignRangeUnitAndCompensation) {
    for (const Case& c : kCases) {
        // A fresh state per row stops values carrying over. Fields not set below keep their
        // defaults, on which the compensated row's drop from 1000 to 800 pA depends.
        RecorderState state;
        state.liveCurrent = c.current;
        state.liveTemperature = c.temperature;
        state.rangeX10 = c.rangeX10;
        state.conversionFactor = c.conversionFactor;
        const ReadoutTexts texts = readoutTexts(state, c.compensation, c.displayInPa);
        // EXPECT lets later rows run after a mismatch; c.what names the failing one.
        EXPECT_EQ(texts.t2, c.t2) << c.what;
        EXPECT_EQ(texts.t1, c.t1) << c.what;
        EXPECT_EQ(texts.t4, c.t4) << c.what;
    }
}

}  // namespace
}  // namespace orvo
