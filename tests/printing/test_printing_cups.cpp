// Printing through the machine's print system: run by cups_printing_test.sh, which starts a private
// CUPS server with a PDF queue (cups-pdf) as the default printer and tells this program where the
// queue writes its PDF files.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPrinterInfo>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "chart_window_fixture.h"
#include "pdf_tools.h"
#include "printing/printing.h"

namespace orvo::printing::testing {
namespace {

using chart::testing::ChartWindowTest;

class CupsPrintingTest : public ChartWindowTest {
  protected:
    void SetUp() override {
        if (!std::getenv("ORVO_CUPS_OUT")) GTEST_SKIP() << "run by cups_printing_test.sh";
        out = QDir(QString::fromLocal8Bit(std::getenv("ORVO_CUPS_OUT")));
        queue = std::getenv("ORVO_CUPS_QUEUE");
        for (const QString& name : out.entryList(QDir::Files)) out.remove(name);
        ChartWindowTest::SetUp();
    }

    // The PDF file the queue writes for the job, once it is complete: the queue converts the
    // job in its own time, so wait for a file whose text can be read (up to 60 s).
    std::string waitForPdf() {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000) {
            for (const QString& name : out.entryList({"*.pdf"}, QDir::Files)) {
                const std::string file = out.filePath(name).toStdString();
                if (pdfInfo(file).pages > 0) return file;
            }
            QApplication::processEvents();
            QThread::msleep(200);
        }
        return {};
    }

    QDir out;
    std::string queue;
};

TEST_F(CupsPrintingTest, PrintNotesGoesToTheDefaultPrinter) {
    ASSERT_EQ(QPrinterInfo::defaultPrinterName().toStdString(), queue);
    c().nt1->setPlainText("Notes:\nelectrode 4, buffer pH 7.2\nbaseline drift checked");
    c().item("ppnotes")->trigger();
    EXPECT_TRUE(dialogs.messages().empty()) << dialogs.messages()[0].text;
    const std::string pdf = waitForPdf();
    ASSERT_FALSE(pdf.empty()) << "the queue wrote no PDF file";
    // The queue's PostScript round may reorder the words in the file; read them in page order.
    std::vector<Word> words = pageWords(pdf, 1);
    std::sort(words.begin(), words.end(), [](const Word& a, const Word& b) {
        const long lineA = std::lround(a.yMin / 4), lineB = std::lround(b.yMin / 4);
        return std::tie(lineA, a.xMin) < std::tie(lineB, b.xMin);
    });
    std::string text;
    for (const Word& w : words) text += (text.empty() ? "" : " ") + w.text;
    EXPECT_EQ(text, "Notes: electrode 4, buffer pH 7.2 baseline drift checked");
    const PdfInfo info = pdfInfo(pdf);
    EXPECT_LT(info.width, info.height) << "portrait";
}

TEST_F(CupsPrintingTest, PrintSendsTheChartToTheChosenPrinter) {
    record(std::vector<float>(999, 1000.0f), std::vector<float>(999, 25.0f));
    s().plotEnd = s().writeIndex;
    ScriptedDialogs::PrintAnswer answer;
    answer.choice = {PrintRange::All, 0, 0, true};
    answer.printerName = queue;
    dialogs.printAnswers.push_back(answer);
    c().item("pprint")->trigger();
    EXPECT_TRUE(dialogs.messages().empty()) << dialogs.messages()[0].text;
    const std::string pdf = waitForPdf();
    ASSERT_FALSE(pdf.empty()) << "the queue wrote no PDF file";
    EXPECT_EQ(pdfInfo(pdf).pages, 3);
    EXPECT_NE(pageText(pdf, 3).find("400s/6.7m"), std::string::npos);
}

}  // namespace
}  // namespace orvo::printing::testing
