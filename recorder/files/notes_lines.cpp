#include "files/notes_lines.h"

#include <cmath>
#include <cstdio>

#include "files/data_file.h"

namespace orvo::files {
namespace {

constexpr std::string_view kStartPrefix = "Recorded from ";

std::string offsetText(int minutes) {
    char text[32];
    const int magnitude = minutes < 0 ? -minutes : minutes;
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

}  // namespace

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
    return text + offsetText(static_cast<int>(local.tm_gmtoff / 60));
}

std::string recordingStartLine(std::time_t when) {
    return std::string(kStartPrefix) + localTimeText(when);
}

std::optional<RecordingStart> recordingStartFromNotes(std::string_view notes) {
    while (!notes.empty()) {
        const std::size_t eol = notes.find('\n');
        std::string_view line = notes.substr(0, eol);
        notes.remove_prefix(eol == std::string_view::npos ? notes.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with(kStartPrefix)) continue;
        const std::string rest(line.substr(kStartPrefix.size()));
        int year, month, day, hour, minute, second, offsetHours, offsetMinutes, used = 0;
        char sign;
        if (std::sscanf(rest.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%2d:%2d%n", &year, &month, &day,
                        &hour, &minute, &second, &sign, &offsetHours, &offsetMinutes, &used) != 9 ||
            static_cast<std::size_t>(used) != rest.size() || (sign != '+' && sign != '-') ||
            month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
            second > 60 || offsetHours > 14 || offsetMinutes > 59)
            continue;
        std::tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        RecordingStart start;
        start.offsetMinutes = (sign == '-' ? -1 : 1) * (offsetHours * 60 + offsetMinutes);
        start.utc = timegm(&fields) - start.offsetMinutes * 60;
        start.text = rest;
        return start;
    }
    return std::nullopt;
}

std::string clockTimeAfter(const RecordingStart& start, double seconds) {
    const long long ms = std::llround(seconds * 1000.0);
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
