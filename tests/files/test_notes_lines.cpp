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

// A resume line names when Rec went on and from which sample; samples from it on are timed from
// it, those before from the start (or from an earlier resume), whatever order the lines are in.
TEST(NotesLines, ResumeLinesTimeTheSamplesAfterThem) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const std::time_t when = 1797445201;  // 2026-12-16 18:20:01 UTC
    const std::string line = recordingResumedLine(when, 1201);
    EXPECT_EQ(line, "Recording resumed at 2026-12-16 19:20:01 +01:00 from sample 1201");

    const RecordingClock clock = recordingClockFromNotes(
        "Notes:\nRecording resumed at 2026-12-16 21:00:00 +02:00 from sample 2001\r\n" + line +
        "\nRecorded from 2026-12-16 19:16:55 +01:00\n"
        "Recording resumed at 2026-12-16 19:30:00 +01:00 from sample 2001\n"  // the later wins
        "Recording resumed at yesterday from sample 5\n"
        "Recording resumed at 2026-12-16 19:20:01 +01:00 from sample 1\n"
        "Recording resumed at 2026-12-16 19:20:01 +01:00 from sample 012\n"
        "Recording resumed at 2026-12-16 19:20:01 +01:00 from sample 12x\n"
        "Recording resumed at 2026-12-16 19:20:01 +01:00 from sample 99999999999\n"
        "Recording resumed at 2026-12-16 19:20:01 +01:00\n");
    ASSERT_TRUE(clock.start);
    EXPECT_EQ(clock.start->text, "2026-12-16 19:16:55 +01:00");
    ASSERT_EQ(clock.resumes.size(), 2u);
    EXPECT_EQ(clock.resumes[0].firstSample, 1201);
    EXPECT_EQ(clock.resumes[0].at.utc, when);
    EXPECT_EQ(clock.resumes[1].firstSample, 2001);
    EXPECT_EQ(clock.resumes[1].at.text, "2026-12-16 19:30:00 +01:00");

    const struct {
        double index;
        bool wholeSecond;
        const char* time;
    } cases[] = {
        {1, false, "2026-12-16T19:16:55.500+01:00"},
        {1200, false, "2026-12-16T19:26:55.000+01:00"},    // 600 s after the start, as before
        {1200.9, false, "2026-12-16T19:26:55.450+01:00"},  // between the stretches: the first
        {1201, false, "2026-12-16T19:20:01.500+01:00"},    // one interval after the resume
        {1202, false, "2026-12-16T19:20:02.000+01:00"},
        {1204.6, true, "2026-12-16T19:20:03.000+01:00"},  // 2.3 s shown as 2 s
        {2001, false, "2026-12-16T19:30:00.500+01:00"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(clockTimeOfSample(clock, k.index, 0.5, k.wholeSecond), k.time) << k.index;

    // Without a start line only the samples after a resume have a clock time.
    const RecordingClock resumedOnly = recordingClockFromNotes("Notes:\n" + line);
    EXPECT_FALSE(clockTimeOfSample(resumedOnly, 1200, 0.5));
    EXPECT_EQ(clockTimeOfSample(resumedOnly, 1201, 0.5), "2026-12-16T19:20:01.500+01:00");
    EXPECT_FALSE(clockTimeOfSample(recordingClockFromNotes("Notes:"), 1, 0.5));
}

}  // namespace
}  // namespace orvo::files
