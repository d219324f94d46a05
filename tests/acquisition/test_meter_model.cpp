// The simulated meter: the same seed gives the same meter whoever asks and when, and over an
// hour of virtual time it behaves like the real one (a probe near room temperature, current
// steps, x10 periods, re-zeroing periods without frames, rare invalid channels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "meter/meter_model.h"

namespace orvo::meter {
namespace {

// The offset depends on the range, so one count can mean two currents. On the normal range 8480414
// / 715.828 - 11697 is about 150 pA; on x10 the same 150 pA is a count near 8381630, which the
// normal formula would read as 12 pA.
double currentPa(const MeterFrame& frame) {
    return frame.rangeX10 ? frame.currentRaw * 10.0 / 715.828 - 116940.0
                          : frame.currentRaw / 715.828 - 11697.0;
}
// The temperature scale has no offset: a count of 16464044 is 23 C.
double temperatureC(const MeterFrame& frame) {
    return frame.temperatureRaw / 715828.0;
}

// Frames compare equal only when flags and raw counts are identical, with no tolerance.
auto asTuple(const MeterFrame& f) {
    return std::tuple(f.currentValid, f.temperatureValid, f.rangeX10, f.currentRaw,
                      f.temperatureRaw);
}

// Frames a recorder would get ticking every `interval` seconds for `seconds`.
std::vector<MeterFrame> poll(MeterSettings settings, double interval, double seconds) {
    // The model reads the clock through a reference to this variable, so it is declared first and
    // outlives the model.
    double now = 0.0;
    MeterModel model(settings, [&now] { return now; });
    std::vector<MeterFrame> frames;
    // Multiplying instead of adding up keeps rounding errors from accumulating; 600 seconds at 0.5
    // gives 1200 frames.
    for (int tick = 1; tick * interval <= seconds; ++tick) {
        now = tick * interval;
        // A tick without a frame still adds an empty one, so element i stays the poll at (i + 1) *
        // interval and runs can be compared index by index.
        frames.push_back(model.frameReady() ? model.takeFrame() : MeterFrame{});
    }
    return frames;
}

TEST(MeterModel, SameSeedSameMeterWhateverThePollingPattern) {
    MeterSettings settings;
    settings.seed = 1234;
    const auto a = poll(settings, 0.5, 600);
    const auto b = poll(settings, 0.5, 600);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(asTuple(a[i]), asTuple(b[i])) << i;

    // Asked five times as often, the meter still makes the same conversions.
    double now = 0.0;
    MeterModel often(settings, [&now] { return now; });
    for (int step = 1; step <= 6000; ++step) {
        now = step * 0.1;
        // Every fifth step falls on a poll of the first run: step 10 is 1.0 s, which is a[1]. The
        // peek comes before the take below, which would consume the frame being compared.
        if (step % 5 == 0) {
            const MeterFrame expected = a[step / 5 - 1];
            // A zero count marks a tick where poll() got no frame, so there is nothing to compare.
            if (expected.currentRaw != 0) {
                ASSERT_EQ(asTuple(often.peekFrame()), asTuple(expected)) << "at " << now;
            }
        }
        if (often.frameReady()) often.takeFrame();
    }

    settings.seed = 1235;
    const auto other = poll(settings, 0.5, 600);
    int differing = 0;
    // Each unequal pair adds one, and ticks empty in both runs count as equal; more than 600 of
    // the 1200 must differ.
    for (std::size_t i = 0; i < a.size(); ++i) differing += asTuple(a[i]) != asTuple(other[i]);
    EXPECT_GT(differing, static_cast<int>(a.size()) / 2);
}

TEST(MeterModel, AnHourLooksLikeTheRealMeter) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        MeterSettings settings;
        settings.seed = seed;
        const auto frames = poll(settings, 0.2, 3600);

        int notReady = 0, x10 = 0, invalid = 0, steps = 0;
        double lowestC = 1e9, highestC = -1e9, largestTemperatureJump = 0, lowestPa = 1e9;
        const MeterFrame* previous = nullptr;
        for (const MeterFrame& frame : frames) {
            if (frame.currentRaw == 0 && frame.temperatureRaw == 0) {
                ++notReady;
                continue;
            }
            // Skipped before previous is updated, so jumps and steps are measured between valid
            // frames, even across a gap.
            if (!frame.currentValid || !frame.temperatureValid) {
                ++invalid;
                continue;
            }
            x10 += frame.rangeX10;
            lowestC = std::min(lowestC, temperatureC(frame));
            highestC = std::max(highestC, temperatureC(frame));
            lowestPa = std::min(lowestPa, currentPa(frame));
            if (previous != nullptr) {
                largestTemperatureJump =
                    std::max(largestTemperatureJump,
                             std::abs(temperatureC(frame) - temperatureC(*previous)));
                // Both values are already in picoamperes, so a change of range alone does not
                // count as a step.
                steps += std::abs(currentPa(frame) - currentPa(*previous)) > 15.0;
            }
            previous = &frame;
        }
        const int total = static_cast<int>(frames.size());
        EXPECT_GT(notReady, 10) << "re-zeroing periods without frames";
        EXPECT_LT(notReady, total / 10);
        EXPECT_GT(x10, 100) << "x10 periods";
        EXPECT_LT(x10, total / 2);
        EXPECT_GT(invalid, 0);
        EXPECT_LT(invalid, total / 100);
        EXPECT_GT(steps, 20) << "concentration steps";
        EXPECT_GT(lowestC, 18.0);
        EXPECT_LT(highestC, 28.0);
        EXPECT_LT(largestTemperatureJump, 0.1) << "the probe temperature drifts slowly";
        EXPECT_GT(lowestPa, 0.0);
    }
}

TEST(MeterModel, FrameIsReadyOncePerConversion) {
    double now = 0.0;
    MeterSettings settings;
    settings.meanBusyIntervalSeconds = 0;
    MeterModel model(settings, [&now] { return now; });
    EXPECT_FALSE(model.frameReady()) << "no conversion yet";
    now = 0.1;
    ASSERT_TRUE(model.frameReady());
    // Peeking leaves the frame in place; taking it clears readiness until the next conversion,
    // which is there at 0.2 but not yet at 0.15.
    const MeterFrame peeked = model.peekFrame();
    EXPECT_EQ(asTuple(model.takeFrame()), asTuple(peeked));
    EXPECT_FALSE(model.frameReady());
    now = 0.15;
    EXPECT_FALSE(model.frameReady());
    now = 0.2;
    EXPECT_TRUE(model.frameReady());
    now = 1e7;  // a clock that jumps far ahead (a suspended machine) is no trouble
    EXPECT_TRUE(model.frameReady());
}

}  // namespace
}  // namespace orvo::meter
