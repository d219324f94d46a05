/*
 * Applies the display choices and lays the controls out for the window's size. A choice handler
 * first moves check marks or sets colours or the pen width, then calls r_line, which reads them
 * while drawing, so the redraw comes last. The resize and notes paths turn the window's outer size
 * into twips, place the controls through applyLayout, remember the normal geometry and redraw.
 */
#include "chart/appearance.h"

#include "base/dialogs.h"
#include "base/numbers.h"

namespace orvo::chart {

Appearance::Appearance(RecorderState& state, WindowControls& controls, Chart& chart)
    : state_(state), controls_(controls), chart_(chart) {}

void Appearance::applyLayout(double W, double H, bool fromNotesSwitch) {
    const WindowLayout l = windowLayout(W, H, controls_.checked("pnoteson"), fromNotesSwitch);
    const auto place = [&](QWidget* w, const TwipRect& r) {
        if (w) controls_.placeTwips(w, r.left, r.top, r.width, r.height);
    };
    if (controls_.nt1) controls_.nt1->setVisible(l.notesShown);
    place(controls_.sp1, l.sp1);
    place(controls_.sp2, l.sp2);
    place(controls_.p1, l.p1);
    place(controls_.nhs1, l.nhs1);
    place(controls_.nvs1, l.nvs1);
    place(controls_.nvs2, l.nvs2);
    // A hidden notes box is not placed and keeps its last rectangle.
    if (l.notesShown) place(controls_.nt1, l.nt1);
}

void Appearance::Form_Resize() {
    QMainWindow* form = controls_.form;
    // A minimised window keeps its layout and its remembered geometry.
    if (form->isMinimized()) return;
    // Sizes here are the window's outer size, frame and title bar included, as the layout
    // figures and the stored normal geometry mean them. Qt's own sizes are the inner ones: the
    // frame's share is the difference (nothing without a window manager).
    const QRect outer = form->frameGeometry();
    const QSize frame = outer.size() - form->size();
    const int minimumWidth = controls_.pixelsX(kMinimumWindowWidth);
    const int minimumHeight = controls_.pixelsY(kMinimumWindowHeight);
    // The window cannot be made smaller than 9000 x 6500 twips.
    const QSize innerMinimum(std::max(1, minimumWidth - frame.width()),
                             std::max(1, minimumHeight - frame.height()));
    if (form->minimumSize() != innerMinimum) form->setMinimumSize(innerMinimum);
    if (outer.width() < minimumWidth || outer.height() < minimumHeight)
        form->resize(std::max(form->width(), innerMinimum.width()),
                     std::max(form->height(), innerMinimum.height()));
    // outer was read before the resize above and may still hold the smaller size, so the layout is
    // given at least the minimum.
    const double W = std::max(controls_.twipsX(outer.width()), kMinimumWindowWidth);
    const double H = std::max(controls_.twipsY(outer.height()), kMinimumWindowHeight);
    applyLayout(W, H);
    rememberNormalGeometry();
    // Drawing follows placing, because clear() inside r_line fits the image to the surface's new
    // size.
    chart_.r_line();
}

void Appearance::notesLayout() {
    const QRect outer = controls_.form->frameGeometry();
    applyLayout(std::max(controls_.twipsX(outer.width()), kMinimumWindowWidth),
                std::max(controls_.twipsY(outer.height()), kMinimumWindowHeight), true);
    rememberNormalGeometry();
    chart_.r_line();
}

void Appearance::rememberNormalGeometry() {
    const QMainWindow* form = controls_.form;
    // A maximised size is not stored, so the figures of the last unmaximised window stay.
    if (form->isMaximized()) return;
    // The outer geometry, frame included, as the layout uses it.
    const QRect outer = form->frameGeometry();
    state_.normalTop = static_cast<float>(controls_.twipsY(outer.y()));
    state_.normalLeft = static_cast<float>(controls_.twipsX(outer.x()));
    state_.normalHeight = static_cast<float>(controls_.twipsY(outer.height()));
    state_.normalWidth = static_cast<float>(controls_.twipsX(outer.width()));
}

void Appearance::pspa_Click() {
    // r_line tells the trace mapping whether pspa is checked, so the mark moves before the redraw.
    controls_.checkOnly("pspa", {"pspa", "psnm"});
    chart_.r_line();
}

void Appearance::psnm_Click() {
    controls_.checkOnly("psnm", {"pspa", "psnm"});
    chart_.r_line();
}

void Appearance::lineWidth(int pixels) {
    static constexpr std::string_view names[] = {"pl1", "pl2", "pl3"};
    // pixels must be 1 to 3, as it picks the name by index: 2 takes names[1], which is "pl2".
    controls_.checkOnly(names[pixels - 1], {"pl1", "pl2", "pl3"});
    // Set before the redraw, because the traces are thinned to a few points per pixel column at
    // width 1 only.
    chart_.surface().setDrawWidth(pixels);
    chart_.r_line();
}

void Appearance::pgon_Click() {
    controls_.checkOnly("pgon", {"pgon", "pgoff"});
    chart_.r_line();
}

void Appearance::pgoff_Click() {
    controls_.checkOnly("pgoff", {"pgon", "pgoff"});
    chart_.r_line();
}

void Appearance::ptlon_Click() {
    controls_.checkOnly("ptlon", {"ptlon", "ptloff"});
    chart_.r_line();
}

void Appearance::ptloff_Click() {
    // Without the ptlon mark drawStep gathers no temperature points, and drawPolyline returns at
    // once for the empty line.
    controls_.checkOnly("ptloff", {"ptlon", "ptloff"});
    chart_.r_line();
}

std::optional<float> Appearance::askColour() {
    // Every colour command starts the dialog from the chart's background colour.
    const auto preset =
        static_cast<std::uint32_t>(roundHalfEven(chart_.surface().backColor())) & 0xFFFFFFu;
    const auto chosen = controls_.dialogs->chooseColor(preset);
    if (!chosen) return std::nullopt;
    // A float holds 24-bit whole numbers exactly, so even 16777215 survives the cast.
    return static_cast<float>(*chosen & 0xFFFFFFu);
}

void Appearance::pcolor_Click() {
    const auto value = askColour();
    if (!value) return;
    // clear() fills from the surface's own colour and r_line does not copy the state's value into
    // it, so both are set.
    chart_.surface().setBackColor(*value);
    state_.chartBackColor = *value;
    chart_.r_line();
}

void Appearance::pgcolor_Click() {
    const auto value = askColour();
    if (!value) return;
    state_.gridColor = *value;
    chart_.r_line();
}

void Appearance::pcdcolor_Click() {
    const auto value = askColour();
    if (!value) return;
    // The current trace is drawn in the surface's foreground colour. d_grad reloads that from the
    // state only while pgon is checked, so with the grid off this call is what changes the trace.
    chart_.surface().setForeColor(*value);
    state_.currentTraceColor = *value;
    chart_.r_line();
}

void Appearance::ptlc_Click() {
    const auto value = askColour();
    if (!value) return;
    state_.temperatureTraceColor = *value;
    chart_.r_line();
}

void Appearance::psdcolor_Click() {
    state_.chartBackColor = 12648447;     // light yellow
    state_.currentTraceColor = 16711680;  // blue
    state_.temperatureTraceColor = 255;   // red
    state_.gridColor = 0;                 // black
    chart_.surface().setBackColor(state_.chartBackColor);
    chart_.surface().setForeColor(0);
    chart_.r_line();
}

}  // namespace orvo::chart
