// The Edit menu and the editing buttons in the real window: the clipboard table, the copy
// buffers, Cut, Paste, Delete, Delete all and the chart's picture on the clipboard.
#include <QImage>
#include <QMimeData>
#include <QPainter>

#include "base/cp1252.h"
#include "chart/graph_picture.h"
#include "span_window_fixture.h"

namespace orvo {
namespace {

const std::string kHeader = std::string("   Time\t   pA\t   nM\t   ") + kDegreeSign + "C\r\n";

std::string clipboardText() {
    return QApplication::clipboard()->text().toStdString();
}

std::vector<float> withoutRange(int count, int from, int to) {
    std::vector<float> out;
    for (int i = 1; i <= count; ++i)
        if (i < from || i > to) out.push_back(100.0f * static_cast<float>(i));
    return out;
}

TEST_F(SpanWindowTest, CopyPutsTheSpanOnTheClipboardAndInTheBuffers) {
    recordRamp(50);
    pointer.p1_MouseDown(10);
    pointer.p1_MouseMove(13);
    pointer.p1_MouseUp(13);
    press("ccopy");
    EXPECT_EQ(clipboardText(), kHeader +
                                   "5.5\t1100.0\t1100.0\t21.10\r\n"
                                   "6.0\t1200.0\t1200.0\t21.20\r\n"
                                   "6.5\t1300.0\t1300.0\t21.30\r\n");
    EXPECT_EQ(s.clipCount, 3.0f);
    EXPECT_EQ(s.clipCurrent[1], 1100.0f);
    EXPECT_EQ(s.clipCurrent[3], 1300.0f);
    // Copy changes neither the record nor the span, and leaves no busy pointer behind.
    EXPECT_EQ(s.writeIndex, 51.0f);
    EXPECT_EQ(s.markEnd, 13.0f);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(c.p1->cursor().shape(), Qt::CrossCursor);

    // A plain click copies one sample; the menu item does what the button does.
    pointer.p1_MouseDown(20);
    pointer.p1_MouseUp(20);
    click("pcopy");
    EXPECT_EQ(clipboardText(), kHeader + "10.5\t2100.0\t2100.0\t22.10\r\n");
    EXPECT_EQ(s.clipCount, 1.0f);
}

TEST_F(SpanWindowTest, CompensatedOnTheClipboardRawInTheBuffers) {
    recordRamp(50);
    s.startPointTemperature = 20.0f;
    s.compensationFactor = 1000.0f;
    click("ptcmo");
    drag(10, 12);
    press("ccopy");
    EXPECT_EQ(clipboardText(), kHeader + "5.5\t0.0\t0.0\t21.10\r\n6.0\t0.0\t0.0\t21.20\r\n");
    EXPECT_EQ(s.clipCurrent[1], 1100.0f);
}

TEST_F(SpanWindowTest, CopyOffTheRecordChangesNothing) {
    recordRamp(50);
    QApplication::clipboard()->setText("kept");
    s.clipCurrent.assign(3, 5.0f);
    s.clipCount = 2;
    struct Span {
        float a, b;
    };
    for (const Span k : {Span{10, 50}, Span{45, 60}, Span{20, 20}, Span{-3, 5}}) {
        s.viewStart = 1;
        s.markStart = k.a;
        s.markEnd = k.b;
        press("ccopy");
        press("ccut");
        press("cdeleta");
        EXPECT_EQ(clipboardText(), "kept") << k.a << " " << k.b;
        EXPECT_EQ(s.clipCount, 2.0f);
        EXPECT_EQ(s.writeIndex, 51.0f);
    }
}

TEST_F(SpanWindowTest, CutThenPasteElsewhereKeepsEverySampleOnce) {
    recordRamp(50);
    drag(10, 13);
    click("pcut");
    EXPECT_EQ(recorded(), withoutRange(50, 11, 13));
    EXPECT_EQ(s.writeIndex, 48.0f);
    EXPECT_EQ(s.plotEnd, 48.0f);
    EXPECT_EQ(s.markStart, 0.0f);  // the redraw ended the span
    EXPECT_EQ(s.markEnd, 0.0f);
    EXPECT_EQ(s.plotColumn, s.plotEnd - s.viewStart);
    EXPECT_EQ(clipboardText().substr(kHeader.size(), 4), "5.5\t");

    drag(29, 31);  // insert in front of the sample at record position 30
    press("cpaste");
    std::vector<float> expected = withoutRange(50, 11, 13);
    expected.insert(expected.begin() + 29, {1100, 1200, 1300});
    EXPECT_EQ(recorded(), expected);
    EXPECT_EQ(s.writeIndex, 51.0f);
    EXPECT_EQ(s.plotEnd, 50.0f);
    EXPECT_EQ(s.markStart, 0.0f);
    // Paste keeps the buffers: the same samples can go in again.
    drag(4, 6);
    click("ppaste");
    EXPECT_EQ(s.writeIndex, 54.0f);
    EXPECT_EQ(s.recordCurrent[5], 1100.0f);
    EXPECT_EQ(s.recordCurrent[8], 500.0f);
}

TEST_F(SpanWindowTest, PasteThatWouldPassTheMemoryIsRefusedWithAMessage) {
    recordRamp(50);
    drag(10, 13);
    press("ccopy");
    // 99,997 samples: three more would need index 100,000 = memorySize.
    s.writeIndex = s.memorySize - 2;
    s.plotEnd = s.writeIndex;
    std::vector<float> before(s.recordCurrent.begin(), s.recordCurrent.end());
    drag(20, 22);
    press("cpaste");
    EXPECT_EQ(s.writeIndex, s.memorySize - 2);
    EXPECT_EQ(s.recordCurrent, before);
    ASSERT_EQ(dialogs.messages().size(), 1u);
    EXPECT_EQ(dialogs.messages()[0].title, "Paste");
    // One sample fewer in the record and the three fit, up to index memorySize - 1.
    s.writeIndex = s.memorySize - 3;
    drag(20, 22);
    press("cpaste");
    EXPECT_EQ(s.writeIndex, s.memorySize);
    EXPECT_EQ(dialogs.messages().size(), 1u);
}

TEST_F(SpanWindowTest, PasteNeedsASpanAndMoreThanOneBufferedSample) {
    recordRamp(50);
    pointer.p1_MouseDown(10);  // a plain click: one sample in the buffers
    press("ccopy");
    press("cpaste");
    EXPECT_EQ(s.writeIndex, 51.0f);
    drag(10, 13);
    press("ccopy");
    c.chart.r_line();  // no span any more
    press("cpaste");
    EXPECT_EQ(s.writeIndex, 51.0f);
}

TEST_F(SpanWindowTest, DeleteRemovesTheSpanButNotWhatReachesTheEnd) {
    recordRamp(50);
    drag(40, 50);  // upper end at position 51 = writeIndex
    press("cdeleta");
    EXPECT_EQ(s.writeIndex, 51.0f);
    EXPECT_EQ(s.markEnd, 50.0f);  // nothing happened, not even a redraw

    s.clipCount = 0;
    drag(13, 10);
    click("pdelete");
    EXPECT_EQ(recorded(), withoutRange(50, 11, 13));
    EXPECT_EQ(s.clipCount, 0.0f);  // Delete leaves the buffers alone
    EXPECT_EQ(s.markEnd, 0.0f);
}

TEST_F(SpanWindowTest, DeleteAllAsksFirst) {
    recordRamp(50);
    drag(10, 13);
    press("ccopy");
    const std::string path = s.filePath;
    click("pcleara");  // nothing queued: Cancel
    EXPECT_EQ(s.writeIndex, 51.0f);
    ASSERT_EQ(dialogs.messages().size(), 1u);
    const ScriptedDialogs::Call m = dialogs.messages()[0];
    EXPECT_EQ(m.text, "Delete all data then start from the beginning");
    EXPECT_EQ(m.title, "Delete all");
    EXPECT_EQ(m.icon, MessageIcon::Warning);
    EXPECT_EQ(m.buttons, MessageButtons::OkCancel);

    dialogs.messageAnswers.push_back(MessageAnswer::Ok);
    click("pcleara");
    EXPECT_EQ(s.writeIndex, 1.0f);
    EXPECT_EQ(s.viewStart, 1.0f);
    EXPECT_EQ(c.nt1->toPlainText(), "Notes:");
    EXPECT_EQ(s.filePath, path);
    EXPECT_EQ(s.clipCount, 3.0f);
}

// A drag that overshoots the chart's left edge by less than half a sample puts the span's lower
// end between 0 and 0.5, on index 0, which holds no sample: the span starts on sample 1.
TEST_F(SpanWindowTest, SpanEndingJustInsideTheFirstSampleStartsOnSampleOne) {
    for (const float low : {0.3f, 0.5f}) {
        SCOPED_TRACE(low);
        recordRamp(50);
        s.viewStart = 1;
        s.markStart = low - 1.0f;  // record position `low`
        s.markEnd = 3.0f;          // record position 4
        press("ccopy");
        EXPECT_EQ(s.clipCount, 3.0f);
        EXPECT_EQ(s.clipCurrent[1], 100.0f);
        EXPECT_EQ(s.clipCurrent[3], 300.0f);
        const std::string table = clipboardText();
        EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4) << table;
        EXPECT_NE(table.find("\t100.0\t100.0\t20.10\r\n"), std::string::npos) << table;

        s.markStart = low - 1.0f;
        s.markEnd = 3.0f;
        press("cdeleta");
        EXPECT_EQ(recorded(), withoutRange(50, 1, 3)) << "Delete removes samples 1 to 3";
    }
    recordRamp(50);
    s.markStart = -0.6f;  // position 0.4
    s.markEnd = 1.0f;
    press("ccut");
    EXPECT_EQ(recorded(), withoutRange(50, 1, 1)) << "Cut takes sample 1";
}

// Cut, Delete and Delete all leave zeros, not copies of the record's last samples, in the slots
// the record gave up: a file saved afterwards carries nothing that was deleted.
TEST_F(SpanWindowTest, SlotsGivenUpByTheRecordHoldZeros) {
    recordRamp(50);
    drag(10, 13);
    click("pcut");
    drag(20, 22);
    click("pdelete");
    ASSERT_EQ(s.writeIndex, 46.0f);
    for (int i = 46; i <= 50; ++i) {
        EXPECT_EQ(s.recordCurrent[i], 0.0f) << i;
        EXPECT_EQ(s.recordTemperature[i], 0.0f) << i;
    }
    dialogs.messageAnswers.push_back(MessageAnswer::Ok);
    click("pcleara");
    EXPECT_EQ(std::count(s.recordCurrent.begin(), s.recordCurrent.end(), 0.0f),
              static_cast<long>(s.recordCurrent.size()));
    EXPECT_EQ(std::count(s.recordTemperature.begin(), s.recordTemperature.end(), 0.0f),
              static_cast<long>(s.recordTemperature.size()));
}

// The picture carries the chart exactly as drawn and, around it, the ticks and scale labels
// exactly as the window shows them; the same picture comes as the platform's image, as PNG and
// as SVG with the labels as text.
TEST_F(SpanWindowTest, CopyWaveGraphPutsTheChartWithItsScaleLabelsOnTheClipboard) {
    recordRamp(300);
    drag(50, 80);  // the span lines are part of what is drawn
    click("pcwg");
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    const QImage copied =
        qvariant_cast<QImage>(data->imageData()).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(copied.isNull());
    const QRect chart = chart::graphPicture(s, c, surface).chart;
    EXPECT_EQ(copied.copy(chart), surface.image().convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(s.writeIndex, 301.0f);

    // Outside the chart, the window's own drawing of the same place: ticks and labels.
    const QPoint origin = surface.geometry().topLeft() - chart.topLeft();
    QImage drawn =
        c.formLayer.copy(QRect(origin, copied.size())).convertToFormat(QImage::Format_RGB32);
    QImage around = copied;
    for (QImage* image : {&drawn, &around}) {
        QPainter painter(image);
        painter.fillRect(chart, Qt::black);
    }
    // (The picture's border may reach beyond the window's client area at the left.)
    const QRect inside =
        QRect(origin, copied.size()).intersected(c.formLayer.rect()).translated(-origin);
    EXPECT_GT(inside.width(), copied.width() - 8);
    EXPECT_EQ(around.copy(inside), drawn.copy(inside));
    EXPECT_GT(copied.width(), chart.width() + 20) << "the value labels at the right";
    EXPECT_GT(copied.height(), chart.height() + 10) << "the time labels below";

    EXPECT_EQ(
        QImage::fromData(data->data("image/png"), "PNG").convertToFormat(QImage::Format_RGB32),
        copied);
    const QString svg = QString::fromUtf8(data->data("image/svg+xml"));
    EXPECT_TRUE(svg.contains("<image")) << "the chart";
    const auto& labels = window.chartModule().chart().lastFrame().labels;
    ASSERT_EQ(labels.size(), 17u);
    for (const auto& label : labels)
        EXPECT_TRUE(svg.contains(">" + QString::fromStdString(label.text) + "<")) << label.text;
}

}  // namespace
}  // namespace orvo
