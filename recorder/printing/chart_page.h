// Draws printed chart pages: pprint1 (portrait) and pprint2 (landscape) put the chart of the
// view at viewStart onto the page a QPainter is open on: frame, ticks, dotted grid, labels,
// both traces, the footer, and under it a legend with the file, when it was recorded and when
// printed. A colour printer gets the traces (and their labels) in the screen's colours; on any
// other the current is solid black and the temperature a dashed grey, so the two never look
// alike. Neither starts a new page nor ends the document.
//
// The painter's device is the printable area of a page (a QPrinter, or any paint device for
// tests and benchmarks); line widths and dot sizes are in the device's pixels, as a printer's
// line width always was, and text sizes in points of the device's resolution.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPolygonF>
#include <QTransform>

#include "base/recorder_state.h"
#include "printing/page_geometry.h"

namespace orvo::printing {

// The display choices the page copies from the window at the time of printing.
struct ChartPageChoices {
    bool grid = true;                 // "On" under Grid on/off
    bool temperatureLine = true;      // "On" under Temperature line on/off
    bool compensation = false;        // "Temperature compensation mode on"
    bool displayInNm = false;         // "Display in pA" is not checked
    int nvs1Position = -10;           // current-offset scroll bar
    double gridColumns = 400;         // the chart surface's scale width
    double gridHeight = 2000;         // the chart surface's scale height, made positive
    bool colour = false;              // the printer prints in colour
    QColor currentColour = Qt::blue;  // the traces' colours on the screen
    QColor temperatureColour = Qt::red;
    std::string fileName;      // the data file's name without its folder
    std::string recordedFrom;  // "2026-12-16 19:16:55 +01:00"; empty when the notes do not say
    std::string printedAt;     // when the printout was made, in the same form
};

// A screen colour as ink on white paper: one too light to read there (a yellow chosen for a
// dark chart) is darkened to a readable shade of the same hue.
QColor paperColour(const QColor& screen);

class ChartPage {
  public:
    // The font size a printer starts a job with; the portrait page sets none for its labels, so
    // its first page uses this and later pages the footer's size left from the page before.
    static constexpr double kPrinterDefaultPoints = 9;

    ChartPage(QPainter& painter, RecorderState& state, const ChartPageChoices& choices);

    void pprint1() { drawPage(false); }
    void pprint2() { drawPage(true); }

    double fontPoints() const { return fontPoints_; }

  private:
    void drawPage(bool landscape);
    QPointF device(double x, double y) const { return toDevice_.map(QPointF(x, y)); }
    void line(double x1, double y1, double x2, double y2);
    void dots(const std::vector<QPointF>& points, double width);
    void text(const PageText& t);
    void traces();
    QPen tracePen(bool temperature, double width) const;
    void legend(bool landscape);

    QPainter& painter_;
    RecorderState& state_;
    ChartPageChoices choices_;
    QTransform toDevice_;
    QFont font_;
    double fontPoints_ = kPrinterDefaultPoints;
};

}  // namespace orvo::printing
