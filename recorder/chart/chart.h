// Trace drawing on the chart surface: the full redraw r_line, the scrolling redraw r_linef, the
// plotting tick Timer2_Timer, and clsp1 and resetp that set the view up; d_grad draws the frame,
// grid and labels they all share.
#pragma once

#include <QPolygonF>

#include "base/recorder_state.h"
#include "base/window_controls.h"
#include "chart/chart_surface.h"
#include "chart/frame_geometry.h"
#include "chart/trace_mapping.h"

namespace orvo::chart {

class Chart {
  public:
    Chart(RecorderState& state, WindowControls& controls, ChartSurface& surface);

    void d_grad();
    void r_line();
    void r_linef();
    void Timer2_Timer();
    void clsp1();
    void resetp();

    // Sets the surface's user scale from the chart's scales: 0 .. chartSamples across,
    // currentSpan .. 0 down.
    void applyScale();

    ChartSurface& surface() { return surface_; }
    // The ticks and labels the last d_grad put on the window, in twips.
    const FrameDecoration& lastFrame() const { return lastFrame_; }

  private:
    // Stroke pieces of the traces gather here and go to the surface in one call per trace; where
    // many share a pixel column only those that paint it are kept, so a redraw of a hundred
    // thousand columns costs a few thousand lines per trace.
    void startTraces();
    // One step of both traces at `column`, showing sample `index`.
    void drawStep(float column, std::int64_t index);
    void flushTraces();
    void discardTraces();
    void refreshMapping();
    bool viewIsDrawable() const;
    bool recordingInNormalMode() const;
    void moveViewBarOnMemoryScale();

    RecorderState& state_;
    WindowControls& controls_;
    ChartSurface& surface_;
    TraceMapping mapping_;
    bool temperatureLine_ = true;
    float limit_ = 2e6f;  // heights are kept within this distance of the chart
    TraceLine currentTrace_;
    TraceLine temperatureTrace_;
    FrameDecoration lastFrame_;
};

}  // namespace orvo::chart
