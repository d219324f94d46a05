#include "acquisition/link_gap.h"

#include <cmath>

#include "core/cp1252.h"

namespace orvo::acquisition {

std::string clockTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string gapNote(const std::string& link, std::time_t from, std::time_t to,
                    long long repeatedSamples, float sampleInterval) {
    const long long seconds =
        std::llround(static_cast<double>(repeatedSamples) * static_cast<double>(sampleInterval));
    return link + " lost " + clockTime(from) + " to " + clockTime(to) + ", " +
           std::to_string(seconds) + " s (" + std::to_string(repeatedSamples) +
           (repeatedSamples == 1 ? " sample" : " samples") + ") repeated";
}

std::size_t notesFieldBytes(const std::string& utf8) {
    std::size_t lineEnds = 0;
    for (char c : utf8) lineEnds += c == '\n';
    return utf8ToCp1252(utf8).size() + lineEnds;
}

bool appendNoteLine(std::string& notes, const std::string& line) {
    std::string longer = notes;
    if (!longer.empty() && longer.back() != '\n') longer += '\n';
    longer += line;
    if (notesFieldBytes(longer) > kNotesFieldBytes) return false;
    notes = std::move(longer);
    return true;
}

}  // namespace orvo::acquisition
