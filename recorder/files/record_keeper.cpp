#include "files/record_keeper.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/numbers.h"
#include "files/posix_file.h"

namespace orvo::files {

RecordKeeper::RecordKeeper(RecorderState& state, std::string journalDirectory,
                           std::function<bool()> compensationOff, int journalFlushIntervalMs)
    : state_(state),
      journalPath_(journalPathFor(journalDirectory)),
      compensationOff_(std::move(compensationOff)),
      journalFlushIntervalMs_(journalFlushIntervalMs) {}

RecordKeeper::~RecordKeeper() = default;

void RecordKeeper::noticeFailedWrite() {
    if (!journal_ || generation_ == noticedGeneration_) return;
    if (journal_->written()) {
        noticedGeneration_ = generation_;
        error_.clear();
    } else if (journal_->failed()) {
        noticedGeneration_ = generation_;
        const std::string reason = journal_->lastError();
        if (reason != error_) std::fprintf(stderr, "Orvo: %s\n", reason.c_str());
        error_ = reason;
        retryAfter_ = std::chrono::steady_clock::now() + kRetryDelay;
    }
}

void RecordKeeper::samplesStored(int fromIndex) {
    edit_.reset();
    if (closed_) return;
    unsaved_ = true;
    const auto end = static_cast<int>(roundHalfEven(state_.writeIndex));
    noticeFailedWrite();
    // A journal whose write failed stores nothing more: the record is written out anew.
    if (journal_ && !journal_->failed() && journal_->endIndex() == fromIndex) {
        int i = fromIndex;
        while (i < end && journal_->append(state_.recordCurrent[static_cast<std::size_t>(i)],
                                           state_.recordTemperature[static_cast<std::size_t>(i)]))
            ++i;
        if (i == end) return;
        // Its queue is full: the writer has stored nothing for hours, so it is out of step.
    }
    // No journal yet, the record moved on some other way, or the journal fell behind: write it
    // out whole. After a failed attempt (a full disk) wait a while, so the ticks do not rewrite
    // the record each time.
    if (!error_.empty() && std::chrono::steady_clock::now() < retryAfter_) return;
    rewrite();
}

void RecordKeeper::saved() {
    edit_.reset();
    if (closed_) return;
    unsaved_ = false;
    if (journal_) journal_->remove();
    journal_.reset();
    // A journal left over from a failed rewrite goes too.
    ::unlink(journalPath_.c_str());
    error_.clear();
}

void RecordKeeper::discarded() {
    saved();
}

void RecordKeeper::edited(int at, int removed, int inserted) {
    edit_ = Edit{at, removed, inserted, static_cast<int>(roundHalfEven(state_.writeIndex))};
}

void RecordKeeper::changed() {
    const bool told = edit_.has_value();
    if (closed_) {
        edit_.reset();
        return;
    }
    unsaved_ = state_.writeIndex > 1.0f;
    if (!unsaved_)
        discarded();
    else if (!told || !rewriteEdited())
        rewrite();
    edit_.reset();
}

bool RecordKeeper::rewriteEdited() {
    const Edit e = *edit_;
    const auto end = static_cast<int>(roundHalfEven(state_.writeIndex));
    const auto held =
        static_cast<int>(std::min(state_.recordCurrent.size(), state_.recordTemperature.size()));
    // Only the edit that was just told, on the record the journal follows sample for sample.
    if (!journal_ || journal_->failed() || e.end != end || e.at < 1 || e.inserted < 0 ||
        e.removed < 0 || e.inserted > end - e.at || end > held ||
        journal_->endIndex() != end - e.inserted + e.removed)
        return false;
    RecordEdit edit;
    edit.at = e.at;
    edit.removed = e.removed;
    const auto from = static_cast<std::ptrdiff_t>(e.at);
    edit.current.assign(state_.recordCurrent.begin() + from,
                        state_.recordCurrent.begin() + from + e.inserted);
    edit.temperature.assign(state_.recordTemperature.begin() + from,
                            state_.recordTemperature.begin() + from + e.inserted);
    std::string reason;
    RecordSettings settings = settingsFromState(state_, compensationOff_ && compensationOff_());
    auto fresh = JournalWriter::startEdited(journalPath_, settings, std::move(edit), journal_,
                                            reason, journalFlushIntervalMs_);
    if (!fresh) return false;  // the journal keeps no copy that fits: written out whole
    journal_ = std::move(fresh);
    ++generation_;
    return true;
}

void RecordKeeper::close() {
    edit_.reset();
    journal_.reset();  // flushes what is pending and keeps the file
    closed_ = true;
}

void RecordKeeper::rewrite() {
    const auto end = static_cast<int>(roundHalfEven(state_.writeIndex));
    std::string reason;
    RecordSettings settings = settingsFromState(state_, compensationOff_ && compensationOff_());
    std::error_code ignored;
    std::filesystem::create_directories(directoryOf(journalPath_), ignored);
    // The record is copied here and written on the journal's own thread, so an edit of a long
    // record never waits for the disk. The old journal stays in place (and locked) until the
    // new one has replaced it under the same name.
    auto fresh =
        JournalWriter::start(journalPath_, settings, 1, end, state_.recordCurrent,
                             state_.recordTemperature, journal_, reason, journalFlushIntervalMs_);
    if (!fresh) {
        if (reason != error_) std::fprintf(stderr, "Orvo: %s\n", reason.c_str());
        error_ = reason;
        retryAfter_ = std::chrono::steady_clock::now() + kRetryDelay;
        // What the old journal holds stays on disk (it still rebuilds the start of the record);
        // it is only no longer appended to, since it is out of step with memory.
        journal_.reset();
        return;
    }
    journal_ = std::move(fresh);
    ++generation_;
}

void RecordKeeper::finishWrite() {
    if (journal_) journal_->flush();
    noticeFailedWrite();
}

std::string RecordKeeper::lastError() const {
    if (journal_ && (journal_->failed() || journal_->written())) return journal_->lastError();
    return error_;
}

}  // namespace orvo::files
