// The chart display as the main window sees it: the chart surface p1 and the four small classes
// holding the chart's handlers. The window creates the surface as p1 before building its
// controls, then this module once the controls exist.
#pragma once

#include <memory>

#include "chart/appearance.h"
#include "chart/chart.h"
#include "chart/chart_scales.h"
#include "chart/chart_surface.h"
#include "chart/scrolling.h"

namespace orvo::chart {

class ChartModule {
  public:
    // controls.p1 must be a ChartSurface. Sets controls.chart to this module's procedures.
    ChartModule(RecorderState& state, WindowControls& controls);

    // Connects the Time/DIV, pA_nM/DIV, Temp/DIV and View menu items, the three scroll bars'
    // change events and Timer2 to their handlers. The window's resize event and Timer3 call
    // Form_Resize and the scroll part (scrolling().Timer3_Timer) themselves.
    void connectHandlers();

    ChartSurface& surface() { return surface_; }
    Chart& chart() { return chart_; }
    Scrolling& scrolling() { return scrolling_; }
    ChartScales& scales() { return scales_; }
    Appearance& appearance() { return appearance_; }

  private:
    WindowControls& controls_;
    ChartSurface& surface_;
    Chart chart_;
    Scrolling scrolling_;
    ChartScales scales_;
    Appearance appearance_;
};

}  // namespace orvo::chart
