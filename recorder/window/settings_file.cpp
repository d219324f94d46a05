/*
 * Carries the settings between the settings file and the running recorder, whose settings are
 * spread over the shared state, the check marks of the menu items and the window's geometry.
 * Loading reads a SettingsRecord and applies it, or falls back to the start-up defaults; saving
 * collects a new record from the same places and writes it. The codes that apply() reads must
 * match those that record() writes, so the two change together.
 */
#include "window/settings_file.h"

#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "acquisition/run_control.h"
#include "chart/chart_surface.h"
#include "chart/scale_tables.h"
#include "files/data_file.h"
#include "files/scale_marks.h"
#include "window/window_builder.h"

namespace orvo {
namespace {

// The order is the code: width n belongs to the item at index n - 1, both when loading and when
// saving.
constexpr std::string_view kLineItems[] = {"pl1", "pl2", "pl3"};

bool finite(float v) {
    return std::isfinite(v);
}

}  // namespace

// Leaves the check marks and the window's geometry as they are; only state, scale texts and status
// line are set.
void SettingsFile::applyStartupDefaults() {
    state_.createRecordArrays();
    setScaleTexts(state_);
    c_.st1->showMessage(QString::fromStdString(chart::statusLine(state_)));
}

void SettingsFile::orvoopen() {
    files::SettingsRecord record;
    std::string reason;
    // Every result but Ok ends in the defaults, so a short or failed read never reaches apply().
    // Only Failed is reported; a missing or short file passes silently.
    switch (files::readSettingsFile(path(), record, reason)) {
        case files::SettingsRead::Ok:
            apply(record);
            return;
        case files::SettingsRead::Failed:
            std::fprintf(stderr, "Orvo: %s The start-up settings are used.\n", reason.c_str());
            break;
        case files::SettingsRead::Missing:
        case files::SettingsRead::Short:
            break;
    }
    applyStartupDefaults();
}

void SettingsFile::apply(const files::SettingsRecord& r) {
    RecorderState& s = state_;
    WindowControls& c = c_;

    // Comes first, because the colours given to the chart surface below are read from the state
    // filled here.
    files::applySettingsToState(r, s);
    s.createRecordArrays();

    auto* surface = static_cast<chart::ChartSurface*>(c.p1);
    surface->setBackColor(s.chartBackColor);
    surface->setForeColor(s.currentTraceColor);

    // The stored grid value is inverted: 0 means the grid item pgon, anything else pgoff.
    c.checkOnly(r.grid != 0 ? "pgoff" : "pgon", {"pgon", "pgoff"});
    c.checkOnly(r.displayUnit != 0 ? "psnm" : "pspa", {"pspa", "psnm"});

    // Link: 1..4 USB1..USB4, 5..8 COM1..COM4, 0 none chosen.
    const int link = r.link >= 0 && r.link <= 8 ? r.link : 1;
    // All marks are cleared first so that link 0 leaves none checked. Link 6 checks the port at
    // index 5 and selects COM port 2; a stored 12 is out of range and becomes 1.
    for (auto name : groups::ports) c.item(name)->setChecked(false);
    if (link >= 1) c.item(groups::ports[static_cast<std::size_t>(link - 1)])->setChecked(true);
    if (link < 5)
        s.usbDevice = static_cast<std::uint8_t>(link);
    else if (runControl_)
        runControl_->setCommPort(link - 4);

    // Line width: 1..3, 0 none chosen.
    const int width = r.lineWidth >= 0 && r.lineWidth <= 3 ? r.lineWidth : 1;
    for (auto name : kLineItems) c.item(name)->setChecked(false);
    if (width >= 1) c.item(kLineItems[width - 1])->setChecked(true);
    surface->setDrawWidth(width);

    c.checkOnly(r.temperatureLine == 1 ? "ptlon" : "ptloff", {"ptlon", "ptloff"});

    // Window geometry, in twips; the size stops at the screen's.
    QMainWindow* form = c.form;
    // One value that is not finite drops the whole geometry. NaN would pass through std::clamp
    // unchanged, and converting it to a whole pixel count is undefined.
    if (finite(r.windowTop) && finite(r.windowLeft) && finite(r.windowHeight) &&
        finite(r.windowWidth)) {
        const QRect screen = form->screen() ? form->screen()->geometry() : QRect(0, 0, 1920, 1080);
        // The wide limits only keep the numbers convertible; a position off the screen is not
        // corrected here.
        const int top = c.pixelsY(std::clamp<double>(r.windowTop, -1.0e7, 1.0e7));
        const int left = c.pixelsX(std::clamp<double>(r.windowLeft, -1.0e7, 1.0e7));
        const int height =
            std::min(c.pixelsY(std::clamp<double>(r.windowHeight, 0.0, 1.0e7)), screen.height());
        const int width =
            std::min(c.pixelsX(std::clamp<double>(r.windowWidth, 0.0, 1.0e7)), screen.width());
        form->move(left, top);
        form->resize(width, height);
    }
    // Maximizing follows the move and resize, so the window has its normal geometry to return to.
    // A saved 1 (minimized) is not restored.
    if (r.windowState == 2) form->setWindowState(form->windowState() | Qt::WindowMaximized);

    showScales(s, c, r.compensationOff == 1);
}

files::SettingsRecord SettingsFile::record() const {
    const RecorderState& s = state_;
    const WindowControls& c = c_;
    files::SettingsRecord r;
    r.conversionFactor = s.conversionFactor;
    r.sampleInterval = s.sampleInterval;
    r.memorySize = s.memorySize;
    r.chartSamples = s.chartSamples;
    r.currentSpan = s.currentSpan;
    r.currentOffset = s.currentOffset;
    const QMainWindow* form = c.form;
    // A maximized window's own size is the maximized one, so the normal geometry kept in the state
    // is saved instead.
    if (form->isMaximized()) {
        r.windowTop = s.normalTop;
        r.windowLeft = s.normalLeft;
        r.windowHeight = s.normalHeight;
        r.windowWidth = s.normalWidth;
    } else {
        r.windowTop = static_cast<float>(c.twipsY(form->y()));
        r.windowLeft = static_cast<float>(c.twipsX(form->x()));
        r.windowHeight = static_cast<float>(c.twipsY(form->height()));
        r.windowWidth = static_cast<float>(c.twipsX(form->width()));
    }
    // The item at index 2 is saved as link 3. With no port checked, the field keeps the value a
    // new SettingsRecord has.
    for (std::size_t i = 0; i < groups::ports.size(); ++i)
        if (c.checked(groups::ports[i])) r.link = static_cast<std::int16_t>(i + 1);
    if (c.checked("pspa")) r.displayUnit = 0;
    if (c.checked("psnm")) r.displayUnit = 1;
    for (int i = 0; i < 3; ++i)
        if (c.checked(kLineItems[i])) r.lineWidth = static_cast<std::int16_t>(i + 1);
    if (c.checked("pgon")) r.grid = 0;
    if (c.checked("pgoff")) r.grid = 1;
    r.chartBackColor = s.chartBackColor;
    r.gridColor = s.gridColor;
    r.currentTraceColor = s.currentTraceColor;
    r.windowState = form->isMaximized() ? 2 : form->isMinimized() ? 1 : 0;
    r.temperatureSpan = s.temperatureSpan;
    r.temperatureBase = s.temperatureBase;
    r.temperatureTraceColor = s.temperatureTraceColor;
    r.startPointTemperature = s.startPointTemperature;
    r.compensationFactor = s.compensationFactor;
    r.temperatureLine = c.checked("ptlon") ? 1 : 0;
    r.compensationOff = c.checked("ptcmf") ? 1 : 0;
    return r;
}

// The record is taken at the moment of the call, so the controls must still exist then.
bool SettingsFile::orvosave(std::string& reason) {
    return files::writeSettingsFile(path(), record(), reason);
}

}  // namespace orvo
