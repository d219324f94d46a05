// Words about a gap in the link, shared by the window and orvo-record: while the link cannot
// deliver frames the tick repeats the last sample, and the recording's notes say where that
// happened, so nobody takes the repeated samples for measured ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

namespace orvo::acquisition {

// How long the link may fail before the user is told, and how often it is reopened meanwhile.
inline constexpr std::chrono::seconds kLinkLostAfter{1};
inline constexpr double kReopenEverySeconds = 1.0;

// The data file's notes field: notes longer than this are cut when saved.
inline constexpr std::size_t kNotesFieldBytes = 2000;

// A local clock time, "12:03:05".
std::string clockTime(std::time_t when);

// One line for the notes: "USB1 lost 12:03:05 to 12:04:10, 65 s (130 samples) repeated".
std::string gapNote(const std::string& link, std::time_t from, std::time_t to,
                    long long repeatedSamples, float sampleInterval);

// The size that notes text (UTF-8, '\n' line ends) takes in the data file's notes field, where it
// is Windows-1252 with CR LF line ends.
std::size_t notesFieldBytes(const std::string& utf8);

// Appends `line` to `notes` on a line of its own when the result still fits the notes field;
// false, and the notes unchanged, when it does not (nothing the user wrote is pushed out).
bool appendNoteLine(std::string& notes, const std::string& line);

}  // namespace orvo::acquisition
