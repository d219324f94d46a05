#include "acquisition/acquisition_tick.h"

#include <cfloat>
#include <cstddef>

#include "base/numbers.h"

// Float expressions must be evaluated in float, not in a wider type, or the sums and scalings
// would round differently (x87 arithmetic does that; SSE and other targets do not).
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must not carry excess precision");

namespace orvo::acquisition {

namespace {

// Highest slot the filter ring can hold (slot 0 is never used).
constexpr int kLastFilterSlot = 20;

// Step 4: the raw value of one channel, summed bit by bit as a float so that every addition is
// rounded as it always was. A channel without its valid flag stays 0.
float rawSum(bool valid, std::uint32_t bits) {
    float sum = 0.0f;
    if (!valid) return sum;
    for (int k = 0; k < kFrameDataBits; ++k) {
        const int weight = kFrameDataBits - 1 - k;
        if ((bits >> weight) & 1u) sum = sum + static_cast<float>(1u << weight);
    }
    return sum;
}

// Step 7's temperature of a raw sum, in C: the division and the offset as 32-bit floats.
float degreesOf(float rawTemperature, float temperatureOffset) {
    const float degrees = rawTemperature / kCountsPerDegree;
    return degrees - temperatureOffset;
}

void publishAndStore(RecorderState& s, bool recording) {
    s.liveCurrent = s.sampleCurrent;
    s.liveTemperature = s.sampleTemperature;
    if (!recording || !(s.writeIndex < s.memorySize)) return;
    const auto index = static_cast<std::size_t>(roundHalfEven(s.writeIndex));
    // The arrays reach to memorySize once created; a record not yet created takes nothing
    // rather than a write past its end.
    if (index >= s.recordCurrent.size() || index >= s.recordTemperature.size()) return;
    s.recordCurrent[index] = s.sampleCurrent;
    s.recordTemperature[index] = s.sampleTemperature;
    s.writeIndex = s.writeIndex + 1.0f;
}

}  // namespace

void processFrame(RecorderState& s, const AcquiredFrame* frame, float temperatureOffset,
                  bool recording) {
    // A current the meter marks as not valid is no measurement: it stays out of the ring and
    // the record (it once came out as raw 0, -11697 pA, a dip of thousands of pA that the
    // filter then spread over several samples). The tick is one without new current: the last
    // sample's current is repeated, a valid temperature of the frame still counts, and before
    // the first valid current of this switch-on nothing is stored at all.
    if (frame != nullptr && !frame->currentValid) {
        s.currentChannelValid = 0.0f;
        s.temperatureChannelValid = frame->temperatureValid ? 1.0f : 0.0f;
        if (s.frameSinceSwitchOn && frame->temperatureValid) {
            s.sampleTemperature =
                degreesOf(rawSum(true, frame->temperatureBits), temperatureOffset);
            s.temperatureSinceSwitchOn = true;
        }
        frame = nullptr;
    }
    if (frame == nullptr) {
        // Before the first frame of this switch-on there is no sample to repeat: the zeros the
        // state starts with were never measured.
        if (s.frameSinceSwitchOn) publishAndStore(s, recording);
        return;
    }
    // Readings of an earlier switch-on (minutes or days ago) are not averaged into this one's.
    if (!s.frameSinceSwitchOn) {
        s.filterRingStarted = false;
        s.temperatureSinceSwitchOn = false;
    }
    s.frameSinceSwitchOn = true;
    const float lastTemperature = s.sampleTemperature;

    // Steps 3 and 4: the frame's valid flags and raw sums.
    s.currentChannelValid = frame->currentValid ? 1.0f : 0.0f;
    s.temperatureChannelValid = frame->temperatureValid ? 1.0f : 0.0f;
    s.sampleCurrent = rawSum(s.currentChannelValid == 1.0f, frame->currentBits);
    s.sampleTemperature = rawSum(s.temperatureChannelValid == 1.0f, frame->temperatureBits);

    // Step 5: moving average. The slot in use may lie above a lowered filter order; the reading
    // still goes there and the slot wraps afterwards. A slot outside the ring (never produced by
    // the menus) restarts it rather than writing past its end.
    if (s.filterSlot < 1 || s.filterSlot > kLastFilterSlot) s.filterSlot = 1;
    const bool x10 = frame->rangeX10;
    // A ring with no reading yet, or with readings of the other range, starts over from this
    // reading in every slot: an average then never counts a slot as 0 that the meter never
    // measured, nor scales raw values of one range by the other's factor. Once the ring has
    // been filled by readings of one range the sums are those of the plain ring, bit for bit.
    if (!s.filterRingStarted || s.filterRingX10 != x10) {
        for (int slot = 1; slot <= kLastFilterSlot; ++slot) s.filterBuffer[slot] = s.sampleCurrent;
        s.filterRingStarted = true;
        s.filterRingX10 = x10;
    }
    s.filterBuffer[s.filterSlot] = s.sampleCurrent;
    s.filterSum = 0.0f;
    const float weight = 1.0f / static_cast<float>(s.filterOrder);
    for (s.filterIndex = 1; s.filterIndex <= s.filterOrder && s.filterIndex <= kLastFilterSlot;
         ++s.filterIndex) {
        const float term = s.filterBuffer[s.filterIndex] * weight;
        s.filterSum = s.filterSum + term;
    }
    s.sampleCurrent = s.filterSum;
    s.filterSlot = static_cast<std::int16_t>(s.filterSlot + 1);
    if (s.filterSlot > s.filterOrder) s.filterSlot = 1;

    // Step 6: range scaling and zero offset (held in normal-range units).
    if (!x10) {
        s.rangeX10 = 0.0f;
        const float counts = s.sampleCurrent / kCountsPerPicoampere;
        s.uncorrectedCurrent = counts - kNormalRangeOffsetPa;
        s.sampleCurrent = s.uncorrectedCurrent - s.zeroOffset;
    } else {
        s.rangeX10 = 1.0f;
        const float scaled = s.sampleCurrent * 10.0f;
        const float counts = scaled / kCountsPerPicoampere;
        s.uncorrectedCurrent = counts - kX10RangeOffsetPa;
        const float offset = s.zeroOffset * 10.0f;
        s.sampleCurrent = s.uncorrectedCurrent - offset;
    }

    // Step 7: temperature, then zero capture or clear (which apply from the next sample on),
    // then the marker step.
    // A temperature marked not valid repeats the last one measured in this switch-on (only
    // before the first is there nothing better than the raw 0).
    if (frame->temperatureValid || !s.temperatureSinceSwitchOn) {
        s.sampleTemperature = degreesOf(s.sampleTemperature, temperatureOffset);
        if (frame->temperatureValid) s.temperatureSinceSwitchOn = true;
    } else {
        s.sampleTemperature = lastTemperature;
    }
    if (s.zeroState == 1) {
        s.zeroOffset = x10 ? s.uncorrectedCurrent / 10.0f : s.uncorrectedCurrent;
        s.zeroState = 2;
    }
    if (s.zeroState == 0) {
        s.zeroOffset = 0.0f;
        s.zeroState = 2;
    }
    if (s.markerPending == 1) {
        s.markerPending = 0;
        s.sampleCurrent = s.sampleCurrent - kMarkerStepPa;
    }

    publishAndStore(s, recording);
}

void restartRingAfterLinkFailure(RecorderState& s) {
    s.filterRingStarted = false;
}

TickResult readLink(MeterLink& link, AcquiredFrame& frame) {
    if (!link.frameReady())
        return link.linkFailed() ? TickResult::LinkFailed : TickResult::NoNewData;
    frame = link.readFrame();
    // A frame that did not arrive whole is no measurement: none of it may reach the ring, the
    // zero offset or the record.
    return link.linkFailed() ? TickResult::LinkFailed : TickResult::NewFrame;
}

TickResult acquisitionTick(RecorderState& state, MeterLink& link, bool recording) {
    AcquiredFrame frame;
    const TickResult result = readLink(link, frame);
    if (result == TickResult::LinkFailed) restartRingAfterLinkFailure(state);
    processFrame(state, result == TickResult::NewFrame ? &frame : nullptr, link.temperatureOffset(),
                 recording);
    return result;
}

}  // namespace orvo::acquisition
