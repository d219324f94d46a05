// The File menu's New, Open, Save and Save as, the tool buttons that run Open and Save, the
// question before an unsaved record is emptied, and the offer at start-up to restore a record
// that a crashed recorder left in its recovery journal.
//
// Every file problem is shown in a message naming the file and the reason; a file that cannot
// be read or is not a data file leaves the record, the settings, the menus and the title as
// they were.
#pragma once

#include <string>

#include "base/recorder_state.h"
#include "base/window_controls.h"
#include "files/data_file.h"
#include "files/record_keeper.h"

namespace orvo {

class FileCommands {
  public:
    // `journalDirectory`: where the recovery journals live (the settings folder).
    FileCommands(RecorderState& state, WindowControls& controls, std::string journalDirectory);

    void pnew_Click();
    void popen_Click();
    void psave_Click();
    void psaveas_Click();

    // False after a Save that was tried and failed (the message has been shown); true after a
    // Save that wrote the file or had nothing to write.
    bool lastSaveWrote() const { return !lastSaveFailed_; }

    // True when the record may be emptied or replaced: it holds nothing unsaved, or the user
    // agreed to lose it.
    bool mayDiscardRecord();

    // At start-up: offers each journal left by a recorder that ended without saving, newest
    // first, until one is restored or all are declined.
    void offerRecovery();

    files::RecordKeeper& keeper() { return keeper_; }

    static constexpr const char* kNewTitle = "Open a new file and delete all the data !";
    static constexpr const char* kFilter = "Orvo Files(*.orv);;All Files(*)";
    static constexpr const char* kClearQuestion =
        "The recording in memory has not been saved. Clear it?";

  private:
    // True when `path` does not exist or the user agreed to replace it (the replace question a
    // save dialog asks).
    bool mayReplace(const std::string& path, const char* title);
    bool writeTo(const std::string& path, const char* title);
    void forgetRestoredNote();
    // Puts a recording read from a file or a journal into the state, the notes box, the menus,
    // the status bar and the scroll bars (everything Open applies but the file name).
    void applyRecording(files::LoadedRecording& loaded);
    void showTitle(const char* form);
    void busyCursor();
    void restoreCursor();

    RecorderState& state_;
    WindowControls& c_;
    std::string journalDirectory_;
    files::RecordKeeper keeper_;
    bool lastSaveFailed_ = false;
    // The file the record in memory was read from or last written to (or that the user agreed
    // to replace through New): Save writes over it without asking.
    std::string ownFile_;
};

}  // namespace orvo
