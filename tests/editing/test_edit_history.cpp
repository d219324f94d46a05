// The undo history on a RecorderState of its own: the memory bound with a full record, and a
// record changed behind its back.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "editing/edit_history.h"
#include "editing/span_edits.h"

namespace orvo::editing {
namespace {

// Both whole arrays, slots past the record's end included, and the place fields.
std::size_t fingerprint(const RecorderState& s) {
    const auto bytes = [](const std::vector<float>& v) {
        return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    };
    return std::hash<std::string_view>{}(bytes(s.recordCurrent)) ^
           (std::hash<std::string_view>{}(bytes(s.recordTemperature)) * 31) ^
           std::hash<float>{}(s.writeIndex);
}

RecorderState fullRecord() {
    RecorderState s;
    s.memorySize = 5'000'000;
    s.createRecordArrays();
    for (std::size_t i = 1; i < s.recordCurrent.size(); ++i) {
        s.recordCurrent[i] = static_cast<float>(i);
        s.recordTemperature[i] = static_cast<float>(i % 1000);
    }
    s.writeIndex = s.memorySize;
    s.plotEnd = s.writeIndex;
    return s;
}

TEST(EditHistory, StaysWithinItsBoundOnAFullRecordAndUndoesWhatItKept) {
    RecorderState s = fullRecord();
    EditHistory history;
    constexpr std::int64_t kSpan = 2'000'000;  // 16 MB of samples per step
    // Copy the first span, then alternately delete it and paste it back at the start.
    s.clipCurrent.assign(s.recordCurrent.begin(), s.recordCurrent.begin() + kSpan + 1);
    s.clipTemperature.assign(s.recordTemperature.begin(), s.recordTemperature.begin() + kSpan + 1);
    s.clipCount = static_cast<float>(kSpan);
    std::vector<std::size_t> states{fingerprint(s)};
    for (int k = 0; k < 8; ++k) {
        if (k % 2 == 0) {
            const SpanSamples span{1, kSpan, 1.0f};
            EditHistory::Step step = EditHistory::removal(s, span);
            removeSamples(s, span);
            history.push(std::move(step), s, true);
        } else {
            s.viewStart = 1;
            s.markStart = 0.2f;
            s.markEnd = 3;
            const PastePlan plan = planPaste(s);
            ASSERT_EQ(plan.outcome, PasteOutcome::Pasted);
            EditHistory::Step step = EditHistory::insertion(s, plan.at, plan.count);
            pasteBuffers(s);
            history.push(std::move(step), s, true);
        }
        states.push_back(fingerprint(s));
        EXPECT_LE(history.bytes(), EditHistory::kMaxBytes);
    }
    // 8 steps of 16 MB do not fit in 100 MB: the oldest went.
    const std::size_t kept = history.size();
    EXPECT_LT(kept, 8u);
    EXPECT_GE(kept, 5u);
    std::string notes;
    for (std::size_t k = 0; k < kept; ++k) {
        ASSERT_EQ(history.undo(s, notes), EditHistory::Outcome::Done);
        EXPECT_EQ(fingerprint(s), states[states.size() - 2 - k]) << "after undo " << k + 1;
    }
    EXPECT_EQ(history.undo(s, notes), EditHistory::Outcome::Nothing);
    for (std::size_t k = 0; k < kept; ++k) ASSERT_EQ(history.redo(s), EditHistory::Outcome::Done);
    EXPECT_EQ(fingerprint(s), states.back());
}

TEST(EditHistory, ARecordChangedBehindItsBackIsLeftAlone) {
    RecorderState s;
    s.memorySize = 1000;
    s.createRecordArrays();
    s.writeIndex = 501;
    s.plotEnd = 501;
    EditHistory history;
    const SpanSamples span{10, 20, 10.0f};
    EditHistory::Step step = EditHistory::removal(s, span);
    removeSamples(s, span);
    history.push(std::move(step), s, false);
    s.writeIndex += 3;  // samples stored after the edit
    const std::size_t before = fingerprint(s);
    std::string notes;
    EXPECT_EQ(history.undo(s, notes), EditHistory::Outcome::Stale);
    EXPECT_EQ(fingerprint(s), before);
    EXPECT_FALSE(history.canUndo());
    EXPECT_EQ(history.bytes(), 0u);
}

}  // namespace
}  // namespace orvo::editing
