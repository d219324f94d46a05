/*
 * Captures record edits as steps and replays them backwards or forwards within the two existing
 * sample arrays, which are never resized. A step is captured before its edit and pushed after it;
 * position_ separates done steps from undone ones, and undo and redo move it by one. Each step
 * fits only the record its neighbour left, so a mismatch found by undo or redo clears the whole
 * history. clean_ marks the position that matched the file and has to be adjusted whenever steps
 * are dropped.
 */
#include "editing/edit_history.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/numbers.h"

namespace orvo::editing {
namespace {

// The first free index, one past the last sample. Samples start at index 1, so a writeIndex of 11
// means samples 1 to 10.
std::int64_t endOf(const RecorderState& s) {
    return roundHalfEven(s.writeIndex);
}

// The shorter channel sets the limit, because the helpers below index both arrays alike and check
// no bounds themselves.
std::int64_t capacityOf(const RecorderState& s) {
    return static_cast<std::int64_t>(std::min(s.recordCurrent.size(), s.recordTemperature.size()));
}

// Copies count samples of both channels from the record at `from` into the step's buffers.
void take(const RecorderState& s, std::int64_t from, std::int64_t count,
          std::vector<float>& current, std::vector<float>& temperature) {
    const auto b = s.recordCurrent.begin() + from;
    const auto t = s.recordTemperature.begin() + from;
    current.assign(b, b + count);
    temperature.assign(t, t + count);
}

void put(RecorderState& s, std::int64_t at, const std::vector<float>& current,
         const std::vector<float>& temperature) {
    std::copy(current.begin(), current.end(), s.recordCurrent.begin() + at);
    std::copy(temperature.begin(), temperature.end(), s.recordTemperature.begin() + at);
}

void zero(RecorderState& s, std::int64_t from, std::int64_t count) {
    for (std::vector<float>* channel : {&s.recordCurrent, &s.recordTemperature})
        std::fill(channel->begin() + from, channel->begin() + from + count, 0.0f);
}

// Moves the samples [from, end) to start at `to`, both channels alike.
void shift(RecorderState& s, std::int64_t from, std::int64_t end, std::int64_t to) {
    const auto n = static_cast<std::size_t>(end - from);
    // memmove, because source and target overlap whenever the distance moved is shorter than the
    // block.
    for (std::vector<float>* channel : {&s.recordCurrent, &s.recordTemperature})
        std::memmove(channel->data() + to, channel->data() + from, n * sizeof(float));
}

}  // namespace

EditHistory::Step EditHistory::removal(const RecorderState& s, const SpanSamples& span) {
    Step step;
    step.kind = Kind::Removal;
    step.first = span.first;
    step.count = span.count;
    take(s, span.first, span.count, step.current, step.temperature);
    step.before = RecordPlace::of(s);
    return step;
}

EditHistory::Step EditHistory::insertion(const RecorderState& s, std::int64_t at,
                                         std::int64_t count) {
    Step step;
    step.kind = Kind::Insertion;
    step.first = at;
    // With samples 1 to 10 and 3 inserted at 4, the old samples 4 to 10 move to 7 to 13. Slots 11
    // to 13 are overwritten, and those are what is kept here. The caller must have checked that
    // the arrays reach that far.
    step.count = count;
    // The tail is about to be pushed over these slots past the record's end.
    take(s, endOf(s), count, step.current, step.temperature);
    step.before = RecordPlace::of(s);
    return step;
}

EditHistory::Step EditHistory::clearing(const RecorderState& s, std::string notes) {
    Step step;
    step.kind = Kind::Clearing;
    step.first = 1;
    // Delete all zeroes the whole arrays, also the slots past the record's end that earlier
    // edits left holding samples; a saved file carries those slots in its last block, so they
    // are kept too, up to the last one that is not plain zero.
    std::int64_t last = capacityOf(s) - 1;
    // Compares bits, not values: -0.0 equals 0.0 but has other bytes, and undo must restore the
    // exact bytes.
    const auto zeroBits = [](float v) { return std::bit_cast<std::uint32_t>(v) == 0; };
    while (last >= endOf(s) && zeroBits(s.recordCurrent[static_cast<std::size_t>(last)]) &&
           zeroBits(s.recordTemperature[static_cast<std::size_t>(last)]))
        --last;
    // Index 0 is left out, so the count equals the last index kept. With writeIndex 11 and a
    // leftover value in slot 14, the count is 14; with only zeros past the end it is 10.
    step.count = std::clamp<std::int64_t>(std::max(endOf(s) - 1, last), 0, capacityOf(s) - 1);
    take(s, 1, step.count, step.current, step.temperature);
    step.notes = std::move(notes);
    step.before = RecordPlace::of(s);
    return step;
}

void EditHistory::noteUnsaved(std::optional<bool> unsaved) {
    if (!unsaved) return;
    const auto here = static_cast<std::ptrdiff_t>(position_);
    // A saved record moves the mark here. An unsaved one removes the mark only if it stood here; a
    // mark at another position still holds and can be reached by undo or redo.
    if (!*unsaved)
        clean_ = here;
    else if (clean_ == here)
        clean_ = -1;
}

void EditHistory::push(Step step, const RecorderState& after, std::optional<bool> unsavedBefore) {
    step.after = RecordPlace::of(after);
    // Runs before the position moves, since the answer describes the record before this edit.
    noteUnsaved(unsavedBefore);
    while (steps_.size() > position_) {
        bytes_ -= steps_.back().bytes();
        steps_.pop_back();
    }
    // The matching state lay among the redo steps just dropped. Saved at position 3, undone to 1
    // and edited anew, the record cannot get back to it.
    if (clean_ > static_cast<std::ptrdiff_t>(position_)) clean_ = -1;
    if (step.bytes() > kMaxBytes) {
        // Cannot be kept; the older steps would undo onto a record they no longer fit.
        clear();
        return;
    }
    // No redo steps are left, so position_ equals the number of steps and cannot fall below zero
    // here. A mark at 0 is the state before the oldest step, which is lost with that step; higher
    // marks move down by one.
    while (!steps_.empty() && (steps_.size() >= kMaxSteps || bytes_ + step.bytes() > kMaxBytes)) {
        bytes_ -= steps_.front().bytes();
        steps_.pop_front();
        --position_;
        clean_ = clean_ > 0 ? clean_ - 1 : -1;
    }
    bytes_ += step.bytes();
    steps_.push_back(std::move(step));
    ++position_;
}

EditHistory::Outcome EditHistory::undo(RecorderState& s, std::string& notes) {
    if (!canUndo()) return Outcome::Nothing;
    Step& step = steps_[position_ - 1];
    const std::int64_t end = endOf(s);
    const std::int64_t endBefore = roundHalfEven(step.before.writeIndex);
    // The exact float comparison works because the place fields are plain copies. Both lengths
    // must fit the arrays, as the moves below reach up to the longer of the two.
    if (s.writeIndex != step.after.writeIndex || endBefore > capacityOf(s) || end > capacityOf(s)) {
        clear();
        return Outcome::Stale;
    }
    switch (step.kind) {
        case Kind::Removal:
            // The tail moves up first to free the gap. With 3 samples removed at 4 from 1 to 10,
            // the record ends at 8, so 4 to 7 go back to 7 to 10 and the kept samples fill 4 to 6.
            shift(s, step.first, end, step.first + step.count);
            put(s, step.first, step.current, step.temperature);
            break;
        case Kind::Insertion: {
            std::vector<float> current, temperature;
            // The inserted samples are saved before the tail slides over them, then swapped into
            // the step for redo. Both buffers have the same size, so bytes_ stays right.
            take(s, step.first, step.count, current, temperature);
            shift(s, step.first + step.count, end, step.first);
            put(s, endBefore, step.current, step.temperature);
            step.current.swap(current);
            step.temperature.swap(temperature);
            break;
        }
        case Kind::Clearing:
            put(s, 1, step.current, step.temperature);
            notes = step.notes;
            break;
    }
    step.before.applyTo(s);
    --position_;
    return Outcome::Done;
}

EditHistory::Outcome EditHistory::redo(RecorderState& s) {
    if (!canRedo()) return Outcome::Nothing;
    Step& step = steps_[position_];
    const std::int64_t end = endOf(s);
    const std::int64_t endAfter = roundHalfEven(step.after.writeIndex);
    if (s.writeIndex != step.before.writeIndex || endAfter > capacityOf(s) || end > capacityOf(s)) {
        clear();
        return Outcome::Stale;
    }
    switch (step.kind) {
        // Here end is the length before the removal. With end 11, first 4 and count 3, samples 7
        // to 10 move to 4 to 7 and slots 8 to 10 are zeroed.
        case Kind::Removal:
            shift(s, step.first + step.count, end, step.first);
            zero(s, end - step.count, step.count);  // as the edit leaves the slots it gave up
            break;
        case Kind::Insertion: {
            std::vector<float> current, temperature;
            // The slots past the end are read again before the tail covers them, so that the next
            // undo can put them back.
            take(s, end, step.count, current, temperature);
            shift(s, step.first, end, step.first + step.count);
            put(s, step.first, step.current, step.temperature);
            step.current.swap(current);
            step.temperature.swap(temperature);
            break;
        }
        case Kind::Clearing:
            zero(s, step.first, step.count);  // Delete all empties the arrays
            break;
    }
    step.after.applyTo(s);
    ++position_;
    return Outcome::Done;
}

// Sets clean_ to -1, not 0: with the steps gone no position is known to match the file, so
// unsavedNow() answers true until noteUnsaved() reports a saved record.
void EditHistory::clear() {
    steps_.clear();
    position_ = 0;
    clean_ = -1;
    bytes_ = 0;
}

}  // namespace orvo::editing
