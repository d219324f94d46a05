// Ranges, steps and positions of the three scroll bars. The bars hold 16-bit positions and steps
// of 1 to 32767; figures that fall outside a bar's limits are brought inside them here.
#pragma once

#include <cstdint>

#include "base/recorder_state.h"

namespace orvo::chart {

inline constexpr int kHScrollTravel = 32767;  // nhs1 runs 0..32767 over memory or record

// The maximum is the travel less the thumb's page (largeStep), so that the thumb's far right is
// the end of the extent.
struct HScrollSetting {
    int minimum = 0;
    int maximum = kHScrollTravel;
    int position = 0;
    int largeStep = 1;
    int smallStep = 1;
};

// Rounds to nearest (halves to even) and brings the result into lo..hi.
int roundedWithin(double value, int lo, int hi);

// The bar over the whole recording memory, while the view follows the recording.
HScrollSetting memoryScale(const RecorderState& state);

// The bar over the recorded samples for browsing. A record no longer than one chart width
// gives a bar without travel and puts the view at the record's start (viewStart = 1).
HScrollSetting recordScale(RecorderState& state);

// The view start for a position of the horizontal bar: P x plotEnd / 32767, at least 1.
float viewStartForPosition(int position, float plotEnd);

// Design ranges of the vertical bars.
inline constexpr int kNvs1Minimum = -150, kNvs1Maximum = 50, kNvs1Large = 10, kNvs1Small = 1;
inline constexpr int kNvs2Minimum = -50, kNvs2Maximum = 100, kNvs2Large = 5, kNvs2Small = 1;

// currentOffset for a position of nvs1: the chart's bottom edge shows P / 100 x currentSpan.
// The quotient is formed in double precision and the result stored as a float.
inline float currentOffsetForPosition(int position, float currentSpan) {
    return static_cast<float>(position / -100.0 * currentSpan);
}

}  // namespace orvo::chart
