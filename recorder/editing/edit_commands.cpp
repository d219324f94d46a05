/*
 * Carries out the record edits asked for by menu items and tool buttons and keeps them undoable.
 * An edit asks whether the record is unsaved and captures its history step while the samples are
 * still untouched, then changes them, sends the notices and redraws, and only then pushes the
 * step, because the push stores the place fields as the edit left them. Undo and redo let the
 * history change the samples and place fields first; the notices, scroll bar and redraw follow.
 * The Undo and Redo items are refreshed whenever steps are added, dropped or walked through.
 */
#include "editing/edit_commands.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QPushButton>

#include "base/dialogs.h"
#include "chart/graph_picture.h"

namespace orvo::editing {

EditCommands::EditCommands(RecorderState& state, WindowControls& controls,
                           chart::ChartSurface& surface, std::function<void()> recordChanged)
    : state_(state),
      controls_(controls),
      surface_(surface),
      recordChanged_(std::move(recordChanged)) {}

// The inner lambdas copy this and the handler pointer, so they outlive the two local helpers,
// which are needed only during this call. Qt drops the connections when context is destroyed;
// until then this object must stay alive. The closing refresh gives Undo and Redo their first
// enabled state from the history.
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
    onItem("pundo", &EditCommands::pundo_Click);
    onItem("predo", &EditCommands::predo_Click);
    updateUndoItems();
}

// Qt keeps override cursors on a stack, so each call needs one restorePointer() to match it.
void EditCommands::setBusy() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void EditCommands::restorePointer() {
    QApplication::restoreOverrideCursor();
    controls_.p1->setCursor(Qt::CrossCursor);
}

// Shared by Copy and Cut. When it returns a span the busy pointer is still set and the caller must
// call restorePointer(); when it returns nothing the pointer was never changed.
std::optional<SpanSamples> EditCommands::copyMarkedSpan() {
    const std::optional<SpanSamples> span = markedSamples(state_);
    if (!span) return std::nullopt;
    setBusy();
    // The text table may carry temperature-compensated values, depending on ptcmo, while the copy
    // buffers take the samples as recorded. Paste reads the buffers, so the compensation never
    // gets into the record.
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
    // Has to be asked before the samples change: push() uses the answer to mark whether the
    // position before this edit matched the file.
    const std::optional<bool> unsavedBefore = unsavedNow();
    EditHistory::Step step = EditHistory::removal(state_, *span);
    removeSamples(state_, *span);
    // The edit notice goes out before showChangedRecord(), which ends with the change notice; a
    // listener needs the index shift first.
    tellEdited(span->first, span->count, 0);
    showChangedRecord();
    // Set before remember(), so that the step's after place includes it and a redo brings back the
    // same column. With plotEnd 5000 and viewStart 4000 it becomes 1000.
    state_.plotColumn = state_.plotEnd - state_.viewStart;
    remember(std::move(step), unsavedBefore);
    restorePointer();
}

// Cut without the clipboard: neither the system clipboard nor the copy buffers are touched, so
// samples copied earlier can still be pasted afterwards.
void EditCommands::cdeleta_Click() {
    const std::optional<SpanSamples> span = markedSamples(state_);
    if (!span) return;
    const std::optional<bool> unsavedBefore = unsavedNow();
    EditHistory::Step step = EditHistory::removal(state_, *span);
    removeSamples(state_, *span);
    tellEdited(span->first, span->count, 0);
    showChangedRecord();
    remember(std::move(step), unsavedBefore);
}

void EditCommands::cpaste_Click() {
    // Planned ahead of the edit because the history step needs the index and count before any
    // sample moves. pasteBuffers() works out the plan again from the state, so nothing planPaste()
    // reads may change between the two calls.
    const PastePlan plan = planPaste(state_);
    switch (plan.outcome) {
        case PasteOutcome::NotApplicable:
            return;
        case PasteOutcome::NoRoom:
            controls_.dialogs->message(
                "The recording memory has no room for the copied samples. Nothing was pasted.",
                "Paste", MessageIcon::Warning, MessageButtons::Ok);
            return;
        case PasteOutcome::Pasted: {
            const std::optional<bool> unsavedBefore = unsavedNow();
            EditHistory::Step step = EditHistory::insertion(state_, plan.at, plan.count);
            pasteBuffers(state_);
            tellEdited(plan.at, 0, plan.count);
            showChangedRecord();
            remember(std::move(step), unsavedBefore);
            return;
        }
    }
}

void EditCommands::remember(EditHistory::Step step, std::optional<bool> unsavedBefore) {
    history_.push(std::move(step), state_, unsavedBefore);
    updateUndoItems();
}

// Also disables both menu items, since an empty history has nothing to undo or redo.
void EditCommands::clearHistory() {
    history_.clear();
    updateUndoItems();
}

void EditCommands::updateUndoItems() {
    controls_.item("pundo")->setEnabled(history_.canUndo());
    controls_.item("predo")->setEnabled(history_.canRedo());
}

// Takes the place by reference to a snapshot, not to the live state, because the scroll bar set-up
// may overwrite the very fields that are put back afterwards.
void EditCommands::showRestoredRecord(const RecordPlace& place) {
    if (controls_.caption("cre") == "exam" && controls_.caption("crec") == "Stop") {
        WindowControls::run(controls_.chart.nhs1_setb);
    } else if (state_.plotEnd > 1) {
        WindowControls::run(controls_.chart.nhs1_set);
    }
    // A record no longer than the chart puts the view at its start in the bar's set-up; the view
    // the edit found is what a Save writes, so it comes back as it was.
    place.applyTo(state_);
    WindowControls::run(controls_.chart.r_line);
    // Set once more after the redraw, so the column is the restored one whatever r_line leaves
    // there.
    state_.plotColumn = place.plotColumn;
    updateUndoItems();
    const bool unsaved = history_.unsavedNow();
    // Without a restored_ callback only the unsaved case can be reported, through the ordinary
    // change notice.
    if (restored_)
        restored_(unsaved);
    else if (unsaved && recordChanged_)
        recordChanged_();
}

void EditCommands::pundo_Click() {
    // Tells the history about a Save made since the last step before the position moves;
    // afterwards the answer would be credited to the wrong position.
    history_.noteUnsaved(unsavedNow());
    std::string notes;
    if (!history_.canUndo()) {
        updateUndoItems();
        return;
    }
    // The reference points into the history, and a stale undo clears that history. The values
    // needed later are therefore copied out first.
    const EditHistory::Step& step = history_.undoStep();
    const EditHistory::Kind kind = step.kind;
    const std::int64_t first = step.first;
    const std::int64_t count = step.count;
    const bool clearing = kind == EditHistory::Kind::Clearing;
    // A stale step has emptied the history without touching the record, so only the menu items
    // need refreshing.
    if (history_.undo(state_, notes) != EditHistory::Outcome::Done) {
        updateUndoItems();
        return;
    }
    // Undoing a removal inserts the samples again, undoing an insertion removes them.
    if (kind == EditHistory::Kind::Removal) tellEdited(first, 0, count);
    if (kind == EditHistory::Kind::Insertion) tellEdited(first, count, 0);
    if (clearing) {
        // The notes live both in the text box and in the state; both are set so that they agree.
        controls_.nt1->setPlainText(QString::fromStdString(notes));
        state_.notes = notes;
    }
    showRestoredRecord(RecordPlace::of(state_));
}

void EditCommands::predo_Click() {
    history_.noteUnsaved(unsavedNow());
    if (!history_.canRedo()) {
        updateUndoItems();
        return;
    }
    // Copied out before redo() for the same reason as in pundo_Click(): a stale result destroys
    // the step.
    const EditHistory::Step& step = history_.redoStep();
    const EditHistory::Kind kind = step.kind;
    const std::int64_t first = step.first;
    const std::int64_t count = step.count;
    const bool clearing = kind == EditHistory::Kind::Clearing;
    if (history_.redo(state_) != EditHistory::Outcome::Done) {
        updateUndoItems();
        return;
    }
    if (kind == EditHistory::Kind::Removal) tellEdited(first, count, 0);
    if (kind == EditHistory::Kind::Insertion) tellEdited(first, 0, count);
    if (clearing) {
        // redo() has already zeroed the samples and set the place. The window's own clearing
        // routine runs as well, and the place is put back after it so that the record still
        // matches the step's after state.
        const RecordPlace place = RecordPlace::of(state_);
        WindowControls::run(controls_.chart.clsp1);
        place.applyTo(state_);
        state_.notes = controls_.nt1->toPlainText().toStdString();
    }
    showRestoredRecord(RecordPlace::of(state_));
}

// With plotEnd at 1, as after removing every sample, the scroll bar set-up is skipped and only the
// redraw runs, unless the captions select the other set-up routine.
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
    const std::optional<bool> unsavedBefore = unsavedNow();
    // Must come before clsp1, while the samples and the notes box still hold what an undo has to
    // bring back.
    EditHistory::Step step =
        EditHistory::clearing(state_, controls_.nt1->toPlainText().toStdString());
    WindowControls::run(controls_.chart.clsp1);
    if (recordChanged_) recordChanged_();
    remember(std::move(step), unsavedBefore);
}

// Replaces the clipboard's content with the picture but leaves the copy buffers alone, so Paste
// still works. The clipboard takes ownership of the mime data, hence the release().
void EditCommands::pcwg_Click() {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    // With the scale labels beside it, as the window shows them: a pasted graph says what it is.
    clipboard->setMimeData(
        chart::graphPictureMimeData(chart::graphPicture(state_, controls_, surface_)).release());
}

}  // namespace orvo::editing
