#include "chart/chart.h"

#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "chart/frame_geometry.h"
#include "chart/graph_picture.h"
#include "chart/scroll_math.h"

namespace orvo::chart {

Chart::Chart(RecorderState& state, WindowControls& controls, ChartSurface& surface)
    : state_(state), controls_(controls), surface_(surface) {}

bool Chart::recordingInNormalMode() const {
    return controls_.caption("crec") == "Stop" && controls_.caption("cre") == "exam";
}

void Chart::applyScale() {
    surface_.setScale(0, state_.currentSpan, state_.chartSamples, -state_.currentSpan);
}

void Chart::d_grad() {
    if (controls_.checked("pgon")) {
        surface_.setForeColor(state_.gridColor);
        const GridDots dots = gridDots(state_.chartSamples, state_.currentSpan);
        surface_.plotDots(dots.major, 2, state_.gridColor);
        surface_.plotDots(dots.minor, 1, state_.gridColor);
        // The current trace is drawn in the surface's foreground colour.
        surface_.setForeColor(state_.currentTraceColor);
    }

    const QRect g = surface_.geometry();
    const TwipRect chart{controls_.twipsX(g.x()), controls_.twipsY(g.y()),
                         controls_.twipsX(g.width()), controls_.twipsY(g.height())};
    lastFrame_ = frameDecoration(state_, controls_.nvs1->value(), chart);
    const FrameDecoration& frame = lastFrame_;

    QImage& layer = controls_.formLayer;
    if (layer.isNull()) return;
    // The window's own drawing is only the frame; clearing it leaves the controls untouched.
    layer.fill(controls_.formBackColor);
    QPainter painter(&layer);
    paintFrameDecoration(painter, frame, state_, controls_);
    painter.end();
    if (controls_.updateForm) controls_.updateForm();
}

bool Chart::viewIsDrawable() const {
    // Indices and columns are exact floats only below 2^24; beyond that (or NaN) a loop that
    // counts columns might never reach its end. Only a damaged settings or data file gives such
    // a view, and it then shows the frame alone.
    constexpr float kExactLimit = 16777216.0f;
    return std::fabs(state_.viewStart) < kExactLimit &&
           std::fabs(state_.chartSamples) < kExactLimit && std::fabs(state_.plotEnd) < kExactLimit;
}

void Chart::refreshMapping() {
    mapping_ = TraceMapping::from(state_, controls_.checked("ptcmo"), !controls_.checked("pspa"));
    temperatureLine_ = controls_.checked("ptlon");
    limit_ = drawableLimit(state_.currentSpan);
}

void Chart::startTraces() {
    discardTraces();
    state_.lastPlotX = 1;
    const std::int64_t s = roundHalfEven(state_.viewStart);
    const float temperature = sampleAt(state_.recordTemperature, s);
    state_.lastPlotCurrent =
        drawable(mapping_.currentHeight(sampleAt(state_.recordCurrent, s), temperature), limit_);
    state_.lastPlotTemperature = drawable(mapping_.temperatureHeight(temperature), limit_);
}

void Chart::drawStep(float column, std::int64_t i) {
    const float temperature = sampleAt(state_.recordTemperature, i);
    const float yC =
        drawable(mapping_.currentHeight(sampleAt(state_.recordCurrent, i), temperature), limit_);
    const float yT = drawable(mapping_.temperatureHeight(temperature), limit_);
    if (currentTrace_.isEmpty())
        currentTrace_.append(QPointF(state_.lastPlotX, state_.lastPlotCurrent));
    currentTrace_.append(QPointF(column, yC));
    if (temperatureLine_) {
        if (temperatureTrace_.isEmpty())
            temperatureTrace_.append(QPointF(state_.lastPlotX, state_.lastPlotTemperature));
        temperatureTrace_.append(QPointF(column, yT));
    }
    state_.lastPlotTemperature = yT;
    state_.lastPlotX = column;
    state_.lastPlotCurrent = yC;
}

void Chart::flushTraces() {
    surface_.drawPolyline(currentTrace_.points(), surface_.foreColor());
    surface_.drawPolyline(temperatureTrace_.points(), state_.temperatureTraceColor);
    discardTraces();
}

void Chart::discardTraces() {
    // The transform is taken afresh: the image follows the surface's size at each clear.
    const QTransform toPixels = surface_.deviceTransform();
    const bool onePixelPen = surface_.drawWidth() == 1;
    currentTrace_.restart(toPixels, onePixelPen);
    temperatureTrace_.restart(toPixels, onePixelPen);
}

void Chart::r_line() {
    state_.redrawing = 1;
    applyScale();
    surface_.clear();
    d_grad();
    refreshMapping();
    if (state_.plotEnd > 1 && viewIsDrawable()) {
        const std::int64_t lastIndex = roundHalfEven(state_.plotEnd - 1.0f);
        const auto columns = static_cast<qsizetype>(std::min(state_.chartSamples, state_.plotEnd));
        // At most four points a pixel column stay where many share one (see TraceLine).
        const qsizetype kept = std::min<qsizetype>(columns + 2, 4 * surface_.image().width() + 8);
        currentTrace_.reserve(kept);
        temperatureTrace_.reserve(kept);
        state_.plotColumn = 1;
        startTraces();
        for (;;) {
            state_.plotColumn += 1;
            const std::int64_t i = recordIndex(state_.viewStart, state_.plotColumn);
            if (static_cast<double>(i) > state_.plotEnd - 1.0f) break;
            drawStep(state_.plotColumn, i);
            if (i >= lastIndex || state_.plotColumn >= state_.chartSamples) break;
        }
        flushTraces();
    }
    state_.markStart = 0;
    state_.markEnd = 0;
    state_.redrawing = 0;
}

void Chart::r_linef() {
    state_.redrawing = 1;
    surface_.clear();
    state_.plotColumn = 1;
    state_.viewStart += state_.chartSamples / 10.0f;
    d_grad();
    refreshMapping();
    if (viewIsDrawable()) {
        startTraces();
        for (;;) {
            state_.plotColumn += 1;
            drawStep(state_.plotColumn, recordIndex(state_.viewStart, state_.plotColumn));
            if (!(state_.plotEnd - 1.0f > state_.viewStart + state_.plotColumn)) break;
            // Only a view start below 0 (a damaged file) could carry the trace past the record.
            if (state_.plotColumn > state_.plotEnd) break;
        }
        flushTraces();
    }
    state_.redrawing = 0;
}

void Chart::moveViewBarOnMemoryScale() {
    state_.hScrollUpdating = 1;
    controls_.nhs1->setValue(
        roundedWithin(state_.viewStart * static_cast<float>(kHScrollTravel) / state_.memorySize,
                      controls_.nhs1->minimum(), controls_.nhs1->maximum()));
    state_.hScrollUpdating = 0;
}

void Chart::Timer2_Timer() {
    if (state_.redrawing == 1) return;
    // A chart narrower than two columns could never move its view on; plot nothing rather than
    // loop for ever.
    if (!(state_.chartSamples >= 2) || !viewIsDrawable()) return;
    state_.plotEnd = state_.writeIndex;
    refreshMapping();
    discardTraces();  // nothing is pending between ticks; this takes the surface's transform
    const std::int64_t end = roundHalfEven(state_.plotEnd);
    if (recordIndex(state_.viewStart, state_.plotColumn) >= end) return;
    for (;;) {
        if (state_.plotColumn == 1.0f) {
            flushTraces();
            startTraces();
        } else {
            drawStep(state_.plotColumn, recordIndex(state_.viewStart, state_.plotColumn));
        }
        state_.plotColumn += 1;
        if (state_.plotColumn >= state_.chartSamples) {
            discardTraces();  // the scrolling redraw clears the surface anyway
            r_linef();
            refreshMapping();
            moveViewBarOnMemoryScale();
        }
        if (recordIndex(state_.viewStart, state_.plotColumn) >= end) break;
    }
    flushTraces();
}

void Chart::clsp1() {
    applyScale();
    surface_.clear();
    // The samples go with the record: a file saved later must not carry them on in the slots
    // after the next recording.
    for (std::vector<float>* channel : {&state_.recordCurrent, &state_.recordTemperature})
        std::fill(channel->begin(), channel->end(), 0.0f);
    state_.writeIndex = 1;
    state_.plotEnd = 1;
    state_.viewStart = 1;
    state_.plotColumn = 1;
    if (controls_.nt1) controls_.nt1->setPlainText("Notes:");
    d_grad();
    surface_.setCurrentPosition(0, 0);
}

void Chart::resetp() {
    if (!recordingInNormalMode()) return;
    state_.plotEnd = state_.writeIndex;
    state_.viewStart = state_.viewStartOnNewest();
    state_.plotColumn = 1;
}

}  // namespace orvo::chart
