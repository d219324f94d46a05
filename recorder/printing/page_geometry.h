// Where things go on a printed chart page, as plain arithmetic: the number of pages, the record
// index each page starts at, the page's user scale and the place of every label. Page
// coordinates are chart units: x in sample columns from the chart's left edge (0 .. W), y in
// value units from its bottom edge (0 .. S), y growing upwards; the margins use the same units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/print_range.h"
#include "base/recorder_state.h"

namespace orvo::printing {

// The highest page number N of a printout of the record: plotEnd / W below 1 gives 0, otherwise
// the ratio rounded to nearest, halves to even. A full printout has pages 0 to N.
std::int64_t highestPage(float plotEnd, float chartSamples);

// The view start (record index at the chart's left edge) of each page to print, in order.
// Empty when nothing is to be printed (another choice, or a range whose last page comes before
// its first).
std::vector<float> pageStarts(PrintRange range, std::int64_t highest, std::int64_t firstPage,
                              std::int64_t lastPage, float viewStart, float chartSamples);

// The user scale that a page procedure gives the printable area.
struct PageScale {
    double left;
    double top;
    double width;
    double height;  // negative: y grows upwards
};
PageScale pageScale(bool landscape, float chartSamples, float currentSpan);

struct PageText {
    double x;  // top-left corner, page coordinates
    double y;
    std::string text;  // UTF-8
};

struct PageLabels {
    std::vector<PageText> time;         // under the chart, left edge to right edge
    std::vector<PageText> current;      // left of the chart, top to bottom
    std::vector<PageText> temperature;  // just below the current label of the same tick
    PageText footer;
};

// The labels of the page for the view at state.viewStart, with the current-offset scroll bar at
// nvs1Position. The texts are those the screen shows around the chart; only their places differ.
PageLabels pageLabels(const RecorderState& state, int nvs1Position, bool landscape);

// The footer: the three scale texts and the data file's path, two blanks apart.
std::string footerText(const RecorderState& state);

}  // namespace orvo::printing
