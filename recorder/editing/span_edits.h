// The edits of the record as plain functions on RecorderState: which samples a marked span
// takes, the clipboard text table, the copy buffers, and removing and inserting samples. The
// window's edit commands (edit_commands.*) call these and do the redrawing around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/recorder_state.h"

namespace orvo::editing {

// The recorded samples a marked span takes: `count` consecutive record indices from `first`,
// and the record position of the span's lower end, from which the table's times are counted.
struct SpanSamples {
    std::int64_t first = 0;
    std::int64_t count = 0;
    float lowPosition = 0.0f;
};

// True when both ends of the marked span lie on the record (record positions above 0 and below
// writeIndex) and the ends differ: the precondition of Copy, Cut, Delete and Paste.
bool spanIsOnRecord(const RecorderState& s);

// The samples Copy, Cut and Delete act on: positions P = P_lo, P_lo + 1, ... below P_hi, each
// one sample, never past the last recorded one. Nothing when the span is not on the record.
std::optional<SpanSamples> markedSamples(const RecorderState& s);

// The clipboard's text table of the samples: a header, then per sample its time, current,
// concentration and temperature, TAB separated, CR LF ended, the degree sign in UTF-8. The
// current is compensated when `compensation` is on; the temperature is always the recorded one.
std::string clipboardTable(const RecorderState& s, const SpanSamples& span, bool compensation);

// Appends value in fixed notation with `decimals` places, rounded as the number pictures round
// ("0.0", "0.00"); a value that rounds to zero has no minus sign.
void appendFixed(std::string& out, float value, int decimals);

// Puts the raw recorded samples of the span into clipCurrent, clipTemperature and clipCount.
void fillCopyBuffers(RecorderState& s, const SpanSamples& span);

// Removes the samples from the record: the later ones move down to close the gap, writeIndex
// goes down by their number and plotEnd follows it.
void removeSamples(RecorderState& s, const SpanSamples& span);

enum class PasteOutcome {
    NotApplicable,  // no span on the record or fewer than two buffered samples: nothing done
    NoRoom,         // the grown record would pass the memory: nothing done
    Pasted,
};

// What Paste would do now: its outcome and, when it would paste, the record index it inserts at
// and how many samples it inserts.
struct PastePlan {
    PasteOutcome outcome = PasteOutcome::NotApplicable;
    std::int64_t at = 0;
    std::int64_t count = 0;
};
PastePlan planPaste(const RecorderState& s);

// Inserts all buffered samples in front of the sample at the span's lower end; the record grows
// by clipCount and plotEnd becomes writeIndex - 1. The buffers stay as they are.
PasteOutcome pasteBuffers(RecorderState& s);

}  // namespace orvo::editing
