// The window as start-up leaves it: caption, state, menu tree, buttons, readouts and timers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>

#include "base/scripted_dialogs.h"
#include "window/main_window.h"

namespace orvo {
namespace {

// Builds a new main window for each test and compares what its controls and its state hold with
// literal values. The window gets scripted dialogs and an empty settings directory, so neither a
// user's answers nor a saved setup can reach it. Most tests read the window without showing it;
// those about focus and layout show it, let Qt settle and hide it again. Menus are flattened to
// one string each, so a single comparison covers captions, order, separators and check marks.
class StartupTest : public ::testing::Test {
  protected:
    ScriptedDialogs dialogs;
    QTemporaryDir settingsDir;  // no settings file: the start-up values
    // Must stay below dialogs and settingsDir: members are built in declaration order and
    // destroyed in reverse, so both exist before the window takes them and outlive it.
    MainWindow window{&dialogs, settingsDir.path().toStdString()};
    // A reference into the window, like s below, so a test sees what a trigger or a timer handler
    // changed without fetching it again.
    WindowControls& c = window.controls();
    RecorderState& s = window.state();

    // A menu's items as "caption", "caption(x)" for a check mark, "caption>" for a submenu and
    // "-" for a separator, joined by "|".
    static std::string describe(const QMenu* menu) {
        // A submenu is marked but not entered; its items need a call of their own. The menu must
        // not be null.
        std::string out;
        for (const QAction* a : menu->actions()) {
            if (!out.empty()) out += "|";
            if (a->isSeparator()) {
                out += "-";
                continue;
            }
            // text() returns a copy, so removing the ampersand leaves the action as it is: "U&SB2"
            // reads "USB2" here and keeps its mnemonic in the menu.
            out += a->text().remove('&').toStdString();  // the caption, its mnemonic unmarked
            if (a->isChecked()) out += "(x)";
            if (a->menu()) out += ">";
        }
        return out;
    }
};

TEST_F(StartupTest, CaptionNamesFileOneInTheProgramDirectory) {
    const std::string dir = QCoreApplication::applicationDirPath().toStdString();
    EXPECT_EQ(s.appDir, dir);
    EXPECT_EQ(window.windowTitle().toStdString(), "Orvo [ " + dir + "/file1.orv ]");
    EXPECT_EQ(s.windowTitle, window.windowTitle().toStdString());
    EXPECT_EQ(s.filePath, dir + "/file1.orv");
}

TEST_F(StartupTest, StateHoldsTheStartValues) {
    EXPECT_EQ(s.usbDevice, 1);
    EXPECT_EQ(s.conversionFactor, 1.0f);
    EXPECT_EQ(s.sampleInterval, 0.5f);
    EXPECT_EQ(s.zeroState, 0);
    EXPECT_EQ(s.markerPending, 0);
    EXPECT_EQ(s.memorySize, 100000.0f);
    // Samples start at slot 1 and writeIndex is the slot after the last one, so 1 means an empty
    // record.
    EXPECT_EQ(s.writeIndex, 1.0f);
    EXPECT_EQ(s.plotEnd, 1.0f);
    EXPECT_EQ(s.viewStart, 1.0f);
    // 24.55 has no exact binary form. The f suffix matters, because the nearest double differs
    // from the nearest float.
    EXPECT_EQ(s.startPointTemperature, 24.55f);
    EXPECT_EQ(s.compensationFactor, 100.0f);
    EXPECT_EQ(s.filterOrder, 8);
    EXPECT_EQ(s.filterSlot, 1);
    // Red is in the low byte: 192 * 65536 + 255 * 256 + 255 = 12648447 is red 255, green 255, blue
    // 192. By the same packing 16711680 is pure blue and 255 pure red. Whole numbers this size are
    // exact in a float.
    EXPECT_EQ(s.chartBackColor, 12648447.0f);  // the surface's light yellow
    EXPECT_EQ(s.gridColor, 0.0f);
    EXPECT_EQ(s.currentTraceColor, 16711680.0f);
    EXPECT_EQ(s.temperatureTraceColor, 255.0f);
    // These agree with the marked scale items: 400 samples at 0.5 s span 200 s, 20 times the 10 s
    // per division, and the spans 2000 and 100 are ten times 200 and 10.
    EXPECT_EQ(s.chartSamples, 400.0f);
    EXPECT_EQ(s.currentSpan, 2000.0f);
    EXPECT_EQ(s.currentOffset, 200.0f);
    EXPECT_EQ(s.temperatureSpan, 100);
    EXPECT_EQ(c.nvs1->value(), -10);
    EXPECT_EQ(s.vScroll1Updating, 0);
    EXPECT_EQ(s.vScroll1Changed, 0) << "moving nvs1 at start-up is not a user move";
    // The recording arrays reach index memorySize, all zero.
    ASSERT_EQ(s.recordCurrent.size(), 100001u);
    ASSERT_EQ(s.recordTemperature.size(), 100001u);
    // The last valid index, since slot 0 plus 100000 samples make 100001 elements. The ASSERTs
    // above end the test before a shorter array could be read past its end.
    EXPECT_EQ(s.recordCurrent[100000], 0.0f);
    EXPECT_EQ(c.st1->currentMessage().toStdString(),
              " Time/DIV 10s, pA_nM/DIV 200, Temp/DIV 10\u00B0C,");
}

TEST_F(StartupTest, MenuTreeHasItsCaptionsSeparatorsAndMarks) {
    const std::pair<const char*, const char*> kTree[] = {
        {"File", "New|Open|Save|Save as|-|Print|Print notes|-|Exit"},
        {"Setup", "COM Port>|Sample rate>|Filters>|Recording Memory>"},
        {"Temp_Comp",
         "Temperature compensation mode on|Temperature compensation mode off(x)|-|"
         "Start point temperature setup|Conversion factor setup"},
        {"Time/DIV", "1s|2s|5s|10s(x)|20s|50s|100s|200s|500s|1000s"},
        {"pA_nM/DIV",
         "10|20|50|100|200(x)|500|1000|2000|5000|10,000|20,000|50,000|100,000|200,000|500,000"},
        {"Temp/DIV", "0.1 C|0.2 C|0.5 C|1 C|2 C|5 C|10 C(x)|12 C|15 C|20 C"},
        {"Edit",
         "Cut and Cut to Clipboard|Copy and Copy to Clipboard|Copy Wave Graph to Clipboard|"
         "Paste|Delete|-|Delete all|-|Undo|Redo"},
        {"View",
         "Display in pA(x)|Display in nM|-|Notes on|Notes off(x)|Clock time|-|Line width>|Grid "
         "on/off>|"
         "Temperature line on/off>|-|System default color|Chart backcolor|Grid color|"
         "pA_nM line color|Temp line color|-|Fit traces"},
        {"Calculate", "Delta(x)|Maximum|Minimum|Average|Sample|-|Integral|Integral setup"},
        {"Help", "Contents|About Orvo "},
    };
    const QList<QAction*> titles = window.menuBar()->actions();
    // An ASSERT, because the loop indexes titles by table row and a shorter menu bar would be read
    // out of range. The cast matches Qt's signed size.
    ASSERT_EQ(titles.size(), static_cast<qsizetype>(std::size(kTree)));
    for (std::size_t i = 0; i < std::size(kTree); ++i) {
        EXPECT_EQ(titles[i]->text().remove('&').toStdString(), kTree[i].first)
            << "the caption, a mnemonic marked";
        EXPECT_TRUE(titles[i]->isEnabled()) << kTree[i].first;
        // describe returns a std::string, so this compares characters, not pointers, and a blank
        // such as the one ending "About Orvo " counts.
        EXPECT_EQ(describe(titles[i]->menu()), kTree[i].second) << kTree[i].first;
    }

    // The contents of the entries that end in ">" above, looked up by menu name. The marks must
    // match the start values: 2/sec goes with the interval 0.5, "8 order" with filterOrder 8 and
    // 100K with memorySize 100000.
    const std::pair<const char*, const char*> kSubmenus[] = {
        {"pcop", "USB1(x)|USB2|USB3|USB4|COM1|COM2|COM3|COM4"},
        {"psr", "5/sec|4/sec|3/sec|2/sec(x)|1/sec"},
        {"pfilter",
         "Filter off|2 order|3 order|4 order|5 order|6 order|7 order|8 order(x)|9 order|10 order"},
        {"psrs", "100K(x)|200K|500K|1M|2M|5M"},
        {"pline", "1(x)|2|3"},
        {"pgrid", "On(x)|Off"},
        {"ptloo", "On(x)|Off"},
    };
    for (const auto& [name, items] : kSubmenus) EXPECT_EQ(describe(c.menu(name)), items) << name;
}

TEST_F(StartupTest, MenuItemsHaveMnemonics) {
    for (const auto& [name, menu] : c.menus) {
        for (const QAction* a : menu->actions()) {
            // A separator has no caption to carry a mnemonic, so it would fail the check below.
            if (a->isSeparator()) continue;
            EXPECT_FALSE(QKeySequence::mnemonic(a->text()).isEmpty())
                << name << ": " << a->text().toStdString();
        }
    }
    // A character of its own where the menu has one left (COM1 comes after USB1 to USB4 took U,
    // S, B and 4).
    const std::pair<const char*, const char*> kExpected[] = {
        {"pnew", "&New"},   {"pusb1", "&USB1"}, {"pusb2", "U&SB2"},
        {"pcom1", "&COM1"}, {"p5s1", "&5/sec"}, {"porder1", "&Filter off"},
        {"pr100", "&100K"}, {"pgon", "&On"},    {"pgoff", "O&ff"},
        {"pl2", "&2"},      {"pexit", "&Exit"},
    };
    // Compares the raw text with its ampersand, unlike describe. In "O&ff" the mnemonic is f
    // because "&On" in the same menu already has the O.
    for (const auto& [item, text] : kExpected)
        EXPECT_EQ(c.item(item)->text().toStdString(), text) << item;
}

TEST_F(StartupTest, ASecondRecorderStartsOnAFileOfItsOwn) {
    ScriptedDialogs otherDialogs;
    QTemporaryDir otherSettings;
    // The third argument numbers the recorder and picks file2.orv; the fixture's window omits it
    // and gets file1.orv. Both windows are alive here, each with its own dialogs and settings
    // directory.
    MainWindow second(&otherDialogs, otherSettings.path().toStdString(), 2);
    const std::string dir = QCoreApplication::applicationDirPath().toStdString();
    EXPECT_EQ(second.state().filePath, dir + "/file2.orv");
    EXPECT_EQ(second.windowTitle().toStdString(), "Orvo [ " + dir + "/file2.orv ]");
    EXPECT_NE(second.controls().stateLine->text().toStdString().find("recorder 2"),
              std::string::npos);
}

TEST_F(StartupTest, TabAndCtrlTabLeaveTheNotesBox) {
    // The notes box starts hidden, and a hidden widget can't take the keyboard focus.
    c.item("pnoteson")->trigger();
    window.show();
    window.activateWindow();
    // hasFocus() is true only in the active window, so without this wait the checks below would
    // say nothing about the Tab key.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    for (const auto modifiers : {Qt::NoModifier, Qt::ControlModifier}) {
        // Focus is set again on each pass because the Tab of the pass before moved it away.
        c.nt1->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.nt1->hasFocus(); }));
        c.nt1->setPlainText("Notes:");
        QTest::keyClick(c.nt1, Qt::Key_Tab, modifiers);
        EXPECT_FALSE(c.nt1->hasFocus()) << "modifiers " << modifiers;
        EXPECT_EQ(c.nt1->toPlainText().toStdString(), "Notes:") << "no tab typed";
    }
    window.hide();
}

TEST_F(StartupTest, AtSmallWidthsTheStatusBarTextsShareItWithoutOverlapping) {
    window.show();
    // The narrowest window, a long pointer readout and a long state line.
    window.resize(window.minimumSizeHint().width(), window.height());
    // Qt raises a width below the window's minimum to that minimum, so asking for 1 gives the
    // narrowest window possible.
    window.resize(1, window.height());
    c.st1->showMessage(
        " x = 1234567 : 00:41:09, 123456.7 pA, 23.45 C  Time/DIV 1000s, "
        "pA_nM/DIV 500000, Temp/DIV 20\u00B0C,");
    c.stateLine->setText(
        "On, COM2 (simulated meter), recording 41:09, 4938 samples, not ready, "
        "memory full, recorder 2 on this desktop");
    // Lets the pending resize and layout events run; the geometry read below would otherwise be
    // the old one.
    QApplication::processEvents();
    const int bar = c.st1->width();
    const QRect state = c.stateLine->geometry();
    SCOPED_TRACE("bar " + std::to_string(bar) + ", state line " + std::to_string(state.x()) +
                 " + " + std::to_string(state.width()));
    // Without this check the bounds below could pass on a wide bar where the texts never had to
    // share.
    EXPECT_LT(bar, 800) << "the window did not become narrow";
    // Multiplies before dividing, as 2 / 5 alone is 0 in integers. For a bar of 600 the state line
    // must start at 240 or later and be at least 200 wide.
    EXPECT_GE(state.x(), bar * 2 / 5) << "the readout keeps about half the bar";
    EXPECT_LE(state.right(), bar) << "the state line stays inside the bar";
    EXPECT_GE(state.width(), bar / 3) << "the state line keeps room of its own";
    EXPECT_FALSE(c.st1->toolTip().isEmpty()) << "the cut readout is in the tooltip";

    // With room for both, both show whole.
    window.resize(2000, window.height());
    c.st1->showMessage(" Time/DIV 10s, pA_nM/DIV 200, Temp/DIV 10\u00B0C,");
    c.stateLine->setText("Off, USB1");
    QApplication::processEvents();
    EXPECT_GE(c.stateLine->width(), c.stateLine->fontMetrics().horizontalAdvance("Off, USB1"));
    // The tooltip set for the cut readout must go away once the text fits.
    EXPECT_TRUE(c.st1->toolTip().isEmpty());
    window.hide();
}

TEST_F(StartupTest, ButtonsHaveTheirCaptionsTooltipsAndEnabledStates) {
    struct Button {
        const char* name;
        const char* caption;  // empty: a picture
        const char* tooltip;
        bool enabled;
    };
    const Button kButtons[] = {
        {"copen", "", "Open file", true},
        {"csave", "", "Save file", true},
        {"ccut", "", "Cut and Cut to Clipboard", true},
        {"ccopy", "", "Copy and Copy to Clipboard", true},
        {"cpaste", "", "Paste", true},
        {"cdeleta", "", "Delete", true},
        {"cprint", "", "Print", true},
        {"conoff", "On", "System on/off (F5)", true},
        {"crec", "Rec", "Start/stop recording  (F6)", false},
        {"cre", "exam", "Choose run-time exam mode/back to normal (F7)", false},
        {"czero", "Zero", "Zero input offset", false},
        {"coz", "Off Z", "Turn off zero offset", false},
        {"ccal", "Conv", "Conversion of pA to nM", false},
        {"cmarker", "Mkr", "Marker (F8)", false},
    };
    for (const Button& b : kButtons) {
        const QPushButton* button = c.button(b.name);
        EXPECT_EQ(button->text().toStdString(), b.caption) << b.name;
        // A picture button has no text, so its icon is what must be there.
        if (b.caption[0] == '\0') {
            EXPECT_FALSE(button->icon().isNull()) << b.name;
        }
        EXPECT_EQ(button->toolTip().toStdString(), b.tooltip) << b.name;
        EXPECT_EQ(button->isEnabled(), b.enabled) << b.name;
    }
}

TEST_F(StartupTest, IndicatorsAndConversionPanelStartHidden) {
    // isHidden() asks whether the widget itself was hidden. The window isn't shown here, so
    // isVisible() would be false for its other children too and prove nothing. The casts give the
    // list one element type.
    for (QWidget* w :
         {static_cast<QWidget*>(c.t3), static_cast<QWidget*>(c.t5), static_cast<QWidget*>(c.ct1),
          static_cast<QWidget*>(c.ct2), static_cast<QWidget*>(c.cl1), static_cast<QWidget*>(c.cl2),
          static_cast<QWidget*>(c.nt1)})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_EQ(c.t3->text().toStdString(), "Zero on");
    EXPECT_EQ(c.t5->text().toStdString(), "Temp Comp mode on");
    EXPECT_EQ(c.cl1->text().toStdString(), "pA = ");
    EXPECT_EQ(c.cl2->text().toStdString(), "nM");
}

TEST_F(StartupTest, TimersRunAsDesignedWithTheSystemOff) {
    EXPECT_FALSE(c.Timer1->isActive());
    // 500 ms is the start sample interval of 0.5 s.
    EXPECT_EQ(c.Timer1->interval(), 500);
    EXPECT_TRUE(c.Timer2->isActive());
    EXPECT_EQ(c.Timer2->interval(), 400);
    EXPECT_TRUE(c.Timer3->isActive());
    EXPECT_EQ(c.Timer3->interval(), 700);
}

TEST_F(StartupTest, ReadoutsShowTheirDesignCaptionsThenZeroAfterTheFirstTick) {
    struct Label {
        QLabel* label;
        const char* design;
        const char* afterTick;
        double pointSize;
    };
    const Label kLabels[] = {
        {c.t2, "+000'000.0 pA", "+000'000.0 pA", 36},
        {c.t1, "+000'000.0 nM", "+000'000.0 nM", 22.5},
        {c.t4, "36.10 C", "0.00\u00B0C", 18},
    };
    for (const Label& l : kLabels) {
        EXPECT_EQ(l.label->text().toStdString(), l.design);
        EXPECT_EQ(l.label->font().family().toStdString(), "Arial");
        EXPECT_DOUBLE_EQ(l.label->font().pointSizeF(), l.pointSize);
        // Cyan, shown dimmed while the system is off.
        EXPECT_EQ(l.label->property("liveColour").value<QColor>(), QColor(0, 255, 255));
        // darker(250) divides the brightness by 2.5, so 255 becomes 102 and the dimmed cyan is (0,
        // 102, 102). The full colour stays in the liveColour property.
        EXPECT_EQ(l.label->palette().color(QPalette::WindowText), QColor(0, 255, 255).darker(250));
        // A QLabel paints its palette's Window colour only with this set.
        EXPECT_TRUE(l.label->autoFillBackground());
    }
    EXPECT_EQ(c.t2->palette().color(QPalette::Window), QColor(Qt::black));
    EXPECT_EQ(c.t1->palette().color(QPalette::Window), QColor(Qt::black));

    // Calls the handler directly instead of waiting 700 ms for the timer. The test runs no event
    // loop itself, so the design captions could be read first. The t4 row shows the change, from
    // "36.10 C" to zero; the other two read the same before and after.
    window.readouts().Timer3_Timer();
    for (const Label& l : kLabels) EXPECT_EQ(l.label->text().toStdString(), l.afterTick);
}

}  // namespace
}  // namespace orvo
