// The chart printout and the notes commands in the real main window: pages printed into real PDF
// files through the print dialog (answered by script), read back with poppler's tools.
#include <QDate>
#include <QPrinterInfo>
#include <QTemporaryDir>
#include <filesystem>

#include "base/cp1252.h"
#include "chart_window_fixture.h"
#include "pdf_tools.h"
#include "printing/notes_page.h"
#include "printing/printing.h"

namespace orvo::printing::testing {
namespace {

using chart::testing::ChartWindowTest;
using PrintAnswer = ScriptedDialogs::PrintAnswer;

class PrintingWindowTest : public ChartWindowTest {
  protected:
    QTemporaryDir dir;
    std::string pdf = (dir.path() + "/chart.pdf").toStdString();

    Printing& printing() { return window_->printing(); }

    // A record of `count` samples: current steady at `current` pA, temperature at `degrees`.
    void recordSteady(int count, float current = 1000, float degrees = 25) {
        record(std::vector<float>(count, current), std::vector<float>(count, degrees));
        s().plotEnd = s().writeIndex;
    }

    // Runs Print with the dialog answered by `choice` into the test's PDF file.
    void print(PrintRange range, bool landscape = true, int from = 0, int to = 0) {
        PrintAnswer answer;
        answer.choice = {range, from, to, landscape};
        answer.pdfFile = pdf;
        dialogs.printAnswers.push_back(answer);
        c().item("pprint")->trigger();
    }

    std::vector<ScriptedDialogs::Call> printCalls() const {
        std::vector<ScriptedDialogs::Call> out;
        for (const auto& call : dialogs.calls)
            if (call.kind == "print") out.push_back(call);
        return out;
    }
    // Messages other than the one saying that the machine has no printer.
    std::vector<ScriptedDialogs::Call> errorMessages() const {
        std::vector<ScriptedDialogs::Call> out;
        for (const auto& m : dialogs.messages())
            if (m.text.rfind("No printer is installed", 0) != 0) out.push_back(m);
        return out;
    }

    // The first time label of each page: the page's start, as seconds from the record's start.
    std::vector<std::string> firstTimeLabels() {
        std::vector<std::string> out;
        const int pages = pdfInfo(pdf).pages;
        for (int p = 1; p <= pages; ++p) {
            std::string first;
            double leftmost = 1e9;
            for (const Word& w : pageWords(pdf, p)) {
                if (w.text.find("s/") != std::string::npos && w.xMin < leftmost) {
                    leftmost = w.xMin;
                    first = w.text;
                }
            }
            out.push_back(first);
        }
        return out;
    }
};

TEST_F(PrintingWindowTest, PrintAllGivesOnePagePerChartWidthPlusOne) {
    struct Case {
        int samples;
        std::vector<std::string> pageStarts;  // first time label of each page, at 2 samples/s
    };
    // Pages start at record indices 1, 401, 801 (and 1201, beyond the record of 1100).
    for (const Case& k : {Case{999, {"0s/0.0m", "200s/3.3m", "400s/6.7m"}},
                          Case{1099, {"0s/0.0m", "200s/3.3m", "400s/6.7m", "600s/10.0m"}}}) {
        recordSteady(k.samples);
        s().viewStart = 77;
        std::filesystem::remove(pdf);
        print(PrintRange::All);
        EXPECT_EQ(firstTimeLabels(), k.pageStarts) << k.samples;
        EXPECT_EQ(s().viewStart, 77.0f) << "the view start comes back after printing";
        EXPECT_TRUE(errorMessages().empty());
    }
    // The dialog was offered the highest page number, the current view and landscape.
    const auto calls = printCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].highestPage, 2);
    EXPECT_EQ(calls[1].highestPage, 3);
    EXPECT_TRUE(calls[0].presetSelection);
    EXPECT_TRUE(calls[0].presetLandscape);
    // The page beyond the record has the frame and labels but no trace: with the grid off its
    // interior is empty, while the first page's is not.
    c().item("pgoff")->trigger();
    std::filesystem::remove(pdf);
    print(PrintRange::All);
    ASSERT_EQ(pdfInfo(pdf).pages, 4);
    for (const auto& [page, traced] : {std::pair{1, true}, std::pair{4, false}}) {
        const QImage image = renderPage(pdf, page, 100);
        const QRect inside = frameOf(image).adjusted(4, 4, -4, -4);
        EXPECT_EQ(darkPixels(image, inside) > 0, traced) << "page " << page;
    }
}

// Chart widths no menu gives, from a data file: a millionth and a hundredth of a sample (billions
// and hundreds of thousands of pages) and 1e12 samples. The file opens, and every command ends
// with bounded work: All pages beyond what a printout can number is refused with the reason.
TEST_F(PrintingWindowTest, ChartWidthsNoMenuGivesStayBounded) {
    const struct {
        float width;
        bool allRefused;
    } cases[] = {{1e-6f, true}, {0.01f, true}, {1e12f, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.width);
        recordSteady(3000);
        s().chartSamples = k.width;
        const std::string file = (dir.path() + "/narrow.orv").toStdString();
        dialogs.fileAnswers = {file};
        c().item("psaveas")->trigger();
        dialogs.fileAnswers = {file};
        c().item("popen")->trigger();
        ASSERT_EQ(s().chartSamples, k.width);
        ASSERT_EQ(s().writeIndex, 3001.0f);

        // Redraws, scrolling, the pointer, copying.
        c().item("pgoff")->trigger();
        c().item("pgon")->trigger();
        c().nhs1->setValue(c().nhs1->maximum() / 2);
        module().scrolling().Timer3_Timer();
        window_->pointerAnalysis().p1_MouseDown(0.25f * k.width);
        window_->pointerAnalysis().p1_MouseMove(0.75f * k.width);
        window_->pointerAnalysis().p1_MouseUp(0.75f * k.width);
        c().item("pcopy")->trigger();

        dialogs.calls.clear();
        std::filesystem::remove(pdf);
        print(PrintRange::Selection);
        EXPECT_EQ(pdfInfo(pdf).pages, 1);
        std::filesystem::remove(pdf);
        print(PrintRange::PageRange, true, 1, 2);
        EXPECT_EQ(pdfInfo(pdf).pages, 2);
        std::filesystem::remove(pdf);
        print(PrintRange::All);
        if (k.allRefused) {
            EXPECT_FALSE(std::filesystem::exists(pdf));
            ASSERT_EQ(errorMessages().size(), 1u);
            EXPECT_NE(errorMessages()[0].text.find("All pages would be"), std::string::npos)
                << errorMessages()[0].text;
        } else {
            EXPECT_EQ(pdfInfo(pdf).pages, 1);
            EXPECT_TRUE(errorMessages().empty());
        }
    }
}

TEST_F(PrintingWindowTest, EmptyRecordPrintsFrameLabelsAndFooter) {
    c().item("pgoff")->trigger();
    print(PrintRange::All);
    const PdfInfo info = pdfInfo(pdf);
    EXPECT_EQ(info.pages, 1);
    EXPECT_GT(info.width, info.height) << "landscape";
    const std::string text = pageText(pdf, 1);
    for (const std::string& part :
         {std::string("0s/0.0m"), std::string("200s/3.3m"), std::string("1800"),
          std::string("-200"), "100" + std::string(kDegreeSign) + "C",
          "Time/DIV 10s pA_nM/DIV 200 Temp/DIV 10" + std::string(kDegreeSign) + "C " +
              s().filePath})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
    const QImage page = renderPage(pdf, 1, 100);
    const QRect frame = frameOf(page);
    EXPECT_GT(frame.width(), page.width() / 2);
    EXPECT_EQ(darkPixels(page, frame.adjusted(4, 4, -4, -4)), 0) << "no trace, no grid";
}

TEST_F(PrintingWindowTest, PageRangesPrintFromTheirFirstPageTimesTheWidth) {
    recordSteady(999);
    print(PrintRange::PageRange, true, 1, 2);  // record indices 400 and 800
    EXPECT_EQ(firstTimeLabels(), (std::vector<std::string>{"200s/3.3m", "400s/6.7m"}));

    std::filesystem::remove(pdf);
    print(PrintRange::PageRange, true, 2, 1);
    EXPECT_FALSE(std::filesystem::exists(pdf)) << "a range ending before it starts prints nothing";
    print(PrintRange::Other);
    EXPECT_FALSE(std::filesystem::exists(pdf));
    EXPECT_TRUE(errorMessages().empty());
}

TEST_F(PrintingWindowTest, CurrentViewPrintsOnePageInTheChosenOrientation) {
    recordSteady(2000);
    s().viewStart = 801;
    chart().r_line();
    print(PrintRange::Selection);
    PdfInfo info = pdfInfo(pdf);
    EXPECT_EQ(info.pages, 1);
    EXPECT_GT(info.width, info.height);
    EXPECT_EQ(firstTimeLabels(), std::vector<std::string>{"400s/6.7m"});

    print(PrintRange::Selection, false);
    info = pdfInfo(pdf);
    EXPECT_EQ(info.pages, 1);
    EXPECT_LT(info.width, info.height);
    EXPECT_EQ(firstTimeLabels(), std::vector<std::string>{"400s/6.7m"});
    EXPECT_EQ(s().viewStart, 801.0f);
}

TEST_F(PrintingWindowTest, GridAndTemperatureSwitchesReachThePaper) {
    // Current at 1000 pA (height 1200 of 2000 with the start-up offset), temperature at 25 C
    // (height 500): two horizontal traces in known bands of the chart.
    recordSteady(2000);
    struct Case {
        const char* grid;
        const char* temperature;
    };
    std::map<std::string, std::array<int, 3>> counts;  // interior, current band, temperature band
    for (const Case k : {Case{"pgon", "ptlon"}, Case{"pgoff", "ptlon"}, Case{"pgoff", "ptloff"}}) {
        c().item(k.grid)->trigger();
        c().item(k.temperature)->trigger();
        print(PrintRange::Selection);
        // At 300 dots per inch a grid dot (4 or 2 printer dots at 600) covers a pixel or two.
        const QImage page = renderPage(pdf, 1, 300);
        const QRect f = frameOf(page).adjusted(4, 4, -4, -4);
        const auto band = [&](double share) {
            const int y = f.bottom() - static_cast<int>(share * f.height());
            return QRect(f.left(), y - 6, f.width(), 13);
        };
        counts[std::string(k.grid) + "/" + k.temperature] = {
            darkPixels(page, f), darkPixels(page, band(0.6)), darkPixels(page, band(0.25))};
    }
    const auto& all = counts["pgon/ptlon"];
    const auto& noGrid = counts["pgoff/ptlon"];
    const auto& traceOnly = counts["pgoff/ptloff"];
    EXPECT_GT(all[0], noGrid[0] + 500) << "the grid's dots are printed while it is on";
    EXPECT_EQ(noGrid[0], noGrid[1] + noGrid[2]) << "with the grid off only the traces are inside";
    EXPECT_GT(noGrid[2], 200) << "the temperature trace is printed while it is on";
    EXPECT_EQ(traceOnly[2], 0) << "and not at all while it is off";
    EXPECT_EQ(traceOnly[1], noGrid[1]) << "the current trace is the same either way";
}

// Whether a page says it was printed on `day` (or the next, for a printout made at midnight).
bool printedOn(const std::string& text, const QDate& day) {
    for (const QDate& d : {day, day.addDays(1)})
        if (text.find("Printed " + d.toString(Qt::ISODate).toStdString()) != std::string::npos)
            return true;
    return false;
}

// A printed page names what it shows: the legend with the unit and compensation as the view
// has them, the unit on the current axis, the file, when it was recorded (from the notes' start
// line) and when printed, and the PDF's title and creator. A colour printer gets the traces in
// the screen's colours; any other a solid black current and a dashed grey temperature.
TEST_F(PrintingWindowTest, PrintoutSaysWhatItShowsInColourOrGrey) {
    recordSteady(2000);
    s().filePath = (dir.path() + "/run 7.orv").toStdString();
    s().startPointTemperature = 25;  // compensation keeps the trace where it was
    c().item("pgoff")->trigger();
    struct Case {
        const char* display;
        const char* compensation;
        QPrinter::ColorMode mode;
        bool recordedFrom;
        const char* legend;
        const char* unit;
    };
    const Case cases[] = {
        {"pspa", "ptcmf", QPrinter::Color, true, "Current (pA) Temperature (\u00B0C)", "pA"},
        {"psnm", "ptcmo", QPrinter::GrayScale, false,
         "Current (nM), temperature compensated Temperature (\u00B0C)", "nM"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.display);
        c().item(k.display)->trigger();
        c().item(k.compensation)->trigger();
        c().nt1->setPlainText(k.recordedFrom ? "Notes:\nRecorded from 2026-12-16 19:16:55 +01:00\n"
                                             : "Notes:\n");
        QPrinter printer(QPrinter::HighResolution);
        printer.setResolution(kPrinterDotsPerInch);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        printer.setColorMode(k.mode);
        const QDate day = QDate::currentDate();
        ASSERT_TRUE(printing().printPages(printer, {1.0f}, true));

        const std::string text = pageText(pdf, 1);
        for (const std::string& part :
             {std::string(k.legend), std::string("run 7.orv Recorded from")}) {
            if (!k.recordedFrom && part.find("Recorded") != std::string::npos) continue;
            EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
        }
        EXPECT_TRUE(printedOn(text, day)) << text;
        if (k.recordedFrom)
            EXPECT_NE(text.find("Recorded from 2026-12-16 19:16:55 +01:00"), std::string::npos);
        else
            EXPECT_EQ(text.find("Recorded"), std::string::npos);
        // The unit stands left of the current axis's values, half way up.
        const auto words = pageWords(pdf, 1);
        const auto unit = std::find_if(words.begin(), words.end(),
                                       [&](const Word& w) { return w.text == k.unit; });
        ASSERT_NE(unit, words.end()) << k.unit;
        const auto top = std::find_if(words.begin(), words.end(),
                                      [](const Word& w) { return w.text == "1800"; });
        ASSERT_NE(top, words.end());
        EXPECT_LT(unit->xMax, top->xMin + 1);
        EXPECT_GT(unit->yMin, top->yMax);

        const QString info = run("pdfinfo", {QString::fromStdString(pdf)});
        EXPECT_TRUE(info.contains(QRegularExpression(R"(Title:\s+Orvo chart of run 7\.orv\n)")))
            << info.toStdString();
        EXPECT_TRUE(info.contains(QRegularExpression(R"(Creator:\s+Orvo \d+\.\d+ chart recorder)")))
            << info.toStdString();

        // In colour, the current (blue) and the temperature (red) trace in their own bands; in
        // grey no coloured pixel at all, and the temperature trace broken into dashes.
        QTemporaryDir pictures;
        run("pdftoppm", {"-png", "-r", "150", "-singlefile", QString::fromStdString(pdf),
                         pictures.path() + "/page"});
        const QImage page =
            QImage(pictures.path() + "/page.png").convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(page.isNull());
        const QRect f = frameOf(renderPage(pdf, 1, 150)).adjusted(4, 4, -4, -4);
        const auto band = [&](double share) {
            const int y = f.bottom() - static_cast<int>(share * f.height());
            return QRect(f.left(), y - 4, f.width(), 9);
        };
        // Columns of a band holding ink of the kind asked for.
        const auto inkedColumns = [&](const QRect& area, auto isInk) {
            int n = 0;
            for (int x = area.left(); x <= area.right(); ++x)
                for (int y = area.top(); y <= area.bottom(); ++y)
                    if (isInk(QColor(page.pixel(x, y)))) {
                        ++n;
                        break;
                    }
            return n;
        };
        const auto blue = [](QColor p) {
            return p.blue() > 150 && p.red() < 100 && p.green() < 100;
        };
        const auto red = [](QColor p) {
            return p.red() > 150 && p.blue() < 100 && p.green() < 100;
        };
        const auto ink = [](QColor p) { return p.lightness() < 200; };
        const auto coloured = [](QColor p) {
            return p.hslSaturation() > 40 && p.lightness() < 230;
        };
        const QRect currentBand = band(0.6), temperatureBand = band(0.25);
        if (k.mode == QPrinter::Color) {
            EXPECT_GT(inkedColumns(currentBand, blue), f.width() * 9 / 10);
            EXPECT_GT(inkedColumns(temperatureBand, red), f.width() * 9 / 10);
        } else {
            EXPECT_EQ(inkedColumns(page.rect(), coloured), 0);
            EXPECT_GT(inkedColumns(currentBand, ink), f.width() * 9 / 10) << "solid";
            const int dashed = inkedColumns(temperatureBand, ink);
            EXPECT_LT(dashed, f.width() * 8 / 10) << "dashed";
            EXPECT_GT(dashed, f.width() * 4 / 10) << "dashed";
        }
    }

    // A file name longer than the line is shortened in its middle; the dates stay whole and
    // nothing runs off the page.
    s().filePath = dir.path().toStdString() + "/" + std::string(150, 'a') + "-end.orv";
    QPrinter printer(QPrinter::HighResolution);
    printer.setResolution(kPrinterDotsPerInch);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(pdf));
    ASSERT_TRUE(printing().printPages(printer, {1.0f}, true));
    const QDate day = QDate::currentDate();
    const double pageWidth = pdfInfo(pdf).width;
    bool shortened = false;
    for (const Word& w : pageWords(pdf, 1)) {
        if (w.text.rfind('/', 0) == 0) continue;  // the footer's path, printed whole as always
        if (w.text.find("-end.orv") != std::string::npos) shortened = w.text.size() < 150;
        EXPECT_LT(w.xMax, pageWidth) << w.text;
    }
    EXPECT_TRUE(shortened);
    EXPECT_TRUE(printedOn(pageText(pdf, 1), day));
}

// Trace colours chosen for the screen stay as they are on paper unless they are too light to
// read on white: then they keep their hue at a readable grey level.
TEST(PaperColour, TooLightColoursAreDarkenedKeepingTheirHue) {
    const struct {
        QColor screen;
        QColor paper;
    } cases[] = {
        {Qt::blue, Qt::blue},
        {Qt::red, Qt::red},
        {QColor(0, 128, 0), QColor(0, 128, 0)},
        {Qt::yellow, QColor(169, 169, 0)},
        {Qt::white, QColor(150, 150, 150)},
        {QColor(128, 255, 255), QColor(88, 176, 176)},
    };
    for (const auto& k : cases)
        EXPECT_EQ(paperColour(k.screen), k.paper) << k.screen.name().toStdString();
}

TEST_F(PrintingWindowTest, CancelAndPrinterErrorsLeaveTheViewAndSayWhatHappened) {
    recordSteady(999);
    s().viewStart = 33;
    c().item("pprint")->trigger();  // nothing queued: the dialog is cancelled
    EXPECT_FALSE(std::filesystem::exists(pdf));
    EXPECT_TRUE(errorMessages().empty());
    EXPECT_EQ(s().viewStart, 33.0f);
    EXPECT_EQ(printCalls().size(), 1u);

    // An output file that cannot be written is a printer error: reported, not passed over.
    pdf = (dir.path() + "/no-such-directory/chart.pdf").toStdString();
    print(PrintRange::All);
    const auto errors = errorMessages();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Print");
    EXPECT_NE(errors[0].text.find("could not be printed"), std::string::npos);
    EXPECT_EQ(s().viewStart, 33.0f);
}

TEST_F(PrintingWindowTest, WithoutPrintersPrintOffersAFileAndPrintNotesSaysSo) {
    ASSERT_TRUE(QPrinterInfo::availablePrinterNames().isEmpty());
    c().nt1->setPlainText("Calibrated at 10:00\nbuffer B");
    c().item("ppnotes")->trigger();
    auto messages = dialogs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Print notes");
    EXPECT_EQ(messages[0].text, "No printer is installed. The notes cannot be printed.");
    EXPECT_EQ(c().nt1->toPlainText(), "Calibrated at 10:00\nbuffer B");

    print(PrintRange::Selection);
    messages = dialogs.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].title, "Print");
    EXPECT_EQ(messages[1].text,
              "No printer is installed. The chart can still be printed to a PDF file.");
    EXPECT_EQ(printCalls().size(), 1u) << "the dialog still opens";
    EXPECT_EQ(pdfInfo(pdf).pages, 1);
}

TEST_F(PrintingWindowTest, NotesSwitchLaysTheWindowOutAroundTheBox) {
    resizeTwips(9000, 6500);
    const auto twips = [&](QWidget* w) {
        return std::array<int, 4>{w->x(), w->y(), w->width(), w->height()};
    };
    const auto expect = [&](double left, double top, double width, double height) {
        return std::array<int, 4>{c().pixelsX(left), c().pixelsY(top), c().pixelsX(width),
                                  c().pixelsY(height)};
    };
    for (int round = 0; round < 2; ++round) {  // "Notes on" when on already changes nothing
        c().item("pnoteson")->trigger();
        EXPECT_TRUE(c().checked("pnoteson"));
        EXPECT_FALSE(c().checked("pnotesoff"));
        EXPECT_TRUE(c().nt1->isVisible());
        EXPECT_EQ(twips(c().p1), expect(30, 1950, 7580, 1960));
        EXPECT_EQ(twips(c().nhs1), expect(0, 4400, 7800, 230));
        EXPECT_EQ(twips(c().nt1), expect(30, 4670, 8840, 615));
        EXPECT_EQ(twips(c().nvs1), expect(8450, 1920, 200, 2060));
    }
    // A resize in the notes layout makes the horizontal bar 50 twips narrower.
    resizeTwips(9000, 6500 + 15);
    resizeTwips(9000, 6500);
    EXPECT_EQ(twips(c().nhs1), expect(0, 4400, 7750, 230));

    c().item("pnotesoff")->trigger();
    EXPECT_TRUE(c().checked("pnotesoff"));
    EXPECT_FALSE(c().checked("pnoteson"));
    EXPECT_FALSE(c().nt1->isVisible());
    EXPECT_EQ(twips(c().p1), expect(30, 1950, 7580, 2700));
    EXPECT_EQ(twips(c().nhs1), expect(0, 5070, 7800, 230));
    // The stored normal geometry is the outer one, frame included.
    EXPECT_EQ(s().normalWidth, static_cast<float>(c().twipsX(window_->frameGeometry().width())));
}

TEST_F(PrintingWindowTest, NotesPrintFromTheTopLeftCornerOfAPortraitPage) {
    const struct {
        const char* what;
        QString text;
    } cases[] = {{"the designed text", "Notes:\n"}, {"a hidden box's text", "pH 7.2\n\nrun 3"}};
    for (const auto& k : cases) {
        QPrinter printer(QPrinter::HighResolution);
        printer.setResolution(kPrinterDotsPerInch);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        printer.setPageOrientation(QPageLayout::Landscape);  // the notes turn it to portrait
        ASSERT_TRUE(printNotes(printer, k.text)) << k.what;
        const PdfInfo info = pdfInfo(pdf);
        EXPECT_EQ(info.pages, 1);
        EXPECT_LT(info.width, info.height) << "portrait";
        const std::vector<Word> words = pageWords(pdf, 1);
        ASSERT_FALSE(words.empty());
        // 400 twips (20 points) right of and 600 twips (30 points) below the printable area's
        // corner; 12-point type.
        const QRectF area = printer.pageLayout().paintRectPoints();
        EXPECT_NEAR(words[0].xMin, area.left() + 20, 2) << k.what;
        EXPECT_NEAR(words[0].yMin, area.top() + 30, 4) << k.what;
        EXPECT_NEAR(words[0].yMax - words[0].yMin, 12, 3) << k.what;
        EXPECT_EQ(pageText(pdf, 1), QString(k.text).simplified().toStdString()) << k.what;
    }
    // Line breaks are kept: the third line of the second text stands two lines below the first.
    const std::vector<Word> words = pageWords(pdf, 1);
    ASSERT_EQ(words.size(), 4u);
    EXPECT_NEAR(words[2].xMin, words[0].xMin, 0.5);
    EXPECT_GT(words[2].yMin - words[0].yMin, 2 * 12);
}

TEST_F(PrintingWindowTest, LongNotesGoOnToFurtherPagesAndWrapInsteadOfBeingCutOff) {
    QString text;
    for (int i = 1; i <= 120; ++i) text += QString("line %1\n").arg(i);
    text += QString("word ").repeated(60) + "END";
    QPrinter printer(QPrinter::HighResolution);
    printer.setResolution(kPrinterDotsPerInch);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(pdf));
    ASSERT_TRUE(printNotes(printer, text));
    const int pages = pdfInfo(pdf).pages;
    EXPECT_GE(pages, 3);
    EXPECT_EQ(pageText(pdf, 1).rfind("line 1 line 2 ", 0), 0u);
    const std::string last = pageText(pdf, pages);
    EXPECT_NE(last.find("END"), std::string::npos);
    const double width = pdfInfo(pdf).width;
    for (const Word& w : pageWords(pdf, pages))
        EXPECT_LT(w.xMax, width) << "nothing runs off the page's right edge";
}

}  // namespace
}  // namespace orvo::printing::testing
