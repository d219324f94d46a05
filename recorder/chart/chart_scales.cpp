/*
 * Carries out a scale choice: it moves the check mark, stores the scale and its text in the state,
 * refreshes the status line and redraws. The status line and r_line read the state, so the new
 * values must be stored first. Fitting the traces sets the bars and then runs the same scale
 * methods.
 */
#include "chart/chart_scales.h"

#include "chart/fit_traces.h"
#include "chart/scroll_math.h"

namespace orvo::chart {

namespace {

template <typename Items>
void checkOnlyItem(const WindowControls& controls, std::string_view chosen, const Items& items) {
    // One pass sets the chosen mark and clears the others; a name not in the table would clear
    // them all.
    for (const auto& item : items) controls.item(item.name)->setChecked(item.name == chosen);
}

}  // namespace

ChartScales::ChartScales(RecorderState& state, WindowControls& controls, Chart& chart,
                         Scrolling& scrolling)
    : state_(state), controls_(controls), chart_(chart), scrolling_(scrolling) {}

void ChartScales::showStatusLine() {
    controls_.st1->showMessage(QString::fromStdString(statusLine(state_)));
}

void ChartScales::timeDivision(const TimeDivItem& item) {
    checkOnlyItem(controls_, item.name, kTimeDivItems);
    state_.chartSamples = chartSamplesFor(state_.sampleInterval, item.secondsPerDivision);
    state_.timeDivText = timeDivText(item);
    showStatusLine();
    // The same captions resetp tests, so during such a recording the view also moves to the newest
    // samples below.
    if (controls_.caption("crec") == "Stop" && controls_.caption("cre") == "exam") {
        scrolling_.nhs1_setb();
    } else if (state_.plotEnd > 1) {
        scrolling_.nhs1_set();
    }
    chart_.resetp();
    chart_.r_line();
}

void ChartScales::currentDivision(const CurrentDivItem& item) {
    checkOnlyItem(controls_, item.name, kCurrentDivItems);
    state_.currentSpan = 10.0f * static_cast<float>(item.valuePerDivision);
    // The offset depends on the span as well as the bar, so it is worked out again after each span
    // change.
    state_.currentOffset = currentOffsetForPosition(controls_.nvs1->value(), state_.currentSpan);
    state_.currentDivText = currentDivText(item);
    showStatusLine();
    chart_.r_line();
}

void ChartScales::temperatureDivision(const TemperatureDivItem& item) {
    checkOnlyItem(controls_, item.name, kTemperatureDivItems);
    state_.temperatureSpan = item.span;
    state_.temperatureDivText = temperatureDivText(item.span);
    showStatusLine();
    chart_.r_line();
}

void ChartScales::pfit_Click() {
    const TraceMapping mapping =
        TraceMapping::from(state_, controls_.checked("ptcmo"), !controls_.checked("pspa"));
    // Both fits are taken before either scale changes; a trace without a fit keeps its bar and
    // scale.
    const TraceFit fit = fitTraces(state_, mapping);
    // The bars move first, by the program (their change events ignored); the scale handlers then
    // take the offsets from them exactly as after a user's move and a menu choice.
    if (fit.current) {
        // setValue emits valueChanged before it returns, so the flag needs to be up only around
        // this call.
        state_.vScroll1Updating = 1;
        controls_.nvs1->setValue(fit.current->position);
        state_.vScroll1Updating = 0;
        state_.vScroll1Value = static_cast<std::int16_t>(fit.current->position);
        // Called after the bar has moved, because currentDivision reads the bar's position for the
        // offset.
        currentDivision(*fit.current->item);
    }
    if (fit.temperature) {
        state_.vScroll2Updating = 1;
        controls_.nvs2->setValue(fit.temperature->position);
        state_.vScroll2Updating = 0;
        state_.temperatureBase = static_cast<float>(fit.temperature->position);
        temperatureDivision(*fit.temperature->item);
    }
}

}  // namespace orvo::chart
