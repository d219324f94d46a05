// Where the recorder and orvo-record keep their files. A program folder the user can write (a
// build tree, a copy unpacked into a folder of one's own) keeps everything beside the program,
// as the recorder always has. An installed program's folder (/usr/bin) is not the user's to
// write, so the desktop's conventions apply:
//   settings                $XDG_CONFIG_HOME/orvo   (~/.config/orvo)
//   recovery journals       $XDG_STATE_HOME/orvo    (~/.local/state/orvo)
//   data files, dialogs     the documents folder    (XDG_DOCUMENTS_DIR of user-dirs.dirs,
//                                                    ~/Documents when it names none)
// The journals are state, not cache: they may be the only copy of a recording, and cache
// folders are emptied by cleaners and by some systems at logout.
//
// Every call reads the environment afresh (no caching), so a test or a tool that sets HOME or an
// XDG variable is heard at once.
#pragma once

#include <string>

namespace orvo::files {

// The folder that holds the running program (from /proc/self/exe; "." when it cannot be told).
std::string runningProgramDirectory();

// True when the program's folder is one the user may write into.
bool programDirectoryWritable(const std::string& programDirectory);

// The settings folder (orvok.set, the port map of this user).
std::string settingsDirectory(const std::string& programDirectory);

// The folder of the recovery journals.
std::string journalDirectory(const std::string& programDirectory);

// The folder where a new recording is saved by default and where the file dialogs open first.
// The documents folder is created when it does not exist yet (an account whose desktop never
// made it), so the first Save does not fail for a missing folder.
std::string dataDirectory(const std::string& programDirectory);

// The user's documents folder as the desktop names it, not created.
std::string documentsDirectory();

// Where an earlier version kept the journals of an installed program (beside the settings):
// journals found there that no running program holds are moved into `journalDir`, so a
// recording that an older recorder left unsaved is still offered. Best effort; returns how many
// were moved.
int adoptJournalsFrom(const std::string& oldDirectory, const std::string& journalDir);

}  // namespace orvo::files
