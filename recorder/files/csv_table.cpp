/*
 * Turns a recording into one of two CSV tables and reads one of them back. recordingToCsv and
 * recordingFromCsv are a pair: both go through fields(), so a setting is written and read under
 * the same name and by matching conversions. The reader passes over the text once and gathers
 * settings, samples and later slots in locals; what depends on several lines is checked after the
 * last one, since comment lines may stand anywhere. It fills the caller's recording as its last
 * step, so a failed read leaves that as it was. recordingToAnalysisCsv writes converted currents
 * and has no reader.
 */
#include "files/csv_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "base/cp1252.h"
#include "base/readout_text.h"
#include "files/notes_lines.h"

namespace orvo::files {
namespace {

constexpr char kColumns[] = "sample,time (s),current (pA),temperature (C)";

// Without a precision, to_chars gives the shortest digits that parse back to the same float,
// whatever the locale. It writes no terminating zero, so the string's end is taken from
// result.ptr.
std::string number(float v) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

// Sample i lies i intervals from the record's start, as the window's pointer readout and its
// clipboard table count time.
std::string sampleTime(std::size_t i, float sampleInterval) {
    char time[32];
    // The product is taken in double, so a high sample number loses no digits before the rounding
    // to 10 significant ones: sample 3 at 0.5 s gives 1.5.
    std::snprintf(time, sizeof time, "%.10g", static_cast<double>(i) * sampleInterval);
    return time;
}

// The whole text must be a number, so an empty cell and "1.5x" both fail. In the second case out
// has already received 1.5: a caller must drop the value when this returns false. The words inf
// and nan pass here, so callers that need finite values test for that themselves.
bool parseFloat(std::string_view text, float& out) {
    // from_chars takes no leading '+'; a spreadsheet may write one.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Follows the same whole-text rule as parseFloat but takes no leading '+': "+1" and "1.0" are both
// refused.
bool parseIndex(std::string_view text, long long& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The escapes are made on the raw bytes and the change to UTF-8 comes last; unescapeNotes undoes
// the two steps in reverse order. Because '\r' and '\n' are escaped, the notes stay on a single
// comment line.
std::string escapeNotes(const std::string& bytes) {
    std::string out;
    for (const unsigned char b : bytes) {
        switch (b) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Control bytes and the five values to which Windows-1252 gives no character are
                // spelled in hex, so they do not depend on the character conversion: the byte 0x81
                // becomes the four characters \x81.
                if (b < 0x20 || b == 0x7F || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 ||
                    b == 0x9D) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", b);
                    out += hex;
                } else {
                    out += static_cast<char>(b);
                }
        }
    }
    return cp1252ToUtf8(out);
}

bool unescapeNotes(std::string_view utf8, std::string& out) {
    const std::string text = utf8ToCp1252(utf8);
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // A backslash at the very end has nothing to escape. This also catches notes whose closing
        // quote is itself escaped, since the caller strips that quote and leaves the backslash
        // last.
        if (++i >= text.size()) return false;
        switch (text[i]) {
            case '\\':
                out.push_back('\\');
                break;
            case '"':
                out.push_back('"');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'x': {
                if (i + 2 >= text.size()) return false;
                unsigned value = 0;
                const auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
                // from_chars stops at the first character that is no hex digit, so its end is
                // compared as well: \x0G fails although the 0 was read.
                if (r.ec != std::errc() || r.ptr != text.data() + i + 3) return false;
                out.push_back(static_cast<char>(value));
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// Every setting with its name, once for writing and reading.
struct Field {
    const char* name;
    std::function<std::string(const RecordSettings&)> get;
    // Returns false when the text is no value for the member. It has to accept whatever get
    // writes, or a written table could not be read back.
    std::function<bool(RecordSettings&, std::string_view)> set;
};

// Binds one member to its name. The member's type picks the conversion at compile time: floats go
// through number and parseFloat, other types are written and read as whole numbers.
template <typename T>
Field field(const char* name, T RecordSettings::*member) {
    return {name,
            [member](const RecordSettings& r) {
                if constexpr (std::is_same_v<T, float>)
                    return number(r.*member);
                else
                    return std::to_string(r.*member);
            },
            [member](RecordSettings& r, std::string_view text) {
                if constexpr (std::is_same_v<T, float>) {
                    return parseFloat(text, r.*member);
                } else {
                    long long v;
                    // The range of a signed 16-bit number is tested before the cast, so 32768 is
                    // refused instead of being changed by a narrower member.
                    if (!parseIndex(text, v) || v < -32768 || v > 32767) return false;
                    r.*member = static_cast<T>(v);
                    return true;
                }
            }};
}

const std::vector<Field>& fields() {
    // Built at the first call and shared from then on. The order here is the order of the written
    // comment lines, while reading goes by name; renaming an entry would make the reader skip that
    // line in tables already written.
    static const std::vector<Field> all = {
        field("memorySize", &RecordSettings::memorySize),
        field("writeIndex", &RecordSettings::writeIndex),
        field("plotEnd", &RecordSettings::plotEnd),
        field("viewStart", &RecordSettings::viewStart),
        field("chartSamples", &RecordSettings::chartSamples),
        field("currentSpan", &RecordSettings::currentSpan),
        field("currentOffset", &RecordSettings::currentOffset),
        field("sampleInterval", &RecordSettings::sampleInterval),
        field("conversionFactor", &RecordSettings::conversionFactor),
        field("temperatureSpan", &RecordSettings::temperatureSpan),
        field("temperatureBase", &RecordSettings::temperatureBase),
        field("temperatureTraceColor", &RecordSettings::temperatureTraceColor),
        field("startPointTemperature", &RecordSettings::startPointTemperature),
        field("compensationFactor", &RecordSettings::compensationFactor),
        field("compensationOff", &RecordSettings::compensationOff),
    };
    return all;
}

// Compares the bits, not the value: -0.0 equals 0.0 as a number but has its sign bit set, so it
// counts as not zero here and gets a slot line. Without that its sign would be lost on the way
// through the table.
bool isZero(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits == 0;
}

}  // namespace

std::string recordingToAnalysisCsv(const LoadedRecording& recording, bool absoluteTime) {
    const RecordSettings& r = recording.settings;
    // The readouts' own conversion and compensation, on a state holding this recording's factors.
    RecorderState state;
    state.conversionFactor = r.conversionFactor;
    state.startPointTemperature = r.startPointTemperature;
    state.compensationFactor = r.compensationFactor;
    const bool compensation = r.compensationOff != 1;

    // Samples recorded after a pause are timed from the resume line that names them.
    const RecordingClock timeline = recordingClockFromNotes(notesFromBytes(r.notesBytes));
    const std::optional<RecordingStart>& start = timeline.start;
    // Clock times need a start in the notes; without one the request is dropped and the column
    // holds seconds.
    const bool clock = absoluteTime && start;
    // Seconds of recording are seconds from the start only while nothing paused it.
    std::string out = clock                               ? "time"
                      : start && timeline.resumes.empty() ? "time (s from " + start->text + ")"
                                                          : "time (s)";
    out += compensation ? ",compensated current (pA),compensated current (nM)"
                        : ",current (pA),current (nM)";
    out += ",temperature (C)\n";
    // The arrays may be shorter than the sample count says; rows stop at whichever ends first.
    const std::size_t end =
        std::min(static_cast<std::size_t>(r.writeIndex),
                 std::min(recording.current.size(), recording.temperature.size()));
    for (std::size_t i = 1; i < end; ++i) {
        const float pa =
            compensatedCurrent(state, recording.current[i], recording.temperature[i], compensation);
        // pa is already compensated, when that is on, before nanomolar converts it, so both
        // current columns describe the same value. A sample with no clock time gets an empty cell,
        // which keeps the later columns in place.
        out += (clock ? clockTimeOfSample(timeline, static_cast<double>(i), r.sampleInterval)
                            .value_or(std::string())
                      : sampleTime(i, r.sampleInterval)) +
               "," + number(pa) + "," + number(nanomolar(state, pa)) + "," +
               number(recording.temperature[i]) + "\n";
    }
    return out;
}

std::string recordingToCsv(const LoadedRecording& recording) {
    const RecordSettings& r = recording.settings;
    std::string out = "# Orvo recording\n";
    if (const auto start = recordingStartFromNotes(notesFromBytes(r.notesBytes)))
        out += "# recorded from " + start->text + "\n";
    for (const Field& f : fields()) out += "# " + std::string(f.name) + " = " + f.get(r) + "\n";
    out += "# notes = \"" + escapeNotes(r.notesBytes) + "\"\n";
    out += kColumns;
    out += "\n";
    // Slot 0 is unused and writeIndex is one past the last sample, so a writeIndex of 4 gives rows
    // 1, 2 and 3. Both arrays must reach that far; the loop does not test it.
    const auto end = static_cast<std::size_t>(r.writeIndex);
    for (std::size_t i = 1; i < end; ++i) {
        out += std::to_string(i) + "," + sampleTime(i, r.sampleInterval) + "," +
               number(recording.current[i]) + "," + number(recording.temperature[i]) + "\n";
    }
    // The number of the last slot in the data file's whole records. Slots count from 1, so the
    // loop below includes it.
    const std::size_t slots =
        static_cast<std::size_t>(recordCount(r.writeIndex)) * kSamplesPerRecord;
    for (std::size_t i = end; i <= slots && i < recording.current.size(); ++i)
        if (!isZero(recording.current[i]) || !isZero(recording.temperature[i]))
            out += "# slot," + std::to_string(i) + "," + number(recording.current[i]) + "," +
                   number(recording.temperature[i]) + "\n";
    return out;
}

bool recordingFromCsv(std::string_view text, LoadedRecording& out, std::string& reason) {
    RecordSettings settings;
    bool memoryGiven = false;
    bool plotEndGiven = false;
    // The filler at slot 0 makes size() the number the next sample must have, and after the last
    // row it is the writeIndex: three samples give a size of 4.
    std::vector<float> current{0.0f}, temperature{0.0f};
    // Slots wait here until the sample count and memory size are settled. If an index is given
    // twice, the later line wins.
    std::map<long long, std::pair<float, float>> slots;
    bool header = false;
    std::size_t lineNumber = 0;
    auto fail = [&](const std::string& why) {
        reason = "line " + std::to_string(lineNumber) + ": " + why;
        return false;
    };
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim(line).empty()) continue;
        if (line.front() == '#') {
            std::string_view body = trim(line.substr(1));
            if (body.starts_with("slot,")) {
                body.remove_prefix(5);
                // If there is no first comma, a + 1 wraps to 0, still a valid place to search
                // from, and the test below refuses the line.
                const auto a = body.find(','), b = body.find(',', a + 1);
                long long index;
                float c, t;
                if (a == std::string_view::npos || b == std::string_view::npos ||
                    !parseIndex(body.substr(0, a), index) ||
                    !parseFloat(body.substr(a + 1, b - a - 1), c) ||
                    !parseFloat(body.substr(b + 1), t) || index < 1 || index > 5000000)
                    return fail("a slot line must read \"# slot,<index>,<current>,<temperature>\"");
                slots[index] = {c, t};
                continue;
            }
            const auto eq = body.find('=');
            if (eq == std::string_view::npos) continue;  // a comment of the user's
            const std::string_view key = trim(body.substr(0, eq));
            const std::string_view value = trim(body.substr(eq + 1));
            if (key == "notes") {
                if (value.size() < 2 || value.front() != '"' || value.back() != '"' ||
                    !unescapeNotes(value.substr(1, value.size() - 2), settings.notesBytes))
                    return fail("the notes must be one quoted text with \\ escapes");
                if (settings.notesBytes.size() > kNotesBytes)
                    settings.notesBytes.resize(kNotesBytes);
                // Shorter notes are filled up with blanks, so notesBytes has the full kNotesBytes
                // after either branch.
                settings.notesBytes.resize(kNotesBytes, ' ');
                continue;
            }
            // A key that matches no field is passed over without an error. A writeIndex line must
            // parse, but its value is replaced by the number of rows at the end.
            for (const Field& f : fields()) {
                if (key != f.name) continue;
                if (!f.set(settings, value))
                    return fail("\"" + std::string(value) + "\" is not a value for " + f.name);
                memoryGiven |= key == "memorySize";
                plotEndGiven |= key == "plotEnd";
            }
            continue;
        }
        if (!header) {
            // Only the start of the line is tested, so the other columns may be worded
            // differently; the cells are taken by position.
            if (!trim(line).starts_with("sample")) return fail("the column names are missing");
            header = true;
            continue;
        }
        // sample, time, current, temperature
        std::string_view cells[4];
        std::size_t n = 0;
        for (std::string_view rest = line;; ++n) {
            const auto comma = rest.find(',');
            // Tested before the store, as a fifth cell would land past the array. After the loop n
            // is the index of the last cell, so four cells leave it at 3.
            if (n >= 4) return fail("a row has more than four columns");
            cells[n] = trim(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (n != 3) return fail("a row needs four columns: sample, time, current, temperature");
        long long sample;
        // The time cell is never parsed, because the sample number and the interval determine it.
        if (!parseIndex(cells[0], sample) || sample != static_cast<long long>(current.size()))
            return fail("samples must be numbered 1, 2, 3, ... in order (expected " +
                        std::to_string(current.size()) + ")");
        // At a size of 5000000 the samples 1 to 4999999 are in and writeIndex would be 5000000;
        // one more would push it past the largest memory.
        if (current.size() >= 5000000) return fail("more samples than the largest memory holds");
        float c, t;
        if (!parseFloat(cells[2], c) || !parseFloat(cells[3], t) || !std::isfinite(c) ||
            !std::isfinite(t))
            return fail("the current and the temperature must be numbers");
        current.push_back(c);
        temperature.push_back(t);
    }
    if (!header) {
        reason = "the table has no column names (\"" + std::string(kColumns) + "\")";
        return false;
    }
    settings.writeIndex = static_cast<float>(current.size());
    // A table made elsewhere has all its samples to show, as a recording the window stopped.
    if (!plotEndGiven) settings.plotEnd = settings.writeIndex;
    if (!memoryGiven) {
        // The first size that fits is taken, so kMemorySizes has to be in rising order for it to
        // be the smallest.
        for (float size : kMemorySizes)
            if (size >= settings.writeIndex) {
                settings.memorySize = size;
                break;
            }
    }
    // Has to come before the arrays are sized from memorySize. It also refuses a memory size given
    // in the table that is too small for its rows.
    if (std::string problem = settingsProblem(settings); !problem.empty()) {
        reason = problem;
        return false;
    }
    const auto size = static_cast<std::size_t>(settings.memorySize) + 1;
    // Taken before the resize below, after which size() tells the memory and no longer the
    // samples.
    const auto recorded = static_cast<long long>(current.size());
    // The data file holds whole records and nothing after them: a slot past the last record
    // would be lost on the way to it.
    const long long lastSlot =
        static_cast<long long>(recordCount(settings.writeIndex)) * kSamplesPerRecord;
    current.resize(size, 0.0f);
    temperature.resize(size, 0.0f);
    for (const auto& [index, value] : slots) {
        // With three samples recorded is 4: slot 3 would overwrite a sample and is refused, slot 4
        // is the first one free.
        if (index < recorded) {
            reason = "a slot lies among the samples (slots follow sample " +
                     std::to_string(recorded - 1) + ")";
            return false;
        }
        if (index > lastSlot) {
            reason = "slot " + std::to_string(index) +
                     " lies after the last record the data file holds (slot " +
                     std::to_string(lastSlot) + ")";
            return false;
        }
        current[static_cast<std::size_t>(index)] = value.first;
        temperature[static_cast<std::size_t>(index)] = value.second;
    }
    out.settings = settings;
    out.current = std::move(current);
    out.temperature = std::move(temperature);
    return true;
}

}  // namespace orvo::files
