// The main window's controls, as every subsystem of the recorder reaches them. The window
// (MainWindow) creates all of them before Form_Load and owns them; subsystems keep a reference to
// this record and never create or delete controls themselves.
//
// Geometry: every control is a child of `client`, the window's client area, placed by absolute
// position. Positions in the recorder's own terms are twips (1/1440 inch); convert with the
// helpers below (twips = pixels x 1440 / logical DPI).
//
// Drawing on the window itself: `formLayer` is a retained image the size of the client area,
// painted under the child controls. Whoever draws on it (the chart's ticks and labels) calls
// `updateForm()` afterwards. The window re-creates it, filled with `formBackColor`, whenever the
// client area changes size, just before the resize handler runs.
//
// Menu items, submenus and command buttons are looked up by their control names ("pt10s",
// "pcop", "crec"). A submenu's item is its title action, so item("psetup")->setEnabled(false)
// greys out the whole Setup menu. Triggering an item (QAction::trigger) runs its handler exactly
// as a click does; check marks change only in handlers, never by the click itself.
#pragma once

#include <QAction>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/qt_colour.h"

namespace orvo {

class Dialogs;

// Whether a menu item's click has been connected to a handler (which then owns its check mark).
// Every place that connects an item's `triggered` marks it; the window makes the checkable items
// that nobody marked inert once all subsystems are wired.
inline void markHandled(QAction* action) {
    action->setProperty("orvoHandled", true);
}
inline bool isHandled(const QAction* action) {
    return action->property("orvoHandled").toBool();
}

// The window's own background: fixed, not the theme's, because the chart's ticks and labels are
// drawn on it in fixed colours.
inline const QColor kFormBackColor{240, 240, 240};

// Procedures of the chart that other subsystems call (run control, file commands, editing). The
// chart module sets them when the window creates it; an unset one does nothing (call through
// WindowControls::run).
struct ChartProcedures {
    std::function<void()> d_grad;     // frame, grid and labels
    std::function<void()> r_line;     // full redraw
    std::function<void()> r_linef;    // scrolling redraw
    std::function<void()> clsp1;      // empty the record and the chart
    std::function<void()> resetp;     // anchor the view on the newest sample
    std::function<void()> nhs1_setb;  // fit the horizontal bar to the memory
    std::function<void()> nhs1_set;   // fit the horizontal bar to the recorded part
};

// What the file commands keep about the record in memory, for the commands that empty, replace
// or edit it. Unset ones allow everything and do nothing (call through the helpers below).
struct RecordProcedures {
    // Before a command empties or replaces the record: true when it may go on (nothing unsaved,
    // or the user agreed to lose it).
    std::function<bool()> mayDiscard;
    // The record was emptied or replaced on purpose: its recovery journal goes.
    std::function<void()> discarded;
    // The record was edited (cut, paste, delete): its recovery journal is rewritten to match.
    std::function<void()> changed;
};

struct WindowControls {
    QMainWindow* form = nullptr;  // the main window; its caption is RecorderState::windowTitle
    QWidget* client = nullptr;    // client area: parent of the controls, painted with formLayer
    QImage formLayer;             // what is drawn on the window itself
    QColor formBackColor;         // the window's own background colour (kFormBackColor)
    std::function<void()> updateForm;  // repaint the client area after drawing on formLayer

    QWidget* sp1 = nullptr;       // panel holding the command buttons
    QWidget* sp2 = nullptr;       // black readout panel
    QWidget* p1 = nullptr;        // chart surface
    QScrollBar* nhs1 = nullptr;   // view start, 0..32767
    QScrollBar* nvs1 = nullptr;   // current offset, -150..50
    QScrollBar* nvs2 = nullptr;   // temperature base, -50..100
    QLabel* t1 = nullptr;         // readout in the other unit
    QLabel* t2 = nullptr;         // readout in the unit on display
    QLabel* t3 = nullptr;         // "Zero on"
    QLabel* t4 = nullptr;         // temperature readout
    QLabel* t5 = nullptr;         // "Temp Comp mode on"
    QLineEdit* ct1 = nullptr;     // conversion panel: current in pA
    QLineEdit* ct2 = nullptr;     // conversion panel: concentration in nM
    QLabel* cl1 = nullptr;        // "pA = "
    QLabel* cl2 = nullptr;        // "nM"
    QTextEdit* nt1 = nullptr;     // notes box
    QStatusBar* st1 = nullptr;    // status bar, one simple-text line
    QLabel* stateLine = nullptr;  // beside it: on/off, port, recording, "not ready", "memory full"
    QTimer* Timer1 = nullptr;     // acquisition
    QTimer* Timer2 = nullptr;     // live plotting
    QTimer* Timer3 = nullptr;     // readouts and deferred scroll moves
    Dialogs* dialogs = nullptr;   // every modal interaction
    ChartProcedures chart;
    RecordProcedures record;

    std::map<std::string, QAction*, std::less<>> items;
    std::map<std::string, QMenu*, std::less<>> menus;
    std::map<std::string, QPushButton*, std::less<>> buttons;

    QAction* item(std::string_view name) const { return find(items, name, "menu item"); }
    QMenu* menu(std::string_view name) const { return find(menus, name, "menu"); }
    QPushButton* button(std::string_view name) const { return find(buttons, name, "button"); }

    bool checked(std::string_view name) const { return item(name)->isChecked(); }
    // Puts the check mark on `chosen` and takes it off the other items of its group.
    template <typename Group>
    void checkOnly(std::string_view chosen, const Group& group) const {
        for (std::string_view name : group) item(name)->setChecked(name == chosen);
    }
    void checkOnly(std::string_view chosen, std::initializer_list<std::string_view> group) const {
        for (std::string_view name : group) item(name)->setChecked(name == chosen);
    }
    // A button's caption, as the run-state tests read it ("On", "Stop", "exam").
    std::string caption(std::string_view buttonName) const {
        return button(buttonName)->text().toStdString();
    }

    bool mayDiscardRecord() const { return !record.mayDiscard || record.mayDiscard(); }
    void recordDiscarded() const { run(record.discarded); }
    void recordChanged() const { run(record.changed); }

    // Runs a chart procedure if the chart module has set it.
    static void run(const std::function<void()>& procedure) {
        if (procedure) procedure();
    }

    double twipsPerPixelX() const { return 1440.0 / form->logicalDpiX(); }
    double twipsPerPixelY() const { return 1440.0 / form->logicalDpiY(); }
    int pixelsX(double twips) const { return static_cast<int>(twips / twipsPerPixelX() + 0.5); }
    int pixelsY(double twips) const { return static_cast<int>(twips / twipsPerPixelY() + 0.5); }
    double twipsX(int pixels) const { return pixels * twipsPerPixelX(); }
    double twipsY(int pixels) const { return pixels * twipsPerPixelY(); }
    // Places a control at a position and size given in twips.
    void placeTwips(QWidget* w, double left, double top, double width, double height) const {
        w->setGeometry(pixelsX(left), pixelsY(top), pixelsX(width), pixelsY(height));
    }

  private:
    template <typename Map>
    static typename Map::mapped_type find(const Map& map, std::string_view name, const char* kind) {
        auto it = map.find(name);
        if (it == map.end())
            throw std::invalid_argument(std::string("no ") + kind + " named " + std::string(name));
        return it->second;
    }
};

}  // namespace orvo
