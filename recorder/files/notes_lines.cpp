/*
 * Writes the start and resume times of a recording as plain lines in its notes, and reads them
 * back to give a sample its clock time. The writing and the parsing side share the prefixes and
 * the time format, so a change to one must be matched in the other, and lines in existing notes
 * must stay readable. Lines that do not match exactly are passed over as ordinary notes. The
 * parsed lines form a clock: one start, plus resumes sorted by sample, from which a sample's time
 * is counted.
 */
#include "files/notes_lines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "files/data_file.h"

namespace orvo::files {
namespace {

constexpr std::string_view kStartPrefix = "Recorded from ";
constexpr std::string_view kResumePrefix = "Recording resumed at ";
constexpr std::string_view kResumeSample = " from sample ";

// The sign is written apart from the magnitude, so that -30 gives "-00:30", where the hour alone
// would lose it; -90 gives "-01:30".
std::string offsetText(int minutes) {
    char text[32];
    const int magnitude = minutes < 0 ? -minutes : minutes;
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

}  // namespace

// Works on a copy, so notes is unchanged when the line does not fit. A line break is put in only
// where the notes do not already end in one.
bool appendNotesLine(std::string& notes, std::string_view line) {
    std::string longer = notes;
    if (!longer.empty() && longer.back() != '\n') longer += '\n';
    longer += line;
    if (notesByteCount(longer) > kNotesBytes) return false;
    notes = std::move(longer);
    return true;
}

std::string localTimeText(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local);
    // tm_gmtoff is in seconds east of UTC: 3600 becomes 60 minutes, written "+01:00".
    return text + offsetText(static_cast<int>(local.tm_gmtoff / 60));
}

std::string recordingStartLine(std::time_t when) {
    return std::string(kStartPrefix) + localTimeText(when);
}

namespace {

// "2026-12-16 19:16:55 +01:00", the whole text and nothing else.
std::optional<RecordingStart> parseLocalTime(std::string_view text) {
    // sscanf needs a terminated string, which a string_view does not promise.
    const std::string rest(text);
    int year, month, day, hour, minute, second, offsetHours, offsetMinutes, used = 0;
    char sign;
    // %n is not counted among the nine fields; it stores how far the match got, so comparing it
    // with the length rejects trailing text. Second 60 admits a leap second.
    if (std::sscanf(rest.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%2d:%2d%n", &year, &month, &day, &hour,
                    &minute, &second, &sign, &offsetHours, &offsetMinutes, &used) != 9 ||
        static_cast<std::size_t>(used) != rest.size() || (sign != '+' && sign != '-') ||
        month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        offsetHours > 14 || offsetMinutes > 59)
        return std::nullopt;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    RecordingStart start;
    start.offsetMinutes = (sign == '-' ? -1 : 1) * (offsetHours * 60 + offsetMinutes);
    // timegm takes the fields as UTC, so the offset is subtracted: 19:16:55 +01:00 becomes
    // 18:16:55 UTC. The machine's own time zone plays no part.
    start.utc = timegm(&fields) - start.offsetMinutes * 60;
    start.text = rest;
    return start;
}

// Calls `each` with every line of the notes, without its line break.
template <typename Each>
void forEachLine(std::string_view notes, Each each) {
    while (!notes.empty()) {
        const std::size_t eol = notes.find('\n');
        std::string_view line = notes.substr(0, eol);
        // The last line may lack a line break; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        notes.remove_prefix(eol == std::string_view::npos ? notes.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        each(line);
    }
}

std::optional<RecordingStart> startFromLine(std::string_view line) {
    if (!line.starts_with(kStartPrefix)) return std::nullopt;
    return parseLocalTime(line.substr(kStartPrefix.size()));
}

std::optional<RecordingResume> resumeFromLine(std::string_view line) {
    if (!line.starts_with(kResumePrefix)) return std::nullopt;
    line.remove_prefix(kResumePrefix.size());
    const std::size_t from = line.rfind(kResumeSample);
    if (from == std::string_view::npos) return std::nullopt;
    // The digits must run to the end of the line, so any text after the number disqualifies it.
    const std::string_view digits = line.substr(from + kResumeSample.size());
    // Sample 1 is a start, not a resume; more than 10 digits is beyond any record.
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
    long long sample = 0;
    for (const char d : digits) {
        if (d < '0' || d > '9') return std::nullopt;
        sample = sample * 10 + (d - '0');
    }
    if (sample < 2) return std::nullopt;
    const auto at = parseLocalTime(line.substr(0, from));
    if (!at) return std::nullopt;
    return RecordingResume{sample, *at};
}

}  // namespace

std::optional<RecordingStart> recordingStartFromNotes(std::string_view notes) {
    std::optional<RecordingStart> start;
    forEachLine(notes, [&](std::string_view line) {
        // The first line that parses wins; a later start line is ignored.
        if (!start) start = startFromLine(line);
    });
    return start;
}

std::string recordingResumedLine(std::time_t when, long long firstSample) {
    return std::string(kResumePrefix) + localTimeText(when) + std::string(kResumeSample) +
           std::to_string(firstSample);
}

// Keeps resumes in ascending order of firstSample without duplicates, which both the binary search
// here and the early break in clockTimeOfSample rely on.
RecordingClock recordingClockFromNotes(std::string_view notes) {
    RecordingClock clock;
    forEachLine(notes, [&](std::string_view line) {
        if (!clock.start) clock.start = startFromLine(line);
        if (auto resume = resumeFromLine(line)) {
            auto at = std::lower_bound(
                clock.resumes.begin(), clock.resumes.end(), resume->firstSample,
                [](const RecordingResume& r, long long sample) { return r.firstSample < sample; });
            // For two resumes at the same sample, the one further down in the notes replaces the
            // earlier.
            if (at != clock.resumes.end() && at->firstSample == resume->firstSample)
                *at = std::move(*resume);
            else
                clock.resumes.insert(at, std::move(*resume));
        }
    });
    return clock;
}

// Counts from the last resume at or before index, else from the start; nullopt when neither
// exists. With a resume at sample 101 and an interval of 0.2 s, index 100 lies 20 s after the
// start, while index 101 lies 0.2 s after the resume.
std::optional<std::string> clockTimeOfSample(const RecordingClock& clock, double index,
                                             double sampleInterval, bool wholeSecond) {
    const RecordingStart* from = clock.start ? &*clock.start : nullptr;
    double samples = index;
    for (const RecordingResume& r : clock.resumes) {
        // Written as a negated >= so that a NaN index also stops here.
        if (!(index >= static_cast<double>(r.firstSample))) break;
        from = &r.at;
        samples = index - static_cast<double>(r.firstSample - 1);
    }
    if (!from) return std::nullopt;
    const double seconds = samples * sampleInterval;
    return clockTimeAfter(*from, wholeSecond ? std::round(seconds) : seconds);
}

std::string clockTimeAfter(const RecordingStart& start, double seconds) {
    // Rounding to milliseconds before splitting carries into the seconds: 1.9996 s becomes 2000
    // ms, hence 2 s and ".000".
    const long long ms = std::llround(seconds * 1000.0);
    // The offset is added so that gmtime_r yields the wall clock of the recording's zone, whatever
    // zone this machine is in.
    const std::time_t local = start.utc + start.offsetMinutes * 60 + ms / 1000;
    std::tm fields{};
    gmtime_r(&local, &fields);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    return std::string(text) + fraction + offsetText(start.offsetMinutes);
}

}  // namespace orvo::files
