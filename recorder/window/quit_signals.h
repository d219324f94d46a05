// SIGTERM (a logout, a shutdown, a service manager) and SIGINT (Ctrl+C in the terminal that
// started the recorder) end the recorder as a quiet exit: an unsaved record stays in its recovery
// journal, flushed to disk, for the next start to offer; the settings are written; no question is
// asked, since nobody may be there to answer it.
#pragma once

namespace orvo {

class MainWindow;

// Installs the handlers for the window's life. The exit runs on the window's thread, between
// two handlers; if that thread does not get to it within a second (a module that does not
// answer), the program ends there and then, and the journal's last half second may be missing.
void endOnQuitSignals(MainWindow& window);

}  // namespace orvo
