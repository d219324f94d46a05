// The three scale families of the chart: the menu items with their captions and values, the
// texts they put in the status bar, and the number of chart columns a time scale gives.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/recorder_state.h"

namespace orvo::chart {

struct TimeDivItem {
    std::string_view name;     // menu item, e.g. "pt10s"
    std::string_view caption;  // "10s"
    int secondsPerDivision;
};

struct CurrentDivItem {
    std::string_view name;     // "ppn200"
    std::string_view caption;  // "200", "10,000"
    int valuePerDivision;      // pA or nM per division
};

struct TemperatureDivItem {
    std::string_view name;     // "pt10"
    std::string_view caption;  // "10 C"
    std::int16_t span;         // degrees over the ten divisions
};

inline constexpr std::array<TimeDivItem, 10> kTimeDivItems{{
    {"pt1s", "1s", 1},
    {"pt2s", "2s", 2},
    {"pt5s", "5s", 5},
    {"pt10s", "10s", 10},
    {"pt20s", "20s", 20},
    {"pt50s", "50s", 50},
    {"pt100s", "100s", 100},
    {"pt200s", "200s", 200},
    {"pt500s", "500s", 500},
    {"pt1000s", "1000s", 1000},
}};

inline constexpr std::array<CurrentDivItem, 15> kCurrentDivItems{{
    {"ppn10", "10", 10},
    {"ppn20", "20", 20},
    {"ppn50", "50", 50},
    {"ppn100", "100", 100},
    {"ppn200", "200", 200},
    {"ppn500", "500", 500},
    {"ppn1000", "1000", 1000},
    {"ppn2000", "2000", 2000},
    {"ppn5000", "5000", 5000},
    {"ppn10000", "10,000", 10000},
    {"ppn20000", "20,000", 20000},
    {"ppn50000", "50,000", 50000},
    {"ppn100000", "100,000", 100000},
    {"ppn200000", "200,000", 200000},
    {"ppn500000", "500,000", 500000},
}};

inline constexpr std::array<TemperatureDivItem, 10> kTemperatureDivItems{{
    {"pt01", "0.1 C", 1},
    {"pt02", "0.2 C", 2},
    {"pt05", "0.5 C", 5},
    {"pt1", "1 C", 10},
    {"pt2", "2 C", 20},
    {"pt5", "5 C", 50},
    {"pt10", "10 C", 100},
    {"pt12", "12 C", 120},
    {"pt15", "15 C", 150},
    {"pt20", "20 C", 200},
}};

// Samples across the 20 divisions for T seconds per division, in 32-bit float arithmetic.
float chartSamplesFor(float sampleInterval, int secondsPerDivision);

std::string timeDivText(const TimeDivItem& item);              // "Time/DIV 10s"
std::string currentDivText(const CurrentDivItem& item);        // "pA_nM/DIV 10,000"
std::string temperatureDivText(std::int16_t temperatureSpan);  // "Temp/DIV 0.1°C" (UTF-8)

// " Time/DIV 10s, pA_nM/DIV 200, Temp/DIV 10°C," from the three texts in the state.
std::string statusLine(const RecorderState& state);

}  // namespace orvo::chart
