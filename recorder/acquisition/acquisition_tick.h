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
#include "core/recorder_state.h"

namespace orvo::acquisition {

// Scaling constants of the meter: raw counts per pA and the offsets of the two ranges. The x10
// offset is the meter's own calibration, not ten times the normal one.
inline constexpr float kCountsPerPicoampere = 715.828f;
inline constexpr float kNormalRangeOffsetPa = 11697.0f;
inline constexpr float kX10RangeOffsetPa = 116940.0f;
inline constexpr float kCountsPerDegree = 715828.0f;
inline constexpr float kMarkerStepPa = 10000.0f;

// One tick: asks `link` for readiness, reads the frame when there is one, and processes it.
// `recording` is true while the record button reads "Stop". True when the meter had a new frame,
// false when it was not ready (the previous sample was repeated).
bool acquisitionTick(RecorderState& state, MeterLink& link, bool recording);

// The arithmetic of one tick without a link: `frame` is the frame read, or nullptr when the meter
// had no new data. `temperatureOffset` is the link's (MeterLink::temperatureOffset()).
void processFrame(RecorderState& state, const AcquiredFrame* frame, float temperatureOffset,
                  bool recording);

}  // namespace orvo::acquisition
