// Undo and redo of the record edits (Cut, Delete, Paste, Delete all), widget-free.
//
// A step keeps only what its edit took away or overwrote, never a copy of the whole record:
// - a removal (Cut, Delete) keeps the removed samples;
// - an insertion (Paste) keeps the slots past the record's end that the inserted samples pushed
//   the tail over while it is done, and the inserted samples while it is undone;
// - a clearing (Delete all) keeps the recorded samples and the notes.
// Undoing puts back the very bytes the record held before the edit, including the slots past its
// end that a data file's last block carries, so a Save after an undo writes the file a Save
// before the edit would have written.
//
// The history holds at most kMaxSteps steps and kMaxBytes bytes of samples and notes; the oldest
// steps go first. A Delete all of a full five-million-sample record is a 40 MB step, so two of
// them fit together with the small steps of ordinary span edits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/recorder_state.h"
#include "editing/span_edits.h"

namespace orvo::editing {

// The fields of the record and its view that an edit changes besides the samples.
struct RecordPlace {
    float writeIndex = 1;
    float plotEnd = 1;
    float viewStart = 1;
    float plotColumn = 1;

    static RecordPlace of(const RecorderState& s) {
        return {s.writeIndex, s.plotEnd, s.viewStart, s.plotColumn};
    }
    void applyTo(RecorderState& s) const {
        s.writeIndex = writeIndex;
        s.plotEnd = plotEnd;
        s.viewStart = viewStart;
        s.plotColumn = plotColumn;
    }
    bool operator==(const RecordPlace&) const = default;
};

class EditHistory {
  public:
    static constexpr std::size_t kMaxSteps = 100;
    static constexpr std::size_t kMaxBytes = 100'000'000;

    enum class Kind { Removal, Insertion, Clearing };

    struct Step {
        Kind kind = Kind::Removal;
        std::int64_t first = 0;  // record index the removed or inserted samples start at
        std::int64_t count = 0;  // number of samples removed, inserted or cleared
        std::vector<float> current;
        std::vector<float> temperature;
        std::string notes;  // the notes box's text before a Delete all
        RecordPlace before;
        RecordPlace after;
        std::size_t bytes() const {
            return (current.size() + temperature.size()) * sizeof(float) + notes.size();
        }
    };

    // Steps captured just before their edit runs; `after` is filled in by push.
    static Step removal(const RecorderState& s, const SpanSamples& span);
    static Step insertion(const RecorderState& s, std::int64_t at, std::int64_t count);
    static Step clearing(const RecorderState& s, std::string notes);

    // Adds a step once its edit has run; `unsavedBefore`: whether the record held unsaved
    // changes just before the edit (see noteUnsaved). Drops the steps that could be redone.
    void push(Step step, const RecorderState& after, std::optional<bool> unsavedBefore);

    bool canUndo() const { return position_ > 0; }
    bool canRedo() const { return position_ < steps_.size(); }

    // What the record looks like now, as far as saving goes: the history learns from it where the
    // record matched its file (a Save in between moves that point). Nothing, for an empty record:
    // it has nothing to protect, which says nothing about the file.
    void noteUnsaved(std::optional<bool> unsaved);

    enum class Outcome {
        Done,
        Nothing,  // nothing to undo or redo
        Stale,    // the record no longer is what the step left (history cleared, nothing done)
    };
    // Undo and redo change the samples and the place fields only; the caller shows the result.
    // `notes`: after undoing a Delete all, the notes to put back; otherwise left as it is.
    Outcome undo(RecorderState& s, std::string& notes);
    Outcome redo(RecorderState& s);
    // Whether the record now differs from its file (after an undo or a redo).
    bool unsavedNow() const { return clean_ != static_cast<std::ptrdiff_t>(position_); }
    // The kind of the step that Undo (Redo) would act on.
    Kind undoKind() const { return steps_[position_ - 1].kind; }
    Kind redoKind() const { return steps_[position_].kind; }
    // The step that Undo (Redo) would act on; only while canUndo() (canRedo()).
    const Step& undoStep() const { return steps_[position_ - 1]; }
    const Step& redoStep() const { return steps_[position_]; }

    void clear();
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return steps_.size(); }

  private:
    std::deque<Step> steps_;
    std::size_t position_ = 0;  // steps_[0 .. position_) are done, the rest undone
    std::ptrdiff_t clean_ = 0;  // the position where the record matched its file; -1: none
    std::size_t bytes_ = 0;
};

}  // namespace orvo::editing
