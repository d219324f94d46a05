#include "window/core_commands.h"

#include <filesystem>

#include "base/dialogs.h"

namespace orvo {

CoreCommands::CoreCommands(RecorderState& state, WindowControls& controls, SettingsFile& settings,
                           std::function<bool()> psave, std::function<void()> endProgram)
    : state_(state),
      c_(controls),
      settings_(settings),
      psave_(std::move(psave)),
      endProgram_(std::move(endProgram)) {}

bool CoreCommands::exitDialog() {
    switch (c_.dialogs->message("Save data before exit?", "Exit Orvo", MessageIcon::Question,
                                MessageButtons::YesNoCancel)) {
        case MessageAnswer::Yes:
            // Ending after a failed save would leave the data only in the recovery journal:
            // the window stays, so the user can save it elsewhere.
            if (!psave_()) return false;
            saveSettings();
            endProgram_();
            return true;
        case MessageAnswer::No:
            c_.recordDiscarded();
            saveSettings();
            endProgram_();
            return true;
        default:
            return false;
    }
}

void CoreCommands::saveSettings() {
    std::string reason;
    if (!settings_.orvosave(reason))
        c_.dialogs->message(
            "The settings could not be saved, so the next start uses the ones it "
            "finds. " +
                reason,
            "Exit Orvo", MessageIcon::Warning, MessageButtons::Ok);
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
    if (!std::filesystem::exists(beside) && std::filesystem::exists(installed)) return installed;
    return beside;
}

void CoreCommands::pcont_Click() {
    showHelp();
}

void CoreCommands::showHelp() {
    if (!help_) help_ = std::make_unique<HelpWindow>(c_.form);
    help_->showContents(helpFile());
}

}  // namespace orvo
