// The commands that belong to the recorder core itself: Exit (and closing the window), About and
// Help, Contents.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/recorder_state.h"
#include "base/window_controls.h"
#include "window/help_window.h"
#include "window/settings_file.h"

namespace orvo {

class CoreCommands {
  public:
    // psave: File, Save; false when it tried to write and failed (it has said why).
    // endProgram: ends the program at once, no further handler running.
    CoreCommands(RecorderState& state, WindowControls& controls, SettingsFile& settings,
                 std::function<bool()> psave, std::function<void()> endProgram);

    void pexit_Click();
    // The window is asked to close; sets `cancel` when the user keeps it open.
    void Form_QueryUnload(bool& cancel);
    void pabout_Click();
    void pcont_Click();
    // F1 anywhere in the program.
    void showHelp();

    std::string helpFile() const;
    HelpWindow* helpWindow() const { return help_.get(); }

  private:
    // The exit dialog; true when the program has ended.
    bool exitDialog();
    // Writes the settings; a failure is shown, and the program ends all the same.
    void saveSettings();

    RecorderState& state_;
    WindowControls& c_;
    SettingsFile& settings_;
    std::function<bool()> psave_;
    std::function<void()> endProgram_;
    std::unique_ptr<HelpWindow> help_;
};

}  // namespace orvo
