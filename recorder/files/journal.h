// The recovery journal: while a recording is unsaved, every stored sample is also appended to a
// journal file beside the settings, so that a crash or a power cut loses at most the last second
// of it. The journal holds the record's settings and the index of its first sample, then one
// pair of floats (current, temperature) per sample.
//
// Layout (little-endian): "ORVOJRN1", header length (u32), process id (i32), creation time in
// ms since 1970 (i64), index of the first sample (f32), the settings part of a data file record
// (the 36 leading bytes, the 2000 notes bytes and the 20 trailing bytes), CRC-32 of all of that;
// then the samples, 8 bytes each. A torn or damaged tail costs only the samples in it.
//
// Each recorder process writes its own journal (named after its process id and start time) and
// holds an exclusive lock on it while it runs; a journal nobody holds was left by a process that
// ended without saving, and is offered for recovery at the next start.
//
// Appending is cheap enough for the acquisition tick: samples go into a ring in memory without a
// lock, and a writer thread moves them to the file and flushes it to disk twice a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "files/data_file.h"

namespace orvo::files {

inline constexpr char kJournalSuffix[] = ".journal";

// What an edit did to the record: `removed` samples from record index `at` gave way to the
// samples in `current` and `temperature` (none for a cut or a delete).
struct RecordEdit {
    int at = 0;
    int removed = 0;
    std::vector<float> current;
    std::vector<float> temperature;
};

class JournalWriter {
  public:
    // How often the writer thread moves appended samples to the disk.
    static constexpr int kFlushIntervalMs = 500;

    // Writes a journal at `path` holding `settings` and the samples `current[i]`,
    // `temperature[i]` for i = startIndex .. endIndex - 1, flushed to disk, and locks it. The
    // file appears under its name only once complete, replacing any journal of this process.
    // `flushIntervalMs` is kFlushIntervalMs but for a benchmark that replays the recorder's
    // schedule faster than real time.
    static std::unique_ptr<JournalWriter> create(const std::string& path,
                                                 const RecordSettings& settings, int startIndex,
                                                 int endIndex, std::span<const float> current,
                                                 std::span<const float> temperature,
                                                 std::string& reason,
                                                 int flushIntervalMs = kFlushIntervalMs);
    // The same, but the file is written on the writer thread: this returns at once, with the
    // record's samples copied. Appending may begin at once; those samples follow the record into
    // the file once it is there. Until the new file has replaced it, `predecessor` (the journal
    // this one replaces, or nullptr) keeps the old one on the disk and locked, so a crash at any
    // moment leaves either the old record or the new one. The write's failure shows in failed()
    // and lastError(); the old journal then stays. nullptr with `reason` only when the record is
    // inconsistent (predecessor then untouched).
    static std::unique_ptr<JournalWriter> start(const std::string& path,
                                                const RecordSettings& settings, int startIndex,
                                                int endIndex, std::span<const float> current,
                                                std::span<const float> temperature,
                                                std::unique_ptr<JournalWriter>& predecessor,
                                                std::string& reason,
                                                int flushIntervalMs = kFlushIntervalMs);
    // The same after an edit that replaced `edit.removed` samples from record index `edit.at`
    // with the samples in `edit.current` and `edit.temperature`, when `predecessor` holds the
    // record as it was just before: the writer thread builds the edited record from the
    // predecessor's copy of it, so the window thread copies only the inserted samples. nullptr
    // with `reason` when the predecessor cannot give that record (it is out of step with the
    // edit, or keeps no copy): the caller then hands the whole record to start().
    static std::unique_ptr<JournalWriter> startEdited(const std::string& path,
                                                      const RecordSettings& settings,
                                                      RecordEdit edit,
                                                      std::unique_ptr<JournalWriter>& predecessor,
                                                      std::string& reason,
                                                      int flushIntervalMs = kFlushIntervalMs);
    ~JournalWriter();  // finishes the write, flushes what is pending and keeps the file

    // Queues one sample; the writer thread stores it within the flush interval. Never waits for
    // that thread or the disk: the samples go into a ring that the writer thread empties. False
    // when the ring is full (the disk has refused the journal for hours): the sample is then
    // not queued. Only one thread appends.
    bool append(float current, float temperature);
    // Moves what is queued to the disk now, once the journal's record is written.
    void flush();
    // Deletes the journal (the record was saved or given up). By the appending thread.
    void remove();

    const std::string& path() const { return path_; }
    // Index the next appended sample will have.
    int endIndex() const { return endIndex_; }
    // True once the journal's file holds the record it was created with.
    bool written() const { return phase_.load(std::memory_order_acquire) == Phase::Written; }
    // True when that write failed: appended samples then never reach the disk.
    bool failed() const { return phase_.load(std::memory_order_acquire) == Phase::Failed; }
    // The last write error of the writer thread, empty while all is well.
    std::string lastError() const;

  private:
    // 3.6 hours at 5 samples a second.
    static constexpr std::uint64_t kRingSamples = 1 << 16;

    enum class Phase { Writing, Written, Failed };

    JournalWriter() = default;
    // Writes the whole journal under a temporary name and puts it in place; the open, locked
    // descriptor, or -1 with `reason`. Gives up (-1, empty reason) once `cancelled` is set.
    // `current` and `temperature` hold the samples from startIndex on.
    static int writeWhole(const std::string& path, const RecordSettings& settings, int startIndex,
                          std::span<const float> current, std::span<const float> temperature,
                          const std::atomic<bool>* cancelled, std::string& reason);
    void writeRecordThenRun();
    // Builds the edited record from the predecessor's copy (on the writer thread, once the
    // predecessor has stopped); false with `reason` when that copy does not fit the edit.
    bool applyEdit(std::string& reason);
    void run();
    void writePending();
    // Adds the samples appended up to `head` to the copy of the record, where one is kept.
    void copyAppended(std::uint64_t head);
    void reserveForTheRecord();
    void stop();

    // The appending side, apart from the writer's so that neither makes the other's line move.
    alignas(64) std::vector<float> ring_;  // current, temperature of each queued sample
    std::atomic<std::uint64_t> head_{0};   // samples appended so far
    int endIndex_ = 1;
    // The writing side: one writer at a time (the thread, or flush()).
    alignas(64) std::atomic<std::uint64_t> tail_{0};  // samples on the disk so far
    std::mutex writeMutex_;
    std::vector<float> staging_;
    std::string path_;
    int fd_ = -1;
    int flushIntervalMs_ = kFlushIntervalMs;
    mutable std::mutex mutex_;  // stopping_ and error_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string error_;
    std::thread thread_;
    // The record the writer thread puts into the file first (start()), and what it replaces.
    std::atomic<Phase> phase_{Phase::Written};
    RecordSettings settings_{};
    int startIndex_ = 1;
    // The record from startIndex_ on, kept after the write and followed by every appended
    // sample, so that the next edit's journal is built from it instead of a copy of the whole
    // record made on the window thread. Guarded by copyMutex_ once the record is written
    // (before that only the writer thread touches it).
    std::mutex copyMutex_;
    bool keepsCopy_ = false;
    std::uint64_t copied_ = 0;    // appended samples that are in the copy
    std::size_t copyBefore_ = 0;  // startEdited(): samples in the predecessor's copy
    std::vector<float> current_;
    std::vector<float> temperature_;
    std::optional<RecordEdit> edit_;  // startEdited(): applied to the predecessor's copy
    std::unique_ptr<JournalWriter> predecessor_;
    // Shared along a chain of journals that replace each other: remove() gives all their
    // pending writes up.
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A journal's content rebuilt as a recording: settings (writeIndex = first index + samples
// restored) and arrays with bounds 0..memorySize.
struct RecoveredJournal {
    LoadedRecording recording;
    int startIndex = 1;
    std::size_t samples = 0;
    bool damagedTail = false;  // bytes after the last whole sample, or a sample not a number
    std::int64_t createdMs = 0;
    int processId = 0;
};

// Checks a journal image in memory and rebuilds it; false with a reason when the header is not
// usable (nothing can be restored then).
bool parseJournal(std::span<const unsigned char> bytes, RecoveredJournal& out, std::string& reason);

// A journal left by a process that no longer runs, locked by this process while it decides.
class OrphanJournal {
  public:
    ~OrphanJournal();
    OrphanJournal(const OrphanJournal&) = delete;
    OrphanJournal& operator=(const OrphanJournal&) = delete;

    const std::string& path() const { return path_; }
    bool read(RecoveredJournal& out, std::string& reason);
    void remove();

  private:
    friend std::vector<std::unique_ptr<OrphanJournal>> findOrphanJournals(const std::string&);
    OrphanJournal(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
};

// The journals in `directory` that no running process holds, newest first.
std::vector<std::unique_ptr<OrphanJournal>> findOrphanJournals(const std::string& directory);

// Deletes the half-written journals ("<journal>.journal.new") in `directory` that a recorder
// killed while writing one left behind: only files of this user named as a recorder names them,
// whose process no longer runs and which nobody holds locked. Recovery never reads them: the
// journal they were to replace is still in place. The names of those deleted.
std::vector<std::string> removeAbandonedJournalWrites(const std::string& directory);

// The journal name of this process in `directory`; the same for the whole life of the process.
std::string journalPathFor(const std::string& directory);

}  // namespace orvo::files
