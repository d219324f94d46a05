// Every modal interaction of the recorder goes through this one interface: message boxes, input
// boxes, file, colour and print dialogs. The program uses the Qt dialogs behind it; tests answer
// it from a script (scripted_dialogs.h), so no handler ever waits for a person during a test.
//
// Timer ticks go on while a real dialog is open (Qt runs a nested event loop), so a handler must
// not leave shared state half changed across one of these calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/print_range.h"

class QPrinter;

namespace orvo {

enum class MessageIcon { None, Information, Warning, Question, Critical };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageAnswer { Ok, Cancel, Yes, No };

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // A message box with a fixed text and title; returns the button pressed.
    virtual MessageAnswer message(const std::string& text, const std::string& title,
                                  MessageIcon icon, MessageButtons buttons) = 0;
    // The same box with a detail text (the reason behind a fixed message), which the user can
    // unfold. An empty detail gives the plain box.
    virtual MessageAnswer messageWithDetail(const std::string& text, const std::string& title,
                                            MessageIcon icon, MessageButtons buttons,
                                            const std::string& detail) {
        (void)detail;
        return message(text, title, icon, buttons);
    }

    // An input box preset with defaultText. Cancel gives empty text, as an empty answer does.
    virtual std::string inputBox(const std::string& prompt, const std::string& title,
                                 const std::string& defaultText) = 0;

    // File dialogs; filter is a Qt name filter such as "Orvo data (*.orv)". Cancel gives nothing.
    virtual std::optional<std::string> openFileName(const std::string& title,
                                                    const std::string& directory,
                                                    const std::string& filter) = 0;
    virtual std::optional<std::string> saveFileName(const std::string& title,
                                                    const std::string& directory,
                                                    const std::string& filter) = 0;
    // The dialog of New: an open dialog that also takes the name of a file that does not exist
    // yet, since New only names the file that a later Save writes.
    virtual std::optional<std::string> newFileName(const std::string& title,
                                                   const std::string& directory,
                                                   const std::string& filter) {
        return openFileName(title, directory, filter);
    }

    // The colour dialog, preset with a colour value (0x00BBGGRR). A dialog closed without a
    // choice gives nothing, so the caller keeps the colour it had: handing back the preset (the
    // chart's background) would make a cancelled grid or trace colour invisible.
    virtual std::optional<std::uint32_t> chooseColor(std::uint32_t preset) = 0;

    // What the user chose in the print dialog. The printer (or PDF file) itself is set on the
    // QPrinter that the dialog was given.
    struct PrintChoice {
        printing::PrintRange range = printing::PrintRange::Selection;
        int fromPage = 0;  // page numbers as the dialog shows them; meaningful for PageRange
        int toPage = 0;
        bool landscape = true;
    };

    // The print dialog for the given printer. It opens with the printer's range and orientation
    // as preset on it and offers the current view, all pages and page ranges up to highestPage.
    // Nothing when the user cancelled.
    virtual std::optional<PrintChoice> choosePrint(QPrinter& printer, int highestPage) = 0;
};

}  // namespace orvo
