// The Time/DIV, pA_nM/DIV and Temp/DIV menus: each item sets its scale, the status line and
// redraws the chart.
#pragma once

#include "chart/chart.h"
#include "chart/scale_tables.h"
#include "chart/scrolling.h"

namespace orvo::chart {

class ChartScales {
  public:
    ChartScales(RecorderState& state, WindowControls& controls, Chart& chart, Scrolling& scrolling);

    void timeDivision(const TimeDivItem& item);                // pt1s_Click .. pt1000s_Click
    void currentDivision(const CurrentDivItem& item);          // ppn10_Click .. ppn500000_Click
    void temperatureDivision(const TemperatureDivItem& item);  // pt01_Click .. pt20_Click

    void pt1s_Click() { timeDivision(kTimeDivItems[0]); }
    void pt2s_Click() { timeDivision(kTimeDivItems[1]); }
    void pt5s_Click() { timeDivision(kTimeDivItems[2]); }
    void pt10s_Click() { timeDivision(kTimeDivItems[3]); }
    void pt20s_Click() { timeDivision(kTimeDivItems[4]); }
    void pt50s_Click() { timeDivision(kTimeDivItems[5]); }
    void pt100s_Click() { timeDivision(kTimeDivItems[6]); }
    void pt200s_Click() { timeDivision(kTimeDivItems[7]); }
    void pt500s_Click() { timeDivision(kTimeDivItems[8]); }
    void pt1000s_Click() { timeDivision(kTimeDivItems[9]); }

    // View, Fit traces: the smallest current and temperature scales and the bar positions that
    // show the visible stretch of both traces whole, set as the menus and the bars set them.
    void pfit_Click();

    // Shows " timeDivText, currentDivText, temperatureDivText," in the status bar.
    void showStatusLine();

  private:
    RecorderState& state_;
    WindowControls& controls_;
    Chart& chart_;
    Scrolling& scrolling_;
};

}  // namespace orvo::chart
