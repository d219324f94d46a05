// The lines the recorder adds to the notes: they fit the file's room or are left out, never at
// the cost of the user's text; the start line reads back as the time it was written for.
#include <gtest/gtest.h>

#include <cstdlib>

#include "files/data_file.h"
#include "files/notes_lines.h"

namespace orvo::files {
namespace {

TEST(NotesLines, AppendedOnlyWhereTheFileHasRoom) {
    const std::string line = "Recorded from 2026-12-16 19:16:55 +01:00";  // 40 bytes
    const struct {
        std::string notes;
        bool fits;
        std::string after;
    } cases[] = {
        {"Notes:", true, "Notes:\n" + line},
        {"Notes:\n", true, "Notes:\n" + line},
        {"", true, line},
        // 1958 bytes + CR LF + 40 = 2000 exactly; one byte more and the line stays out.
        {std::string(1958, 'a'), true, std::string(1958, 'a') + "\n" + line},
        {std::string(1959, 'a'), false, std::string(1959, 'a')},
        // A line break counts two bytes in the file: 981 of them leave room for 38.
        {std::string(981, '\n'), false, std::string(981, '\n')},
    };
    for (const auto& k : cases) {
        std::string notes = k.notes;
        EXPECT_EQ(appendNotesLine(notes, line), k.fits) << k.notes.size();
        EXPECT_EQ(notes, k.after) << k.notes.size();
        EXPECT_LE(notesByteCount(notes), kNotesBytes);
        // What the file keeps reads back as the notes: nothing is cut.
        EXPECT_EQ(notesFromBytes(notesToBytes(notes)), notes);
    }
}

TEST(NotesLines, StartLineReadsBackAsItsTime) {
    // The line is written in the local zone of the machine; any zone with an offset will do.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const std::time_t when = 1797445015;  // 2026-12-16 18:16:55 UTC
    const std::string line = recordingStartLine(when);
    EXPECT_EQ(line, "Recorded from 2026-12-16 19:16:55 +01:00");
    const auto start = recordingStartFromNotes("Notes:\r\npH 7.4\n" + line + "\nmore");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->utc, when);
    EXPECT_EQ(start->offsetMinutes, 60);
    EXPECT_EQ(start->text, "2026-12-16 19:16:55 +01:00");
    EXPECT_EQ(clockTimeAfter(*start, 2000.5), "2026-12-16T19:50:15.500+01:00");
    EXPECT_EQ(clockTimeAfter(*start, 1.0 / 3.0), "2026-12-16T19:16:55.333+01:00");

    const auto west = recordingStartFromNotes("Recorded from 2026-06-30 23:59:59 -09:30");
    ASSERT_TRUE(west);
    EXPECT_EQ(west->offsetMinutes, -570);
    EXPECT_EQ(clockTimeAfter(*west, 1.0), "2026-07-01T00:00:00.000-09:30");

    for (const char* notes : {"Notes:", "Recorded from yesterday", "recorded from 2026-12-16",
                              "Recorded from 2026-13-16 19:16:55 +01:00",
                              "Recorded from 2026-12-16 19:16:55 +01:00 and then some",
                              "Recorded from 2026-12-16 19:16:55"})
        EXPECT_FALSE(recordingStartFromNotes(notes)) << notes;
}

}  // namespace
}  // namespace orvo::files
