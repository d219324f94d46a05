// Keeps track of whether the record in memory holds samples that no data file has, and keeps
// the recovery journal of such a record: created with the first sample stored after the record
// was last saved, opened or given up, appended to with every further sample, rewritten when the
// record is edited, and deleted once the record is saved or deliberately given up.
//
// Widget-free: the window drives it from its handlers, a headless recorder from its loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/recorder_state.h"
#include "files/journal.h"

namespace orvo::files {

class RecordKeeper {
  public:
    // `journalDirectory`: where this process's journal lives (beside the settings).
    // `compensationOff`: the compensation mode to store with the record's settings.
    // `journalFlushIntervalMs`: see JournalWriter::create.
    RecordKeeper(RecorderState& state, std::string journalDirectory,
                 std::function<bool()> compensationOff,
                 int journalFlushIntervalMs = JournalWriter::kFlushIntervalMs);
    ~RecordKeeper();  // keeps an unsaved record's journal for the next start

    // True while the record holds samples that were stored, restored or edited since it was
    // last saved, opened or given up.
    bool unsaved() const { return unsaved_; }

    // The acquisition stored samples fromIndex .. writeIndex - 1.
    void samplesStored(int fromIndex);
    // The record was written to a data file: nothing left to protect.
    void saved();
    // The record was emptied or replaced on purpose (New, Open, Delete all, a memory or sample
    // rate change, Exit answered No).
    void discarded();
    // The record changed other than by acquisition (cut, paste, delete, a restored journal):
    // the journal is rewritten to hold exactly what is in memory.
    void changed();
    // Told just before changed() by an edit that replaced `removed` samples from record index
    // `at` with the `inserted` samples now there: the journal is then built from its own copy
    // of the record, and only the inserted samples are copied here. Any other call in between
    // forgets it.
    void edited(int at, int removed, int inserted);

    // The program ends without saving: the journal is flushed and closed and stays for the next
    // start; from now on nothing changes it (a handler still running cannot delete it).
    void close();
    // Waits until the journal's file holds the record (its write runs on the journal's thread):
    // for a caller that deletes another copy of the record once this one is safe.
    void finishWrite();

    // The journal of this process, or nullptr while there is nothing unsaved.
    const JournalWriter* journal() const { return journal_.get(); }
    std::string journalPath() const { return journalPath_; }
    // The last problem with the journal (empty while all is well); recording goes on regardless.
    std::string lastError() const;

  private:
    void rewrite();
    // The journal after the edit told by edited(), built from the old journal's copy; false
    // when that edit does not fit what the journal holds.
    bool rewriteEdited();
    // Takes in the outcome of the journal's background write once it is known.
    void noticeFailedWrite();

    RecorderState& state_;
    std::string journalPath_;
    std::function<bool()> compensationOff_;
    int journalFlushIntervalMs_;
    std::unique_ptr<JournalWriter> journal_;
    // Journals started so far, and the one whose write's outcome has been taken in.
    std::uint64_t generation_ = 0;
    std::uint64_t noticedGeneration_ = 0;
    struct Edit {
        int at, removed, inserted, end;  // end: the record's end just after the edit
    };
    std::optional<Edit> edit_;
    bool unsaved_ = false;
    bool closed_ = false;
    std::string error_;
    static constexpr std::chrono::seconds kRetryDelay{10};
    std::chrono::steady_clock::time_point retryAfter_;
};

}  // namespace orvo::files
