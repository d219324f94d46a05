/*
 * Words a gap from its two times and its count of repeated samples, and leaves sizing and
 * appending notes to the data file code.
 */
#include "acquisition/link_gap.h"

#include <cmath>

#include "files/data_file.h"
#include "files/notes_lines.h"

namespace orvo::acquisition {

std::string clockTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    // The formatted time takes 8 characters and a terminator, so 9 bytes.
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string gapNote(const std::string& link, std::time_t from, std::time_t to,
                    long long repeatedSamples, float sampleInterval) {
    // Derived from the sample count, so it can differ from the span between the two clock times; 5
    // samples at 0.5 s give 2.5, which rounds to 3.
    const long long seconds =
        std::llround(static_cast<double>(repeatedSamples) * static_cast<double>(sampleInterval));
    return link + " lost " + clockTime(from) + " to " + clockTime(to) + ", " +
           std::to_string(seconds) + " s (" + std::to_string(repeatedSamples) +
           (repeatedSamples == 1 ? " sample" : " samples") + ") repeated";
}

// The notes' room is the data file's: one count of it, kept with the file format.
std::size_t notesFieldBytes(const std::string& utf8) {
    return files::notesByteCount(utf8);
}

bool appendNoteLine(std::string& notes, const std::string& line) {
    return files::appendNotesLine(notes, line);
}

}  // namespace orvo::acquisition
