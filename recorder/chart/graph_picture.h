// The chart as other programs get it from Copy Wave Graph: the surface's picture together with
// the ticks and scale labels the window draws beside it, so a pasted graph still says what its
// lines mean. The same drawing of ticks and labels serves the window itself (d_grad).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QRect>
#include <memory>

#include "chart/chart_surface.h"
#include "chart/frame_geometry.h"
#include "base/recorder_state.h"
#include "base/window_controls.h"

namespace orvo::chart {

// Draws the ticks and labels of `frame` (window twips) with `painter`, whose coordinates are the
// window's client pixels, in the window's font and the traces' colours.
void paintFrameDecoration(QPainter& painter, const FrameDecoration& frame,
                          const RecorderState& state, const WindowControls& controls);

struct GraphPicture {
    QImage image;    // on the window's own background, at the surface's pixel ratio
    QRect chart;     // where the surface's image lies in it, in its pixels
    QByteArray svg;  // the same picture as SVG: the chart embedded, ticks and labels as lines
                     // and text
};

// The chart with its ticks and labels as the window shows them now.
GraphPicture graphPicture(const RecorderState& state, const WindowControls& controls,
                          const ChartSurface& surface);

// The clipboard's content for the picture: the platform's image (PNG and the other bitmap
// forms Qt offers), PNG by name and SVG.
std::unique_ptr<QMimeData> graphPictureMimeData(const GraphPicture& picture);

}  // namespace orvo::chart
