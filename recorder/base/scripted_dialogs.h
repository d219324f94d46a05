// Dialogs answered from a script, for tests: every call is logged, and each answer is taken from
// the queue of its kind. With nothing queued a dialog is answered the way a user who dismisses it
// would: Cancel where there is one, else OK; empty text; no file; no colour; no printout.
#pragma once

#include <QPrinter>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/dialogs.h"

namespace orvo {

class ScriptedDialogs : public Dialogs {
  public:
    struct Call {
        std::string kind;  // "message", "input", "open", "save", "color", "print"
        std::string text;  // message text, prompt or file-dialog title
        std::string title;
        MessageIcon icon = MessageIcon::None;
        MessageButtons buttons = MessageButtons::Ok;
        std::string defaultText;
        std::uint32_t preset = 0;  // the colour a colour dialog opened with
        std::string filter;        // a file dialog's filter; its initial name is in defaultText
        // What a print dialog opened with.
        int highestPage = 0;
        bool presetSelection = false;
        bool presetLandscape = false;
        std::string detail = {};  // a message's detail text
    };

    // One answer of the print dialog: the choice, and where the output goes (a PDF file, or a
    // printer by name; neither keeps the printer the handler preset).
    struct PrintAnswer {
        PrintChoice choice;
        std::string pdfFile;
        std::string printerName;
    };

    std::vector<Call> calls;
    std::deque<MessageAnswer> messageAnswers;
    std::deque<std::string> inputAnswers;
    std::deque<std::optional<std::string>> fileAnswers;
    std::deque<std::optional<std::uint32_t>> colorAnswers;  // nullopt: cancelled
    std::deque<std::optional<PrintAnswer>> printAnswers;    // nullopt: cancelled

    MessageAnswer message(const std::string& text, const std::string& title, MessageIcon icon,
                          MessageButtons buttons) override {
        calls.push_back({"message", text, title, icon, buttons, {}, 0, {}});
        if (!messageAnswers.empty()) return take(messageAnswers);
        switch (buttons) {
            case MessageButtons::Ok:
                return MessageAnswer::Ok;
            case MessageButtons::YesNo:
                return MessageAnswer::No;
            default:
                return MessageAnswer::Cancel;
        }
    }
    MessageAnswer messageWithDetail(const std::string& text, const std::string& title,
                                    MessageIcon icon, MessageButtons buttons,
                                    const std::string& detail) override {
        const MessageAnswer answer = message(text, title, icon, buttons);
        calls.back().detail = detail;
        return answer;
    }
    std::string inputBox(const std::string& prompt, const std::string& title,
                         const std::string& defaultText) override {
        calls.push_back({"input",
                         prompt,
                         title,
                         MessageIcon::None,
                         MessageButtons::OkCancel,
                         defaultText,
                         0,
                         {}});
        return inputAnswers.empty() ? std::string() : take(inputAnswers);
    }
    std::optional<std::string> openFileName(const std::string& title, const std::string& initial,
                                            const std::string& filter) override {
        calls.push_back({"open", title, title, MessageIcon::None, MessageButtons::OkCancel, initial,
                         0, filter});
        return fileAnswers.empty() ? std::nullopt : take(fileAnswers);
    }
    std::optional<std::string> saveFileName(const std::string& title, const std::string& initial,
                                            const std::string& filter) override {
        calls.push_back({"save", title, title, MessageIcon::None, MessageButtons::OkCancel, initial,
                         0, filter});
        return fileAnswers.empty() ? std::nullopt : take(fileAnswers);
    }
    std::optional<std::uint32_t> chooseColor(std::uint32_t preset) override {
        calls.push_back(
            {"color", {}, {}, MessageIcon::None, MessageButtons::OkCancel, {}, preset, {}});
        return colorAnswers.empty() ? std::nullopt : take(colorAnswers);
    }
    std::optional<PrintChoice> choosePrint(QPrinter& printer, int highestPage) override {
        Call call{"print", {}, {}, MessageIcon::None, MessageButtons::OkCancel, {}, 0, {}};
        call.highestPage = highestPage;
        call.presetSelection = printer.printRange() == QPrinter::Selection;
        call.presetLandscape = printer.pageLayout().orientation() == QPageLayout::Landscape;
        calls.push_back(call);
        if (printAnswers.empty()) return std::nullopt;
        const std::optional<PrintAnswer> answer = take(printAnswers);
        if (!answer) return std::nullopt;
        if (!answer->pdfFile.empty()) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(QString::fromStdString(answer->pdfFile));
        } else if (!answer->printerName.empty()) {
            printer.setOutputFormat(QPrinter::NativeFormat);
            printer.setPrinterName(QString::fromStdString(answer->printerName));
        }
        printer.setPageOrientation(answer->choice.landscape ? QPageLayout::Landscape
                                                            : QPageLayout::Portrait);
        return answer->choice;
    }

    // The messages shown so far, for assertions.
    std::vector<Call> messages() const {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.kind == "message") out.push_back(c);
        return out;
    }

  private:
    template <typename T>
    static T take(std::deque<T>& queue) {
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
    }
};

}  // namespace orvo
