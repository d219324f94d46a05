/*
 * Sizes the chart and its neighbours by taking fixed margins from the outer window size; rectangle
 * members not assigned keep their WindowLayout defaults.
 */
#include "chart/window_layout.h"

namespace orvo::chart {

WindowLayout windowLayout(double W, double H, bool notesShown, bool fromNotesSwitch) {
    WindowLayout l;
    l.notesShown = notesShown;
    l.sp1.width = W - 120;
    l.sp2.width = W - 120;
    l.p1.width = W - 1420;
    l.nvs1.left = W - 550;
    l.nvs2.left = W - 320;
    if (notesShown) {
        // Nothing is clamped here: a height under 4540 would turn negative, so the caller applies
        // the minimum first.
        l.p1.height = H - 4540;
        l.nhs1.width = fromNotesSwitch ? W - 1200 : W - 1250;
        l.nhs1.top = H - 2100;
        l.nvs1.height = l.nvs2.height = H - 4440;
        l.nt1.top = l.nhs1.top + 270;
        l.nt1.width = W - 160;
    } else {
        l.p1.height = H - 3800;
        l.nhs1.width = W - 1200;
        l.nhs1.top = H - 1430;
        l.nvs1.height = l.nvs2.height = H - 3700;
    }
    return l;
}

}  // namespace orvo::chart
