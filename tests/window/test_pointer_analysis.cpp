// The pointer on the real chart: span lines, the value readout and the statistics in the status
// line, and the Calculate menu.
#include "base/cp1252.h"
#include "span_window_fixture.h"

namespace orvo {
namespace {

const std::string kDeg = std::string(kDegreeSign) + "C";

// Columns of the image that differ from `before` somewhere.
std::vector<int> changedColumns(const QImage& before, const QImage& after) {
    std::vector<int> out;
    for (int x = 0; x < after.width(); ++x) {
        for (int y = 0; y < after.height(); ++y) {
            if (before.pixel(x, y) != after.pixel(x, y)) {
                out.push_back(x);
                break;
            }
        }
    }
    return out;
}

TEST_F(SpanWindowTest, ClickMarksATwoThousandthSpanWithDottedLinesThatTheNextClickRemoves) {
    recordRamp(300);
    const QImage clean = surface.image().copy();
    const int h = surface.height();

    QTest::mousePress(&surface, Qt::LeftButton, {}, QPoint(100, h / 2));
    EXPECT_EQ(s.mouseButtonDown, 1.0f);
    QTest::mouseRelease(&surface, Qt::LeftButton, {}, QPoint(100, h / 2));
    EXPECT_EQ(s.mouseButtonDown, 0.0f);
    const float x = static_cast<float>(surface.toUser(QPointF(100, h / 2)).x());
    EXPECT_EQ(s.markStart, x);
    EXPECT_EQ(s.markEnd, x + 0.002f * s.chartSamples);
    EXPECT_EQ(s.downX, x);

    // Two dotted full-height lines: every other pixel of their columns inverted.
    const QImage marked = surface.image().copy();
    const std::vector<int> columns = changedColumns(clean, marked);
    ASSERT_FALSE(columns.empty());
    ASSERT_LE(columns.size(), 2u);
    EXPECT_EQ(columns.front(), static_cast<int>(std::floor(surface.toPixel(s.markStart, 0).x())));
    for (int y = 0; y < 8; ++y) {
        const QRgb was = clean.pixel(columns.front(), y);
        EXPECT_EQ(marked.pixel(columns.front(), y), y % 2 ? was : (was ^ 0x00FFFFFFu)) << y;
    }
    surface.repaint();  // an expose paints the retained image, lines included
    EXPECT_EQ(surface.image(), marked);

    // The next press removes the old lines and draws the new ones only.
    QTest::mousePress(&surface, Qt::LeftButton, {}, QPoint(300, h / 2));
    QTest::mouseRelease(&surface, Qt::LeftButton, {}, QPoint(300, h / 2));
    for (int column : changedColumns(clean, surface.image())) EXPECT_GE(column, 299);

    // After a whole redraw the span is gone and the next press draws only its own lines.
    c.chart.r_line();
    EXPECT_EQ(s.markStart, 0.0f);
    const QImage redrawn = surface.image().copy();
    pointer.p1_MouseDown(200);
    for (int column : changedColumns(redrawn, surface.image()))
        EXPECT_NEAR(column, surface.toPixel(200, 0).x(), 3);
}

TEST_F(SpanWindowTest, DeleteAllLeavesNoStrayLineForTheNextPress) {
    recordRamp(300);
    drag(100, 150);
    dialogs.messageAnswers.push_back(MessageAnswer::Ok);
    click("pcleara");
    const QImage cleared = surface.image().copy();
    pointer.p1_MouseDown(200);
    for (int column : changedColumns(cleared, surface.image()))
        EXPECT_NEAR(column, surface.toPixel(200, 0).x(), 3);
}

TEST_F(SpanWindowTest, HoverShowsTheValueAndKeepsItPastTheRecordedEnd) {
    recordRamp(50);
    s.conversionFactor = 4.0f;
    pointer.p1_MouseMove(8.6f);  // position 9.6: index 10, 4.8 s
    EXPECT_EQ(status(),
              scaleLine() + "    Value = 1000.0 pA   250.0 nM   21.00" + kDeg + "   Time= 5s");
    const std::string before = status();
    pointer.p1_MouseMove(60);  // beyond plotEnd
    EXPECT_EQ(status(), before);

    // Compensated current and its concentration; the temperature is the recorded one.
    click("ptcmo");
    pointer.p1_MouseMove(8.6f);
    EXPECT_EQ(status(),
              scaleLine() + "    Value = 1355.0 pA   338.8 nM   21.00" + kDeg + "   Time= 5s");
}

// View, Clock time adds the clock time of the pointer's position where the notes say when the
// recording started (or resumed); the readout is as before without the item or without the line.
TEST_F(SpanWindowTest, ClockTimeFollowsTheRecordingStartInTheNotes) {
    recordRamp(50);
    s.conversionFactor = 4.0f;
    const std::string plain =
        scaleLine() + "    Value = 1000.0 pA   250.0 nM   21.00" + kDeg + "   Time= 5s";
    const struct {
        const char* notes;
        bool clockChecked;
        std::string readout;
    } cases[] = {
        {"Notes:\nRecorded from 2026-12-16 19:16:55 +01:00", false, plain},
        {"Notes:\nRecorded from 2026-12-16 19:16:55 +01:00", true,
         plain + " (2026-12-16 19:17:00)"},
        {"Notes:\nRecorded from 2026-12-31 23:59:58 -05:00", true,
         plain + " (2027-01-01 00:00:03)"},
        {"Notes:", true, plain},
        // After a pause: from the resume line on, the time counts from it.
        {"Notes:\nRecorded from 2026-12-16 19:16:55 +01:00\n"
         "Recording resumed at 2026-12-16 20:00:00 +01:00 from sample 6",
         true, plain + " (2026-12-16 20:00:02)"},
        {"Notes:\nRecorded from 2026-12-16 19:16:55 +01:00\n"
         "Recording resumed at 2026-12-16 20:00:00 +01:00 from sample 10",
         true, plain + " (2026-12-16 19:17:00)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.notes);
        s.notes = k.notes;
        if (c.checked("pclock") != k.clockChecked) click("pclock");
        EXPECT_EQ(c.checked("pclock"), k.clockChecked);
        pointer.p1_MouseMove(8.6f);  // position 9.6: 4.8 s, shown as 5 s
        EXPECT_EQ(status(), k.readout);
    }
}

TEST_F(SpanWindowTest, MouseOverTheChartReachesTheHandlers) {
    recordRamp(300);
    const int h = surface.height();
    QTest::mouseMove(&surface, QPoint(40, h / 2));
    EXPECT_NE(status().find("Value = "), std::string::npos) << status();
    // A real drag to the right: Delta in the status line.
    QTest::mousePress(&surface, Qt::LeftButton, {}, QPoint(40, h / 2));
    QMouseEvent move(QEvent::MouseMove, QPointF(120, h / 2),
                     surface.mapToGlobal(QPointF(120, h / 2)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&surface, &move);
    QTest::mouseRelease(&surface, Qt::LeftButton, {}, QPoint(120, h / 2));
    EXPECT_NE(status().find("Delta = "), std::string::npos) << status();
}

TEST_F(SpanWindowTest, StatisticsOfADragInTheStatusLine) {
    recordRamp(50);
    struct Case {
        const char* item;
        float from, to;
        std::string readout;
    };
    const Case cases[] = {
        {"pvalue", 10, 13, "   Delta = 300.0 pA   300.0 nM   0.30" + kDeg + "   2s"},
        {"pvalue", 13, 10, "   Delta = 300.0 pA   300.0 nM   0.30" + kDeg + "   2s"},
        {"pmax", 13, 10, "   Max = 1400.0 pA   1400.0 nM   21.40" + kDeg},
        {"pmin", 10, 13, "   Min = 1100.0 pA   1100.0 nM   21.10" + kDeg},
        {"paver", 10, 11.5f, "   Average = 1150.0 pA   1150.0 nM   21.15" + kDeg},
        {"psample", 10, 13, "   Samples = 3"},
        {"pinter", 10, 13, "   Integral = 1800.0 pAs   1800.0 nMs"},
    };
    for (const Case& k : cases) {
        click(k.item);
        drag(k.from, k.to);
        EXPECT_EQ(status(), scaleLine() + " " + k.readout) << k.item;
    }
    // An average over one unit keeps the text that was there.
    click("paver");
    drag(10, 11.5f);
    const std::string average = status();
    drag(20, 21);
    EXPECT_EQ(status(), average);
}

TEST_F(SpanWindowTest, DraggingPastTheRecordedEndFreezesTheStatistic) {
    recordRamp(50);
    click("psample");
    pointer.p1_MouseDown(10);
    pointer.p1_MouseMove(30);
    EXPECT_EQ(s.pointerReadout, "   Samples = 20");
    pointer.p1_MouseMove(80);  // position 81 is beyond plotEnd 51
    EXPECT_EQ(s.markEnd, 80.0f);
    EXPECT_EQ(s.pointerReadout, "   Samples = 20");
    pointer.p1_MouseUp(80);
}

TEST_F(SpanWindowTest, IntegralSetupAndABaseLineAboveTheSpan) {
    recordRamp(50);
    struct Case {
        std::string answer;
        float base;
    };
    for (const Case& k : {Case{"12.5 pA", 12.5f}, Case{"", 12.5f}, Case{" 1 0 0", 100.0f},
                          Case{"abc", 0.0f}, Case{"9000", 9000.0f}}) {
        dialogs.inputAnswers.push_back(k.answer);
        click("pintset");
        EXPECT_EQ(s.integralBase, k.base) << k.answer;
    }
    const auto& call = dialogs.calls.back();
    EXPECT_EQ(call.text, "Input integral base line value: ");
    EXPECT_EQ(call.title, "Integral setup");
    EXPECT_EQ(call.defaultText, "0");
    // 9000 is above every sample of the span: the integral is negative.
    click("pinter");
    drag(10, 13);
    EXPECT_EQ(s.pointerReadout, "   Integral = -11700.0 pAs   -11700.0 nMs");
}

TEST_F(SpanWindowTest, CompensationAppliesToTheCurrentStatisticsOnly) {
    recordRamp(50);
    s.startPointTemperature = 20.0f;
    s.compensationFactor = 1000.0f;  // compensated current 0 everywhere
    click("ptcmo");
    click("pmax");
    drag(10, 13);
    EXPECT_EQ(s.pointerReadout, "   Max = 0.0 pA   0.0 nM   21.30" + kDeg);
}

TEST_F(SpanWindowTest, CalculateItemsCarryOneMarkAndDeltaAtStart) {
    const std::vector<std::string_view> items{"pvalue", "pmax",    "pmin",
                                              "paver",  "psample", "pinter"};
    for (auto name : items) EXPECT_EQ(c.checked(name), name == "pvalue") << name;
    for (auto chosen : items) {
        click(chosen);
        for (auto name : items) EXPECT_EQ(c.checked(name), name == chosen) << chosen;
    }
}

TEST_F(SpanWindowTest, PointerIsIdleWhileARecordingIsPlottedLive) {
    recordRamp(50);
    c.button("crec")->setText("Stop");  // a recording runs, exam mode off
    const QImage before = surface.image().copy();
    const std::string line = status();
    drag(10, 20);
    pointer.p1_MouseMove(5);
    EXPECT_EQ(s.markStart, 0.0f);
    EXPECT_EQ(s.markEnd, 0.0f);
    EXPECT_EQ(s.mouseButtonDown, 0.0f);
    EXPECT_EQ(surface.image(), before);
    EXPECT_EQ(status(), line);
    c.button("cre")->setText("norm");  // exam mode: the pointer works again
    drag(10, 20);
    EXPECT_EQ(s.markEnd, 20.0f);
}

}  // namespace
}  // namespace orvo
