#include "editing/edit_commands.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QPushButton>

#include "core/dialogs.h"

namespace orvo::editing {

EditCommands::EditCommands(RecorderState& state, WindowControls& controls,
                           chart::ChartSurface& surface, std::function<void()> recordChanged)
    : state_(state),
      controls_(controls),
      surface_(surface),
      recordChanged_(std::move(recordChanged)) {}

void EditCommands::connectHandlers(QObject* context) {
    const auto onItem = [&](std::string_view name, void (EditCommands::*handler)()) {
        QObject::connect(controls_.item(name), &QAction::triggered, context,
                         [this, handler] { (this->*handler)(); });
    };
    const auto onButton = [&](std::string_view name, void (EditCommands::*handler)()) {
        QObject::connect(controls_.button(name), &QPushButton::clicked, context,
                         [this, handler] { (this->*handler)(); });
    };
    onButton("ccopy", &EditCommands::ccopy_Click);
    onButton("ccut", &EditCommands::ccut_Click);
    onButton("cpaste", &EditCommands::cpaste_Click);
    onButton("cdeleta", &EditCommands::cdeleta_Click);
    onItem("pcopy", &EditCommands::pcopy_Click);
    onItem("pcut", &EditCommands::pcut_Click);
    onItem("ppaste", &EditCommands::ppaste_Click);
    onItem("pdelete", &EditCommands::pdelete_Click);
    onItem("pcleara", &EditCommands::pcleara_Click);
    onItem("pcwg", &EditCommands::pcwg_Click);
}

void EditCommands::setBusy() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void EditCommands::restorePointer() {
    QApplication::restoreOverrideCursor();
    controls_.p1->setCursor(Qt::CrossCursor);
}

std::optional<SpanSamples> EditCommands::copyMarkedSpan() {
    const std::optional<SpanSamples> span = markedSamples(state_);
    if (!span) return std::nullopt;
    setBusy();
    const std::string text = clipboardTable(state_, *span, controls_.checked("ptcmo"));
    fillCopyBuffers(state_, *span);
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
    return span;
}

void EditCommands::ccopy_Click() {
    if (copyMarkedSpan()) restorePointer();
}

void EditCommands::ccut_Click() {
    const std::optional<SpanSamples> span = copyMarkedSpan();
    if (!span) return;
    removeSamples(state_, *span);
    showChangedRecord();
    state_.plotColumn = state_.plotEnd - state_.viewStart;
    restorePointer();
}

void EditCommands::cdeleta_Click() {
    const std::optional<SpanSamples> span = markedSamples(state_);
    if (!span) return;
    removeSamples(state_, *span);
    showChangedRecord();
}

void EditCommands::cpaste_Click() {
    switch (pasteBuffers(state_)) {
        case PasteOutcome::NotApplicable:
            return;
        case PasteOutcome::NoRoom:
            controls_.dialogs->message(
                "The recording memory has no room for the copied samples. Nothing was pasted.",
                "Paste", MessageIcon::Warning, MessageButtons::Ok);
            return;
        case PasteOutcome::Pasted:
            showChangedRecord();
            return;
    }
}

void EditCommands::showChangedRecord() {
    if (controls_.caption("cre") == "exam" && controls_.caption("crec") == "Stop") {
        WindowControls::run(controls_.chart.nhs1_setb);
    } else if (state_.plotEnd > 1) {
        WindowControls::run(controls_.chart.nhs1_set);
    }
    WindowControls::run(controls_.chart.r_line);
    if (recordChanged_) recordChanged_();
}

void EditCommands::pcleara_Click() {
    const MessageAnswer answer =
        controls_.dialogs->message("Delete all data then start from the beginning", "Delete all",
                                   MessageIcon::Warning, MessageButtons::OkCancel);
    if (answer != MessageAnswer::Ok) return;
    WindowControls::run(controls_.chart.clsp1);
    if (recordChanged_) recordChanged_();
}

void EditCommands::pcwg_Click() {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setImage(surface_.image());
}

}  // namespace orvo::editing
