#include "files/record_keeper.h"

#include <unistd.h>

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

void RecordKeeper::changed() {
    if (closed_) return;
    unsaved_ = state_.writeIndex > 1.0f;
    if (unsaved_)
        rewrite();
    else
        discarded();
}

void RecordKeeper::close() {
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
