// The main window shown on the offscreen platform with a small record on its chart, for the
// pointer readout and the edit commands.
#pragma once

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "analysis/span_statistics.h"
#include "chart/scale_tables.h"
#include "window_fixture.h"

namespace orvo {

class SpanWindowTest : public WindowTest {
  protected:
    chart::ChartSurface& surface = window.chartModule().surface();
    analysis::PointerAnalysis& pointer = window.pointerAnalysis();
    editing::EditCommands& edit = window.editCommands();

    void SetUp() override {
        window.resize(c.pixelsX(12000), c.pixelsY(9000));
        window.show();
        QApplication::processEvents();
        // A settings file left by an earlier run must not change the chart.
        for (const char* item : {"pr100", "p2s1", "pt10s", "ppn200", "pt10", "pspa", "ptcmf"})
            click(item);
        c.Timer2->stop();  // the record is changed by hand here; no live plotting in between
    }

    // Sample i holds current 100 x i pA and temperature 20 + i / 10 C, for i = 1..count, and
    // the chart shows them.
    void recordRamp(int count) {
        for (int i = 1; i <= count; ++i) {
            s.recordCurrent[i] = 100.0f * static_cast<float>(i);
            s.recordTemperature[i] = 20.0f + static_cast<float>(i) / 10.0f;
        }
        s.writeIndex = static_cast<float>(count + 1);
        s.plotEnd = s.writeIndex;
        s.viewStart = 1;
        c.chart.r_line();
    }

    std::vector<float> recorded() const {
        return {s.recordCurrent.begin() + 1,
                s.recordCurrent.begin() + static_cast<long>(s.writeIndex)};
    }

    // A drag with the handlers themselves, at exact chart positions.
    void drag(float from, float to) {
        pointer.p1_MouseDown(from);
        pointer.p1_MouseMove(to);
        pointer.p1_MouseUp(to);
    }

    std::string status() const { return c.st1->currentMessage().toStdString(); }
    std::string scaleLine() const { return chart::statusLine(s); }
};

}  // namespace orvo
