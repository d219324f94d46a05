/*
 * Moves the recorder's settings between the settings file and the running program. orvoopen reads
 * a SettingsRecord and apply spreads it over RecorderState, the menu marks, the scroll bars and
 * the window; if no usable record comes back, applyStartupDefaults works from the values the state
 * already holds. record gathers the fields again for orvosave, so the codes it writes must match
 * those apply decodes. Within apply the order counts: the sample interval, memory size and spans
 * are settled before the values worked out from them.
 */
#include "core/settings_file.h"

#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "acquisition/run_control.h"
#include "chart/chart_surface.h"
#include "chart/scale_tables.h"
#include "core/numbers.h"
#include "core/window_builder.h"
#include "files/data_file.h"

namespace orvo {
namespace {

constexpr std::string_view kTimeItems[] = {"pt1s",  "pt2s",   "pt5s",   "pt10s",  "pt20s",
                                           "pt50s", "pt100s", "pt200s", "pt500s", "pt1000s"};
constexpr std::string_view kLineItems[] = {"pl1", "pl2", "pl3"};

bool finite(float v) {
    return std::isfinite(v);
}

// A float rounded to a 16-bit scroll position; values beyond its range stop at its ends.
int scrollPosition(double value) {
    // NaN would pass through std::clamp and has no integer value, so it gives 0, as the infinities
    // do.
    if (!std::isfinite(value)) return 0;
    constexpr double lo = std::numeric_limits<std::int16_t>::min();
    constexpr double hi = std::numeric_limits<std::int16_t>::max();
    return static_cast<int>(roundHalfEven(std::clamp(value, lo, hi)));
}

// Takes seconds rather than a menu item, so a scale outside the table still gets a text, such as
// 12.5 s.
std::string timeDivText(float secondsPerDivision) {
    return "Time/DIV " + shortestFloat(secondsPerDivision) + "s";
}

}  // namespace

// Only joins the texts, so all three must be brought up to date in the state before the call.
std::string scaleStatusText(const RecorderState& state) {
    return " " + state.timeDivText + ", " + state.currentDivText + ", " + state.temperatureDivText +
           ",";
}

// Needs memorySize, sampleInterval and the spans already set in the state; it marks no menu items
// and moves no bars.
void SettingsFile::applyStartupDefaults() {
    state_.createRecordArrays();
    // The inverse of chartSamplesFor: 400 samples at 0.5 s per sample give 400 / (2 x 20) = 10 s
    // per division.
    const float secondsPerDivision = state_.chartSamples / ((1.0f / state_.sampleInterval) * 20.0f);
    state_.timeDivText = timeDivText(secondsPerDivision);
    state_.currentDivText = "pA_nM/DIV " + shortestFloat(state_.currentSpan / 10.0f);
    state_.temperatureDivText = chart::temperatureDivText(state_.temperatureSpan);
    c_.st1->showMessage(QString::fromStdString(scaleStatusText(state_)));
}

void SettingsFile::orvoopen() {
    files::SettingsRecord record;
    std::string reason;
    // Only Failed is reported, on stderr; a missing or short file leads to the defaults silently.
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

// Fields are checked singly, apart from the four window measures, so one bad value costs only its
// own setting: it gets a fallback or leaves the state as it was.
void SettingsFile::apply(const files::SettingsRecord& r) {
    RecorderState& s = state_;
    WindowControls& c = c_;

    // Sample rate. The timer needs a whole number of milliseconds of at least one.
    const bool intervalUsable = finite(r.sampleInterval) && r.sampleInterval > 0.0f &&
                                r.sampleInterval * 1000.0f >= 0.5f &&
                                r.sampleInterval * 1000.0f < 2.0e9f;
    s.sampleInterval = intervalUsable ? r.sampleInterval : 0.5f;
    for (auto name : groups::sampleRates) c.item(name)->setChecked(false);
    // An interval of 0.5 s gives 2 and marks p2s1; a rate that is not a whole 1 to 5 per second
    // marks none.
    const float perSecond = 1.0f / s.sampleInterval;
    for (int n = 5; n >= 1; --n)
        if (perSecond == static_cast<float>(n))
            c.item("p" + std::to_string(n) + "s1")->setChecked(true);
    // The check above keeps the product under 2.0e9, so the rounded milliseconds fit an int.
    c.Timer1->setInterval(static_cast<int>(roundHalfEven(s.sampleInterval * 1000.0f)));

    // Recording memory.
    s.memorySize = files::isMemorySize(r.memorySize) ? r.memorySize : 100000.0f;
    // The menu names and kMemorySizes are matched by index, so both must keep the same order.
    for (std::size_t i = 0; i < groups::memories.size(); ++i)
        c.item(groups::memories[i])->setChecked(files::kMemorySizes[i] == s.memorySize);
    // Comes after memorySize is settled, because the arrays are made for that size.
    s.createRecordArrays();

    // Time per division.
    s.chartSamples = finite(r.chartSamples) && r.chartSamples > 0.0f ? r.chartSamples : 400.0f;
    const float secondsPerDivision = s.chartSamples / ((1.0f / s.sampleInterval) * 20.0f);
    // kTimeItems is indexed in step with kTimeDivItems. The comparison is exact, so a scale
    // outside the table leaves these items unmarked.
    for (std::size_t i = 0; i < chart::kTimeDivItems.size(); ++i)
        c.item(kTimeItems[i])
            ->setChecked(static_cast<float>(chart::kTimeDivItems[i].secondsPerDivision) ==
                         secondsPerDivision);
    s.timeDivText = timeDivText(secondsPerDivision);

    // Current per division.
    s.currentSpan = finite(r.currentSpan) && r.currentSpan > 0.0f ? r.currentSpan : 2000.0f;
    // The span covers ten divisions: 2000 marks the 200 item.
    for (const auto& item : chart::kCurrentDivItems)
        c.item(item.name)->setChecked(static_cast<float>(item.valuePerDivision) * 10.0f ==
                                      s.currentSpan);
    s.currentDivText = "pA_nM/DIV " + shortestFloat(s.currentSpan / 10.0f);

    // While this is 1, nvs1_Change ignores the setValue below. Otherwise the next tick would work
    // the offset out again from the rounded bar position: 205 at a span of 2000 sits at -10.25,
    // rounds to -10 and would come back as 200.
    s.vScroll1Updating = 1;
    s.currentOffset = finite(r.currentOffset) ? r.currentOffset : s.currentSpan * 0.1f;
    c.nvs1->setValue(scrollPosition(static_cast<double>(s.currentOffset) * -100.0 / s.currentSpan));
    // Zero is refused because the nM display divides by this factor.
    s.conversionFactor =
        finite(r.conversionFactor) && r.conversionFactor != 0.0f ? r.conversionFactor : 1.0f;
    s.vScroll1Updating = 0;

    // Colours.
    auto* surface = static_cast<chart::ChartSurface*>(c.p1);
    if (finite(r.chartBackColor)) s.chartBackColor = r.chartBackColor;
    if (finite(r.gridColor)) s.gridColor = r.gridColor;
    if (finite(r.currentTraceColor)) s.currentTraceColor = r.currentTraceColor;
    // Passed on even when a stored colour was refused, so the surface agrees with the state either
    // way.
    surface->setBackColor(s.chartBackColor);
    surface->setForeColor(s.currentTraceColor);

    c.checkOnly(r.grid != 0 ? "pgoff" : "pgon", {"pgon", "pgoff"});
    c.checkOnly(r.displayUnit != 0 ? "psnm" : "pspa", {"pspa", "psnm"});

    // Link: 1..4 USB1..USB4, 5..8 COM1..COM4, 0 none chosen.
    const int link = r.link >= 0 && r.link <= 8 ? r.link : 1;
    for (auto name : groups::ports) c.item(name)->setChecked(false);
    if (link >= 1) c.item(groups::ports[static_cast<std::size_t>(link - 1)])->setChecked(true);
    // Link 3 stores USB device 3 and link 6 becomes COM port 2; link 0 stores device 0.
    if (link < 5)
        s.usbDevice = static_cast<std::uint8_t>(link);
    else if (runControl_)
        runControl_->setCommPort(link - 4);

    // Line width: 1..3, 0 none chosen.
    const int width = r.lineWidth >= 0 && r.lineWidth <= 3 ? r.lineWidth : 1;
    for (auto name : kLineItems) c.item(name)->setChecked(false);
    if (width >= 1) c.item(kLineItems[width - 1])->setChecked(true);
    surface->setDrawWidth(width);

    if (finite(r.temperatureTraceColor)) s.temperatureTraceColor = r.temperatureTraceColor;
    if (finite(r.startPointTemperature)) s.startPointTemperature = r.startPointTemperature;
    if (finite(r.compensationFactor)) s.compensationFactor = r.compensationFactor;

    c.checkOnly(r.temperatureLine == 1 ? "ptlon" : "ptloff", {"ptlon", "ptloff"});
    // Only 1 turns compensation off; any other value turns it on, with t5 shown.
    if (r.compensationOff == 1) {
        c.checkOnly("ptcmf", groups::compensation);
        c.t5->hide();
    } else {
        c.checkOnly("ptcmo", groups::compensation);
        c.t5->show();
    }

    s.vScroll2Updating = 1;
    s.temperatureBase = finite(r.temperatureBase) ? r.temperatureBase : 0.0f;
    // The bar holds whole numbers while the state keeps the fraction: a base of 2.5 puts the bar
    // at 2.
    c.nvs2->setValue(scrollPosition(s.temperatureBase));
    s.vScroll2Updating = 0;

    // Zero or less is refused, as TraceMapping divides currentSpan by this span.
    s.temperatureSpan = r.temperatureSpan > 0 ? r.temperatureSpan : static_cast<std::int16_t>(100);
    for (const auto& item : chart::kTemperatureDivItems)
        c.item(item.name)->setChecked(item.span == s.temperatureSpan);
    s.temperatureDivText = chart::temperatureDivText(s.temperatureSpan);

    c.st1->showMessage(QString::fromStdString(scaleStatusText(s)));

    // Window geometry, in twips; the size stops at the screen's.
    QMainWindow* form = c.form;
    // All four must be finite, or the window keeps its present place and size.
    if (finite(r.windowTop) && finite(r.windowLeft) && finite(r.windowHeight) &&
        finite(r.windowWidth)) {
        const QRect screen = form->screen() ? form->screen()->geometry() : QRect(0, 0, 1920, 1080);
        const int top = c.pixelsY(std::clamp<double>(r.windowTop, -1.0e7, 1.0e7));
        const int left = c.pixelsX(std::clamp<double>(r.windowLeft, -1.0e7, 1.0e7));
        const int height =
            std::min(c.pixelsY(std::clamp<double>(r.windowHeight, 0.0, 1.0e7)), screen.height());
        const int width =
            std::min(c.pixelsX(std::clamp<double>(r.windowWidth, 0.0, 1.0e7)), screen.width());
        form->move(left, top);
        form->resize(width, height);
    }
    // Comes after move and resize, so the window has that geometry to return to when it is no
    // longer maximised. A stored 1 (minimised) opens as a normal window.
    if (r.windowState == 2) form->setWindowState(form->windowState() | Qt::WindowMaximized);

    // Comes last because the bar's scale is worked out from memorySize, chartSamples and
    // viewStart. If neither branch applies, the bar is left as it is.
    const bool recordingNormal = c.caption("crec") == "Stop" && c.caption("cre") == "exam";
    if (recordingNormal)
        WindowControls::run(c.chart.nhs1_setb);
    else if (s.plotEnd > 1.0f)
        WindowControls::run(c.chart.nhs1_set);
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
    // A maximised window's live size is not the one to return to, so the normal geometry held in
    // the state is stored instead.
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
    // Index plus one gives the link codes apply reads, 1 for the first port; with no port marked,
    // link keeps its SettingsRecord default.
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

// Has to run while the menus and the window still exist, since record reads them.
bool SettingsFile::orvosave(std::string& reason) {
    return files::writeSettingsFile(path(), record(), reason);
}

}  // namespace orvo
