// The live readouts t1, t2 and t4 in the black panel above the chart.
#pragma once

#include "base/recorder_state.h"
#include "base/window_controls.h"

namespace orvo {

class Readouts {
  public:
    Readouts(RecorderState& state, WindowControls& controls) : state_(state), c_(controls) {}

    // The readout part of the readout timer's tick; the scroll part follows it (chart module).
    void Timer3_Timer();
    // Shows the readouts dimmed while the system is off or its link is lost (the texts stay).
    void dimWhenOff();
    // True while the link is lost: the values shown are the last ones that came.
    void setStale(bool stale) { stale_ = stale; }
    bool stale() const { return stale_; }

  private:
    RecorderState& state_;
    WindowControls& c_;
    bool stale_ = false;
};

}  // namespace orvo
