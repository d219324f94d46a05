// What the pointer reads off the record: the value under it and the six statistics of a marked
// span, worked out on RecorderState alone so that tests and benchmarks need no window.
//
// All arithmetic is in 32-bit floats, as the recorder has always done it: positions are added
// in single precision before they are rounded to an index, and sums and extremes accumulate in
// single precision.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "base/recorder_state.h"

namespace orvo::analysis {

// The Calculate menu's choices, in menu order.
enum class Statistic { Delta, Maximum, Minimum, Average, Samples, Integral };

// The record index a record position addresses: round to nearest, halves to even, in the
// default rounding mode as the shared rule does. With errno left alone (-fno-math-errno) this is
// one instruction, which matters inside a scan of a million positions. A position beyond any
// record, or NaN, gives an index outside every record.
inline std::int64_t indexAt(float position) {
    return std::llrint(position);
}

// The current shown for record index i: the recorded current, compensated for temperature when
// `compensation` is on. An index outside the arrays reads as 0.
float displayedCurrent(const RecorderState& s, bool compensation, std::int64_t index);
float recordedTemperature(const RecorderState& s, std::int64_t index);

// True when chart position x lies on the drawn part of the record (viewStart + x <= plotEnd).
bool onDrawnRecord(const RecorderState& s, float x);

// The hover readout for chart position x: value, concentration, temperature and time.
std::string valueReadout(const RecorderState& s, bool compensation, float x);

// The status line with the scale texts and pointerReadout in place of the closing comma.
std::string readoutStatusLine(const RecorderState& s);

// Computes the statistic of the span markStart..markEnd into pointerReadout. Average on a span
// of one unit or less leaves pointerReadout as it was. downX ends equal to markStart and
// downValue holds the last accumulator (extreme, sum or integral).
void computeStatistic(RecorderState& s, Statistic statistic, bool compensation);

}  // namespace orvo::analysis
