// The dialogs of the running program: Qt's message, input, file, colour and print dialogs.
#pragma once

#include <QWidget>

#include "base/dialogs.h"

namespace orvo {

// Each call blocks its caller until the user has answered, but the dialog runs an event loop of
// its own meanwhile. Timers and other events of the program can therefore be handled before the
// call returns, and callers must allow for state that changed in between.
class QtDialogs : public Dialogs {
  public:
    explicit QtDialogs(QWidget* parent) : parent_(parent) {}

    MessageAnswer message(const std::string& text, const std::string& title, MessageIcon icon,
                          MessageButtons buttons) override;
    MessageAnswer messageWithDetail(const std::string& text, const std::string& title,
                                    MessageIcon icon, MessageButtons buttons,
                                    const std::string& detail) override;
    std::string inputBox(const std::string& prompt, const std::string& title,
                         const std::string& defaultText) override;
    std::optional<std::string> openFileName(const std::string& title, const std::string& directory,
                                            const std::string& filter) override;
    std::optional<std::string> saveFileName(const std::string& title, const std::string& directory,
                                            const std::string& filter) override;
    // Unlike openFileName, accepts a name that does not exist yet; unlike saveFileName, asks
    // nothing about one that does.
    std::optional<std::string> newFileName(const std::string& title, const std::string& directory,
                                           const std::string& filter) override;
    std::optional<std::uint32_t> chooseColor(std::uint32_t preset) override;
    std::optional<PrintChoice> choosePrint(QPrinter& printer, int highestPage) override;

  private:
    // Not owned. It is the parent of every dialog shown, so it must outlive the calls.
    QWidget* parent_;
};

}  // namespace orvo
