// The pointer on the chart surface p1: the value readout while hovering, the marked span with
// its two dotted lines while a button is held, and the Calculate menu that chooses the statistic
// shown during a drag.
#pragma once

#include <QObject>
#include <array>
#include <cstdint>
#include <string_view>

#include "analysis/span_statistics.h"
#include "base/recorder_state.h"
#include "base/window_controls.h"
#include "chart/chart_surface.h"

namespace orvo::analysis {

class PointerAnalysis {
  public:
    PointerAnalysis(RecorderState& state, WindowControls& controls, chart::ChartSurface& surface);

    // Connects the surface's mouse events and the Calculate menu to the handlers below.
    void connectHandlers(QObject* context);

    // The chart's mouse events, x in chart coordinates. Buttons, shift states and y play no part.
    void p1_MouseDown(float x);
    void p1_MouseMove(float x);
    void p1_MouseUp(float x);

    void pvalue_Click();
    void pmax_Click();
    void pmin_Click();
    void paver_Click();
    void psample_Click();
    void pinter_Click();
    void pintset_Click();

    // The statistic whose Calculate item carries the check mark.
    Statistic checkedStatistic() const;

  private:
    std::string clockReadout(float x) const;
    // The pointer is free only while no recording is plotted live.
    bool pointerActive() const;
    // Inverts a dotted full-height line at chart x in the retained image; inverting it again at
    // the same x restores what was there, so a span survives an expose and is removed exactly.
    void invertLine(float x);
    void showReadout();
    void check(std::string_view item);

    RecorderState& state_;
    WindowControls& controls_;
    chart::ChartSurface& surface_;
    // The surface's clear count when the span lines were last drawn; once the surface has been
    // cleared since, the old lines are gone and must not be drawn again to "remove" them.
    std::uint64_t linesDrawnOn_ = 0;
};

}  // namespace orvo::analysis
