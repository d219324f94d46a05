// View, Fit traces: the smallest pA_nM/DIV and Temp/DIV the menus offer, and the positions of
// the two vertical bars, that show the whole visible stretch of both traces. Widget-free.
#pragma once

#include <optional>

#include "base/recorder_state.h"
#include "chart/scale_tables.h"
#include "chart/trace_mapping.h"

namespace orvo::chart {

struct CurrentFit {
    const CurrentDivItem* item = nullptr;
    int position = 0;   // of the current-offset bar nvs1
    bool whole = true;  // false: no scale holds the stretch, the largest shows what it can
};

struct TemperatureFit {
    const TemperatureDivItem* item = nullptr;
    int position = 0;  // of the temperature bar nvs2, the degrees at the chart's bottom edge
    bool whole = true;
};

struct TraceFit {
    std::optional<CurrentFit> current;          // nothing: no finite sample in view
    std::optional<TemperatureFit> temperature;  // nothing: no finite sample in view
};

// The samples the chart shows now (from viewStart over one chart width, never past the last
// recorded sample), mapped as the traces are drawn: `mapping` carries the unit and the
// compensation; its offsets are ignored.
TraceFit fitTraces(const RecorderState& state, const TraceMapping& mapping);

}  // namespace orvo::chart
