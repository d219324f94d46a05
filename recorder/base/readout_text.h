// The texts of the live readouts, worked out without any widget so tests can check them directly.
#pragma once

#include <string>

#include "base/recorder_state.h"

namespace orvo {

struct ReadoutTexts {
    std::string t2;  // the large readout: the value in the unit on display
    std::string t1;  // the small readout: the value in the other unit
    std::string t4;  // the temperature, with the degree sign (UTF-8)
};

// The current as the view shows it in pA: with "Temperature compensation mode on" checked, less
// the temperature's drift from the start point times the compensation factor. The readouts and
// the analysis table both use it, so a table value and the readout of that sample agree.
float compensatedCurrent(const RecorderState& state, float current, float temperature,
                         bool compensationOn);

// A current in pA as the view shows it in nM: divided by the conversion factor (pA per nM).
float nanomolar(const RecorderState& state, float picoamperes);

// compensationOn: "Temperature compensation mode on" carries the mark; displayInPa: "Display in
// pA" carries it.
ReadoutTexts readoutTexts(const RecorderState& state, bool compensationOn, bool displayInPa);

}  // namespace orvo
