// The record's scales and acquisition choices as the window shows them: the check marks of the
// Setup and scale menus, the two vertical scroll bars, the scale texts in the status line, the
// acquisition timer's interval and the horizontal scroll bar's fit. The settings file and an
// opened data file (or a restored journal) replace those values in the state all at once; both
// then show them through here. A value that matches no menu item leaves its group unmarked.
#pragma once

#include <string>

#include "base/recorder_state.h"
#include "base/window_controls.h"

namespace orvo {

// A float rounded to a 16-bit scroll position; values beyond its range stop at its ends.
int scrollPosition(double value);

// The three scale texts of the status line, made from the state's own values.
void setScaleTexts(RecorderState& state);

// `compensationOff`: the temperature compensation mode to mark (and whether t5 shows).
void showScales(RecorderState& state, WindowControls& controls, bool compensationOff);

}  // namespace orvo
