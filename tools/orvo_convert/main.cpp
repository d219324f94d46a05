// orvo-convert: a data file (*.orv) to a CSV table and back.
//   orvo-convert recording.orv table.csv
//   orvo-convert table.csv recording.orv
//   orvo-convert --analysis recording.orv table.csv
// The direction follows the first file's extension. A damaged input gets the same clear reason
// as the recorder's Open, and the output replaces an existing file only once complete.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/csv_table.h"
#include "files/data_file.h"
#include "files/notes_lines.h"
#include "files/posix_file.h"

namespace {

// Prints the same text to either stream and derives the exit status from the choice: stdout means
// the user asked for help (0), stderr means the command line was wrong (2). Callers return this
// value straight from main.
int usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: orvo-convert <input.orv> <output.csv>\n"
                 "       orvo-convert <input.csv> <output.orv>\n"
                 "       orvo-convert --analysis [--absolute-time] <input.orv> <output.csv>\n"
                 "Converts an Orvo data file to a CSV table (sample, time in s, current in pA,\n"
                 "temperature in C, with the settings and notes as # comment lines) and back.\n"
                 "\n"
                 "  --analysis  write a table for analysis instead: one line of column names,\n"
                 "              then time in s, current in pA and in nM (compensated when the\n"
                 "              recording's compensation mode is on) and temperature in C for\n"
                 "              each sample of the recording; pandas.read_csv loads it as it\n"
                 "              stands. It cannot be converted back to a data file.\n"
                 "  --absolute-time\n"
                 "              with --analysis: a \"time\" column of clock times\n"
                 "              (2026-12-16T19:16:55.500+01:00) instead of seconds; the notes\n"
                 "              must say when the recording started (\"Recorded from ...\").\n"
                 "              Samples after a pause are timed from the \"Recording resumed\n"
                 "              at ... from sample N\" line the recorder writes.\n"
                 "  --replace   write over an existing data file (*.orv); without it, a table is\n"
                 "              converted only into a data file that does not exist yet.\n"
                 "When the notes say when the recording started, both tables name that time.\n"
                 "\n"
                 "Exit status: 0 the output is written; 1 the input could not be read or the\n"
                 "output not written (the reason is printed); 2 wrong options.\n");
    return out == stdout ? 0 : 2;
}

// An exact, case-sensitive match, so callers test each spelling they accept. A name that is
// nothing but the suffix matches too.
bool endsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    // The length test has to come first: the sizes are unsigned, so for "csv" (3) against ".csv"
    // (4) the subtraction would wrap round to a huge position and compare would throw. For "a.csv"
    // the comparison starts at 5 - 4 = 1.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int fail(const std::string& reason) {
    std::fprintf(stderr, "orvo-convert: %s\n", reason.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Help is recognised only as the sole argument; next to others, --help falls through to the
    // unknown options below and ends with status 2.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return usage(stdout);
    bool analysis = false, absoluteTime = false, replace = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        // Options may stand before, between or after the file names. A lone "-" counts as a file
        // name, and a file whose name starts with a dash has to be given as "./-name".
        if (std::strcmp(argv[i], "--analysis") == 0)
            analysis = true;
        else if (std::strcmp(argv[i], "--absolute-time") == 0)
            absoluteTime = true;
        else if (std::strcmp(argv[i], "--replace") == 0)
            replace = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "orvo-convert: unknown option %s\n", argv[i]);
            return usage(stderr);
        } else
            files.emplace_back(argv[i]);
    }
    if (files.size() != 2) return usage(stderr);
    const std::string input = files[0], output = files[1];
    using namespace orvo::files;

    // The input's ending alone picks the direction. Any other ending, "x.Orv" included, is taken
    // as a table.
    const bool fromDataFile = endsWith(input, ".orv") || endsWith(input, ".ORV");
    if (analysis && !fromDataFile)
        return fail("--analysis makes a table from a data file (*.orv), not from \"" + input +
                    "\".");
    // From here on absoluteTime implies analysis, which the choice of table further down relies
    // on.
    if (absoluteTime && !analysis) {
        std::fprintf(stderr, "orvo-convert: --absolute-time goes with --analysis\n");
        return usage(stderr);
    }
    // A recording is never written over by a slip of the command line: not by its own table,
    // not by a table under a data file's name, not by another recording unless asked.
    auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "orvo-convert: %s\n", why.c_str());
        return 2;
    };
    struct stat in {
    }, out{};
    const bool outputExists = ::stat(output.c_str(), &out) == 0;
    // Device and inode are compared rather than names, so "./a.orv" for "a.orv", a hard link or a
    // symbolic link is caught as well. This comes before --replace is looked at, so that option
    // cannot override it. An input that cannot be examined passes here and is reported when it is
    // read.
    if (outputExists && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino)
        return refuse("\"" + output + "\" is the input file; give the output another name");
    const bool toDataFile = endsWith(output, ".orv") || endsWith(output, ".ORV");
    if (fromDataFile && toDataFile)
        return refuse("a table is not written under a data file's name: give \"" + output +
                      "\" the ending .csv");
    // Holds whatever the output's ending is. In the other direction --replace has no effect: an
    // existing table is replaced without asking.
    if (!fromDataFile && outputExists && !replace)
        return refuse("\"" + output +
                      "\" exists; choose another name, or give --replace to write over it");
    if (fromDataFile) {
        LoadedRecording recording;
        FileError error;
        if (!readDataFile(input, recording, error))
            return fail(error.invalid ? "cannot read \"" + input + "\": " + error.reason
                                      : error.reason);
        // Checked before the output is opened, so a recording without a start time leaves an
        // existing table untouched.
        if (absoluteTime && !recordingStartFromNotes(notesFromBytes(recording.settings.notesBytes)))
            return fail("\"" + input +
                        "\" does not say when it was recorded (no \"Recorded from\" line in its "
                        "notes), so it has no clock times; leave out --absolute-time.");
        const std::string table =
            analysis ? recordingToAnalysisCsv(recording, absoluteTime) : recordingToCsv(recording);
        ReplacingFile file;
        std::string reason;
        // The first step that fails sets the reason and skips the rest, so commit is reached only
        // after the whole table has been written.
        if (!file.open(output, reason) || !file.write(table.data(), table.size(), reason) ||
            !file.commit(reason))
            return fail(reason);
        return 0;
    }

    ReadOnlyFile file;
    std::string reason;
    if (!file.open(input, reason)) return fail(reason);
    std::string text(file.size(), '\0');
    // An empty file has nothing to read; its empty text goes on to recordingFromCsv, which decides
    // what to make of it.
    if (!text.empty() && !file.readAt(0, text.data(), text.size(), reason)) return fail(reason);
    LoadedRecording recording;
    // The message adds its own full stop, so the reason should come without one.
    if (!recordingFromCsv(text, recording, reason))
        return fail("\"" + input + "\" is not a table of an Orvo recording: " + reason + ".");
    FileError error;
    if (!writeDataFile(output, recording.settings, recording.current, recording.temperature, error))
        return fail(error.reason);
    return 0;
}
