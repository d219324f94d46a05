#include "analysis/pointer_analysis.h"

#include <QAction>
#include <QMouseEvent>
#include <cmath>

#include "base/dialogs.h"
#include "base/numbers.h"
#include "files/notes_lines.h"

namespace orvo::analysis {
namespace {

struct StatisticItem {
    std::string_view name;
    Statistic statistic;
};

constexpr std::array<StatisticItem, 6> kStatisticItems{{
    {"pvalue", Statistic::Delta},
    {"pmax", Statistic::Maximum},
    {"pmin", Statistic::Minimum},
    {"paver", Statistic::Average},
    {"psample", Statistic::Samples},
    {"pinter", Statistic::Integral},
}};

constexpr std::array<std::string_view, 6> kStatisticNames{"pvalue", "pmax",    "pmin",
                                                          "paver",  "psample", "pinter"};

}  // namespace

PointerAnalysis::PointerAnalysis(RecorderState& state, WindowControls& controls,
                                 chart::ChartSurface& surface)
    : state_(state), controls_(controls), surface_(surface) {}

void PointerAnalysis::connectHandlers(QObject* context) {
    // The readout follows the pointer with no button held, too.
    surface_.setMouseTracking(true);
    const auto chartX = [this](QMouseEvent* event) {
        return static_cast<float>(surface_.toUser(event->position()).x());
    };
    QObject::connect(&surface_, &chart::ChartSurface::mousePressed, context,
                     [this, chartX](QMouseEvent* e) { p1_MouseDown(chartX(e)); });
    QObject::connect(&surface_, &chart::ChartSurface::mouseMoved, context,
                     [this, chartX](QMouseEvent* e) { p1_MouseMove(chartX(e)); });
    QObject::connect(&surface_, &chart::ChartSurface::mouseReleased, context,
                     [this, chartX](QMouseEvent* e) { p1_MouseUp(chartX(e)); });

    const auto on = [&](std::string_view name, void (PointerAnalysis::*handler)()) {
        QAction* action = controls_.item(name);
        markHandled(action);
        QObject::connect(action, &QAction::triggered, context, [this, action, handler] {
            // Only the handler moves check marks; undo the toggle the click itself made.
            if (action->isCheckable()) action->setChecked(!action->isChecked());
            (this->*handler)();
        });
    };
    on("pvalue", &PointerAnalysis::pvalue_Click);
    on("pmax", &PointerAnalysis::pmax_Click);
    on("pmin", &PointerAnalysis::pmin_Click);
    on("paver", &PointerAnalysis::paver_Click);
    on("psample", &PointerAnalysis::psample_Click);
    on("pinter", &PointerAnalysis::pinter_Click);
    on("pintset", &PointerAnalysis::pintset_Click);
}

bool PointerAnalysis::pointerActive() const {
    return controls_.caption("cre") == "norm" || controls_.caption("crec") == "Rec";
}

void PointerAnalysis::invertLine(float x) {
    QImage& image = surface_.image();
    const double px = surface_.toPixel(x, 0).x();
    if (!std::isfinite(px)) return;
    const int column = static_cast<int>(std::floor(px));
    // The image may have more pixels than the widget (a scaled screen): the line covers the
    // image pixels of one widget pixel column, dotted by widget pixel rows.
    const int ratio = std::max(1, static_cast<int>(std::lround(image.devicePixelRatio())));
    if (column < 0 || (column + 1) * ratio > image.width() || image.depth() != 32) return;
    // Every other pixel: a dotted line that still reads against any background.
    for (int y = 0; y < image.height(); ++y) {
        if ((y / ratio) % 2 != 0) continue;
        auto* pixel = reinterpret_cast<QRgb*>(image.scanLine(y)) + column * ratio;
        for (int k = 0; k < ratio; ++k) pixel[k] ^= 0x00FFFFFFu;
    }
    surface_.update(column, 0, 1, surface_.height());
}

void PointerAnalysis::showReadout() {
    controls_.st1->showMessage(QString::fromStdString(readoutStatusLine(state_)));
}

void PointerAnalysis::p1_MouseDown(float x) {
    if (!pointerActive()) return;
    if (linesDrawnOn_ == surface_.clearCount()) {
        invertLine(state_.markStart);
        invertLine(state_.markEnd);
    }
    state_.markStart = x;
    state_.markEnd = x + 0.002f * state_.chartSamples;
    state_.downX = x;
    invertLine(state_.markStart);
    invertLine(state_.markEnd);
    linesDrawnOn_ = surface_.clearCount();
    state_.mouseButtonDown = 1.0f;
}

// The clock time of the pointer's position, from the start and resume lines the notes carry
// (as the last Open or Rec left them); nothing when they do not say when that stretch began.
std::string PointerAnalysis::clockReadout(float x) const {
    const auto iso = files::clockTimeOfSample(files::recordingClockFromNotes(state_.notes),
                                              static_cast<double>(state_.viewStart + x),
                                              state_.sampleInterval, true);
    if (!iso) return {};
    return " (" + iso->substr(0, 10) + " " + iso->substr(11, 8) + ")";
}

void PointerAnalysis::p1_MouseMove(float x) {
    if (!pointerActive()) return;
    const bool compensation = controls_.checked("ptcmo");
    if (state_.mouseButtonDown == 0.0f && onDrawnRecord(state_, x)) {
        state_.pointerReadout = valueReadout(state_, compensation, x);
        if (controls_.checked("pclock")) state_.pointerReadout += clockReadout(x);
        showReadout();
    }
    if (state_.mouseButtonDown == 1.0f) {
        if (linesDrawnOn_ == surface_.clearCount()) {
            invertLine(state_.markEnd);
        } else {
            // Redrawn under the drag: the anchor's line went with the old image.
            invertLine(state_.markStart);
            linesDrawnOn_ = surface_.clearCount();
        }
        state_.markEnd = x;
        invertLine(state_.markEnd);
        const float a = state_.viewStart + state_.markStart;
        const float c = state_.viewStart + state_.markEnd;
        if (a > 0 && c > 0 && !(a > state_.plotEnd) && !(c > state_.plotEnd)) {
            computeStatistic(state_, checkedStatistic(), compensation);
            showReadout();
        }
    }
}

void PointerAnalysis::p1_MouseUp(float) {
    if (!pointerActive()) return;
    // The lines stay; drawing goes back to solid lines in copy mode, which this surface's
    // other drawing always uses.
    state_.mouseButtonDown = 0.0f;
}

Statistic PointerAnalysis::checkedStatistic() const {
    for (const StatisticItem& item : kStatisticItems)
        if (controls_.checked(item.name)) return item.statistic;
    return Statistic::Delta;
}

void PointerAnalysis::check(std::string_view item) {
    controls_.checkOnly(item, kStatisticNames);
}

void PointerAnalysis::pvalue_Click() {
    check("pvalue");
}
void PointerAnalysis::pmax_Click() {
    check("pmax");
}
void PointerAnalysis::pmin_Click() {
    check("pmin");
}
void PointerAnalysis::paver_Click() {
    check("paver");
}
void PointerAnalysis::psample_Click() {
    check("psample");
}
void PointerAnalysis::pinter_Click() {
    check("pinter");
}

void PointerAnalysis::pintset_Click() {
    const std::string answer = controls_.dialogs->inputBox(
        "Input integral base line value: ", "Integral setup", shortestFloat(state_.integralBase));
    if (answer.empty()) return;
    state_.integralBase = static_cast<float>(textValue(answer));
}

}  // namespace orvo::analysis
