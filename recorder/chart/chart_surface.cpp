#include "chart/chart_surface.h"

#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numbers.h"
#include "base/qt_colour.h"

namespace orvo::chart {
namespace {}  // namespace

// Where a column of pixels holds many points of a trace, the line through them paints that
// column from their lowest to their highest point, whatever their order; the lines to the
// neighbouring columns start at the first point and end at the last. Those four points (in
// their order along the trace) paint the same pixels as all of them, to a pixel, so a column
// keeps at most four and a wide chart costs a few thousand segments instead of one per sample.
// The raster engine cuts positions down to 1/64 of a pixel and puts an aliased point at x into
// the pixel column floor(x). This holds for the 1-pixel pen only: a wider pen's round ends reach
// into the neighbouring columns from wherever inside the column a point lies, so those traces
// are still drawn through every sample.
void TraceLine::restart(const QTransform& toPixels, bool reduce) {
    points_.clear();
    pending_ = 0;
    reduce_ = reduce;
    scale_ = 64.0 * toPixels.m11();
    shift_ = 64.0 * toPixels.dx();
}

void TraceLine::closeColumn() {
    if (pending_ <= 4) {
        for (int k = 0; k < pending_; ++k) points_.append(firstFour_[k]);
    } else {
        points_.append(firstFour_[0]);
        const bool lowFirst = lowAt_ < highAt_;
        for (const auto& [at, point] :
             {lowFirst ? std::pair{lowAt_, low_} : std::pair{highAt_, high_},
              lowFirst ? std::pair{highAt_, high_} : std::pair{lowAt_, low_}})
            if (at != 0 && at != pending_ - 1 && points_.back() != point) points_.append(point);
        points_.append(last_);
    }
    pending_ = 0;
}

const QPolygonF& TraceLine::points() {
    if (pending_ > 0) closeColumn();
    return points_;
}

QColor colourFromValue(float value) {
    // A damaged settings file may hold anything; only the low 24 bits name a colour.
    return colorFromValue(static_cast<std::uint32_t>(roundHalfEven(value)) & 0xFFFFFFu);
}

ChartSurface::ChartSurface(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    image_ = QImage(std::max(1, width()), std::max(1, height()), QImage::Format_RGB32);
    image_.fill(colourFromValue(backColor_));
    syncPalette();
}

void ChartSurface::syncPalette() {
    // The palette mirrors the surface's two colours, so the window can read them as a control's
    // background and foreground colours.
    QPalette p = palette();
    p.setColor(QPalette::Window, colourFromValue(backColor_));
    p.setColor(QPalette::WindowText, colourFromValue(foreColor_));
    setPalette(p);
}

void ChartSurface::setForeColor(float value) {
    foreColor_ = value;
    syncPalette();
}

void ChartSurface::setScale(double left, double top, double width, double height) {
    scaleLeft_ = left;
    scaleTop_ = top;
    scaleWidth_ = width == 0 ? 1 : width;
    scaleHeight_ = height == 0 ? 1 : height;
}

QTransform ChartSurface::userTransform() const {
    // Onto the widget's (logical) pixels; a painter on the image adds the pixel ratio itself.
    const QSizeF size = image_.deviceIndependentSize();
    const double sx = size.width() / scaleWidth_;
    const double sy = size.height() / scaleHeight_;
    return QTransform(sx, 0, 0, sy, -scaleLeft_ * sx, -scaleTop_ * sy);
}

QTransform ChartSurface::deviceTransform() const {
    const double ratio = image_.devicePixelRatio();
    return userTransform() * QTransform::fromScale(ratio, ratio);
}

void ChartSurface::setBackColor(float value) {
    backColor_ = value;
    syncPalette();
}

void ChartSurface::fitImage(QSize size) {
    size = size.expandedTo(QSize(1, 1));
    // The image has the screen's own pixels (twice the widget's at a scale factor of 2), so
    // traces, dots and text are drawn sharp rather than enlarged.
    const double ratio = std::max(1.0, devicePixelRatioF());
    const QSize pixels(static_cast<int>(std::ceil(size.width() * ratio)),
                       static_cast<int>(std::ceil(size.height() * ratio)));
    if (image_.size() == pixels && image_.devicePixelRatio() == ratio) return;
    // Keep what is drawn where it still fits; the resize handler redraws the whole chart anyway.
    QImage next(pixels, QImage::Format_RGB32);
    next.setDevicePixelRatio(ratio);
    next.fill(colourFromValue(backColor_));
    QPainter painter(&next);
    painter.drawImage(0, 0, image_);
    painter.end();
    image_ = std::move(next);
}

void ChartSurface::clear() {
    // A widget that is not shown yet gets its resize event late; the image follows the
    // geometry at once so a redraw never paints into a stale size.
    fitImage(size());
    image_.fill(colourFromValue(backColor_));
    ++clearCount_;
    update();
}

void ChartSurface::plotDots(const std::vector<ChartPoint>& points, int width, float colour) {
    const QTransform t = deviceTransform();
    width = static_cast<int>(std::lround(width * image_.devicePixelRatio()));
    const QRgb rgb = colourFromValue(colour).rgb();
    const int w = image_.width();
    const int h = image_.height();
    const int half = width / 2;
    for (const ChartPoint& p : points) {
        const QPointF d = t.map(QPointF(p.x, p.y));
        const int x0 = static_cast<int>(std::floor(d.x())) - half;
        const int y0 = static_cast<int>(std::floor(d.y())) - half;
        for (int y = std::max(0, y0); y < std::min(h, y0 + width); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image_.scanLine(y));
            for (int x = std::max(0, x0); x < std::min(w, x0 + width); ++x) line[x] = rgb;
        }
    }
    update();
}

void ChartSurface::drawPolyline(const QPolygonF& points, float colour) {
    if (points.size() < 2) return;
    QPainter painter(&image_);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setTransform(userTransform());
    // A cosmetic pen keeps its width in pixels whatever the user scale.
    QPen pen(colourFromValue(colour), drawWidth_);
    pen.setCosmetic(true);
    pen.setCapStyle(drawWidth_ > 1 ? Qt::RoundCap : Qt::FlatCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    if (drawWidth_ == 1) {
        // Separate lines: within a polyline the raster engine skips a step that adds no pixel and
        // joins the next one to the point before it, which can move a column's extremes (see
        // TraceLine) into its neighbour.
        QList<QLineF> lines;
        lines.reserve(points.size() - 1);
        for (qsizetype k = 1; k < points.size(); ++k)
            lines.append(QLineF(points[k - 1], points[k]));
        painter.drawLines(lines);
    } else {
        painter.drawPolyline(points);
    }
    update();
}

void ChartSurface::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const double ratio = image_.devicePixelRatio();
    const QRectF r = event->rect();
    painter.drawImage(r, image_,
                      QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio));
}

void ChartSurface::resizeEvent(QResizeEvent* event) {
    fitImage(event->size());
    QWidget::resizeEvent(event);
}

}  // namespace orvo::chart
