/*
 * Couples the three scroll bars to the view without redrawing inside their change events. A move
 * raises a flag in the shared RecorderState; the timer tick then reads the bar, updates the state
 * and calls r_line. The Updating marks keep moves made by the program from being taken for the
 * user's.
 */
#include "chart/scrolling.h"

#include "chart/scroll_math.h"

namespace orvo::chart {

Scrolling::Scrolling(RecorderState& state, WindowControls& controls, Chart& chart)
    : state_(state), controls_(controls), chart_(chart) {}

void Scrolling::applyToBar(const HScrollSetting& s) {
    QScrollBar* bar = controls_.nhs1;
    // The range goes first: Qt clamps setValue to the range in force, so a position set earlier
    // could be cut to the old limits.
    bar->setRange(s.minimum, s.maximum);
    bar->setPageStep(s.largeStep);
    bar->setSingleStep(s.smallStep);
    bar->setValue(s.position);
}

void Scrolling::nhs1_setb() {
    state_.hScrollUpdating = 1;
    applyToBar(memoryScale(state_));
    state_.hScrollUpdating = 0;
}

void Scrolling::nhs1_set() {
    state_.hScrollUpdating = 1;
    applyToBar(recordScale(state_));
    state_.hScrollUpdating = 0;
}

void Scrolling::nhs1_Change() {
    const bool browsing = controls_.caption("cre") == "norm" || controls_.caption("crec") == "Rec";
    if (browsing && state_.hScrollUpdating == 0) state_.hScrollChanged = 1;
}

void Scrolling::nvs1_Change() {
    if (state_.vScroll1Updating == 0) state_.vScroll1Changed = 1;
}

void Scrolling::nvs2_Change() {
    if (state_.vScroll2Updating == 0) state_.vScroll2Changed = 1;
}

void Scrolling::Timer3_Timer() {
    if (state_.hScrollChanged == 1) {
        // Cleared before the redraw, so a move flagged meanwhile is kept for the next tick.
        state_.hScrollChanged = 0;
        const int position = controls_.nhs1->value();
        state_.hScrollValue = static_cast<std::int16_t>(position);
        controls_.nhs1->setEnabled(false);
        state_.viewStart = viewStartForPosition(position, state_.plotEnd);
        chart_.r_line();
        controls_.nhs1->setEnabled(true);
    }
    if (state_.vScroll1Changed == 1) {
        state_.vScroll1Changed = 0;
        const int position = controls_.nvs1->value();
        state_.vScroll1Value = static_cast<std::int16_t>(position);
        controls_.nvs1->setEnabled(false);
        // Position -10 with a span of 2000 gives an offset of 200.
        state_.currentOffset = currentOffsetForPosition(position, state_.currentSpan);
        chart_.r_line();
        controls_.nvs1->setEnabled(true);
    }
    if (state_.vScroll2Changed == 1) {
        state_.vScroll2Changed = 0;
        const int position = controls_.nvs2->value();
        state_.temperatureBase = static_cast<float>(position);
        controls_.nvs2->setEnabled(false);
        chart_.r_line();
        controls_.nvs2->setEnabled(true);
    }
}

}  // namespace orvo::chart
