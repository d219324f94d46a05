// Lines the recorder itself adds to a recording's notes (when it started; a gap in it), kept
// within what a data file holds, and the start read back from them. Free of widgets, so the
// window, the headless recorder and the converter share them.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// "Recording resumed at 2026-12-16 19:20:01 +01:00 from sample 1201": Rec went on with a record
// that held samples; `firstSample` is the record index of the first new sample (the file has
// no room for a pause, so only the notes know that the samples from it on came later).
std::string recordingResumedLine(std::time_t when, long long firstSample);

struct RecordingResume {
    long long firstSample = 0;
    RecordingStart at;
};

// When a recording's samples were taken, as its notes say: its start and every later resume.
struct RecordingClock {
    std::optional<RecordingStart> start;
    std::vector<RecordingResume> resumes;  // by first sample, ascending, at most one per sample
};

// The start line as recordingStartFromNotes finds it, and every resume line (for one sample
// named twice, the later line).
RecordingClock recordingClockFromNotes(std::string_view notes);

// The clock time of record position `index` (sample i at i; a pointer between samples at a
// fraction), timed from the last resume at or before it, or else from the start: sample
// i of a stretch resumed at sample N is (i - N + 1) sample intervals after the resume, as sample
// i is i intervals after the start. `wholeSecond` rounds the seconds first. Nothing when the
// notes do not say when that stretch began.
std::optional<std::string> clockTimeOfSample(const RecordingClock& clock, double index,
                                             double sampleInterval, bool wholeSecond = false);

// The clock time `seconds` after the start, in the start's offset, to the millisecond:
// "2026-12-16T19:16:55.500+01:00" (ISO 8601, which pandas.to_datetime and spreadsheets read).
std::string clockTimeAfter(const RecordingStart& start, double seconds);

}  // namespace orvo::files
