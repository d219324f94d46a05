// The settings kept between runs. Reading (orvoopen, once at start-up) and writing (orvosave, at
// a confirmed exit) live here and nowhere else.
//
// The settings file itself is not built yet: orvoopen applies the start-up defaults (it creates
// the recording arrays for memorySize and puts the scale texts in the status bar), and orvosave
// writes nothing.
#pragma once

#include "core/recorder_state.h"
#include "core/window_controls.h"

namespace orvo {

class SettingsFile {
  public:
    SettingsFile(RecorderState& state, WindowControls& controls) : state_(state), c_(controls) {}

    void orvoopen();
    void orvosave();

  private:
    RecorderState& state_;
    WindowControls& c_;
};

// " Time/DIV 10s, pA_nM/DIV 200, Temp/DIV 10°C," from the scale texts of the state.
std::string scaleStatusText(const RecorderState& state);

}  // namespace orvo
