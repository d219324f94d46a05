// Where the resize handler puts the chart and its neighbours, in twips, for both layouts (notes
// box shown or hidden). The chart's left and top and the bars' tops never move.
#pragma once

#include "chart/frame_geometry.h"

namespace orvo::chart {

inline constexpr double kMinimumWindowWidth = 9000;   // twips
inline constexpr double kMinimumWindowHeight = 6500;  // twips

struct WindowLayout {
    bool notesShown = false;
    TwipRect sp1{0, 0, 8772, 372};      // command button panel
    TwipRect sp2{0, 480, 8532, 1332};   // black readout panel
    TwipRect p1{30, 1950, 7812, 2772};  // chart surface
    TwipRect nvs1{7920, 1920, 200, 2772};
    TwipRect nvs2{8160, 1920, 200, 2772};
    TwipRect nhs1{0, 4800, 7812, 230};
    TwipRect nt1{30, 5160, 8892, 615};  // notes box
};

// The layout for a window of outer size width x height twips (already at least the minimum).
// The notes switch lays the window out the same way as a resize, except that its horizontal
// scroll bar keeps the width W - 1200 with the notes shown too (a resize makes it 50 narrower).
WindowLayout windowLayout(double width, double height, bool notesShown,
                          bool fromNotesSwitch = false);

}  // namespace orvo::chart
