/*
 * Composes the chart's retained image with its ticks and labels into one picture, once as a raster
 * image and once as SVG, and packs both for the clipboard. The decoration is worked out once, in
 * twips, then used first to measure how large the picture must be and then to paint it. A single
 * painting closure serves both outputs, so they cannot drift apart. Positions stay in window
 * pixels until the painter is shifted to the picture's corner.
 */
#include "chart/graph_picture.h"

#include <QBuffer>
#include <QFontMetrics>
#include <QPen>
#include <QSvgGenerator>
#include <cmath>

namespace orvo::chart {
namespace {

// The box every label is drawn into; the text starts at its top-left corner.
constexpr QSize kLabelBox(400, 100);

// Measuring and painting both place labels through here, so the measured bounds match the drawn
// text. Only the corner is converted from twips; the box is already in pixels.
QRect labelRect(const TwipLabel& label, const WindowControls& controls) {
    return QRect(QPoint(controls.pixelsX(label.x), controls.pixelsY(label.y)), kLabelBox);
}

}  // namespace

// Leaves its font, pen and render hints set on the painter; a caller that draws afterwards must
// set its own.
void paintFrameDecoration(QPainter& painter, const FrameDecoration& frame,
                          const RecorderState& state, const WindowControls& controls) {
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(controls.form->font());
    QPen tickPen(Qt::black, 2);
    // Qt's default square cap would lengthen each tick by half the pen width, one pixel, at both
    // ends.
    tickPen.setCapStyle(Qt::FlatCap);
    painter.setPen(tickPen);
    for (const TwipLine& t : frame.ticks) {
        painter.drawLine(
            QPointF(t.x1 / controls.twipsPerPixelX(), t.y1 / controls.twipsPerPixelY()),
            QPointF(t.x2 / controls.twipsPerPixelX(), t.y2 / controls.twipsPerPixelY()));
    }
    const QColor current = colourFromValue(state.currentTraceColor);
    const QColor temperature = colourFromValue(state.temperatureTraceColor);
    for (const TwipLabel& label : frame.labels) {
        switch (label.colour) {
            case LabelColour::Black:
                painter.setPen(Qt::black);
                break;
            case LabelColour::CurrentTrace:
                painter.setPen(current);
                break;
            case LabelColour::TemperatureTrace:
                painter.setPen(temperature);
                break;
        }
        painter.drawText(labelRect(label, controls), Qt::AlignLeft | Qt::AlignTop,
                         QString::fromStdString(label.text));
    }
}

GraphPicture graphPicture(const RecorderState& state, const WindowControls& controls,
                          const ChartSurface& surface) {
    const QRect g = surface.geometry();
    const TwipRect chart{controls.twipsX(g.x()), controls.twipsY(g.y()), controls.twipsX(g.width()),
                         controls.twipsY(g.height())};
    const FrameDecoration frame = frameDecoration(state, controls.nvs1->value(), chart);

    // The chart, its ticks and the text of its labels (not the empty rest of their boxes), with
    // a small border.
    QRect box = g;
    const QFontMetrics metrics(controls.form->font());
    for (const TwipLabel& label : frame.labels) {
        box |= metrics.boundingRect(labelRect(label, controls), Qt::AlignLeft | Qt::AlignTop,
                                    QString::fromStdString(label.text));
    }
    for (const TwipLine& t : frame.ticks) {
        const QPointF a(t.x1 / controls.twipsPerPixelX(), t.y1 / controls.twipsPerPixelY());
        const QPointF b(t.x2 / controls.twipsPerPixelX(), t.y2 / controls.twipsPerPixelY());
        // The extra pixel on each side covers half of the 2-pixel pen, and the aligned rectangle
        // rounds outwards, so no tick is cut off.
        box |= QRectF(a, b).normalized().adjusted(-1, -1, 1, 1).toAlignedRect();
    }
    box.adjust(-4, -4, 4, 4);

    const QImage& chartImage = surface.image();
    const qreal ratio = chartImage.devicePixelRatio();
    const auto paint = [&](QPainter& painter) {
        // Filled before the shift, while the origin is still the picture's corner. Afterwards
        // window coordinates apply: a chart at x = 100 in a box starting at 96 lands at 4.
        painter.fillRect(QRect(QPoint(0, 0), box.size()), controls.formBackColor);
        painter.translate(-box.topLeft());
        painter.drawImage(QRectF(g), chartImage);
        paintFrameDecoration(painter, frame, state, controls);
    };

    GraphPicture picture;
    // The offset is in window pixels and needs the ratio (4 becomes 6 at 1.5); the image's size
    // already counts its own pixels.
    picture.chart = QRect((g.topLeft() - box.topLeft()) * ratio, chartImage.size());
    picture.image = QImage(box.size() * ratio, QImage::Format_RGB32);
    picture.image.setDevicePixelRatio(ratio);
    {
        QPainter painter(&picture.image);
        paint(painter);
    }

    QBuffer buffer(&picture.svg);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(box.size());
    svg.setViewBox(QRect(QPoint(0, 0), box.size()));
    // Fonts come out in the window's size when the picture has the window's resolution.
    svg.setResolution(controls.form->logicalDpiY());
    svg.setTitle(QStringLiteral("Orvo chart"));
    {
        // The generator writes the document out when painting ends, so the painter must be gone
        // before the picture is returned.
        QPainter painter(&svg);
        paint(painter);
    }
    return picture;
}

std::unique_ptr<QMimeData> graphPictureMimeData(const GraphPicture& picture) {
    auto data = std::make_unique<QMimeData>();
    data->setImageData(picture.image);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.image.save(&buffer, "PNG");
    data->setData(QStringLiteral("image/png"), png);
    data->setData(QStringLiteral("image/svg+xml"), picture.svg);
    return data;
}

}  // namespace orvo::chart
