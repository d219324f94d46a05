// The View menu's display choices (unit, line width, grid, temperature line, colours) and the
// resize handler that stretches the chart with the window.
#pragma once

#include <optional>

#include "chart/chart.h"
#include "chart/window_layout.h"

namespace orvo::chart {

class Appearance {
  public:
    Appearance(RecorderState& state, WindowControls& controls, Chart& chart);

    void Form_Resize();
    // Places the controls for a window of W x H twips in the layout the notes mark chooses.
    void applyLayout(double width, double height, bool fromNotesSwitch = false);
    // The notes switch's layout: the current window size laid out for the notes mark, the
    // normal geometry remembered, the chart redrawn.
    void notesLayout();

    void pspa_Click();
    void psnm_Click();
    void pl1_Click() { lineWidth(1); }
    void pl2_Click() { lineWidth(2); }
    void pl3_Click() { lineWidth(3); }
    void pgon_Click();
    void pgoff_Click();
    void ptlon_Click();
    void ptloff_Click();
    void psdcolor_Click();
    void pcolor_Click();
    void pgcolor_Click();
    void pcdcolor_Click();
    void ptlc_Click();

  private:
    void rememberNormalGeometry();
    void lineWidth(int pixels);
    std::optional<float> askColour();

    RecorderState& state_;
    WindowControls& controls_;
    Chart& chart_;
};

}  // namespace orvo::chart
