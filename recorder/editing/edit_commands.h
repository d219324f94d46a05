// The Edit menu and the editing tool buttons: Copy, Cut, Paste, Delete, Delete all and Copy
// Wave Graph to Clipboard. The record arithmetic is in span_edits.*; this class adds the system
// clipboard, the busy pointer, the scroll bar and the redraw.
#pragma once

#include <cstdint>
#include <functional>

#include "base/recorder_state.h"
#include "base/window_controls.h"
#include "chart/chart_surface.h"
#include "editing/edit_history.h"
#include "editing/span_edits.h"

namespace orvo::editing {

class EditCommands {
  public:
    // recordChanged runs after every edit that changed the recorded samples (Cut, Paste,
    // Delete, Delete all): the one place where the rest of the program learns that the record
    // differs from what was last saved.
    EditCommands(RecorderState& state, WindowControls& controls, chart::ChartSurface& surface,
                 std::function<void()> recordChanged = {});

    // Connects the Edit menu items and the tool buttons to the handlers below.
    void connectHandlers(QObject* context);

    void ccopy_Click();
    void ccut_Click();
    void cpaste_Click();
    void cdeleta_Click();
    void pcopy_Click() { ccopy_Click(); }
    void pcut_Click() { ccut_Click(); }
    void ppaste_Click() { cpaste_Click(); }
    void pdelete_Click() { cdeleta_Click(); }
    void pcleara_Click();
    void pcwg_Click();
    // Edit, Undo and Redo: take back the last record edit, or make it again.
    void pundo_Click();
    void predo_Click();

    void setRecordChanged(std::function<void()> recordChanged) {
        recordChanged_ = std::move(recordChanged);
    }
    // Runs just before the change notice of an edit, undo or redo that replaced `removed`
    // samples from record index `at` with `inserted` others (the samples behind them moved):
    // what the recovery journal needs to follow the edit without a copy of the whole record.
    using RecordEdited =
        std::function<void(std::int64_t at, std::int64_t removed, std::int64_t inserted)>;
    void setRecordEdited(RecordEdited recordEdited) { recordEdited_ = std::move(recordEdited); }
    // How undo and redo learn and set whether the record differs from its file: `unsaved`
    // answers now, `restored(unsaved)` runs after an undo or redo with the state to take (the
    // journal rewritten while unsaved, dropped when the record is back to what its file holds).
    void setSavedState(std::function<bool()> unsaved, std::function<void(bool)> restored) {
        unsaved_ = std::move(unsaved);
        restored_ = std::move(restored);
    }

    // Forgets every step: the record was replaced or emptied other than by an edit, or new
    // samples were stored.
    void clearHistory();
    const EditHistory& history() const { return history_; }

  private:
    // Copy's work; the samples it took, or nothing when the span is not on the record.
    std::optional<SpanSamples> copyMarkedSpan();
    // After the record changed: the scroll bar, the whole redraw and the change notice.
    void showChangedRecord();
    void setBusy();
    void restorePointer();
    void remember(EditHistory::Step step, std::optional<bool> unsavedBefore);
    void tellEdited(std::int64_t at, std::int64_t removed, std::int64_t inserted) const {
        if (recordEdited_) recordEdited_(at, removed, inserted);
    }
    // Whether the record differs from its file; nothing for an empty record.
    std::optional<bool> unsavedNow() const {
        if (!(state_.writeIndex > 1.0f)) return std::nullopt;
        return unsaved_ && unsaved_();
    }
    // The scroll bar and the redraw after an undo or redo, then the saved state.
    void showRestoredRecord(const RecordPlace& place);
    void updateUndoItems();

    RecorderState& state_;
    WindowControls& controls_;
    chart::ChartSurface& surface_;
    std::function<void()> recordChanged_;
    RecordEdited recordEdited_;
    std::function<bool()> unsaved_;
    std::function<void(bool)> restored_;
    EditHistory history_;
};

}  // namespace orvo::editing
