/*
 * Puts each question to the user in a Qt dialog created for that one call, then turns Qt's answer
 * into the types of the Dialogs interface. Text arrives as std::string, is shown as QString and
 * goes back the same way. The two file dialogs that accept a new name share askFileName, which
 * sets the suffix and runs them; the dialog for an existing file goes through Qt's static
 * function. A cancelled file, colour or print dialog gives nullopt, while a cancelled input box
 * gives an empty string.
 */
#include "window/qt_dialogs.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <algorithm>

#include "base/window_controls.h"

namespace orvo {
namespace {

// Shows a file dialog and gives the chosen name. A name typed without an extension gets the
// first filter's ("*.orv" gives "orv").
std::optional<std::string> askFileName(QFileDialog& dialog, const std::string& filter) {
    // Only the text before the first semicolon counts: "Records (*.orv *.txt);;All (*)" is cut to
    // "Records (*.orv *.txt)", and from there to "orv *.txt)", "orv *.txt" and "orv".
    const QString patterns = QString::fromStdString(filter).section(';', 0, 0);
    const qsizetype star = patterns.indexOf("*.");
    if (star >= 0) {
        const QString suffix = patterns.mid(star + 2).section(')', 0, 0).section(' ', 0, 0);
        // A first filter of "*.*" yields "*", which is no extension, so the typed name then stays
        // as it is. The suffix has to be set before exec(), because the dialog applies it to the
        // name it returns.
        if (!suffix.isEmpty() && suffix != "*") dialog.setDefaultSuffix(suffix);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString name = dialog.selectedFiles().constFirst();
    if (name.isEmpty()) return std::nullopt;
    return name.toStdString();
}

}  // namespace

MessageAnswer QtDialogs::message(const std::string& text, const std::string& title,
                                 MessageIcon icon, MessageButtons buttons) {
    // An empty detail leaves out the details section, so both kinds of message share one
    // implementation.
    return messageWithDetail(text, title, icon, buttons, {});
}

MessageAnswer QtDialogs::messageWithDetail(const std::string& text, const std::string& title,
                                           MessageIcon icon, MessageButtons buttons,
                                           const std::string& detail) {
    QMessageBox box(parent_);
    box.setText(QString::fromStdString(text));
    // Setting a detail text makes Qt add a button that unfolds it; the test keeps that button off
    // plain messages.
    if (!detail.empty()) box.setDetailedText(QString::fromStdString(detail));
    box.setWindowTitle(QString::fromStdString(title));
    switch (icon) {
        case MessageIcon::None:
            box.setIcon(QMessageBox::NoIcon);
            break;
        case MessageIcon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case MessageIcon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case MessageIcon::Question:
            box.setIcon(QMessageBox::Question);
            break;
        case MessageIcon::Critical:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    switch (buttons) {
        case MessageButtons::Ok:
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case MessageButtons::OkCancel:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case MessageButtons::YesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        case MessageButtons::YesNoCancel:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            break;
    }
    // Closing the box with Escape counts as its Cancel button where there is one, as No in a
    // Yes/No box and as Ok in a box with Ok alone. Whatever is not Yes, No or Ok is reported as
    // Cancel.
    switch (box.exec()) {
        case QMessageBox::Yes:
            return MessageAnswer::Yes;
        case QMessageBox::No:
            return MessageAnswer::No;
        case QMessageBox::Ok:
            return MessageAnswer::Ok;
        default:
            return MessageAnswer::Cancel;
    }
}

std::string QtDialogs::inputBox(const std::string& prompt, const std::string& title,
                                const std::string& defaultText) {
    QInputDialog dialog(parent_);
    dialog.setWindowTitle(QString::fromStdString(title));
    dialog.setLabelText(QString::fromStdString(prompt));
    dialog.setTextValue(QString::fromStdString(defaultText));
    dialog.setInputMode(QInputDialog::TextInput);
    // Window managers cut a title wider than the box; the box is made wide enough for its title
    // (plus room for the frame's buttons).
    const int titleWidth = dialog.fontMetrics().horizontalAdvance(dialog.windowTitle());
    // A title 300 pixels wide gives a box at least 460 wide. This is a minimum only, so a long
    // prompt can still make the box wider.
    dialog.setMinimumWidth(titleWidth + 160);
    // Cancel and an emptied field that was accepted both come back as an empty string; a caller
    // cannot tell them apart.
    if (dialog.exec() != QDialog::Accepted) return std::string();
    return dialog.textValue().toStdString();
}

std::optional<std::string> QtDialogs::openFileName(const std::string& title,
                                                   const std::string& directory,
                                                   const std::string& filter) {
    // Qt returns only an existing file here, so no default suffix is needed; a null string means
    // the user cancelled.
    const QString name = QFileDialog::getOpenFileName(parent_, QString::fromStdString(title),
                                                      QString::fromStdString(directory),
                                                      QString::fromStdString(filter));
    if (name.isEmpty()) return std::nullopt;
    return name.toStdString();
}

std::optional<std::string> QtDialogs::saveFileName(const std::string& title,
                                                   const std::string& directory,
                                                   const std::string& filter) {
    QFileDialog dialog(parent_, QString::fromStdString(title), QString::fromStdString(directory),
                       QString::fromStdString(filter));
    // In save mode Qt asks before an existing file is chosen for overwriting, so that question has
    // already been put when a name comes back.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    return askFileName(dialog, filter);
}

std::optional<std::string> QtDialogs::newFileName(const std::string& title,
                                                  const std::string& directory,
                                                  const std::string& filter) {
    QFileDialog dialog(parent_, QString::fromStdString(title), QString::fromStdString(directory),
                       QString::fromStdString(filter));
    // Open mode keeps Qt from asking about overwriting when the name already exists, as it would
    // in save mode.
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Any name, existing or not: New reads nothing and writes nothing yet.
    dialog.setFileMode(QFileDialog::AnyFile);
    return askFileName(dialog, filter);
}

std::optional<std::uint32_t> QtDialogs::chooseColor(std::uint32_t preset) {
    const QColor chosen = QColorDialog::getColor(colorFromValue(preset), parent_);
    // Cancelling gives an invalid QColor, whose components still read as black. It has to be
    // caught before the conversion, or a cancel would look like a choice of black.
    if (!chosen.isValid()) return std::nullopt;
    return valueFromColor(chosen);
}

// The dialog writes the user's choices into the caller's printer, and the answer is then read back
// from it. With highestPage 0 the page limits become 1 to 1, so the range stays valid.
std::optional<Dialogs::PrintChoice> QtDialogs::choosePrint(QPrinter& printer, int highestPage) {
    QPrintDialog dialog(&printer, parent_);
    // "Print to file" offers a PDF file, which prints like any other printer.
    dialog.setOptions(QAbstractPrintDialog::PrintSelection | QAbstractPrintDialog::PrintPageRange |
                      QAbstractPrintDialog::PrintToFile | QAbstractPrintDialog::PrintShowPageSize);
    // A page range cannot start at page 0 here (a printer's range 0 means "no range"); the first
    // page is printed through "All" or as the current view.
    dialog.setMinMax(1, std::max(1, highestPage));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    PrintChoice choice;
    switch (printer.printRange()) {
        case QPrinter::Selection:
            choice.range = printing::PrintRange::Selection;
            break;
        case QPrinter::AllPages:
            choice.range = printing::PrintRange::All;
            break;
        case QPrinter::PageRange:
            choice.range = printing::PrintRange::PageRange;
            break;
        default:
            // Takes in Qt's remaining range, the current page, which the options set above do not
            // offer.
            choice.range = printing::PrintRange::Other;
            break;
    }
    // The page numbers mean something only with PageRange; Qt uses 0 for both when no range is
    // set.
    choice.fromPage = printer.fromPage();
    choice.toPage = printer.toPage();
    choice.landscape = printer.pageLayout().orientation() == QPageLayout::Landscape;
    return choice;
}

}  // namespace orvo
