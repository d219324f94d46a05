/*
 * Brings the window's controls into line with the recorder state. showScales marks the menu items
 * whose values equal the state's, sets the timer, texts and scroll bars, and finally runs a chart
 * handler to fit the view. Values flow from the state to the controls; the state itself receives
 * only the scale texts and the two updating flags here.
 */
#include "files/scale_marks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/menu_groups.h"
#include "base/numbers.h"
#include "chart/scale_tables.h"
#include "files/data_file.h"

namespace orvo {

int scrollPosition(double value) {
    // NaN would pass through clamp, and converting it to int is undefined. Finite values are
    // clamped first, so 40000 becomes 32767.
    if (!std::isfinite(value)) return 0;
    constexpr double lo = std::numeric_limits<std::int16_t>::min();
    constexpr double hi = std::numeric_limits<std::int16_t>::max();
    return static_cast<int>(roundHalfEven(std::clamp(value, lo, hi)));
}

namespace {

float secondsPerDivision(const RecorderState& s) {
    // A twentieth of the chart's duration: 400 samples at 0.5 s give 400 / (2 * 20) = 10 s.
    return s.chartSamples / ((1.0f / s.sampleInterval) * 20.0f);
}

}  // namespace

void setScaleTexts(RecorderState& s) {
    s.timeDivText = "Time/DIV " + shortestFloat(secondsPerDivision(s)) + "s";
    s.currentDivText = "pA_nM/DIV " + shortestFloat(s.currentSpan / 10.0f);
    s.temperatureDivText = chart::temperatureDivText(s.temperatureSpan);
}

void showScales(RecorderState& s, WindowControls& c, bool compensationOff) {
    for (auto name : groups::sampleRates) c.item(name)->setChecked(false);
    const float perSecond = 1.0f / s.sampleInterval;
    // The loop only sets marks, hence the clearing above. An interval of 0.5 s marks "p2s1"; 2 s
    // gives 0.5 per second and marks nothing.
    for (int n = 5; n >= 1; --n)
        if (perSecond == static_cast<float>(n))
            c.item("p" + std::to_string(n) + "s1")->setChecked(true);
    // The timer needs a whole number of milliseconds of at least one.
    const double ms = std::min<double>(roundHalfEven(s.sampleInterval * 1000.0f),
                                       std::numeric_limits<int>::max());
    c.Timer1->setInterval(std::max(1, static_cast<int>(ms)));

    // Names and sizes are paired by index, so both lists must keep the same order.
    for (std::size_t i = 0; i < groups::memories.size(); ++i)
        c.item(groups::memories[i])->setChecked(files::kMemorySizes[i] == s.memorySize);

    for (const auto& item : chart::kTimeDivItems)
        c.item(item.name)->setChecked(static_cast<float>(item.secondsPerDivision) ==
                                      secondsPerDivision(s));
    // The span covers ten divisions, so an item of 5 per division matches a span of 50.
    for (const auto& item : chart::kCurrentDivItems)
        c.item(item.name)->setChecked(static_cast<float>(item.valuePerDivision) * 10.0f ==
                                      s.currentSpan);
    for (const auto& item : chart::kTemperatureDivItems)
        c.item(item.name)->setChecked(item.span == s.temperatureSpan);
    setScaleTexts(s);
    c.st1->showMessage(QString::fromStdString(chart::statusLine(s)));

    // The flag is up during setValue, so code run by the change can tell it from a user's scroll.
    s.vScroll1Updating = 1;
    // The offset as a negated percentage of the span: 50 in a span of 200 gives -25.
    c.nvs1->setValue(scrollPosition(static_cast<double>(s.currentOffset) * -100.0 / s.currentSpan));
    s.vScroll1Updating = 0;
    s.vScroll2Updating = 1;
    c.nvs2->setValue(scrollPosition(s.temperatureBase));
    s.vScroll2Updating = 0;

    if (compensationOff) {
        c.checkOnly("ptcmf", groups::compensation);
        c.t5->hide();
    } else {
        c.checkOnly("ptcmo", groups::compensation);
        c.t5->show();
    }

    // The captions act as state here, so rewording either button would change which handler runs.
    if (c.caption("crec") == "Stop" && c.caption("cre") == "exam")
        WindowControls::run(c.chart.nhs1_setb);
    else if (s.plotEnd > 1.0f)
        WindowControls::run(c.chart.nhs1_set);
}

}  // namespace orvo
