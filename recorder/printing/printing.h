// The printing and notes commands of the main window: Print (menu item and button), the notes
// switch of the View menu and Print notes.
#pragma once

#include <QPrinter>

#include "base/recorder_state.h"
#include "base/window_controls.h"
#include "chart/chart_module.h"
#include "printing/chart_page.h"

namespace orvo::printing {

// Printers are addressed in their own pixels at this resolution, so that the page's line widths
// and dot sizes come out alike on every printer and in PDF files.
inline constexpr int kPrinterDotsPerInch = 600;

class Printing {
  public:
    Printing(RecorderState& state, WindowControls& controls, chart::ChartModule& chart);

    void pprint_Click();
    void cprint_Click() { pprint_Click(); }
    void pnoteson_Click();
    void pnotesoff_Click();
    void ppnotes_Click();

    // The window's display choices as a printed page copies them.
    ChartPageChoices pageChoices() const;

    // Prints one page per view start on a printer that is not printing yet, in the given
    // orientation, and ends the document; viewStart is left at the last page's. False when the
    // printer could not start, take a new page or finish.
    bool printPages(QPrinter& printer, const std::vector<float>& starts, bool landscape);

  private:
    void notesSwitch(bool shown);

    RecorderState& state_;
    WindowControls& controls_;
    chart::ChartModule& chart_;
};

}  // namespace orvo::printing
