// The acquisition tick: the body of the main window's Timer1_Timer. One tick turns one meter
// frame into one current sample (pA) and one temperature sample (C): it sums the raw bits,
// averages the current over filterOrder readings, scales it to pA on the normal or x10 range,
// subtracts the zero offset, applies a pending marker step and scales the temperature. It then
// publishes the sample in liveCurrent/liveTemperature and, while recording, appends it to the
// record. A tick whose meter has no new frame publishes and stores the previous sample again, so
// the record keeps one sample per tick.
//
// Every intermediate is a 32-bit float rounded after each operation, as the recorder has always
// computed it: a raw value above 2^24 keeps 24 significant bits, and all bits set give
// 738,302.875 pA. The library is compiled without floating-point contraction so that no multiply
// and add are fused.
#pragma once

#include "acquisition/meter_link.h"
#include "base/recorder_state.h"

namespace orvo::acquisition {

// Scaling constants of the meter: raw counts per pA and the offsets of the two ranges. The x10
// offset is the meter's own calibration, not ten times the normal one.
inline constexpr float kCountsPerPicoampere = 715.828f;
inline constexpr float kNormalRangeOffsetPa = 11697.0f;
inline constexpr float kX10RangeOffsetPa = 116940.0f;
inline constexpr float kCountsPerDegree = 715828.0f;
inline constexpr float kMarkerStepPa = 10000.0f;

// What one tick got from its link. A tick that got no frame, because the meter had none ready
// or because the link could not deliver one, repeats the previous sample.
enum class TickResult { NewFrame, NoNewData, LinkFailed };

// The link part of a tick: asks `link` for readiness and reads the frame into `frame` when there
// is one. Touches no recorder state, so a caller may run it apart from the arithmetic.
TickResult readLink(MeterLink& link, AcquiredFrame& frame);

// After a failed read of the link the meter went unread for a while: the next frame starts the
// filter ring over, so no average spans the gap (readings from before it and after it were
// measured at times the record does not show as apart). acquisitionTick calls it itself; a
// caller that runs readLink and processFrame apart calls it on TickResult::LinkFailed.
void restartRingAfterLinkFailure(RecorderState& state);

// One tick: readLink, then processFrame with the frame, or without one (the previous sample
// repeated) when the meter was not ready or the link failed. `recording` is true while the record
// button reads "Stop".
TickResult acquisitionTick(RecorderState& state, MeterLink& link, bool recording);

// The arithmetic of one tick without a link: `frame` is the frame read, or nullptr when the meter
// had no new data or the link failed. Before the first frame since switch-on (frameSinceSwitchOn)
// a tick without a frame publishes and stores nothing. `temperatureOffset` is the link's
// (MeterLink::temperatureOffset()).
void processFrame(RecorderState& state, const AcquiredFrame* frame, float temperatureOffset,
                  bool recording);

}  // namespace orvo::acquisition
