// The chart surface p1: a widget that shows a retained image. Everything is drawn into the image
// (never in a paint handler), in user coordinates: x from scaleLeft across scaleWidth columns,
// y from scaleTop down by scaleHeight (negative, so values grow upwards). Colours are the
// recorder's 0x00BBGGRR values.
#pragma once

#include <QImage>
#include <QPolygonF>
#include <QTransform>
#include <QWidget>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "chart/frame_geometry.h"

namespace orvo::chart {

// 0x00BBGGRR held as a float in the state, rounded, to a Qt colour.
QColor colourFromValue(float value);

// The points of one trace on their way to the surface, gathered for one drawing call. Where many
// of them fall into one pixel column, only the few that paint that column are kept.
class TraceLine {
  public:
    // `toPixels`: the surface's user transform; `reduce`: keep each pixel column's first, lowest,
    // highest and last points only (right for the 1-pixel pen alone). Empties the line.
    void restart(const QTransform& toPixels, bool reduce);
    void append(QPointF point);
    bool isEmpty() const { return pending_ == 0 && points_.isEmpty(); }
    // The points to draw, ending with the last one appended.
    const QPolygonF& points();
    void reserve(qsizetype points) { points_.reserve(points); }

  private:
    // A point far off the image (or not a number) keeps a pixel column of its own.
    static constexpr std::int64_t kAlone = std::numeric_limits<std::int64_t>::min();
    void closeColumn();

    QPolygonF points_;
    bool reduce_ = false;
    double scale_ = 64.0;
    double shift_ = 0.0;
    // The open pixel column: its pixel index, how many points it holds, the first four of them,
    // its extremes (with their place among them) and its last point.
    std::int64_t column_ = 0;
    int pending_ = 0;
    QPointF firstFour_[4];
    QPointF low_;
    QPointF high_;
    int lowAt_ = 0;
    int highAt_ = 0;
    QPointF last_;
};

inline void TraceLine::append(QPointF point) {
    if (!reduce_) {
        points_.append(point);
        return;
    }
    const double x = scale_ * point.x() + shift_;
    const std::int64_t column = std::fabs(x) < 1e15 ? static_cast<std::int64_t>(x) >> 6 : kAlone;
    if (pending_ > 0 && (column != column_ || column == kAlone)) closeColumn();
    if (pending_ == 0) {
        column_ = column;
        low_ = high_ = point;
        lowAt_ = highAt_ = 0;
    } else if (point.y() < low_.y()) {
        low_ = point;
        lowAt_ = pending_;
    } else if (point.y() > high_.y()) {
        high_ = point;
        highAt_ = pending_;
    }
    if (pending_ < 4) firstFour_[pending_] = point;
    last_ = point;
    ++pending_;
}

class ChartSurface : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::uint32_t kDesignBackColor = 12648447;  // light yellow
    static constexpr std::uint32_t kDesignForeColor = 0;         // black

    explicit ChartSurface(QWidget* parent = nullptr);

    // User scale; the transform maps it onto the image's pixels.
    void setScale(double left, double top, double width, double height);
    double scaleLeft() const { return scaleLeft_; }
    double scaleTop() const { return scaleTop_; }
    double scaleWidth() const { return scaleWidth_; }
    double scaleHeight() const { return scaleHeight_; }
    QTransform userTransform() const;
    // The user scale onto the image's own pixels (the widget's times the device pixel ratio).
    QTransform deviceTransform() const;
    QPointF toPixel(double x, double y) const { return userTransform().map(QPointF(x, y)); }
    QPointF toUser(QPointF pixel) const { return userTransform().inverted().map(pixel); }

    void setBackColor(float value);
    float backColor() const { return backColor_; }
    void setForeColor(float value);
    float foreColor() const { return foreColor_; }
    void setDrawWidth(int pixels) { drawWidth_ = pixels < 1 ? 1 : pixels; }
    int drawWidth() const { return drawWidth_; }
    void setCurrentPosition(double x, double y) {
        currentX_ = x;
        currentY_ = y;
    }
    QPointF currentPosition() const { return {currentX_, currentY_}; }

    // Fills the image with the background colour.
    void clear();
    // How often the image has been cleared: whoever keeps marks of its own on the image (the
    // span lines) learns from it that they are gone.
    std::uint64_t clearCount() const { return clearCount_; }
    // Square dots `width` pixels wide centred on each point, written straight into the image.
    void plotDots(const std::vector<ChartPoint>& points, int width, float colour);
    // One connected line through all points, in the draw width, aliased.
    void drawPolyline(const QPolygonF& points, float colour);

    // The retained image, for copying the chart and for reading it back in tests. Other parts
    // (the pointer readout) may draw into it through a QPainter; call update() afterwards.
    QImage& image() { return image_; }
    const QImage& image() const { return image_; }

  signals:
    void mousePressed(QMouseEvent* event);
    void mouseMoved(QMouseEvent* event);
    void mouseReleased(QMouseEvent* event);
    void wheelTurned(QWheelEvent* event);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override { emit mousePressed(event); }
    void mouseMoveEvent(QMouseEvent* event) override { emit mouseMoved(event); }
    void mouseReleaseEvent(QMouseEvent* event) override { emit mouseReleased(event); }
    void wheelEvent(QWheelEvent* event) override { emit wheelTurned(event); }

  private:
    void syncPalette();
    void fitImage(QSize size);

    QImage image_;
    double scaleLeft_ = 0;
    double scaleTop_ = 0;
    double scaleWidth_ = 1;
    double scaleHeight_ = 1;
    float backColor_ = static_cast<float>(kDesignBackColor);
    float foreColor_ = static_cast<float>(kDesignForeColor);
    int drawWidth_ = 1;
    std::uint64_t clearCount_ = 0;
    double currentX_ = 0;
    double currentY_ = 0;
};

}  // namespace orvo::chart
