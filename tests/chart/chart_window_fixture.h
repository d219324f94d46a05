// The real main window under Qt's offscreen platform, with dialogs answered from a script, and
// helpers to reach the chart module and read the chart's retained image back.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <memory>

#include "base/scripted_dialogs.h"
#include "chart/chart_module.h"
#include "window/main_window.h"

namespace orvo::chart::testing {

class ChartWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window_ = std::make_unique<MainWindow>(&dialogs, settingsDir_.path().toStdString());
        window_->showNormal();
        QApplication::processEvents();
        resizeTwips(12000, 9000);  // once shown, when the frame's share is known
        startUpChoices();
    }

    // The start-up scales and display choices, made through the menus and bars, so that a
    // settings file left beside the program by an earlier run changes nothing here.
    void startUpChoices() {
        for (const char* item : {"pr100", "p2s1", "pt10s", "ppn200", "pt10", "pgon", "ptlon",
                                 "pspa", "pl1", "ptcmf", "psdcolor"})
            c().item(item)->trigger();
        s().conversionFactor = 1.0f;
        s().startPointTemperature = 24.55f;
        s().compensationFactor = 100.0f;
        c().nvs1->setValue(-10);
        c().nvs2->setValue(0);
        module().scrolling().Timer3_Timer();
    }
    void TearDown() override { window_.reset(); }

    // Outer window size in twips; the resize handler lays the window out and redraws.
    void resizeTwips(double width, double height) {
        const QSize frame = window_->frameGeometry().size() - window_->size();
        window_->resize(c().pixelsX(width) - frame.width(), c().pixelsY(height) - frame.height());
        QApplication::processEvents();
    }

    RecorderState& s() { return window_->state(); }
    WindowControls& c() { return window_->controls(); }
    ChartModule& module() { return window_->chartModule(); }
    Chart& chart() { return module().chart(); }
    ChartSurface& surface() { return module().surface(); }
    const QImage& image() { return surface().image(); }

    // Fills samples 1..values.size() and marks them recorded.
    void record(const std::vector<float>& currents, const std::vector<float>& temperatures = {}) {
        for (std::size_t k = 0; k < currents.size(); ++k) {
            s().recordCurrent[k + 1] = currents[k];
            s().recordTemperature[k + 1] = k < temperatures.size() ? temperatures[k] : 0.0f;
        }
        s().writeIndex = static_cast<float>(currents.size() + 1);
    }

    // True when some pixel within `radius` of the chart point (x, y) has the colour.
    bool colourNear(double x, double y, QColor colour, int radius = 1) {
        // The image has the screen's pixels: more than the widget's on a scaled screen.
        const QPoint p = (surface().toPixel(x, y) * image().devicePixelRatio()).toPoint();
        for (int dy = -radius; dy <= radius; ++dy) {
            for (int dx = -radius; dx <= radius; ++dx) {
                const QPoint q(p.x() + dx, p.y() + dy);
                if (image().valid(q) && image().pixelColor(q) == colour) return true;
            }
        }
        return false;
    }

    ScriptedDialogs dialogs;
    QTemporaryDir settingsDir_;  // settings and journals of this test alone
    std::unique_ptr<MainWindow> window_;
};

inline const QColor kBlue(0, 0, 255);
inline const QColor kRed(255, 0, 0);

}  // namespace orvo::chart::testing
