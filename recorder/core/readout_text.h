// The texts of the live readouts, worked out without any widget so tests can check them directly.
#pragma once

#include <string>

#include "core/recorder_state.h"

namespace orvo {

struct ReadoutTexts {
    std::string t2;  // the large readout: the value in the unit on display
    std::string t1;  // the small readout: the value in the other unit
    std::string t4;  // the temperature, with the degree sign (UTF-8)
};

// compensationOn: "Temperature compensation mode on" carries the mark; displayInPa: "Display in
// pA" carries it.
ReadoutTexts readoutTexts(const RecorderState& state, bool compensationOn, bool displayInPa);

}  // namespace orvo
