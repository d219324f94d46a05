// The tick's arithmetic on the cases where 32-bit rounding, the filter ring, the zero offset, the
// marker and the record bounds can go wrong.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "acquisition/link_gap.h"
#include "base/recorder_state.h"

namespace orvo::acquisition {
namespace {

constexpr std::uint32_t kAllBits = (1u << 29) - 1;
constexpr float kSerialOffset = SerialMeterLink::kSerialTemperatureOffsetC;

AcquiredFrame currentFrame(std::uint32_t bits, bool x10 = false, bool valid = true) {
    AcquiredFrame frame;
    frame.currentValid = valid;
    frame.temperatureValid = true;
    frame.rangeX10 = x10;
    frame.currentBits = bits;
    return frame;
}

RecorderState freshState(std::int16_t filterOrder = 1) {
    RecorderState state;
    state.filterOrder = filterOrder;
    state.createRecordArrays();
    return state;
}

void tick(RecorderState& state, const AcquiredFrame& frame, bool recording = false,
          float temperatureOffset = kSerialOffset) {
    processFrame(state, &frame, temperatureOffset, recording);
}

void tickWithoutData(RecorderState& state, bool recording = false) {
    processFrame(state, nullptr, kSerialOffset, recording);
}

struct ScalingCase {
    const char* name;
    AcquiredFrame frame;
    float expectedCurrent;
    float expectedRangeX10;
};

TEST(AcquisitionTick, ScalesRawCurrentAsThirtyTwoBitFloats) {
    const ScalingCase cases[] = {
        // 536,870,911 becomes 536,870,912 as a float; / 715.828 = 749,999.875.
        {"all bits, normal range", currentFrame(kAllBits), 738302.875f, 0.0f},
        {"raw 0, normal range", currentFrame(0), -11697.0f, 0.0f},
        {"raw 0, x10 range", currentFrame(0, true), -116940.0f, 1.0f},
        // 2^28 + 1 needs 29 significant bits: the last addition is rounded away.
        {"low bit lost above 2^24", currentFrame((1u << 28) + 1),
         static_cast<float>(268435456.0f / 715.828f) - 11697.0f, 0.0f},
        {"all bits, x10 range", currentFrame(kAllBits, true),
         static_cast<float>(5368709120.0f / 715.828f) - 116940.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderState state = freshState();
        tick(state, c.frame);
        EXPECT_EQ(state.sampleCurrent, c.expectedCurrent);
        EXPECT_EQ(state.uncorrectedCurrent, c.expectedCurrent);
        EXPECT_EQ(state.liveCurrent, c.expectedCurrent);
        EXPECT_EQ(state.rangeX10, c.expectedRangeX10);
        EXPECT_EQ(state.currentChannelValid, c.frame.currentValid ? 1.0f : 0.0f);
    }
}

TEST(AcquisitionTick, TemperatureDependsOnTheLinkOffsetAndValidFlag) {
    RecorderState serial = freshState();
    RecorderState usb = freshState();
    AcquiredFrame frame = currentFrame(0);
    frame.temperatureBits = 23u * 715828u;
    tick(serial, frame, false, kSerialOffset);
    tick(usb, frame, false, 0.0f);
    EXPECT_EQ(usb.sampleTemperature, 23.0f);
    EXPECT_EQ(serial.sampleTemperature, 23.0f - 3.37f);
    EXPECT_NEAR(usb.liveTemperature - serial.liveTemperature, 3.37f, 1e-5f);

    // Changed on purpose: a temperature marked not valid once became raw 0 (0 C on the module's
    // link); it now repeats the last one measured.
    frame.temperatureValid = false;
    tick(usb, frame, false, 0.0f);
    EXPECT_EQ(usb.sampleTemperature, 23.0f);
    EXPECT_EQ(usb.temperatureChannelValid, 0.0f);
}

// Changed on purpose: a current marked not valid once counted as raw 0 (-11697 pA), a dip the
// filter spread over the next samples. It is now no measurement: nothing is stored before the
// first valid current of a switch-on, later the last current is repeated while the frame's valid
// temperature still counts, and the ring, the zero capture and the marker wait for a valid one.
TEST(AcquisitionTick, ACurrentMarkedNotValidIsNoMeasurement) {
    RecorderState state = freshState(8);
    AcquiredFrame invalid = currentFrame(kAllBits, false, false);
    invalid.temperatureBits = 30u * 715828u;
    tick(state, invalid, true, 0.0f);
    EXPECT_EQ(state.writeIndex, 1.0f) << "nothing measured yet";
    EXPECT_EQ(state.currentChannelValid, 0.0f);

    AcquiredFrame valid = currentFrame(9'000'000);
    valid.temperatureBits = 20u * 715828u;
    for (int i = 0; i < 10; ++i) tick(state, valid, true, 0.0f);
    const float current = state.sampleCurrent;
    const float sum = state.filterSum;
    state.zeroState = 1;
    state.markerPending = 1;

    tick(state, invalid, true, 0.0f);
    ASSERT_EQ(state.writeIndex, 12.0f);
    EXPECT_EQ(state.recordCurrent[11], current) << "the last current repeated";
    EXPECT_EQ(state.recordTemperature[11], 30.0f) << "the frame's valid temperature";
    EXPECT_EQ(state.filterSum, sum);
    EXPECT_EQ(state.zeroState, 1);
    EXPECT_EQ(state.markerPending, 1);

    tick(state, valid, true, 0.0f);
    EXPECT_EQ(state.filterSum, 9'000'000.0f) << "no raw 0 in the ring";
    EXPECT_EQ(state.zeroState, 2);
    EXPECT_EQ(state.markerPending, 0);
}

// Changed on purpose: an empty ring once counted its unwritten slots as 0 (averages 25, 75, 150
// from inputs 100, 200, 300), which recorded currents the meter never measured. The first reading
// now fills the ring; from the ring's first full turn on the averages are as before.
TEST(AcquisitionTick, EmptyRingIsFilledByItsFirstReadingNotCountedAsZeros) {
    RecorderState state = freshState(4);
    const std::uint32_t inputs[] = {100, 200, 300, 400, 500};
    const float averages[] = {100, 125, 175, 250, 350};
    for (int i = 0; i < 5; ++i) {
        tick(state, currentFrame(inputs[i]));
        EXPECT_EQ(state.filterSum, averages[i]) << "reading " << i + 1;
        EXPECT_EQ(state.uncorrectedCurrent, averages[i] / 715.828f - 11697.0f);
    }
    EXPECT_EQ(state.filterSlot, 2);

    // A higher order chosen later finds measured readings in its extra slots, not zeros.
    state.filterOrder = 8;
    tick(state, currentFrame(600));
    EXPECT_EQ(state.filterSum, (500 + 600 + 300 + 400 + 4 * 100) / 8.0f);
}

// Changed on purpose: at a range change the ring once averaged raw readings of both ranges and
// scaled them by the new one (a jump of thousands of pA that took seconds to settle). It now
// starts over from the first reading of the new range, each way.
TEST(AcquisitionTick, RangeChangeRestartsTheRingFromTheNewReading) {
    RecorderState state = freshState(8);
    for (int i = 0; i < 10; ++i) tick(state, currentFrame(9'000'000));
    const float normal = state.sampleCurrent;

    tick(state, currentFrame(1'000'000, true));
    EXPECT_EQ(state.filterSum, 1'000'000.0f) << "no reading of the normal range in the average";
    EXPECT_EQ(state.sampleCurrent, 10'000'000.0f / 715.828f - 116940.0f);
    tick(state, currentFrame(1'000'800, true));
    EXPECT_EQ(state.filterSum, (7 * 1'000'000.0f + 1'000'800.0f) / 8.0f);

    tick(state, currentFrame(9'000'000, false));
    EXPECT_EQ(state.filterSum, 9'000'000.0f) << "and back: no x10 reading either";
    EXPECT_EQ(state.sampleCurrent, normal);
}

// Changed on purpose: the ring once carried readings across a switch-off and on, or across a
// lost link, into the first averages after it, which then showed values between the old level
// and the new one that the meter never measured. A tick without data while the link works is no
// break: the meter is slower than the tick.
TEST(AcquisitionTick, SwitchOnAndLinkFailureStartTheRingOverAPlainWaitDoesNot) {
    struct Case {
        const char* name;
        void (*between)(RecorderState&);
        float expectedSum;
    };
    const Case cases[] = {
        {"switched off and on", [](RecorderState& s) { s.frameSinceSwitchOn = false; },
         1'000'000.0f},
        {"link failed",
         [](RecorderState& s) {
             restartRingAfterLinkFailure(s);
             tickWithoutData(s, true);
         },
         1'000'000.0f},
        {"meter not ready", [](RecorderState& s) { tickWithoutData(s, true); },
         (7 * 9'000'000.0f + 1'000'000.0f) / 8.0f},
    };
    for (const Case& c : cases) {
        RecorderState state = freshState(8);
        for (int i = 0; i < 10; ++i) tick(state, currentFrame(9'000'000), true);
        c.between(state);
        tick(state, currentFrame(1'000'000), true);
        EXPECT_EQ(state.filterSum, c.expectedSum) << c.name;
    }
}

TEST(AcquisitionTick, NothingIsStoredBeforeTheFirstFrameOfASwitchOn) {
    RecorderState state = freshState();
    tickWithoutData(state, true);
    tickWithoutData(state, true);
    EXPECT_EQ(state.writeIndex, 1.0f) << "no sample yet: nothing to repeat";

    AcquiredFrame frame = currentFrame(12'345'678);
    frame.temperatureBits = 17'000'000;
    tick(state, frame, true);
    tickWithoutData(state, true);
    ASSERT_EQ(state.writeIndex, 3.0f);
    EXPECT_EQ(state.recordCurrent[1], state.liveCurrent);
    EXPECT_EQ(state.recordCurrent[2], state.recordCurrent[1]);

    // A new switch-on waits for its own first frame, however the last one ended.
    state.frameSinceSwitchOn = false;
    tickWithoutData(state, true);
    EXPECT_EQ(state.writeIndex, 3.0f);
}

TEST(AcquisitionTick, LoweredFilterOrderWritesTheOldSlotAndWraps) {
    RecorderState state = freshState(10);
    for (std::uint32_t reading = 1; reading <= 6; ++reading)
        tick(state, currentFrame(reading * 1000));
    ASSERT_EQ(state.filterSlot, 7);

    state.filterOrder = 2;
    tick(state, currentFrame(64000));
    EXPECT_EQ(state.filterBuffer[7], 64000.0f);
    EXPECT_EQ(state.filterSum, 1500.0f);  // slots 1 and 2 only: (1000 + 2000) / 2
    EXPECT_EQ(state.filterSlot, 1);

    tick(state, currentFrame(8000));
    EXPECT_EQ(state.filterSum, 5000.0f);  // (8000 + 2000) / 2
    EXPECT_EQ(state.filterSlot, 2);
}

TEST(AcquisitionTick, FilterTermsRoundBeforeTheyAreAdded) {
    // A fused multiply-add would give 204,775,280 here.
    RecorderState state = freshState(3);
    tick(state, currentFrame(89891712));
    tick(state, currentFrame(39013704));
    tick(state, currentFrame(485420416));
    EXPECT_EQ(state.filterSum, 204775296.0f);
}

TEST(AcquisitionTick, ZeroCaptureAppliesFromTheNextSampleWithData) {
    for (const bool x10 : {false, true}) {
        SCOPED_TRACE(x10 ? "x10 range" : "normal range");
        RecorderState state = freshState();
        state.zeroState = 2;
        state.zeroOffset = 5.0f;
        const AcquiredFrame frame = currentFrame(20'000'000, x10);
        tick(state, frame);
        const float uncorrected = state.uncorrectedCurrent;
        const float oldOffset = x10 ? 50.0f : 5.0f;

        state.zeroState = 1;
        tickWithoutData(state);
        EXPECT_EQ(state.zeroState, 1) << "a tick without data captures nothing";

        tick(state, frame);
        EXPECT_EQ(state.zeroState, 2);
        EXPECT_EQ(state.sampleCurrent, uncorrected - oldOffset) << "still the old offset";
        EXPECT_EQ(state.zeroOffset, x10 ? uncorrected / 10.0f : uncorrected);

        tick(state, frame);
        EXPECT_NEAR(state.sampleCurrent, 0.0f, 0.01f);

        state.zeroState = 0;
        tick(state, frame);
        EXPECT_NEAR(state.sampleCurrent, 0.0f, 0.01f) << "clearing applies from the next sample";
        EXPECT_EQ(state.zeroOffset, 0.0f);
        EXPECT_EQ(state.zeroState, 2);
        tick(state, frame);
        EXPECT_EQ(state.sampleCurrent, uncorrected);
    }
}

TEST(AcquisitionTick, MarkerWaitsForDataAndStepsOneSample) {
    RecorderState state = freshState();
    const AcquiredFrame frame = currentFrame(10'000'000);
    tick(state, frame, true);
    const float signal = state.sampleCurrent;

    state.markerPending = 1;
    tickWithoutData(state, true);
    tickWithoutData(state, true);
    EXPECT_EQ(state.markerPending, 1);
    tick(state, frame, true);
    EXPECT_EQ(state.markerPending, 0);
    tick(state, frame, true);

    const std::vector<float> expected = {signal, signal, signal, signal - 10000.0f, signal};
    ASSERT_EQ(state.writeIndex, 6.0f);
    EXPECT_EQ(std::vector<float>(state.recordCurrent.begin() + 1, state.recordCurrent.begin() + 6),
              expected);
}

TEST(AcquisitionTick, TicksWithoutDataRepeatTheLastSample) {
    RecorderState state = freshState();
    AcquiredFrame frame = currentFrame(12'345'678);
    frame.temperatureBits = 17'000'000;
    tick(state, frame, true);
    tickWithoutData(state, true);
    ASSERT_EQ(state.writeIndex, 3.0f);
    EXPECT_EQ(state.recordCurrent[2], state.recordCurrent[1]);
    EXPECT_EQ(state.recordTemperature[2], state.recordTemperature[1]);
    EXPECT_EQ(state.liveTemperature, state.recordTemperature[1]);
}

TEST(AcquisitionTick, StoresOnlyWhileRecordingAndBelowMemorySize) {
    RecorderState state;
    state.memorySize = 5.0f;
    state.createRecordArrays();
    state.filterOrder = 1;

    tick(state, currentFrame(0), false);
    EXPECT_EQ(state.writeIndex, 1.0f) << "not recording";
    EXPECT_EQ(state.liveCurrent, -11697.0f);

    state.writeIndex = 4.0f;
    tick(state, currentFrame(0), true);
    EXPECT_EQ(state.writeIndex, 5.0f);
    EXPECT_EQ(state.recordCurrent[4], -11697.0f);

    tick(state, currentFrame(kAllBits), true);
    EXPECT_EQ(state.writeIndex, 5.0f) << "full: nothing more is stored";
    EXPECT_EQ(state.recordCurrent[5], 0.0f);
    EXPECT_EQ(state.liveCurrent, 738302.875f) << "the readouts still follow the meter";
}

TEST(AcquisitionTick, RecordNotCreatedIsNeverWrittenPastItsEnd) {
    RecorderState state;  // arrays empty, memorySize 100000
    tick(state, currentFrame(0), true);
    EXPECT_EQ(state.writeIndex, 1.0f);
    EXPECT_EQ(state.liveCurrent, -11697.0f);
}

// A gap's note goes on a line of its own at the end of the notes, only while the notes still fit
// the data file's 2000-byte field (line ends count two bytes there, characters one).
TEST(GapNote, GoesOnItsOwnLineOnlyWhileTheNotesFieldHasRoom) {
    const std::string line = gapNote("USB1", 0, 65, 130, 0.5f);
    EXPECT_NE(line.find("USB1 lost "), std::string::npos);
    EXPECT_NE(line.find(", 65 s (130 samples) repeated"), std::string::npos) << line;

    struct Case {
        const char* name;
        std::string notes;
        bool fits;
        std::string expected;
    };
    const std::string justRoom(kNotesFieldBytes - 2 - line.size(), 'x');
    const Case cases[] = {
        {"default notes", "Notes:", true, "Notes:\n" + line},
        {"notes ending in a line end", "Notes:\n", true, "Notes:\n" + line},
        {"empty notes", "", true, line},
        {"exactly full after it", justRoom, true, justRoom + "\n" + line},
        {"one byte too many", justRoom + "x", false, justRoom + "x"},
        // Each line end takes two bytes in the field: 980 of them and the line do not fit.
        {"line ends counted as CR LF", std::string(kNotesFieldBytes / 2 - 20, '\n'), false,
         std::string(kNotesFieldBytes / 2 - 20, '\n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string notes = c.notes;
        EXPECT_EQ(appendNoteLine(notes, line), c.fits);
        EXPECT_EQ(notes, c.expected);
        EXPECT_LE(notesFieldBytes(notes), c.fits ? kNotesFieldBytes : notesFieldBytes(c.notes));
    }
    // A degree sign is two bytes of UTF-8 but one in the field.
    EXPECT_EQ(notesFieldBytes("23\u00B0C\nok"), 8u);
}

TEST(ModuleBlock, DecodesWordsIntoTheFrame) {
    std::array<std::int32_t, 41> block{};
    block[2] = 0b11;                        // both channels valid
    block[3] = 0b01;                        // current 2^28
    block[31] = 0b11;                       // both 2^0
    block[30] = 0b110;                      // temperature 2^1, range x10
    block[0] = block[1] = block[32] = 0x7;  // not part of the frame
    block[40] = 0x7;
    AcquiredFrame frame = decodeModuleBlock(block);
    EXPECT_TRUE(frame.currentValid && frame.temperatureValid && frame.rangeX10);
    EXPECT_EQ(frame.currentBits, (1u << 28) | 1u);
    EXPECT_EQ(frame.temperatureBits, 0b11u);

    // A block of zeros carries no valid flag: no current, no temperature, nothing published.
    frame = decodeModuleBlock({});
    EXPECT_FALSE(frame.currentValid || frame.temperatureValid);
    RecorderState state = freshState();
    tick(state, frame, true, 0.0f);
    EXPECT_EQ(state.writeIndex, 1.0f);
    EXPECT_EQ(state.liveCurrent, 0.0f);
}

}  // namespace
}  // namespace orvo::acquisition
