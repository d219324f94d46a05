// A recording as a CSV table, for spreadsheets and scripts, and back. The table names its
// columns (sample, time in s, current in pA, temperature in C); the recording's settings and
// notes travel as comment lines before it. Numbers are written in the shortest form that reads
// back as the same float, so a data file converted to CSV and back is identical byte for byte.
//
//   # Orvo recording
//   # recorded from 2026-12-16 19:16:55 +01:00   (when the notes say so; read as a comment)
//   # memorySize = 100000
//   ... one "# <field> = <value>" line per setting ...
//   # notes = "Notes:\r\n..."          (the file's 2000 bytes; \\, \r, \n, \t, \", \xNN escapes)
//   sample,time (s),current (pA),temperature (C)
//   1,0.5,1234.5,24.25                 (time: sample number x sample interval)
//   ...
//   # slot,6001,0.5,21                 (a slot after the recording that is not zero)
//
// A table made elsewhere may leave out the comment lines: its settings are then the start-up
// ones and its memory the smallest size that holds its samples.
#pragma once

#include <string>
#include <string_view>

#include "files/data_file.h"

namespace orvo::files {

// The table of a recording read from a data file (all slots of its records are kept).
std::string recordingToCsv(const LoadedRecording& recording);

// The recording as a table for analysis, loadable as it stands by pandas.read_csv or a
// spreadsheet: one line of column names with units, then one row per sample of the recording
// (nothing after it), with the current both in pA and in nM and compensated when the recording's
// compensation mode is on, as the window's chart and readouts show it:
//
//   time (s),current (pA),current (nM),temperature (C)
//   0.5,1234.5,617.25,24.25
//
// With compensation on the current columns are named "compensated current (pA)" and
// "compensated current (nM)". When the notes say when the recording started, the time column is
// named "time (s from 2026-12-16 19:16:55 +01:00)", or with `absoluteTime` it is "time" and holds
// each sample's clock time ("2026-12-16T19:16:55.500+01:00"). The table is one way: it does not
// carry what a data file needs.
std::string recordingToAnalysisCsv(const LoadedRecording& recording, bool absoluteTime = false);

// Reads a table; false with a reason naming the line on any problem.
bool recordingFromCsv(std::string_view text, LoadedRecording& out, std::string& reason);

}  // namespace orvo::files
