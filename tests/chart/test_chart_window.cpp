// The chart in the real main window: frame and labels, traces read back from the retained
// image, the live plotting tick, scales, scroll bars, layout and appearance.
#include <QWheelEvent>
#include <chrono>
#include <limits>
#include <thread>

#include "base/cp1252.h"
#include "chart/scroll_math.h"
#include "chart_window_fixture.h"

namespace orvo::chart::testing {
namespace {

std::vector<std::string> texts(const FrameDecoration& frame) {
    std::vector<std::string> out;
    for (const auto& label : frame.labels) out.push_back(label.text);
    return out;
}

int countPixels(const QImage& image, QColor colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == colour;
    return n;
}

TEST_F(ChartWindowTest, StartUpFrameShowsTheDesignLabelsAroundTheChart) {
    const std::string deg = std::string(kDegreeSign) + "C";
    EXPECT_EQ(
        texts(chart().lastFrame()),
        (std::vector<std::string>{"0s/0.0m", "50s/0.8m", "100s/1.7m", "150s/2.5m", "200s/3.3m",
                                  "1800", "1400", "1000", "600", "200", "-200", "100" + deg,
                                  "80" + deg, "60" + deg, "40" + deg, "20" + deg, "0" + deg}));
    // The last tick under the chart is on the window's own layer, 50 twips below the chart.
    const QRect g = surface().geometry();
    const QPoint tick(g.right() + 1, g.bottom() + 1 + c().pixelsY(50));
    EXPECT_EQ(c().formLayer.pixelColor(tick), QColor(Qt::black));
    // The grid: a major dot at the centre of the chart in the grid colour.
    EXPECT_TRUE(colourNear(200, 1000, colourFromValue(s().gridColor)));
}

TEST_F(ChartWindowTest, TenSamplesAreDrawnAtTheirColumns) {
    c().item("pt1s")->trigger();  // 40 columns: wide enough to tell columns apart
    c().item("ptloff")->trigger();
    // Odd samples high, even ones low: a shifted mapping would swap the two heights.
    std::vector<float> zigzag;
    for (int i = 1; i <= 10; ++i) zigzag.push_back(i % 2 ? 1500.0f : 500.0f);
    record(zigzag);
    s().plotEnd = s().writeIndex;
    chart().r_line();

    const auto heightOf = [&](int sample) { return zigzag[sample - 1] + s().currentOffset; };
    // Column 1 shows sample 1, column j >= 2 sample j + 1, up to column 9 with sample 10.
    const std::vector<int> sampleAtColumn{1, 3, 4, 5, 6, 7, 8, 9, 10};
    for (int column = 1; column <= 9; ++column) {
        const int sample = sampleAtColumn[column - 1];
        const float other = sample % 2 ? 500.0f + s().currentOffset : 1500.0f + s().currentOffset;
        EXPECT_TRUE(colourNear(column, heightOf(sample), kBlue)) << "column " << column;
        EXPECT_FALSE(colourNear(column, other, kBlue)) << "column " << column;
    }
    EXPECT_FALSE(colourNear(10, heightOf(10), kBlue, 2));
    EXPECT_EQ(s().plotColumn, 9.0f);
}

TEST_F(ChartWindowTest, TooShortOrPassedRecordsShowTheFrameOnly) {
    struct Case {
        int samples;
        float viewStart;
    };
    for (const Case k : {Case{0, 1}, Case{1, 1}, Case{2, 1}, Case{1000, 1001}, Case{1000, 5000},
                         Case{1000, 250000}}) {
        record(std::vector<float>(k.samples, 300.0f), std::vector<float>(k.samples, 50.0f));
        s().plotEnd = s().writeIndex;
        s().viewStart = k.viewStart;
        chart().r_line();
        EXPECT_EQ(countPixels(image(), kBlue), 0) << k.samples << " " << k.viewStart;
        EXPECT_EQ(countPixels(image(), kRed), 0) << k.samples << " " << k.viewStart;
    }
}

TEST_F(ChartWindowTest, LiveTraceMovesTheViewOnAtTheRightEdge) {
    // 400 columns; samples rise steadily so every column has its own height.
    std::vector<float> ramp;
    for (int i = 1; i <= 400; ++i) ramp.push_back(4.0f * static_cast<float>(i));
    record(ramp);
    chart().Timer2_Timer();

    EXPECT_EQ(s().viewStart, 41.0f);    // moved on by a tenth of the chart
    EXPECT_EQ(s().plotColumn, 360.0f);  // new samples continue at column 360
    EXPECT_EQ(c().nhs1->value(), 13);   // round(41 x 32767 / 100000), on the memory scale
    EXPECT_EQ(s().hScrollChanged, 0);   // the program's own move is not a user's
    EXPECT_TRUE(colourNear(359, 4.0f * 400 + s().currentOffset, kBlue));
    EXPECT_FALSE(colourNear(362, 4.0f * 400 + s().currentOffset, kBlue, 2));

    s().recordCurrent[401] = 4.0f * 401;
    s().writeIndex = 402;
    chart().Timer2_Timer();
    EXPECT_TRUE(colourNear(360, 4.0f * 401 + s().currentOffset, kBlue));
    EXPECT_EQ(s().viewStart, 41.0f);
}

TEST_F(ChartWindowTest, TicksWithoutNewSamplesDrawNothing) {
    const QImage before = image().copy();
    chart().Timer2_Timer();
    EXPECT_EQ(image(), before);
    s().redrawing = 1;  // a tick during a redraw returns at once
    record({100, 200, 300});
    chart().Timer2_Timer();
    EXPECT_EQ(s().plotEnd, 1.0f);
    s().redrawing = 0;
}

TEST_F(ChartWindowTest, TraceHeightsFollowUnitCompensationAndTemperatureWindow) {
    c().item("pt1s")->trigger();
    record(std::vector<float>(5, 1000.0f), std::vector<float>(5, 26.55f));
    s().plotEnd = s().writeIndex;
    s().conversionFactor = 2;

    c().item("psnm")->trigger();  // 1000 pA at 2 pA per nM is 500 nM
    EXPECT_TRUE(colourNear(3, 500 + s().currentOffset, kBlue));
    c().item("pspa")->trigger();
    c().item("ptcmo")->trigger();  // 1000 - (26.55 - 24.55) x 100
    EXPECT_TRUE(colourNear(3, 800 + s().currentOffset, kBlue));
    c().item("ptcmf")->trigger();

    // Temperature window from 20 degrees: 26.55 degrees is 6.55 x 20 units up.
    c().nvs2->setValue(20);
    module().scrolling().Timer3_Timer();
    EXPECT_EQ(s().temperatureBase, 20.0f);
    EXPECT_TRUE(colourNear(3, 6.55f * 20, kRed));
    c().item("ptloff")->trigger();
    EXPECT_EQ(countPixels(image(), kRed), 0);
}

TEST_F(ChartWindowTest, ScaleMenusSetSpansTextsAndStatusLine) {
    c().item("pt1000s")->trigger();
    EXPECT_EQ(s().chartSamples, 40000.0f);
    c().item("ppn1000")->trigger();
    EXPECT_EQ(s().currentSpan, 10000.0f);
    EXPECT_EQ(s().currentOffset, 1000.0f);  // nvs1 at -10: the zero line stays at a tenth
    c().item("pt01")->trigger();
    EXPECT_EQ(s().temperatureSpan, 1);
    EXPECT_EQ(c().st1->currentMessage().toStdString(),
              " Time/DIV 1000s, pA_nM/DIV 1000, Temp/DIV 0.1" + std::string(kDegreeSign) + "C,");
    EXPECT_TRUE(c().checked("pt1000s"));
    EXPECT_FALSE(c().checked("pt10s"));
    EXPECT_TRUE(c().checked("ppn1000"));
    EXPECT_FALSE(c().checked("ppn200"));
}

TEST_F(ChartWindowTest, FasterSampleRateKeepsTheTimePerDivision) {
    c().item("p5s1")->trigger();
    EXPECT_EQ(s().chartSamples, 1000.0f);  // 5 samples/s x 10 s x 20 divisions
    EXPECT_EQ(s().writeIndex, 1.0f);       // a new, empty record
    EXPECT_EQ(c().nt1->toPlainText().toStdString(), "Notes:");
    EXPECT_EQ(texts(chart().lastFrame())[4], "200s/3.3m");
}

TEST_F(ChartWindowTest, HorizontalBarBrowsesARecordOfThousandSamples) {
    record(std::vector<float>(1000, 100.0f));
    s().plotEnd = 1001;
    c().chart.nhs1_set();
    EXPECT_EQ(c().nhs1->pageStep(), 13094);
    EXPECT_EQ(c().nhs1->singleStep(), 1309);
    EXPECT_EQ(s().hScrollChanged, 0);

    c().nhs1->setValue(16384);  // the user drags the thumb
    EXPECT_EQ(s().hScrollChanged, 1);
    EXPECT_EQ(s().viewStart, 1.0f);  // applied only by the readout tick
    module().scrolling().Timer3_Timer();
    EXPECT_NEAR(s().viewStart, 500.5f, 0.05f);
    EXPECT_EQ(s().hScrollValue, 16384);
    EXPECT_EQ(texts(chart().lastFrame())[0], "250s/4.2m");
    EXPECT_TRUE(c().nhs1->isEnabled());

    c().nhs1->setValue(0);
    module().scrolling().Timer3_Timer();
    EXPECT_EQ(s().viewStart, 1.0f);
}

TEST_F(ChartWindowTest, CurrentWindowBarShiftsTheLabels) {
    c().nvs1->setValue(50);
    EXPECT_EQ(s().vScroll1Changed, 1);
    module().scrolling().Timer3_Timer();
    EXPECT_EQ(s().currentOffset, -1000.0f);
    const auto labels = texts(chart().lastFrame());
    EXPECT_EQ(labels[5], "3000");   // top edge
    EXPECT_EQ(labels[10], "1000");  // bottom edge
}

TEST_F(ChartWindowTest, LayoutFollowsTheWindowSize) {
    const auto twips = [&](QWidget* w) {
        const QRect g = w->geometry();
        return std::vector<double>{c().twipsX(g.x()), c().twipsY(g.y()), c().twipsX(g.width()),
                                   c().twipsY(g.height())};
    };
    const auto expectNear = [](const std::vector<double>& got, const std::vector<double>& want) {
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 15) << "value " << i;  // within one pixel
    };
    expectNear(twips(c().p1), {30, 1950, 10580, 5200});
    expectNear(twips(c().nhs1), {0, 7570, 10800});
    expectNear(twips(c().nvs1), {11450, 1920, 200, 5300});
    expectNear(twips(c().nvs2), {11680, 1920, 200, 5300});
    EXPECT_NEAR(s().normalWidth, 12000, 15);
    EXPECT_NEAR(s().normalHeight, 9000, 15);
    // The labels moved with the chart.
    EXPECT_NEAR(chart().lastFrame().labels[5].x, 30 + 10580 + 170, 30);

    // Maximized: laid out and redrawn, but the normal-state geometry stays as it was.
    window_->showMaximized();
    QApplication::processEvents();
    ASSERT_TRUE(window_->isMaximized());
    EXPECT_NEAR(c().twipsX(c().p1->width()), c().twipsX(window_->frameGeometry().width()) - 1420,
                15);
    EXPECT_NEAR(s().normalWidth, 12000, 15);
    EXPECT_NEAR(s().normalHeight, 9000, 15);
    // Minimized: nothing changes and nothing is redrawn.
    window_->showMinimized();
    QApplication::processEvents();
    surface().image().setPixelColor(3, 3, kRed);
    module().appearance().Form_Resize();
    EXPECT_EQ(image().pixelColor(3, 3), kRed);
    window_->showNormal();
    QApplication::processEvents();

    resizeTwips(8000, 6000);  // snaps to the minimum of 9000 x 6500
    EXPECT_NEAR(c().twipsX(window_->frameGeometry().width()), 9000, 15);
    EXPECT_NEAR(c().twipsY(window_->frameGeometry().height()), 6500, 15);
    expectNear(twips(c().p1), {30, 1950, 7580, 2700});
    EXPECT_EQ(image().deviceIndependentSize().toSize(), surface().size());
}

TEST_F(ChartWindowTest, GridLineWidthAndColourCommands) {
    const QColor black(Qt::black);
    c().item("pgoff")->trigger();
    EXPECT_FALSE(colourNear(200, 1000, black));
    c().item("pgon")->trigger();
    EXPECT_TRUE(colourNear(200, 1000, black));

    dialogs.colorAnswers = {0x00FF00, 0x0000FF, 0xFF00FF};
    c().item("pcolor")->trigger();  // chart background: green
    EXPECT_EQ(image().pixelColor(5, 5), QColor(0, 255, 0));
    EXPECT_EQ(s().chartBackColor, 65280.0f);
    c().item("pgcolor")->trigger();  // grid: red
    EXPECT_TRUE(colourNear(200, 1000, kRed));
    c().item("pcdcolor")->trigger();  // current trace: magenta
    EXPECT_EQ(s().currentTraceColor, static_cast<float>(0xFF00FF));

    // A cancelled colour dialog keeps the colour: the preset is the background colour, which
    // would hide the grid or a trace.
    dialogs.colorAnswers = {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    for (const char* item : {"pcolor", "pgcolor", "pcdcolor", "ptlc"}) c().item(item)->trigger();
    EXPECT_EQ(s().chartBackColor, 65280.0f);
    EXPECT_TRUE(colourNear(200, 1000, kRed));
    EXPECT_EQ(s().currentTraceColor, static_cast<float>(0xFF00FF));
    EXPECT_EQ(s().temperatureTraceColor, 255.0f);

    // Every colour dialog opens on the chart's background colour, whatever colour it sets.
    std::vector<std::uint32_t> presets;
    for (const auto& call : dialogs.calls)
        if (call.kind == "color") presets.push_back(call.preset);
    EXPECT_EQ(presets, (std::vector<std::uint32_t>{12648447, 0x00FF00, 0x00FF00, 0x00FF00, 0x00FF00,
                                                   0x00FF00, 0x00FF00}));

    c().item("psdcolor")->trigger();
    EXPECT_EQ(image().pixelColor(5, 5), QColor(255, 255, 192));  // light yellow
    EXPECT_TRUE(colourNear(200, 1000, black));
    EXPECT_EQ(s().currentTraceColor, 16711680.0f);
    EXPECT_EQ(s().temperatureTraceColor, 255.0f);

    c().item("pl3")->trigger();
    EXPECT_EQ(surface().drawWidth(), 3);
    EXPECT_TRUE(c().checked("pl3"));
    EXPECT_FALSE(c().checked("pl1"));
}

}  // namespace
}  // namespace orvo::chart::testing

namespace orvo::chart::testing {
namespace {

// A real recording from the simulated meter on COM1: acquisition ticks store samples, the
// plotting tick follows them, and the scales and the bar behave as while recording.
TEST_F(ChartWindowTest, RecordingFromTheSimulatedMeter) {
    c().item("pcom1")->trigger();
    c().button("conoff")->click();
    ASSERT_EQ(c().caption("conoff"), "Off");
    c().button("crec")->click();
    ASSERT_EQ(c().caption("crec"), "Stop");

    // The ticks are run by hand; the first must find the meter's first frame (nothing is stored
    // before it), which the simulated meter makes 0.1 s after switch-on.
    c().Timer1->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int k = 0; k < 450; ++k) window_->runControl().Timer1_Timer();
    ASSERT_EQ(s().writeIndex, 451.0f);
    chart().Timer2_Timer();
    EXPECT_EQ(s().viewStart, 81.0f);   // two jumps of 40 at 400 columns
    EXPECT_EQ(c().nhs1->value(), 27);  // round(81 x 32767 / 100000)

    // A time scale chosen while recording puts the newest sample at nine tenths of the width.
    c().item("pt5s")->trigger();
    EXPECT_EQ(s().chartSamples, 200.0f);
    EXPECT_EQ(s().viewStart, 271.0f);
    EXPECT_EQ(s().plotColumn, 179.0f);
    EXPECT_EQ(c().nhs1->pageStep(), 66);  // memory scale: round(200 x 32767 / 100000)

    c().nhs1->setValue(10000);  // dragging while the view follows the recording does nothing
    EXPECT_EQ(s().hScrollChanged, 0);

    c().button("crec")->click();             // stop: the bar now spans the recorded part
    EXPECT_EQ(c().nhs1->pageStep(), 14531);  // round(200 x 32767 / 451)
    c().nhs1->setValue(0);
    EXPECT_EQ(s().hScrollChanged, 1);
    module().scrolling().Timer3_Timer();
    EXPECT_EQ(s().viewStart, 1.0f);
    c().button("conoff")->click();
}

}  // namespace
}  // namespace orvo::chart::testing

namespace orvo::chart::testing {
namespace {

// Values only a damaged settings or data file can bring must neither hang nor crash the chart.
TEST_F(ChartWindowTest, DamagedValuesNeitherHangNorCrash) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    record({100, nan, inf, -inf, 3e38f, 200}, {nan, 20, inf, 20, 20, 20});
    s().plotEnd = s().writeIndex;
    chart().r_line();
    c().item("ptloff")->trigger();  // the temperature trace would cover the current's first step
    EXPECT_TRUE(colourNear(1, 100 + s().currentOffset, kBlue));

    struct View {
        float viewStart;
        float chartSamples;
    };
    for (const View v : {View{1, 0}, View{nan, 400}, View{-1e30f, 400}, View{-500, 400},
                         View{1, 1e30f}, View{1e30f, 400}}) {
        s().viewStart = v.viewStart;
        s().chartSamples = v.chartSamples;
        s().plotColumn = 1;
        s().writeIndex = 7;
        chart().Timer2_Timer();  // returns, or moves on, instead of looping for ever
        chart().r_line();
    }
    s().temperatureSpan = 0;
    s().currentSpan = 0;
    chart().r_line();
}

}  // namespace
}  // namespace orvo::chart::testing

namespace orvo::chart::testing {
namespace {

// The current trace is drawn in the surface's foreground colour, which only the grid drawing
// and the trace colour command set: with the grid off, "System default color" leaves it black.
TEST_F(ChartWindowTest, CurrentTraceColourWithTheGridOff) {
    c().item("pt1s")->trigger();
    c().item("ptloff")->trigger();
    record(std::vector<float>(10, 800.0f));
    s().plotEnd = s().writeIndex;
    c().item("pgoff")->trigger();
    c().item("psdcolor")->trigger();
    EXPECT_TRUE(colourNear(5, 800 + s().currentOffset, QColor(Qt::black)));
    EXPECT_FALSE(colourNear(5, 800 + s().currentOffset, kBlue));
    c().item("pgon")->trigger();
    EXPECT_TRUE(colourNear(5, 800 + s().currentOffset, kBlue));
}

}  // namespace
}  // namespace orvo::chart::testing

namespace orvo::chart::testing {
namespace {

TEST_F(ChartWindowTest, RecordingMemoryChoiceRedrawsTheEmptiedRecord) {
    record(std::vector<float>(300, 900.0f));
    s().plotEnd = s().writeIndex;
    chart().r_line();
    ASSERT_TRUE(colourNear(150, 900 + s().currentOffset, kBlue)) << "the trace is drawn";
    c().item("pr200")->trigger();
    EXPECT_FALSE(colourNear(150, 900 + s().currentOffset, kBlue))
        << "the old trace must not stay after the arrays were re-created";
    const QImage shown = image().copy();
    chart().r_line();
    EXPECT_EQ(shown, image()) << "the chart shows what the new arrays hold";
}

TEST_F(ChartWindowTest, HorizontalBarAtItsFarRightShowsTheEndOfTheRecord) {
    // A stopped record of 213 s at 2 samples a second, 400 columns.
    record(std::vector<float>(426, 100.0f));
    s().plotEnd = s().writeIndex;
    s().viewStart = s().viewStartOnNewest();
    c().chart.nhs1_set();
    QScrollBar* bar = c().nhs1;
    EXPECT_EQ(bar->maximum(), 32767 - bar->pageStep());
    EXPECT_EQ(bar->value(), bar->maximum()) << "the view shows the end: so does the thumb";

    bar->setValue(0);
    module().scrolling().Timer3_Timer();
    bar->setValue(bar->maximum());  // dragged to the far right
    module().scrolling().Timer3_Timer();
    EXPECT_LE(s().viewStart + s().chartSamples, s().plotEnd + 1.0f) << "no empty chart";
    EXPECT_GE(s().viewStart + s().chartSamples, s().plotEnd - 2.0f) << "the record's end shows";
}

TEST_F(ChartWindowTest, ExclusiveChoicesNeverEndUpWithTwoMarks) {
    const char* calculate[] = {"pvalue", "pmax", "pmin", "paver", "psample"};
    for (const char* item : calculate) {
        c().item(item)->trigger();
        int marks = 0;
        for (const char* other : calculate) marks += c().checked(other) ? 1 : 0;
        EXPECT_EQ(marks, 1) << "after " << item;
    }
}

TEST_F(ChartWindowTest, ChartShowsTheCrossHairFromStartUp) {
    EXPECT_EQ(c().p1->cursor().shape(), Qt::CrossCursor);
}

}  // namespace
}  // namespace orvo::chart::testing

namespace orvo::chart::testing {
namespace {

TEST_F(ChartWindowTest, MouseWheelOverTheChartScrollsTheRecordLikeTheBar) {
    record(std::vector<float>(1000, 100.0f));
    s().plotEnd = 1001;
    c().chart.nhs1_set();
    const int before = c().nhs1->value();
    QWheelEvent wheel(QPointF(50, 50), c().p1->mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(c().p1, &wheel);
    EXPECT_NE(c().nhs1->value(), before);
    EXPECT_EQ(s().hScrollChanged, 1) << "the bar's own path";
    module().scrolling().Timer3_Timer();
    EXPECT_GT(s().viewStart, 1.0f);
}

}  // namespace
}  // namespace orvo::chart::testing
