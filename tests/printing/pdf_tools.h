// Reading printed PDF files back the way a person checks a printout: the page count and sizes
// (pdfinfo), the text of each page and where its words sit (pdftotext) and the pages as pictures
// (pdftoppm), from poppler-utils.
#pragma once

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <string>
#include <vector>

namespace orvo::printing::testing {

inline QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

struct PdfInfo {
    int pages = 0;
    double width = 0;  // points, of the first page
    double height = 0;
};

inline PdfInfo pdfInfo(const std::string& file) {
    const QString out = run("pdfinfo", {QString::fromStdString(file)});
    PdfInfo info;
    const auto pages = QRegularExpression(R"(Pages:\s+(\d+))").match(out);
    if (pages.hasMatch()) info.pages = pages.captured(1).toInt();
    const auto size = QRegularExpression(R"(Page size:\s+([\d.]+) x ([\d.]+))").match(out);
    if (size.hasMatch()) {
        info.width = size.captured(1).toDouble();
        info.height = size.captured(2).toDouble();
    }
    return info;
}

// The text of page `page` (1-based), words separated by single blanks.
inline std::string pageText(const std::string& file, int page) {
    const QString p = QString::number(page);
    const QString out = run("pdftotext", {"-f", p, "-l", p, QString::fromStdString(file), "-"});
    return out.simplified().toStdString();
}

struct Word {
    std::string text;
    double xMin, yMin, xMax, yMax;  // points from the page's top-left corner
};

inline std::vector<Word> pageWords(const std::string& file, int page) {
    const QString p = QString::number(page);
    const QString out =
        run("pdftotext", {"-bbox", "-f", p, "-l", p, QString::fromStdString(file), "-"});
    std::vector<Word> words;
    const QRegularExpression word(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    for (auto it = word.globalMatch(out); it.hasNext();) {
        const auto m = it.next();
        words.push_back({m.captured(5).toStdString(), m.captured(1).toDouble(),
                         m.captured(2).toDouble(), m.captured(3).toDouble(),
                         m.captured(4).toDouble()});
    }
    return words;
}

// Page `page` rendered in 8-bit grey at `dpi`. Any pixel below 200 counts as ink: the
// anti-aliased edge of a fine line, or a dot smaller than a pixel, renders grey.
inline QImage renderPage(const std::string& file, int page, int dpi) {
    QTemporaryDir dir;
    const QString p = QString::number(page);
    const QString stem = dir.path() + "/page";
    run("pdftoppm", {"-gray", "-png", "-r", QString::number(dpi), "-f", p, "-l", p, "-singlefile",
                     QString::fromStdString(file), stem});
    return QImage(stem + ".png").convertToFormat(QImage::Format_Grayscale8);
}

// Pixels with ink in an area of a page from renderPage (8-bit grey).
inline int darkPixels(const QImage& image, const QRect& area) {
    int n = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const uchar* line = image.constScanLine(y);
        for (int x = r.left(); x <= r.right(); ++x) n += line[x] < 200;
    }
    return n;
}

// The chart's frame on a rendered page: the rows and columns where a dark line runs across more
// than half of the page's width or height.
inline QRect frameOf(const QImage& image) {
    int top = -1, bottom = -1, left = -1, right = -1;
    for (int y = 0; y < image.height(); ++y) {
        if (darkPixels(image, QRect(0, y, image.width(), 1)) > image.width() / 2) {
            if (top < 0) top = y;
            bottom = y;
        }
    }
    for (int x = 0; x < image.width(); ++x) {
        if (darkPixels(image, QRect(x, 0, 1, image.height())) > (bottom - top) / 2 && top >= 0) {
            if (left < 0) left = x;
            right = x;
        }
    }
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace orvo::printing::testing
