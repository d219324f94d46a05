#include "printing/notes_page.h"

#include <QPainter>
#include <QTextLayout>

namespace orvo::printing {

bool printNotes(QPrinter& printer, const QString& text) {
    printer.setPageOrientation(QPageLayout::Portrait);
    QPainter painter;
    if (!painter.begin(&printer)) return false;
    const QRect area = painter.viewport();
    const double left = kNotesLeftTwips * printer.resolution() / 1440.0;
    const double top = kNotesTopTwips * printer.resolution() / 1440.0;
    const double width = std::max(1.0, area.width() - 2 * left);
    QFont font = painter.font();
    font.setPointSizeF(kNotesPoints);
    font.setStyleStrategy(QFont::PreferNoShaping);  // the notes read back letter by letter
    painter.setFont(font);
    painter.setPen(Qt::black);

    bool ok = true;
    double y = top;
    // Every line break of the box starts a new line, empty lines included.
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font, painter.device());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
            line.setLineWidth(width);
        layout.endLayout();
        for (int i = 0; i < layout.lineCount() && ok; ++i) {
            QTextLine line = layout.lineAt(i);
            if (y + line.height() > area.height() && y > top) {
                ok = printer.newPage();
                y = top;
            }
            // Each line is drawn on its own, so its place is the page's, not the paragraph's.
            line.draw(&painter, QPointF(left, y - line.y()));
            y += line.height();
        }
        if (!ok) break;
    }
    if (!painter.end()) ok = false;
    return ok && printer.printerState() != QPrinter::Error;
}

}  // namespace orvo::printing
