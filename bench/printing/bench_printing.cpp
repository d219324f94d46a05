// The chart printout's cost, measured in the real main window on the offscreen platform.
//
// Printout: "all pages" of a 100,000-sample record at 400 columns (251 landscape pages) printed
// by the printout's own page loop into a PDF file. Baseline: the same two traces of every page,
// 400 points each, drawn with one polyline call each onto an image of the page's size in printer
// pixels. The ratio of the two and the printout's pages per second are printed at the end.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <QPrinter>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/scripted_dialogs.h"
#include "chart/trace_mapping.h"
#include "printing/page_geometry.h"
#include "printing/printing.h"
#include "ratio_reporter.h"
#include "window/main_window.h"

namespace {

using orvo::MainWindow;

// The window gets a pointer to dialogs, so dialogs is declared first and outlives it. Destroying
// dir removes the folder and the PDF in it.
struct Recorder {
    orvo::ScriptedDialogs dialogs;
    std::unique_ptr<MainWindow> window;
    QTemporaryDir dir;

    Recorder() {
        window = std::make_unique<MainWindow>(&dialogs);
        auto& c = window->controls();
        window->resize(c.pixelsX(12000), c.pixelsY(9000));
        window->show();
        // Delivers the pending show and resize events before the actions below are triggered.
        QApplication::processEvents();
        c.item("p2s1")->trigger();   // 2 samples/s, new record
        c.item("pt10s")->trigger();  // 400 columns
        auto& s = window->state();
        // Fills slots 1 to 99999; slot 0 is left alone, and viewStart is 1 to match.
        for (int i = 1; i < 100000; ++i) {
            // Current stays between 50 and 1550 (800 ± 600 ± 150). The fast term repeats about
            // every 7 samples, so the line is jagged on every page.
            s.recordCurrent[i] =
                800.0f + 600.0f * std::sin(i * 0.0007f) + 150.0f * std::sin(i * 0.9f);
            s.recordTemperature[i] = 40.0f + 10.0f * std::sin(i * 0.0003f);
        }
        // One past the last filled slot.
        s.writeIndex = 100000;
        s.plotEnd = 100000;
        s.viewStart = 1;
    }
    orvo::RecorderState& s() { return window->state(); }

    // Both benchmarks set their printer up here, so the baseline's image is sized at the same
    // resolution as the printed pages.
    void setUpPrinter(QPrinter& printer) {
        printer.setResolution(orvo::printing::kPrinterDotsPerInch);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(dir.path() + "/all.pdf");
    }
    std::vector<float> allPages() {
        const auto highest = orvo::printing::highestPage(s().plotEnd, s().chartSamples);
        return orvo::printing::pageStarts(orvo::printing::PrintRange::All, highest, 0, 0,
                                          s().viewStart, s().chartSamples);
    }
};

// Built on first use, because a window needs the QApplication that main creates, and shared by
// both benchmarks so that they draw the same record.
std::unique_ptr<Recorder> theRecorder;

Recorder& recorder() {
    if (!theRecorder) theRecorder = std::make_unique<Recorder>();
    return *theRecorder;
}

void BM_PrintAllPages_ToPdf(benchmark::State& state) {
    Recorder& r = recorder();
    const std::vector<float> starts = r.allPages();
    for (auto _ : state) {
        QPrinter printer(QPrinter::HighResolution);
        r.setUpPrinter(printer);
        // Restored after each pass, so that printing leaves the view the next pass and the
        // baseline start from unchanged. SkipWithError does not leave the loop body, so this holds
        // after a failure too.
        const float saved = r.s().viewStart;
        if (!r.window->printing().printPages(printer, starts, true))
            state.SkipWithError("printing failed");
        r.s().viewStart = saved;
    }
    state.counters["pages"] = static_cast<double>(starts.size());
    // The library multiplies this by the iteration count and divides by the measured time, which
    // is CPU time because the benchmark does not ask for real time.
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(starts.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
// The fixed count becomes part of the reported name, which is why main looks results up by the
// start of the name.
BENCHMARK(BM_PrintAllPages_ToPdf)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Baseline_TracesOnPageImages(benchmark::State& state) {
    Recorder& r = recorder();
    const std::vector<float> starts = r.allPages();
    QPrinter printer(QPrinter::HighResolution);
    r.setUpPrinter(printer);
    // Must come before the page rectangle is read, since turning the page swaps its width and
    // height.
    printer.setPageOrientation(QPageLayout::Landscape);
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    const orvo::printing::PageScale scale =
        orvo::printing::pageScale(true, r.s().chartSamples, r.s().currentSpan);
    // QTransform products apply the left factor first: the shift brings the corner (scale.left,
    // scale.top) to pixel (0, 0), then the scaling stretches the page to the image.
    const QTransform toPage =
        QTransform::fromTranslate(-scale.left, -scale.top) *
        QTransform::fromScale(page.width() / scale.width, page.height() / scale.height);
    const auto mapping = orvo::chart::TraceMapping::from(r.s(), false, false);
    QImage image(page.size(), QImage::Format_Grayscale8);
    for (auto _ : state) {
        for (const float start : starts) {
            QPolygonF current;
            QPolygonF temperature;
            for (int j = 1; j <= 400; ++j) {
                const std::int64_t i = orvo::chart::recordIndex(start, j);
                // Slots from 100000 on were not filled by Recorder, so the traces end there.
                if (i >= 100000) break;
                const float c = orvo::chart::sampleAt(r.s().recordCurrent, i);
                const float t = orvo::chart::sampleAt(r.s().recordTemperature, i);
                current.append(toPage.map(QPointF(j, mapping.currentHeight(c, t))));
                temperature.append(toPage.map(QPointF(j, mapping.temperatureHeight(t))));
            }
            // One image serves all pages, so the previous page has to be wiped first.
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.setPen(QPen(Qt::black, 2));
            painter.drawPolyline(current);
            painter.drawPolyline(temperature);
            painter.end();
            benchmark::DoNotOptimize(image.constBits());
        }
    }
    state.counters["pages"] = static_cast<double>(starts.size());
}
BENCHMARK(BM_Baseline_TracesOnPageImages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps a platform already chosen in the environment. QApplication reads
    // the variable when constructed, so this has to come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    orvo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto* times : {&reporter.cpuSeconds, &reporter.seconds}) {
        const std::string kind = times == &reporter.cpuSeconds ? "CPU" : "wall";
        // In milliseconds, the unit both benchmarks report in, hence 251e3 below: 5000 ms for 251
        // pages gives 50.2 pages per second. It is 0 when the printout did not run, but then
        // printRatio returns 0 and the division is skipped.
        const double printout = reporter.find(*times, "BM_PrintAllPages_ToPdf");
        if (reporter.printRatio(
                *times, "printout of 251 pages to PDF / traces on page images (" + kind + " time)",
                "BM_PrintAllPages_ToPdf", "BM_Baseline_TracesOnPageImages", "3"))
            std::printf("printout pages per second (%s time): %.1f\n", kind.c_str(),
                        251e3 / printout);
    }
    std::fflush(stdout);
    // The window must go while app still exists; left to static destruction it would outlive it.
    theRecorder.reset();
    benchmark::Shutdown();
    return 0;
}
