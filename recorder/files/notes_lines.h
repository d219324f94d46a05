// Lines the recorder itself adds to a recording's notes (when it started; a gap in it), kept
// within what a data file holds, and the start read back from them. Free of widgets, so the
// window, the headless recorder and the converter share them.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::files {

// Appends `line` on a line of its own to `notes` (UTF-8, lines ending in '\n') when the result
// still fits the file's 2000 bytes; otherwise leaves the notes as they are and returns false, so
// that nothing the user wrote is pushed out.
bool appendNotesLine(std::string& notes, std::string_view line);

// "2026-12-16 19:16:55 +01:00": `when` in local time, with its offset from UTC.
std::string localTimeText(std::time_t when);

// "Recorded from 2026-12-16 19:16:55 +01:00": `when` in local time, with its offset from UTC.
std::string recordingStartLine(std::time_t when);

// A recording's start as its notes carry it.
struct RecordingStart {
    std::time_t utc = 0;    // seconds since the epoch
    int offsetMinutes = 0;  // of the local time it was written in, east of UTC positive
    std::string text;       // "2026-12-16 19:16:55 +01:00"
};

// The start from the first line of the notes that reads as a recording start line.
std::optional<RecordingStart> recordingStartFromNotes(std::string_view notes);

// The clock time `seconds` after the start, in the start's offset, to the millisecond:
// "2026-12-16T19:16:55.500+01:00" (ISO 8601, which pandas.to_datetime and spreadsheets read).
std::string clockTimeAfter(const RecordingStart& start, double seconds);

}  // namespace orvo::files
