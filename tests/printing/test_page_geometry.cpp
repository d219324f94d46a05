// Page arithmetic of the chart printout: page count, where each page starts, the page scale and
// the label places, without a printer.
#include <gtest/gtest.h>

#include "base/cp1252.h"
#include "printing/page_geometry.h"

namespace orvo::printing {
namespace {

TEST(PageGeometry, HighestPageRoundsTheRatioHalvesToEven) {
    struct Case {
        float plotEnd, columns;
        std::int64_t highest;
    };
    // Ratios of 1.5, 2.5 and 3.5 give 2, 2 and 4, which pins ties to the even neighbour. 399 of
    // 400 gives 0 although 0.9975 would round to 1, so a record short of one full width is not
    // rounded up. Zero columns must give 0 rather than a division by zero.
    for (const Case k : {Case{1, 400, 0}, Case{399, 400, 0}, Case{400, 400, 1}, Case{600, 400, 2},
                         Case{1000, 400, 2}, Case{1100, 400, 3}, Case{1400, 400, 4},
                         Case{100000, 400, 250}, Case{10, 0, 0}})
        EXPECT_EQ(highestPage(k.plotEnd, k.columns), k.highest) << k.plotEnd << "/" << k.columns;
}

TEST(PageGeometry, PageStartsOfEachChoice) {
    struct Case {
        const char* what;
        PrintRange range;
        std::int64_t highest, first, last;
        std::vector<float> starts;
    };
    // All starts at index 1 and adds 400 up to and including the highest page number, so highest 2
    // means three pages. A page range multiplies the page number by the width without that 1, and
    // the highest number does not cap it: page 3 starts at 1200. A reversed range gives no starts.
    const Case cases[] = {
        {"current view", PrintRange::Selection, 2, 0, 0, {123.5f}},
        {"all of 1000 samples", PrintRange::All, 2, 0, 0, {1, 401, 801}},
        {"all of 1100 samples", PrintRange::All, 3, 0, 0, {1, 401, 801, 1201}},
        {"all of an empty record", PrintRange::All, 0, 0, 0, {1}},
        {"pages 1 to 2", PrintRange::PageRange, 2, 1, 2, {400, 800}},
        {"page 3 alone", PrintRange::PageRange, 2, 3, 3, {1200}},
        {"pages 2 to 1", PrintRange::PageRange, 2, 2, 1, {}},
        {"another choice", PrintRange::Other, 2, 0, 0, {}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(pageStarts(k.range, k.highest, k.first, k.last, 123.5f, 400), k.starts) << k.what;
}

TEST(PageGeometry, ScaleAndLabelPlacesOfBothOrientations) {
    // The height is negative because chart values grow upwards: 2200 - 3800 = -1600. Left -60 plus
    // width 460 puts the right edge at column 400.
    const PageScale portrait = pageScale(false, 400, 2000);
    EXPECT_DOUBLE_EQ(portrait.left, -60);
    EXPECT_DOUBLE_EQ(portrait.width, 460);
    EXPECT_DOUBLE_EQ(portrait.top, 2200);
    EXPECT_DOUBLE_EQ(portrait.top + portrait.height, -1600);  // bottom edge at -0.8 S
    const PageScale landscape = pageScale(true, 400, 2000);
    EXPECT_DOUBLE_EQ(landscape.top, 2000);
    EXPECT_DOUBLE_EQ(landscape.top + landscape.height, -300);  // bottom edge at -0.15 S

    RecorderState s;
    s.timeDivText = "Time/DIV 10s";
    s.currentDivText = "pA_nM/DIV 200";
    s.temperatureDivText = std::string("Temp/DIV 10") + kDegreeSign + "C";
    s.filePath = "/data/run 7.orv";
    // Index 401 lies 400 samples into the record, 200 s at the default two samples a second; the
    // last label is 400 samples later.
    s.viewStart = 401;
    const std::string deg = std::string(kDegreeSign) + "C";
    for (const bool landscape : {false, true}) {
        const PageLabels l = pageLabels(s, -10, landscape);
        ASSERT_EQ(l.time.size(), 5u);
        EXPECT_EQ(l.time[0].text, "200s/3.3m");
        EXPECT_EQ(l.time[4].text, "400s/6.7m");
        EXPECT_DOUBLE_EQ(l.time[0].x, landscape ? -4 : 0);
        EXPECT_DOUBLE_EQ(l.time[4].x, landscape ? 360 : 352);
        EXPECT_DOUBLE_EQ(l.time[2].y, -60);
        ASSERT_EQ(l.current.size(), 6u);
        // The start-up offset of 200 makes the 2000-high axis run from 1800 down to -200.
        EXPECT_EQ(l.current[0].text, "1800");
        EXPECT_EQ(l.current[5].text, "-200");
        EXPECT_DOUBLE_EQ(l.current[0].y, landscape ? 1980 : 2000);
        EXPECT_DOUBLE_EQ(l.current[5].x, -40);
        ASSERT_EQ(l.temperature.size(), 6u);
        EXPECT_EQ(l.temperature[0].text, "100" + deg);
        EXPECT_EQ(l.temperature[5].text, "0" + deg);
        EXPECT_DOUBLE_EQ(l.temperature[0].y, landscape ? 1920 : 1940);
        EXPECT_DOUBLE_EQ(l.temperature[5].y, 20);
        EXPECT_EQ(l.footer.text,
                  "Time/DIV 10s  pA_nM/DIV 200  Temp/DIV 10" + deg + "  /data/run 7.orv");
        // -180 lies above the bottom edge in both orientations, -300 and -1600, so the footer
        // stays on the page.
        EXPECT_DOUBLE_EQ(l.footer.y, -180);
    }
}

}  // namespace
}  // namespace orvo::printing
