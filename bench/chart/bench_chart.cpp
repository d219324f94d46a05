// The chart's drawing costs, measured in the real main window on the offscreen platform.
//
// Full redraw: r_line over a chart 100000 columns wide (5 samples/s, 1000 s per division) and a
// full record of 100000 samples, against a baseline that draws the same two 100000-point
// polylines, already in pixels, onto an image of the chart's size with one QPainter call each
// (what drawing every sample costs). The ratio of the two is printed at the end.
//
// Scrolling by one page: the horizontal bar moved on by its page step over a record of 1,000,000
// samples on that chart, as the user's click beside the handle and the scroll timer's next tick
// do (its time is printed).
//
// Plotting tick: Timer2_Timer adding 3 samples to a short and to a long record; both should
// cost the same, since a tick draws only the new samples.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/scripted_dialogs.h"
#include "chart/chart_module.h"
#include "ratio_reporter.h"
#include "window/main_window.h"

namespace {

using orvo::MainWindow;

struct Recorder {
    orvo::ScriptedDialogs dialogs;
    QTemporaryDir settingsDir;
    std::unique_ptr<MainWindow> window;

    Recorder() {
        window = std::make_unique<MainWindow>(&dialogs, settingsDir.path().toStdString());
        auto& c = window->controls();
        window->resize(c.pixelsX(12000), c.pixelsY(9000));
        window->show();
        QApplication::processEvents();
    }
    orvo::RecorderState& s() { return window->state(); }
    orvo::chart::Chart& chart() { return window->chartModule().chart(); }

    // Samples 1..count of a slow sine with noise-like detail, temperature drifting.
    void fill(int count) {
        for (int i = 1; i <= count; ++i) {
            s().recordCurrent[i] =
                800.0f + 600.0f * std::sin(i * 0.0007f) + 150.0f * std::sin(i * 0.9f);
            s().recordTemperature[i] = 40.0f + 10.0f * std::sin(i * 0.0003f);
        }
        s().writeIndex = static_cast<float>(count + 1);
        s().plotEnd = s().writeIndex;
    }
};

// The window must go before the application object does.
std::unique_ptr<Recorder> theRecorder;

Recorder& recorder() {
    if (!theRecorder) theRecorder = std::make_unique<Recorder>();
    return *theRecorder;
}

void wideChartWithFullRecord(Recorder& r) {
    r.window->controls().item("p5s1")->trigger();     // 5 samples/s, new record
    r.window->controls().item("pt1000s")->trigger();  // 100000 columns
    r.fill(static_cast<int>(r.s().memorySize) - 1);
    r.s().viewStart = 1;
}

void BM_RLine_FullRecord_100000Columns(benchmark::State& state) {
    Recorder& r = recorder();
    wideChartWithFullRecord(r);
    for (auto _ : state) {
        r.chart().r_line();
        benchmark::DoNotOptimize(r.chart().surface().image().constBits());
    }
    state.counters["columns"] = r.s().chartSamples;
    state.counters["lastColumn"] = r.s().plotColumn;
}
BENCHMARK(BM_RLine_FullRecord_100000Columns)->Unit(benchmark::kMillisecond);

void BM_Baseline_TwoPolylines_100000Points(benchmark::State& state) {
    Recorder& r = recorder();
    wideChartWithFullRecord(r);
    r.chart().r_line();
    orvo::chart::ChartSurface& surface = r.chart().surface();
    const QTransform t = surface.userTransform();
    const auto mapping = orvo::chart::TraceMapping::from(r.s(), false, false);
    QPolygonF current;
    QPolygonF temperature;
    for (int j = 1; j < 100000; ++j) {
        const float c = r.s().recordCurrent[j];
        const float k = r.s().recordTemperature[j];
        current.append(t.map(QPointF(j, mapping.currentHeight(c, k))));
        temperature.append(t.map(QPointF(j, mapping.temperatureHeight(k))));
    }
    QImage image(surface.image().size(), QImage::Format_RGB32);
    for (auto _ : state) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, false);
        QPen pen(Qt::blue, 1);
        pen.setCosmetic(true);
        painter.setPen(pen);
        painter.drawPolyline(current);
        pen.setColor(Qt::red);
        painter.setPen(pen);
        painter.drawPolyline(temperature);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_Baseline_TwoPolylines_100000Points)->Unit(benchmark::kMillisecond);

void BM_ScrollOnePage_100000Columns(benchmark::State& state) {
    Recorder& r = recorder();
    r.window->controls().item("p5s1")->trigger();
    r.window->controls().item("pr1m")->trigger();     // 1,000,000 samples of memory
    r.window->controls().item("pt1000s")->trigger();  // 100000 columns
    r.fill(static_cast<int>(r.s().memorySize) - 1);
    r.s().viewStart = 1;
    r.window->controls().chart.nhs1_set();  // the bar spans the record, as after a recording
    r.chart().r_line();
    QScrollBar* bar = r.window->controls().nhs1;
    for (auto _ : state) {
        if (bar->value() >= bar->maximum()) {
            state.PauseTiming();
            bar->setValue(bar->minimum());
            r.window->chartModule().scrolling().Timer3_Timer();
            state.ResumeTiming();
        }
        // The click beside the handle, then the scroll timer's tick that redraws the chart.
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        r.window->chartModule().scrolling().Timer3_Timer();
        benchmark::DoNotOptimize(r.chart().surface().image().constBits());
    }
    state.counters["pageStep"] = bar->pageStep();
    r.window->controls().item("pr100")->trigger();  // back to the memory the others use
}
BENCHMARK(BM_ScrollOnePage_100000Columns)->Unit(benchmark::kMillisecond);

// One plotting tick that adds three samples, with a record of state.range(0) samples behind it.
void BM_PlotTick_ThreeNewSamples(benchmark::State& state) {
    Recorder& r = recorder();
    r.window->controls().item("p2s1")->trigger();   // 2 samples/s, new record
    r.window->controls().item("pt10s")->trigger();  // 400 columns
    const int length = static_cast<int>(state.range(0));
    const auto anchor = [&] {
        r.fill(length);
        r.s().viewStart = static_cast<float>(length - 200);
        r.chart().r_line();
    };
    anchor();
    for (auto _ : state) {
        if (r.s().plotColumn > 380) anchor();  // stay clear of the scrolling redraw
        r.s().writeIndex += 3;
        const auto start = std::chrono::steady_clock::now();
        r.chart().Timer2_Timer();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_PlotTick_ThreeNewSamples)
    ->Arg(1000)
    ->Arg(99000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    orvo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto* times : {&reporter.cpuSeconds, &reporter.seconds})
        reporter.printRatio(*times,
                            std::string("r_line / two-polyline baseline (") +
                                (times == &reporter.cpuSeconds ? "CPU" : "wall") + " time)",
                            "BM_RLine_FullRecord_100000Columns",
                            "BM_Baseline_TwoPolylines_100000Points", "0.2");
    reporter.printRatio(reporter.seconds, "plotting tick, record of 99000 / record of 1000",
                        "BM_PlotTick_ThreeNewSamples/99000", "BM_PlotTick_ThreeNewSamples/1000");
    if (const double page =
            orvo::bench::RatioReporter::find(reporter.seconds, "BM_ScrollOnePage_100000Columns");
        page > 0)
        std::printf("scrolling by one page on the 100000-column chart: %.1f ms\n", page);
    std::fflush(stdout);
    theRecorder.reset();
    benchmark::Shutdown();
    return 0;
}
