/*
 * Keeps a crash-proof copy of the recording on disk and finds the copies that dead recorders left.
 * A JournalWriter writes a checksummed header and the samples so far to a temporary file, renames
 * it into place, then appends new samples from a background thread. The window thread hands
 * samples over through a ring buffer that only the writer empties. A writer that replaces another
 * owns it as its predecessor until the new file is in place. A file lock tells live journals from
 * abandoned ones, which findOrphanJournals() collects and parseJournal() turns back into a
 * recording.
 */
#include "files/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "files/posix_file.h"

namespace orvo::files {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the journal is written straight from little-endian numbers");

constexpr char kMagic[8] = {'O', 'R', 'V', 'O', 'J', 'R', 'N', '1'};
// The journal header keeps a data file record without its two sample blocks: the 36 bytes before
// the current samples, the 2000 note bytes and the 20 bytes from temperatureSpan to the end, 2056
// in all.
constexpr std::size_t kSettingsLead = offsets::currentBlock;                    // 36
constexpr std::size_t kSettingsTail = kRecordBytes - offsets::temperatureSpan;  // 20
constexpr std::size_t kSettingsPart = kSettingsLead + kNotesBytes + kSettingsTail;
// The 28 bytes in front of the settings are the magic (8), header length (4), process id (4),
// creation time (8) and first sample index (4). The checksum therefore sits at 2084 and the
// samples begin at 2088.
constexpr std::size_t kCrcAt = 28 + kSettingsPart;
constexpr std::size_t kHeaderBytes = kCrcAt + 4;
// One sample is a current float followed by its temperature float; both the writer and
// parseJournal() count the body in these units.
constexpr std::size_t kSampleBytes = 8;

// Wall-clock milliseconds since 1970, because the value must still mean something to a later
// process that shows it to the user.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<unsigned char> header(const RecordSettings& settings, int startIndex) {
    std::vector<unsigned char> h(kHeaderBytes, 0);
    std::memcpy(h.data(), kMagic, sizeof kMagic);
    const auto length = static_cast<std::uint32_t>(kHeaderBytes);
    std::memcpy(h.data() + 8, &length, 4);
    const auto pid = static_cast<std::int32_t>(::getpid());
    std::memcpy(h.data() + 12, &pid, 4);
    const std::int64_t created = nowMs();
    std::memcpy(h.data() + 16, &created, 8);
    // Stored as a float like the indexes in the settings; whole numbers up to 16777216 are exact,
    // well above the largest memory size of 5000000.
    const auto start = static_cast<float>(startIndex);
    std::memcpy(h.data() + 24, &start, 4);
    // Encoding into a full 22064-byte record and copying three pieces out lets the journal share
    // the data file's field layout; parseJournal() puts the pieces back in the same places.
    std::vector<unsigned char> record(kRecordBytes, 0);
    encodeSettings(settings, record.data());
    unsigned char* p = h.data() + 28;
    std::memcpy(p, record.data(), kSettingsLead);
    std::memcpy(p + kSettingsLead, record.data() + offsets::notesText, kNotesBytes);
    std::memcpy(p + kSettingsLead + kNotesBytes, record.data() + offsets::temperatureSpan,
                kSettingsTail);
    // Covers everything before the checksum itself, bytes 0 to 2083. The samples are not covered,
    // since they keep growing after the header is written.
    const auto crc = static_cast<std::uint32_t>(crc32(0L, h.data(), kCrcAt));
    std::memcpy(h.data() + kCrcAt, &crc, 4);
    return h;
}

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

}  // namespace

std::string journalPathFor(const std::string& directory) {
    // The name is made once per process, so every later journal in the same directory gets the
    // same path and replaces the earlier one by rename.
    static const std::string name =
        "orvo-" + std::to_string(::getpid()) + "-" + std::to_string(nowMs()) + kJournalSuffix;
    return directory + "/" + name;
}

namespace {

// The record is the half-open range startIndex to endIndex - 1, so equal indexes mean an empty
// record and endIndex may equal the array size. Index 0 is refused because samples start at 1.
bool consistent(int startIndex, int endIndex, std::span<const float> current,
                std::span<const float> temperature) {
    return startIndex >= 1 && endIndex >= startIndex &&
           static_cast<std::size_t>(endIndex) <= current.size() &&
           static_cast<std::size_t>(endIndex) <= temperature.size();
}

}  // namespace

// Returns the open, locked descriptor, which the caller then owns, or -1 with the temporary file
// gone. A cancelled write also returns -1 but leaves `reason` as it was, since nothing went wrong.
int JournalWriter::writeWhole(const std::string& path, const RecordSettings& settings,
                              int startIndex, std::span<const float> current,
                              std::span<const float> temperature,
                              const std::atomic<bool>* cancelled, std::string& reason) {
    // Writing beside the target means that a crash at any moment leaves either the earlier journal
    // or the complete new one under `path`, not a mixture.
    const std::string temp = path + ".new";
    // O_CLOEXEC matters for the lock too: a program started from this process would otherwise
    // inherit the descriptor and keep the lock after the recorder has died.
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto fail = [&](int error) {
        if (error != 0)
            reason = "Cannot write the journal " + quoted(path) + ": " + std::strerror(error) + ".";
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return -1;
    };
    if (fd < 0) return fail(errno);
    // Held for the life of this process (or until the journal goes): a journal nobody holds
    // was left behind by a recorder that ended without saving.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);

    const std::vector<unsigned char> head = header(settings, startIndex);
    if (!writeAll(fd, head.data(), head.size())) return fail(errno);
    std::vector<float> chunk;
    // 65536 samples make 512 KiB per write, and the cancel flag is looked at before each of them,
    // so remove() does not wait for a whole recording of millions of samples.
    constexpr int kChunkSamples = 65536;
    const std::size_t samples = std::min(current.size(), temperature.size());
    for (std::size_t i = 0; i < samples; i += kChunkSamples) {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) return fail(0);
        const std::size_t count = std::min<std::size_t>(kChunkSamples, samples - i);
        chunk.resize(count * 2);
        for (std::size_t k = 0; k < count; ++k) {
            chunk[2 * k] = current[i + k];
            chunk[2 * k + 1] = temperature[i + k];
        }
        if (!writeAll(fd, chunk.data(), chunk.size() * sizeof(float))) return fail(errno);
    }
    // The data must reach the disk before the rename; otherwise a power failure could leave the
    // final name on a file whose contents were not stored. The lock belongs to the open file, not
    // its name, so it survives the rename.
    if (::fdatasync(fd) != 0) return fail(errno);
    if (cancelled && cancelled->load(std::memory_order_relaxed)) return fail(0);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    syncDirectory(directoryOf(path));
    return fd;
}

// Writes the first file on the calling thread, so success means the journal already exists. Use
// start() where the caller cannot wait for the disk.
std::unique_ptr<JournalWriter> JournalWriter::create(const std::string& path,
                                                     const RecordSettings& settings, int startIndex,
                                                     int endIndex, std::span<const float> current,
                                                     std::span<const float> temperature,
                                                     std::string& reason, int flushIntervalMs) {
    if (!consistent(startIndex, endIndex, current, temperature)) {
        reason = "Cannot write the journal " + quoted(path) + ": the record is inconsistent.";
        return nullptr;
    }
    const auto first = static_cast<std::size_t>(startIndex);
    const auto count = static_cast<std::size_t>(endIndex - startIndex);
    const int fd = writeWhole(path, settings, startIndex, current.subspan(first, count),
                              temperature.subspan(first, count), nullptr, reason);
    if (fd < 0) return nullptr;
    std::unique_ptr<JournalWriter> writer(new JournalWriter());
    writer->ring_.assign(2 * kRingSamples, 0.0f);
    writer->path_ = path;
    writer->fd_ = fd;
    writer->endIndex_ = endIndex;
    writer->flushIntervalMs_ = flushIntervalMs;
    writer->cancelled_ = std::make_shared<std::atomic<bool>>(false);
    // Started last, when every field the thread reads is set. The plain pointer stays valid
    // because the destructor joins the thread before the members go.
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
    return writer;
}

// Returns before anything is on disk; the file is written by the new thread, and a failure there
// shows in the phase and lastError(). On success `predecessor` has been moved into the new writer;
// when null is returned the caller still owns it.
std::unique_ptr<JournalWriter> JournalWriter::start(const std::string& path,
                                                    const RecordSettings& settings, int startIndex,
                                                    int endIndex, std::span<const float> current,
                                                    std::span<const float> temperature,
                                                    std::unique_ptr<JournalWriter>& predecessor,
                                                    std::string& reason, int flushIntervalMs) {
    if (!consistent(startIndex, endIndex, current, temperature)) {
        reason = "Cannot write the journal " + quoted(path) + ": the record is inconsistent.";
        return nullptr;
    }
    std::unique_ptr<JournalWriter> writer(new JournalWriter());
    writer->ring_.assign(2 * kRingSamples, 0.0f);
    writer->path_ = path;
    writer->endIndex_ = endIndex;
    writer->flushIntervalMs_ = flushIntervalMs;
    writer->phase_.store(Phase::Writing, std::memory_order_relaxed);
    writer->settings_ = settings;
    writer->startIndex_ = startIndex;
    // The copy is what the window thread pays here: the record may change again at once.
    // The buffers of a journal whose write is over are reused: fresh memory of that size costs
    // more in page faults than the copy itself.
    if (predecessor && predecessor->phase_.load(std::memory_order_acquire) != Phase::Writing) {
        // Only the capacity is wanted, as assign() below overwrites the contents. A predecessor
        // still in its Writing phase is left alone because its thread is reading these vectors.
        // Clearing keepsCopy_ stops it from appending to the vectors it has lost.
        std::lock_guard lock(predecessor->copyMutex_);
        writer->current_ = std::move(predecessor->current_);
        writer->temperature_ = std::move(predecessor->temperature_);
        predecessor->keepsCopy_ = false;
    }
    writer->current_.assign(current.begin() + startIndex, current.begin() + endIndex);
    writer->temperature_.assign(temperature.begin() + startIndex, temperature.begin() + endIndex);
    writer->reserveForTheRecord();
    writer->keepsCopy_ = true;
    // The whole chain of writers shares one flag, so remove() on the newest also cuts short a
    // predecessor's write that the new thread is waiting for.
    writer->cancelled_ =
        predecessor ? predecessor->cancelled_ : std::make_shared<std::atomic<bool>>(false);
    writer->predecessor_ = std::move(predecessor);
    writer->thread_ = std::thread([w = writer.get()] { w->writeRecordThenRun(); });
    return writer;
}

// Builds the new journal from the predecessor's copy and the edit alone, so the window thread does
// not copy the recording. The checks here need only indexes; the edit itself is applied later by
// applyEdit() on the new thread. On refusal the caller keeps `predecessor`.
std::unique_ptr<JournalWriter> JournalWriter::startEdited(
    const std::string& path, const RecordSettings& settings, RecordEdit edit,
    std::unique_ptr<JournalWriter>& predecessor, std::string& reason, int flushIntervalMs) {
    const auto outOfStep = [&] {
        reason = "Cannot write the journal " + quoted(path) + ": it is out of step with the edit.";
        return nullptr;
    };
    if (!predecessor) return outOfStep();
    {
        std::lock_guard lock(predecessor->copyMutex_);
        if (!predecessor->keepsCopy_) return outOfStep();
    }
    const int start = predecessor->startIndex_;
    // Counts samples still waiting in the predecessor's ring as well, since append() advances it
    // at once.
    const int endBefore = predecessor->endIndex_;
    const auto inserted = static_cast<int>(edit.current.size());
    // Comparing removed with endBefore - at also refuses an `at` beyond the end, where the
    // difference is negative. With an end of 101, 5 removed and 8 inserted the new end is 104,
    // which must not exceed memorySize.
    if (edit.at < start || edit.removed < 0 || edit.removed > endBefore - edit.at ||
        edit.temperature.size() != edit.current.size() ||
        static_cast<float>(endBefore - edit.removed + inserted) > settings.memorySize)
        return outOfStep();
    std::unique_ptr<JournalWriter> writer(new JournalWriter());
    writer->ring_.assign(2 * kRingSamples, 0.0f);
    writer->path_ = path;
    writer->endIndex_ = endBefore - edit.removed + inserted;
    writer->flushIntervalMs_ = flushIntervalMs;
    writer->phase_.store(Phase::Writing, std::memory_order_relaxed);
    writer->settings_ = settings;
    writer->startIndex_ = start;
    writer->keepsCopy_ = true;
    // The size the predecessor's copy must reach once its ring has been drained; applyEdit()
    // refuses to edit a copy of any other length.
    writer->copyBefore_ = static_cast<std::size_t>(endBefore - start);
    writer->edit_ = std::move(edit);
    writer->cancelled_ = predecessor->cancelled_;
    writer->predecessor_ = std::move(predecessor);
    writer->thread_ = std::thread([w = writer.get()] { w->writeRecordThenRun(); });
    return writer;
}

void JournalWriter::reserveForTheRecord() {
    // Room for every sample the memory holds, so that following the appended samples never
    // moves the copy.
    const auto room = static_cast<std::size_t>(std::max(settings_.memorySize, 0.0f));
    // Buffers taken over from a predecessor with the same memory size already have this capacity,
    // so the call then costs nothing.
    current_.reserve(room);
    temperature_.reserve(room);
}

// Runs on the new writer's thread, after the predecessor has been stopped and has drained its ring
// into its copy. It takes that copy over by move, so the predecessor can serve only one edit.
bool JournalWriter::applyEdit(std::string& reason) {
    JournalWriter& before = *predecessor_;
    {
        std::lock_guard lock(before.copyMutex_);
        // Every sample the predecessor was given is in its copy once it has stopped; anything
        // else means the copy is not the record the edit was made on.
        if (!before.keepsCopy_ || before.current_.size() != copyBefore_ ||
            before.temperature_.size() != copyBefore_) {
            reason = "Cannot write the journal " + quoted(path_) +
                     ": the record before the edit is no longer at hand.";
            return false;
        }
        current_ = std::move(before.current_);
        temperature_ = std::move(before.temperature_);
        before.keepsCopy_ = false;
    }
    // The copy starts at startIndex_, not at 0: with a start of 1, an edit at index 10 touches
    // element 9.
    const auto at = static_cast<std::size_t>(edit_->at - startIndex_);
    const auto removed = static_cast<std::size_t>(edit_->removed);
    for (auto [copy, inserted] :
         {std::pair{&current_, &edit_->current}, std::pair{&temperature_, &edit_->temperature}}) {
        // Overwrite what the two spans share, then move the tail once.
        const std::size_t shared = std::min(removed, inserted->size());
        // With 3 removed and 5 inserted at element 9, elements 9 to 11 are overwritten and 2 more
        // are inserted at 12. With 5 removed and 3 inserted, the same three are overwritten and
        // the 2 from element 12 on are erased.
        std::copy_n(inserted->begin(), shared, copy->begin() + static_cast<std::ptrdiff_t>(at));
        const auto past = copy->begin() + static_cast<std::ptrdiff_t>(at + shared);
        if (removed > shared)
            copy->erase(past, past + static_cast<std::ptrdiff_t>(removed - shared));
        else
            copy->insert(past, inserted->begin() + static_cast<std::ptrdiff_t>(shared),
                         inserted->end());
    }
    edit_.reset();
    reserveForTheRecord();
    return true;
}

// Thread body for start() and startEdited(). Samples appended meanwhile wait in the ring and are
// stored by run() afterwards, behind the ones written here.
void JournalWriter::writeRecordThenRun() {
    std::string reason;
    bool built = true;
    if (predecessor_) {
        // The journal being replaced first finishes its own write and stores the samples it
        // was given before the edit: until the rename below, it is what a crash leaves.
        predecessor_->stop();
        // The stopped thread has already made a last attempt; this one gives samples whose write
        // failed then another chance, and brings the copy up to date for applyEdit().
        predecessor_->writePending();
        if (edit_) built = applyEdit(reason);
        // A predecessor that never got its file written left the one before it on disk. Taking
        // that older writer over keeps its lock, so another recorder does not mistake the file for
        // an abandoned one.
        if (predecessor_->failed()) predecessor_ = std::move(predecessor_->predecessor_);
    }
    // The copy is read without copyMutex_: during the Writing phase flush() waits and start()
    // leaves the buffers alone, so nothing else changes them.
    const int fd = built ? writeWhole(path_, settings_, startIndex_, current_, temperature_,
                                      cancelled_.get(), reason)
                         : -1;
    if (!built) {
        // The copy was not built, so a later edit must not be based on it: startEdited() and
        // applyEdit() both refuse when this is false. After a mere write failure the copy is still
        // good and stays usable.
        std::lock_guard lock(copyMutex_);
        keepsCopy_ = false;
    }
    if (fd >= 0) {
        {
            // fd_ is set before the phase changes, so a flush() woken by the change finds the file
            // ready to write to.
            std::lock_guard writing(writeMutex_);
            fd_ = fd;
        }
        {
            // The phase changes under the mutex that flush() waits with; without it the change
            // could fall between its test and its sleep, and the wake-up would be lost.
            std::lock_guard lock(mutex_);
            phase_.store(Phase::Written, std::memory_order_release);
        }
        wake_.notify_all();
        // The new file has replaced the old one under its name: the old one's lock may go.
        predecessor_.reset();
    } else {
        {
            std::lock_guard lock(mutex_);
            // The predecessor is kept in this case: its file is still the one on disk, and its
            // lock must go on marking it as in use.
            error_ = reason;
            phase_.store(Phase::Failed, std::memory_order_release);
        }
        wake_.notify_all();
    }
    run();
}

JournalWriter::~JournalWriter() {
    // Joined before writeMutex_ is taken, because the thread needs that mutex for its last write
    // and would otherwise wait for ever.
    stop();
    std::lock_guard writing(writeMutex_);
    if (fd_ >= 0) ::close(fd_);
}

// Called from one thread only, the one that owns the recording; it takes no lock and does not
// touch the disk. False means the ring is full and the sample was not taken.
bool JournalWriter::append(float current, float temperature) {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    // Acquire: the writer has copied the samples out of a slot before it gives the slot back.
    if (head - tail_.load(std::memory_order_acquire) >= kRingSamples) return false;
    // Each sample takes two neighbouring floats, and the counters run on without wrapping to the
    // ring size: at head = kRingSamples + 3 the floats go to 6 and 7.
    const auto slot = static_cast<std::size_t>(2 * (head % kRingSamples));
    ring_[slot] = current;
    ring_[slot + 1] = temperature;
    // The release store publishes the two floats written above. Moving it before them would let
    // the writer read a slot that is not filled yet.
    head_.store(head + 1, std::memory_order_release);
    ++endIndex_;
    return true;
}

// Makes the calling thread wait for the first write to end, then stores the pending samples
// itself. Whether they reached the disk is told by lastError().
void JournalWriter::flush() {
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return phase_.load() != Phase::Writing; });
    }
    writePending();
}

void JournalWriter::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(flushIntervalMs_),
                       [this] { return stopping_; });
        // Released during the write, because writePending() locks the same mutex to set the error,
        // and so that stop() need not wait for the disk.
        lock.unlock();
        writePending();
        lock.lock();
    }
    lock.unlock();
    // Also when the stop came before this thread first ran.
    writePending();
}

// The samples appended since the last successful write go to the file and the disk; their slots
// in the ring are given back only then, so after a failure (a full disk) the next attempt
// writes them again.
void JournalWriter::writePending() {
    // Both run() and flush() may come here; the mutex keeps their writes from interleaving and
    // protects staging_ and fd_.
    std::lock_guard writing(writeMutex_);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    // Also when the file is lost: the copy stays the record the window holds.
    copyAppended(head);
    // Without a file the slots are not given back, so append() begins to refuse samples once the
    // ring has filled up.
    if (fd_ < 0) return;
    if (head == tail) return;
    staging_.clear();
    for (std::uint64_t i = tail; i != head; ++i) {
        const auto slot = static_cast<std::size_t>(2 * (i % kRingSamples));
        staging_.push_back(ring_[slot]);
        staging_.push_back(ring_[slot + 1]);
    }
    // Seeking to the end each time matters after a failure: truncating does not move the file
    // offset, so a retry without the seek would leave a gap of zeros. The position is also the
    // length to cut back to.
    const off_t good = ::lseek(fd_, 0, SEEK_END);
    bool ok = writeAll(fd_, staging_.data(), staging_.size() * sizeof(float));
    // Saved at once, because the calls that follow may change errno before the message is built.
    int error = ok ? 0 : errno;
    if (ok && ::fdatasync(fd_) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok && good >= 0) {
        // Never leave half a sample behind: the next samples would be read out of step.
        if (::ftruncate(fd_, good) != 0) {
        }
    }
    if (ok) tail_.store(head, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (ok)
        error_.clear();
    else
        error_ = "Cannot write the journal " + quoted(path_) + ": " + std::strerror(error) + ".";
}

// Has its own counter because the tail stays put when a write fails. With tail 3, copied_ 5 and
// head 7, samples 5 and 6 are added; starting at the tail would add 3 and 4 twice.
void JournalWriter::copyAppended(std::uint64_t head) {
    std::lock_guard lock(copyMutex_);
    if (!keepsCopy_) return;
    // Slots from the tail on are still the writer's, and nothing before copied_ is needed.
    for (std::uint64_t i = copied_; i != head; ++i) {
        const auto slot = static_cast<std::size_t>(2 * (i % kRingSamples));
        current_.push_back(ring_[slot]);
        temperature_.push_back(ring_[slot + 1]);
    }
    copied_ = head;
}

// May be called again: the join is skipped once the thread has ended. The mutex must be free
// before joining, as the thread takes it to see stopping_.
void JournalWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Ends journaling and deletes the file. The flag is set first so that a long write gives up early,
// and the thread is joined before predecessor_ is dropped, because the thread uses it.
void JournalWriter::remove() {
    if (cancelled_) cancelled_->store(true, std::memory_order_relaxed);
    stop();
    predecessor_.reset();
    std::lock_guard writing(writeMutex_);
    ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another file.
    fd_ = -1;
    // Counts everything in the ring as dealt with, so no discarded sample is left pending.
    tail_.store(head_.load(std::memory_order_relaxed), std::memory_order_release);
    std::lock_guard lock(copyMutex_);
    keepsCopy_ = false;
}

std::string JournalWriter::lastError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Turns a journal image into a recording. A bad header rejects the whole journal, while damage
// among the samples only shortens the result and sets damagedTail.
bool parseJournal(std::span<const unsigned char> bytes, RecoveredJournal& out,
                  std::string& reason) {
    if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        reason = "it is not an Orvo journal";
        return false;
    }
    std::uint32_t length;
    std::memcpy(&length, bytes.data() + 8, 4);
    std::uint32_t crc;
    std::memcpy(&crc, bytes.data() + kCrcAt, 4);
    // The length is compared as well as the checksum, so a header of another layout is not read
    // with these offsets.
    if (length != kHeaderBytes ||
        crc != static_cast<std::uint32_t>(crc32(0L, bytes.data(), kCrcAt))) {
        reason = "its header is damaged";
        return false;
    }
    std::int32_t pid;
    std::memcpy(&pid, bytes.data() + 12, 4);
    out.processId = pid;
    std::memcpy(&out.createdMs, bytes.data() + 16, 8);
    float start;
    std::memcpy(&start, bytes.data() + 24, 4);

    std::vector<unsigned char> record(kRecordBytes, 0);
    const unsigned char* p = bytes.data() + 28;
    std::memcpy(record.data(), p, kSettingsLead);
    std::memcpy(record.data() + offsets::notesText, p + kSettingsLead, kNotesBytes);
    std::memcpy(record.data() + offsets::temperatureSpan, p + kSettingsLead + kNotesBytes,
                kSettingsTail);
    RecordSettings settings = decodeSettings(record.data());
    // Checked before the conversion to int, which is undefined for NaN or huge values. A start
    // below memorySize also leaves room for at least one sample.
    if (!std::isfinite(start) || start < 1.0f || start != std::floor(start) ||
        !isMemorySize(settings.memorySize) || start >= settings.memorySize) {
        reason = "its first sample index does not fit its memory size";
        return false;
    }
    // The number of samples is known only from the body, so the indexes are first set to an empty
    // record for the check and to their real values at the end.
    settings.writeIndex = start;
    settings.plotEnd = start;
    if (std::string problem = settingsProblem(settings); !problem.empty()) {
        reason = problem;
        return false;
    }

    out.startIndex = static_cast<int>(start);
    const std::size_t body = bytes.size() - kHeaderBytes;
    // A body of 8005 bytes holds 1000 whole samples; the 5 left over are an append cut off by a
    // crash, so the tail is reported as damaged.
    const std::size_t whole = body / kSampleBytes;
    // Sample indexes run up to memorySize - 1: with 100000 and a start of 1, at most 99999 samples
    // fit, and writeIndex then ends at 100000.
    const auto room = static_cast<std::size_t>(settings.memorySize) - out.startIndex;
    out.damagedTail = body % kSampleBytes != 0;
    std::size_t count = std::min(whole, room);
    const auto size = static_cast<std::size_t>(settings.memorySize) + 1;
    LoadedRecording& rec = out.recording;
    rec.current.assign(size, 0.0f);
    rec.temperature.assign(size, 0.0f);
    const unsigned char* samples = bytes.data() + kHeaderBytes;
    for (std::size_t i = 0; i < count; ++i) {
        float c, t;
        std::memcpy(&c, samples + i * kSampleBytes, 4);
        std::memcpy(&t, samples + i * kSampleBytes + 4, 4);
        // Everything from the first value that is not a finite number is dropped, even if later
        // samples look good, so that the restored record has no gap.
        if (!std::isfinite(c) || !std::isfinite(t)) {
            count = i;
            out.damagedTail = true;
            break;
        }
        rec.current[out.startIndex + i] = c;
        rec.temperature[out.startIndex + i] = t;
    }
    out.samples = count;
    // One past the last sample: a start of 1 and 1000 samples fill elements 1 to 1000 and give
    // 1001.
    settings.writeIndex = static_cast<float>(out.startIndex + count);
    settings.plotEnd = settings.writeIndex;
    settings.viewStart = 1.0f;
    rec.settings = settings;
    return true;
}

// Closing drops the lock, so a journal that was not removed can be found again by the next search.
OrphanJournal::~OrphanJournal() {
    if (fd_ >= 0) ::close(fd_);
}

bool OrphanJournal::read(RecoveredJournal& out, std::string& reason) {
    ReadOnlyFile file;
    if (!file.open(path_, reason)) return false;
    std::vector<unsigned char> bytes(file.size());
    // An empty file skips the read and is then refused by parseJournal() for its size.
    if (!bytes.empty() && !file.readAt(0, bytes.data(), bytes.size(), reason)) return false;
    return parseJournal(bytes, out, reason);
}

void OrphanJournal::remove() {
    ::unlink(path_.c_str());
    // Closed after the unlink, so no other recorder can lock and offer the journal while it is
    // being deleted.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// The process id in a name journalPathFor() gives a temporary journal ("orvo-<pid>-<ms>" and the
// suffixes), or 0 for any other name.
pid_t writerOf(const std::string& name) {
    const std::string suffix = std::string(kJournalSuffix) + ".new";
    const std::string prefix = "orvo-";
    // Asking for more than prefix and suffix together keeps the subtraction below from wrapping
    // around on short names.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    // For a name that starts "orvo-4321-1700000000000" this is "4321-1700000000000"; the part
    // before the dash is the process id.
    const std::string middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dash = middle.find('-');
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.size() <= 19 &&
               std::all_of(part.begin(), part.end(),
                           [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    if (dash == std::string::npos || !digits(std::string_view(middle).substr(0, dash)) ||
        !digits(std::string_view(middle).substr(dash + 1)))
        return 0;
    const long long pid = std::stoll(middle.substr(0, dash));
    // The range is checked before narrowing. Zero must not pass as an id, since kill() takes it to
    // mean the caller's whole process group.
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

// Deletes temporary files left by recorders that died before their rename, and returns the bare
// names of those deleted. A directory that cannot be opened gives an empty list.
std::vector<std::string> removeAbandonedJournalWrites(const std::string& directory) {
    std::vector<std::string> removed;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return removed;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Signal 0 below sends nothing and only asks whether the process exists. ESRCH alone
        // proves that it is gone; a refusal for lack of permission means it is running, and the
        // file stays.
        const pid_t writer = writerOf(name);
        // A running process with that id may be the writer, between creating the file and
        // locking it; a process id taken again by another program only keeps the file for a
        // later start.
        if (writer == 0 || writer == ::getpid() || ::kill(writer, 0) == 0 || errno != ESRCH)
            continue;
        const std::string path = directory + "/" + name;
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a
        // named pipe with such a name.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // The tests run left to right, so the unlink happens only for a regular file of this user,
        // and only while its lock is held here.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0)
            removed.push_back(name);
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

// Returns the journals that no running recorder holds, each still locked by its OrphanJournal so
// that a second recorder starting now does not offer the same one.
std::vector<std::unique_ptr<OrphanJournal>> findOrphanJournals(const std::string& directory) {
    struct Found {
        std::unique_ptr<OrphanJournal> journal;
        std::int64_t modified;
    };
    std::vector<Found> found;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return {};
    const std::string suffix = kJournalSuffix;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string path = directory + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat st {};
        // The lock also fails for a journal this process is writing itself: flock() ties a lock to
        // one opening of the file, and this is a second one.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);  // held by a running recorder (or not a journal at all)
            continue;
        }
        // The descriptor, and the lock with it, now belongs to the OrphanJournal.
        found.push_back(
            {std::unique_ptr<OrphanJournal>(new OrphanJournal(path, fd)),
             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    ::closedir(dir);
    // Newest first by last change, the order in which offerRecovery() asks the user.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.modified > b.modified; });
    std::vector<std::unique_ptr<OrphanJournal>> out;
    for (auto& f : found) out.push_back(std::move(f.journal));
    return out;
}

}  // namespace orvo::files
