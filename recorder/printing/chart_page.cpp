#include "printing/chart_page.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "chart/frame_geometry.h"
#include "chart/trace_mapping.h"

namespace orvo::printing {

QColor paperColour(const QColor& screen) {
    // By the grey level the eye sees (yellow is bright although half of HSL's lightness): at
    // most 150 of 255, which still shows the hue and stands out from white paper.
    constexpr double kLightest = 150;
    const double grey = 0.299 * screen.red() + 0.587 * screen.green() + 0.114 * screen.blue();
    if (grey <= kLightest) return screen;
    const double f = kLightest / grey;
    return QColor(static_cast<int>(screen.red() * f), static_cast<int>(screen.green() * f),
                  static_cast<int>(screen.blue() * f));
}

ChartPage::ChartPage(QPainter& painter, RecorderState& state, const ChartPageChoices& choices)
    : painter_(painter), state_(state), choices_(choices), font_(painter.font()) {
    // No ligatures: a printed file path must read back letter by letter.
    font_.setStyleStrategy(QFont::PreferNoShaping);
}

void ChartPage::line(double x1, double y1, double x2, double y2) {
    painter_.drawLine(device(x1, y1), device(x2, y2));
}

void ChartPage::dots(const std::vector<QPointF>& points, double width) {
    // A dot is a filled square of the line width, centred on its point, as a printer sets a
    // point of that width.
    std::vector<QRectF> squares;
    squares.reserve(points.size());
    for (const QPointF& p : points) {
        const QPointF d = toDevice_.map(p);
        squares.emplace_back(d.x() - width / 2, d.y() - width / 2, width, width);
    }
    painter_.save();
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(Qt::black);
    painter_.drawRects(squares.data(), static_cast<int>(squares.size()));
    painter_.restore();
}

void ChartPage::text(const PageText& t) {
    font_.setPointSizeF(fontPoints_);
    painter_.setFont(font_);
    const QFontMetricsF metrics(font_, painter_.device());
    const QPointF topLeft = device(t.x, t.y);
    painter_.drawText(QPointF(topLeft.x(), topLeft.y() + metrics.ascent()),
                      QString::fromStdString(t.text));
}

void ChartPage::drawPage(bool landscape) {
    const float W = state_.chartSamples;
    const float S = state_.currentSpan;
    const PageScale scale = pageScale(landscape, W, S);
    const QRect area = painter_.viewport();
    painter_.resetTransform();
    toDevice_ = QTransform::fromScale(area.width() / scale.width, area.height() / scale.height);
    toDevice_ = QTransform::fromTranslate(-scale.left, -scale.top) * toDevice_ *
                QTransform::fromTranslate(area.left(), area.top());
    painter_.setRenderHint(QPainter::Antialiasing, false);
    painter_.setBrush(Qt::NoBrush);

    QPen pen(Qt::black, 5);
    pen.setCapStyle(Qt::SquareCap);
    painter_.setPen(pen);
    line(0, 0, W, 0);
    line(W, 0, W, S);
    line(W, S, 0, S);
    line(0, S, 0, 0);

    if (choices_.grid) {
        const chart::GridDots grid = chart::gridDots(static_cast<float>(choices_.gridColumns),
                                                     static_cast<float>(choices_.gridHeight));
        const auto points = [](const std::vector<chart::ChartPoint>& from) {
            std::vector<QPointF> out;
            out.reserve(from.size());
            for (const auto& p : from) out.emplace_back(p.x, p.y);
            return out;
        };
        dots(points(grid.major), 4);
        dots(points(grid.minor), 2);
    }

    painter_.setPen(pen);
    for (double f : {0.0, 0.25, 0.5, 0.75, 1.0}) line(f * W, 0, f * W, -0.015 * S);
    for (double f : {0.0, 0.2, 0.4, 0.6, 0.8, 1.0}) line(-0.01 * W, f * S, 0, f * S);

    if (landscape) fontPoints_ = 9;
    painter_.setPen(Qt::black);
    const PageLabels labels = pageLabels(state_, choices_.nvs1Position, landscape);
    for (const PageText& t : labels.time) text(t);
    // In colour each column of values takes its trace's colour, as on the screen.
    const QColor currentInk = choices_.colour ? paperColour(choices_.currentColour) : Qt::black;
    const QColor temperatureInk =
        choices_.colour ? paperColour(choices_.temperatureColour) : Qt::black;
    painter_.setPen(currentInk);
    for (const PageText& t : labels.current) text(t);
    // The current axis's unit, in the margin left of its values, half way up.
    text({-0.145 * W, 0.53 * S, choices_.displayInNm ? "nM" : "pA"});
    painter_.setPen(temperatureInk);
    for (const PageText& t : labels.temperature) text(t);

    traces();

    fontPoints_ = 10;
    painter_.setPen(Qt::black);
    text(labels.footer);
    legend(landscape);
}

QPen ChartPage::tracePen(bool temperature, double width) const {
    QPen pen(Qt::black, width);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    if (choices_.colour) {
        pen.setColor(
            paperColour(temperature ? choices_.temperatureColour : choices_.currentColour));
    } else if (temperature) {
        pen.setColor(QColor(110, 110, 110));
        // In pen widths: about 1 mm of line and 0.5 mm of gap at the trace's width.
        pen.setDashPattern({12, 6});
        pen.setCapStyle(Qt::FlatCap);
    }
    return pen;
}

// Under the footer: a line sample and name for each printed trace, then the file's name, when
// it was recorded (when the notes say) and when printed. The landscape page has room for one
// line only, so there the file's part stands at the right and a long name is shortened in the
// middle; the portrait page puts it on a line of its own.
void ChartPage::legend(bool landscape) {
    const double W = state_.chartSamples;
    const double S = state_.currentSpan;
    // A font of its own: the portrait labels of the next page keep the footer's size.
    QFont font = font_;
    font.setPointSizeF(8);
    painter_.setFont(font);
    const QFontMetricsF metrics(font, painter_.device());
    const double gap = metrics.horizontalAdvance(QStringLiteral("     "));
    const double blank = metrics.horizontalAdvance(QLatin1Char(' '));
    const double sample = 2.5 * metrics.height();

    const QPointF start = device(0, landscape ? -0.118 * S : -0.13 * S);
    const double baseline = start.y() + metrics.ascent();
    const double middle = baseline - metrics.xHeight() / 2;
    double x = start.x();
    const auto entry = [&](bool temperature, const QString& name) {
        painter_.setPen(tracePen(temperature, 4));
        painter_.drawLine(QPointF(x, middle), QPointF(x + sample, middle));
        x += sample + blank;
        painter_.setPen(Qt::black);
        painter_.drawText(QPointF(x, baseline), name);
        x += metrics.horizontalAdvance(name) + gap;
    };
    QString current = QStringLiteral("Current (%1)").arg(choices_.displayInNm ? "nM" : "pA");
    if (choices_.compensation) current += QStringLiteral(", temperature compensated");
    entry(false, current);
    if (choices_.temperatureLine) entry(true, QStringLiteral("Temperature (\u00B0C)"));

    QString tail;
    if (!choices_.recordedFrom.empty())
        tail +=
            QStringLiteral("     Recorded from ") + QString::fromStdString(choices_.recordedFrom);
    tail += QStringLiteral("     Printed ") + QString::fromStdString(choices_.printedAt);
    const QString name = QString::fromStdString(choices_.fileName);
    const double right = device(W, 0).x();
    double left = x;
    double y = baseline;
    if (!landscape) {
        left = start.x();
        y = baseline + 1.4 * metrics.height();
    }
    const double room = right - left - metrics.horizontalAdvance(tail);
    const QString info = metrics.elidedText(name, Qt::ElideMiddle, std::max(room, 0.0)) + tail;
    const double width = metrics.horizontalAdvance(info);
    painter_.setPen(Qt::black);
    painter_.drawText(QPointF(landscape ? std::max(left, right - width) : left, y), info);
}

void ChartPage::traces() {
    RecorderState& s = state_;
    if (!(s.plotEnd > 1)) return;
    // Indices and columns count exactly only below 2^24; a damaged view beyond that (or NaN)
    // prints the frame alone, as the screen shows it.
    constexpr float kExactLimit = 16777216.0f;
    if (!(std::fabs(s.viewStart) < kExactLimit && std::fabs(s.chartSamples) < kExactLimit &&
          std::fabs(s.plotEnd) < kExactLimit))
        return;
    const auto mapping = chart::TraceMapping::from(s, choices_.compensation, choices_.displayInNm);
    const float limit = chart::drawableLimit(s.currentSpan);

    QPolygonF current;
    QPolygonF temperature;
    const auto columns = static_cast<qsizetype>(std::clamp(s.chartSamples, 0.0f, s.plotEnd));
    current.reserve(columns + 2);
    if (choices_.temperatureLine) temperature.reserve(columns + 2);

    // The same points as the screen's full redraw: column 1 shows the sample at round(viewStart),
    // column j >= 2 the one at round(viewStart + j), up to the last recorded sample or the
    // right edge.
    s.plotColumn = 1;
    s.lastPlotX = 1;
    const std::int64_t first = roundHalfEven(s.viewStart);
    float t = chart::sampleAt(s.recordTemperature, first);
    s.lastPlotCurrent =
        chart::drawable(mapping.currentHeight(chart::sampleAt(s.recordCurrent, first), t), limit);
    s.lastPlotTemperature = chart::drawable(mapping.temperatureHeight(t), limit);
    const std::int64_t lastIndex = roundHalfEven(s.plotEnd - 1.0f);
    for (;;) {
        s.plotColumn += 1;
        const std::int64_t i = chart::recordIndex(s.viewStart, s.plotColumn);
        if (static_cast<double>(i) > s.plotEnd - 1.0f) break;
        t = chart::sampleAt(s.recordTemperature, i);
        const float yC =
            chart::drawable(mapping.currentHeight(chart::sampleAt(s.recordCurrent, i), t), limit);
        const float yT = chart::drawable(mapping.temperatureHeight(t), limit);
        if (current.isEmpty()) current.append(device(s.lastPlotX, s.lastPlotCurrent));
        current.append(device(s.plotColumn, yC));
        if (choices_.temperatureLine) {
            if (temperature.isEmpty())
                temperature.append(device(s.lastPlotX, s.lastPlotTemperature));
            temperature.append(device(s.plotColumn, yT));
        }
        s.lastPlotTemperature = yT;
        s.lastPlotX = s.plotColumn;
        s.lastPlotCurrent = yC;
        if (i >= lastIndex || s.plotColumn >= s.chartSamples) break;
    }

    painter_.setPen(tracePen(false, 2));
    painter_.drawPolyline(current);
    painter_.setPen(tracePen(true, 2));
    painter_.drawPolyline(temperature);
}

}  // namespace orvo::printing
