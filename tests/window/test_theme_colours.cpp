// The areas whose colours the recorder fixes read the same under any desktop theme. The window is
// built under a dark application palette (what a dark desktop theme hands a Qt program), and every
// such area must then carry both its background and its text colour, not one fixed colour on the
// other one from the theme (cyan text on the theme's near-white button-text colour, black ticks
// and blue labels on a dark window).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cmath>
#include <memory>

#include "base/scripted_dialogs.h"
#include "window/main_window.h"

namespace orvo {
namespace {

QPalette darkPalette() {
    QPalette p(QColor(0x32, 0x32, 0x32));  // button and window colour
    p.setColor(QPalette::Window, QColor(0x32, 0x32, 0x32));
    p.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
    p.setColor(QPalette::ButtonText, QColor(0xf0, 0xf0, 0xf0));
    p.setColor(QPalette::Base, QColor(0x24, 0x24, 0x24));
    p.setColor(QPalette::Text, QColor(0xf0, 0xf0, 0xf0));
    return p;
}

// The contrast ratio of two colours as the accessibility guidelines define it (1 to 21).
double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class ThemeColoursTest : public ::testing::Test {
  protected:
    ThemeColoursTest() : saved_(QApplication::palette()) {
        QApplication::setPalette(darkPalette());
        window_ = std::make_unique<MainWindow>(&dialogs_, settingsDir_.path().toStdString());
        window_->show();
        QApplication::processEvents();
    }
    ~ThemeColoursTest() override {
        window_.reset();
        QApplication::setPalette(saved_);
    }
    WindowControls& c() { return window_->controls(); }

  private:
    QPalette saved_;
    ScriptedDialogs dialogs_;
    QTemporaryDir settingsDir_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(ThemeColoursTest, EveryAreaWithFixedColoursSetsBothAndReadsWell) {
    const QColor black(Qt::black);
    struct Area {
        const char* name;
        QWidget* widget;
        QPalette::ColorRole back, fore;
        QColor expectedBack;  // invalid: whatever the recorder chose, only fixed and readable
    };
    const Area areas[] = {
        {"client (ticks and scale labels)", c().client, QPalette::Window, QPalette::WindowText,
         kFormBackColor},
        {"readout panel sp2", c().sp2, QPalette::Window, QPalette::WindowText, black},
        {"readout t2", c().t2, QPalette::Window, QPalette::WindowText, black},
        {"readout t1", c().t1, QPalette::Window, QPalette::WindowText, black},
        {"temperature readout t4", c().t4, QPalette::Window, QPalette::WindowText, black},
        {"indicator t3", c().t3, QPalette::Window, QPalette::WindowText, QColor()},
        {"indicator t5", c().t5, QPalette::Window, QPalette::WindowText, black},
        {"chart p1", c().p1, QPalette::Window, QPalette::WindowText, QColor(255, 255, 192)},
        {"button with a drawn picture", c().button("ccut"), QPalette::Button, QPalette::ButtonText,
         kFormBackColor},
    };
    const QPalette dark = darkPalette();
    for (const Area& area : areas) {
        SCOPED_TRACE(area.name);
        ASSERT_NE(area.widget, nullptr);
        const QPalette p = area.widget->palette();
        const QColor back = p.color(QPalette::Active, area.back);
        const QColor fore = p.color(QPalette::Active, area.fore);
        EXPECT_NE(back, dark.color(area.back)) << "background left to the theme";
        EXPECT_NE(fore, dark.color(area.fore)) << "text colour left to the theme";
        if (area.expectedBack.isValid()) {
            EXPECT_EQ(back.name().toStdString(), area.expectedBack.name().toStdString());
        }
        // Dimmed readouts (system off) stay legible too: at least the large-text threshold.
        EXPECT_GE(contrast(back, fore), 3.0)
            << back.name().toStdString() << " on " << fore.name().toStdString();
    }
    EXPECT_EQ(c().t4->palette().color(QPalette::WindowText).name().toStdString(),
              c().t2->palette().color(QPalette::WindowText).name().toStdString());
}

TEST_F(ThemeColoursTest, TheWindowsOwnDrawingAndTheTemperatureBoxArePaintedInTheFixedColours) {
    // The chart's frame is drawn on the window's own layer: its background is the fixed grey and
    // its ticks black, whatever the theme's window colour.
    const QImage& layer = c().formLayer;
    ASSERT_FALSE(layer.isNull());
    EXPECT_EQ(layer.pixelColor(1, layer.height() - 2).name().toStdString(),
              kFormBackColor.name().toStdString());
    bool blackTick = false;
    for (int x = 0; x < layer.width() && !blackTick; ++x)
        for (int y = 0; y < layer.height() && !blackTick; ++y)
            blackTick = layer.pixelColor(x, y) == QColor(Qt::black);
    EXPECT_TRUE(blackTick) << "no tick drawn";

    // The temperature readout's box as it is painted.
    const QImage t4 = c().t4->grab().toImage();
    EXPECT_EQ(t4.pixelColor(1, 1).name().toStdString(), "#000000");
}

}  // namespace
}  // namespace orvo
