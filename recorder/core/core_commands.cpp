/*
 * Carries out the exit, about and help commands. The exit menu item and the closing of the window
 * share exitDialog, so both ask the same question; saving the data and ending the program go
 * through callbacks handed in at construction.
 */
#include "core/core_commands.h"

#include <filesystem>

#include "core/dialogs.h"

namespace orvo {

CoreCommands::CoreCommands(RecorderState& state, WindowControls& controls, SettingsFile& settings,
                           std::function<void()> psave, std::function<void()> endProgram)
    : state_(state),
      c_(controls),
      settings_(settings),
      psave_(std::move(psave)),
      endProgram_(std::move(endProgram)) {}

// Returns true once endProgram_ has been called, false if the user stays. orvosave runs on Yes and
// No alike, before endProgram_; only the data save depends on the answer.
bool CoreCommands::exitDialog() {
    switch (c_.dialogs->message("Save data before exit?", "Exit Orvo", MessageIcon::Question,
                                MessageButtons::YesNoCancel)) {
        case MessageAnswer::Yes:
            psave_();
            settings_.orvosave();
            endProgram_();
            return true;
        case MessageAnswer::No:
            settings_.orvosave();
            endProgram_();
            return true;
        default:
            return false;
    }
}

void CoreCommands::pexit_Click() {
    exitDialog();
}

void CoreCommands::Form_QueryUnload(bool& cancel) {
    cancel = !exitDialog();
}

void CoreCommands::pabout_Click() {
    c_.dialogs->message("Orvo Version 3.2 Quellmark, Inc", "About Orvo Version 3.2",
                        MessageIcon::Information, MessageButtons::Ok);
}

std::string CoreCommands::helpFile() const {
    // Beside the program (a build tree, or a copy someone carried around), else where an
    // installation puts it relative to the program: <prefix>/bin and <prefix>/share/orvo.
    const std::string beside = state_.appDir + "/orvo-help.html";
    const std::string installed = state_.appDir + "/../share/orvo/orvo-help.html";
    // With neither file present the path beside the program is returned, so the result may name a
    // file that does not exist.
    if (!std::filesystem::exists(beside) && std::filesystem::exists(installed)) return installed;
    return beside;
}

void CoreCommands::pcont_Click() {
    showHelp();
}

void CoreCommands::showHelp() {
    // Created at the first request and reused after that.
    if (!help_) help_ = std::make_unique<HelpWindow>(c_.form);
    help_->showContents(helpFile());
}

}  // namespace orvo
