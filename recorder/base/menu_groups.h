// The groups of menu items of which exactly one carries the check mark. The window builds the
// items; run control, the scale marks and the settings file move the marks, so the names live
// down here where all of them can reach them.
#pragma once

#include <array>
#include <string_view>

namespace orvo::groups {

inline constexpr std::array<std::string_view, 8> ports = {"pusb1", "pusb2", "pusb3", "pusb4",
                                                          "pcom1", "pcom2", "pcom3", "pcom4"};
inline constexpr std::array<std::string_view, 5> sampleRates = {"p5s1", "p4s1", "p3s1", "p2s1",
                                                                "p1s1"};
inline constexpr std::array<std::string_view, 10> filters = {
    "porder1", "porder2", "porder3", "porder4", "porder5",
    "porder6", "porder7", "porder8", "porder9", "porder10"};
inline constexpr std::array<std::string_view, 6> memories = {"pr100", "pr200", "pr500",
                                                             "pr1m",  "pr2m",  "pr5m"};
inline constexpr std::array<std::string_view, 2> compensation = {"ptcmo", "ptcmf"};

}  // namespace orvo::groups
