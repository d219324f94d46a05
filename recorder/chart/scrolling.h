// The three scroll bars: nhs1 moves the view over the record, nvs1 the current window and nvs2
// the temperature window. Their change events only raise flags; the readout tick applies them,
// so a dragged thumb causes at most one redraw per tick.
#pragma once

#include "base/recorder_state.h"
#include "base/window_controls.h"
#include "chart/chart.h"
#include "chart/scroll_math.h"

namespace orvo::chart {

class Scrolling {
  public:
    Scrolling(RecorderState& state, WindowControls& controls, Chart& chart);

    void nhs1_setb();  // the bar over the whole memory, while the view follows the recording
    void nhs1_set();   // the bar over the recorded samples, for browsing
    void nhs1_Change();
    void nvs1_Change();
    void nvs2_Change();
    // The scroll part of the readout timer's tick: applies the moves the change events flagged.
    void Timer3_Timer();

  private:
    void applyToBar(const HScrollSetting& setting);

    RecorderState& state_;
    WindowControls& controls_;
    Chart& chart_;
};

}  // namespace orvo::chart
