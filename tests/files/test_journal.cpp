// The recovery journal on real files: what it rebuilds, what a torn or damaged one still gives,
// which journals count as left behind, and the keeper's life cycle of one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "files/journal.h"
#include "files/record_keeper.h"

namespace orvo::files {
namespace {

std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class JournalTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    std::string folder() const { return dir.path().toStdString(); }
    std::vector<float> current = std::vector<float>(100001, 0.0f);
    std::vector<float> temperature = std::vector<float>(100001, 0.0f);
    RecordSettings settings;

    void SetUp() override {
        for (int i = 1; i <= 100; ++i) {
            current[i] = 1000.0f + static_cast<float>(i);
            temperature[i] = 20.0f + static_cast<float>(i) / 100.0f;
        }
        settings.chartSamples = 600;
        settings.notesBytes = notesToBytes("lab 3");
    }
    std::unique_ptr<JournalWriter> journalOf(int end, std::string path = {}) {
        if (path.empty()) path = folder() + "/a" + kJournalSuffix;
        std::string reason;
        auto writer = JournalWriter::create(path, settings, 1, end, current, temperature, reason);
        EXPECT_TRUE(writer) << reason;
        return writer;
    }
    RecoveredJournal parse(const std::vector<unsigned char>& bytes, bool expectOk = true) {
        RecoveredJournal out;
        std::string reason;
        EXPECT_EQ(parseJournal(bytes, out, reason), expectOk) << reason;
        return out;
    }
};

TEST_F(JournalTest, RebuildsThePrefixAndEveryAppendedSample) {
    auto writer = journalOf(51);
    for (int i = 51; i <= 100; ++i) writer->append(current[i], temperature[i]);
    EXPECT_EQ(writer->endIndex(), 101);
    writer->flush();
    const RecoveredJournal back = parse(readBytes(writer->path()));
    EXPECT_EQ(back.samples, 100u);
    EXPECT_FALSE(back.damagedTail);
    EXPECT_EQ(back.recording.settings.writeIndex, 101.0f);
    EXPECT_EQ(back.recording.settings.chartSamples, 600.0f);
    EXPECT_EQ(notesFromBytes(back.recording.settings.notesBytes).substr(0, 5), "lab 3");
    EXPECT_EQ(back.recording.current, current);
    EXPECT_EQ(back.recording.temperature, temperature);
    EXPECT_EQ(back.processId, ::getpid());
}

TEST_F(JournalTest, TheWriterThreadFlushesWithoutBeingAsked) {
    auto writer = journalOf(1);
    const auto empty = readBytes(writer->path()).size();
    writer->append(1.5f, 2.5f);
    for (int i = 0; i < 100 && readBytes(writer->path()).size() == empty; ++i) ::usleep(20000);
    EXPECT_EQ(readBytes(writer->path()).size(), empty + 8) << "stored within a second";
}

TEST_F(JournalTest, ATornOrDamagedTailRestoresTheWholeSamplesBeforeIt) {
    auto writer = journalOf(101);
    const auto good = readBytes(writer->path());
    writer.reset();

    auto torn = good;
    torn.erase(torn.end() - 3, torn.end());
    RecoveredJournal back = parse(torn);
    EXPECT_EQ(back.samples, 99u);
    EXPECT_TRUE(back.damagedTail);
    EXPECT_EQ(back.recording.current[99], current[99]);
    EXPECT_EQ(back.recording.current[100], 0.0f);

    auto notANumber = good;
    const float nan = std::nanf("");
    std::memcpy(notANumber.data() + good.size() - 8 * 31, &nan, 4);  // sample 70
    back = parse(notANumber);
    EXPECT_EQ(back.samples, 69u);
    EXPECT_TRUE(back.damagedTail);

    auto header = good;
    header[40] ^= 0x01;
    parse(header, false);
    parse({good.begin(), good.begin() + 100}, false);
    parse({}, false);
}

TEST_F(JournalTest, OnlyJournalsNobodyHoldsAreLeftBehind) {
    // A process that writes a journal and dies without a word. It is forked before this process
    // runs a journal thread of its own: a child forked while another thread holds an allocator
    // lock can deadlock in its first allocation.
    const pid_t child = ::fork();
    if (child == 0) {
        std::string reason;
        auto w = JournalWriter::create(folder() + "/dead" + kJournalSuffix, settings, 1, 11,
                                       current, temperature, reason);
        ::_exit(w ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto held = journalOf(101, folder() + "/held" + kJournalSuffix);
    auto orphans = findOrphanJournals(folder());  // a running recorder holds its journal
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0]->path(), folder() + "/dead" + kJournalSuffix);
    RecoveredJournal back;
    std::string reason;
    ASSERT_TRUE(orphans[0]->read(back, reason)) << reason;
    EXPECT_EQ(back.samples, 10u);
    orphans[0]->remove();
    EXPECT_FALSE(std::filesystem::exists(folder() + "/dead" + kJournalSuffix));
}

// A recorder killed while it wrote a journal leaves "<journal>.new" behind; the next start
// deletes it, but only where nothing that may still be writing it could lose its file.
TEST_F(JournalTest, AbandonedJournalWritesOfDeadRecordersAreDeleted) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string dead = std::to_string(child);
    const std::string suffix = std::string(kJournalSuffix) + ".new";
    struct Case {
        std::string name;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"orvo-" + dead + "-1700000000000" + suffix, true},
        {"orvo-" + std::to_string(::getppid()) + "-1700000000000" + suffix, false},  // running
        {"orvo-" + std::to_string(::getpid()) + "-1700000000000" + suffix, false},   // this one
        {"orvo-" + dead + "-1700000000000" + kJournalSuffix, false},  // the journal itself
        {"orvo-" + dead + "-17x" + suffix, false},
        {"lab-" + dead + "-1700000000000" + suffix, false},
        {"orvo-" + dead + "-1700000000001" + suffix, false},  // locked (below)
        {"orvo-" + dead + "-1700000000002" + suffix, false},  // a link (below)
    };
    for (const Case& c : cases) std::ofstream(folder() + "/" + c.name) << "ORVOJRN1";
    const int held = ::open((folder() + "/" + cases[6].name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string linked = folder() + "/" + cases[7].name;
    std::filesystem::remove(linked);
    std::filesystem::create_symlink(folder() + "/" + cases[0].name, linked);

    const std::vector<std::string> removed = removeAbandonedJournalWrites(folder());
    EXPECT_EQ(removed, std::vector<std::string>{cases[0].name});
    for (const Case& c : cases)
        EXPECT_EQ(std::filesystem::is_symlink(folder() + "/" + c.name) ||
                      std::filesystem::exists(folder() + "/" + c.name),
                  !c.deleted)
            << c.name;
    ::close(held);
    EXPECT_TRUE(removeAbandonedJournalWrites(folder() + "/missing").empty());
}

TEST_F(JournalTest, KeeperWritesTheJournalUntilTheRecordIsSavedOrGivenUp) {
    RecorderState state;
    state.createRecordArrays();
    RecordKeeper keeper(state, folder(), [] { return true; });
    EXPECT_FALSE(keeper.unsaved());
    for (int i = 1; i <= 3; ++i) {
        state.recordCurrent[i] = static_cast<float>(i);
        state.writeIndex = static_cast<float>(i + 1);
        keeper.samplesStored(i);
    }
    EXPECT_TRUE(keeper.unsaved());
    ASSERT_TRUE(keeper.journal());
    const std::string path = keeper.journalPath();
    const_cast<JournalWriter*>(keeper.journal())->flush();  // written on the writer thread
    EXPECT_TRUE(std::filesystem::exists(path));

    // An edit behind the keeper's back: the next stored sample rewrites the journal whole.
    state.recordCurrent[2] = 42.0f;
    keeper.changed();
    state.recordCurrent[4] = 4.0f;
    state.writeIndex = 5;
    keeper.samplesStored(4);
    const_cast<JournalWriter*>(keeper.journal())->flush();
    RecoveredJournal back = parse(readBytes(path));
    EXPECT_EQ(back.samples, 4u);
    EXPECT_EQ(back.recording.current[2], 42.0f);
    EXPECT_EQ(back.recording.current[4], 4.0f);
    EXPECT_EQ(back.recording.settings.compensationOff, 1);

    keeper.saved();
    EXPECT_FALSE(keeper.unsaved());
    EXPECT_FALSE(std::filesystem::exists(path));
    state.writeIndex = 6;
    keeper.samplesStored(5);
    const_cast<JournalWriter*>(keeper.journal())->flush();
    EXPECT_TRUE(std::filesystem::exists(path));
    keeper.discarded();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(JournalTest, KeeperRewritesTheJournalWholeWhenItsQueueIsFull) {
    // A writer thread that never reaches the disk by itself (a flush interval of an hour) stands
    // for one whose disk refuses it: its queue of 65536 samples fills, and the keeper writes the
    // record out whole instead of losing the samples that no longer fit.
    RecorderState state;
    state.createRecordArrays();
    RecordKeeper keeper(
        state, folder(), [] { return true; }, 3600 * 1000);
    constexpr int kSamples = 70000;
    for (int i = 1; i <= kSamples; ++i) {
        state.recordCurrent[i] = static_cast<float>(i);
        state.recordTemperature[i] = 20.0f + static_cast<float>(i % 7);
        state.writeIndex = static_cast<float>(i + 1);
        keeper.samplesStored(i);
    }
    ASSERT_TRUE(keeper.journal());
    EXPECT_EQ(keeper.journal()->endIndex(), kSamples + 1);
    const_cast<JournalWriter*>(keeper.journal())->flush();
    const RecoveredJournal back = parse(readBytes(keeper.journalPath()));
    ASSERT_EQ(back.samples, static_cast<std::size_t>(kSamples));
    EXPECT_EQ(back.recording.current, state.recordCurrent);
    EXPECT_EQ(back.recording.temperature, state.recordTemperature);
    keeper.discarded();
}

// Edits told to the keeper have the journal built from its own copy of the record: a chain of
// them, with samples stored in between and no wait for the writes, leaves a journal that holds
// exactly what memory holds; an edit told wrong, or a record changed behind the keeper's back,
// is written out whole instead.
TEST_F(JournalTest, KeeperFollowsToldEditsWithoutCopyingTheWholeRecord) {
    RecorderState state;
    state.createRecordArrays();
    RecordKeeper keeper(state, folder(), [] { return false; });
    int end = 1;
    float next = 1.0f;
    const auto store = [&](int count) {
        const int from = end;
        for (int k = 0; k < count; ++k, ++end, next += 1.0f) {
            state.recordCurrent[static_cast<std::size_t>(end)] = next;
            state.recordTemperature[static_cast<std::size_t>(end)] = 20.0f + next / 1e5f;
        }
        state.writeIndex = static_cast<float>(end);
        keeper.samplesStored(from);
    };
    // Replaces `removed` samples at `at` with `inserted` new ones, as the edits do.
    const auto edit = [&](int at, int removed, int inserted) {
        auto& c = state.recordCurrent;
        auto& t = state.recordTemperature;
        std::vector<float> newC(static_cast<std::size_t>(inserted)), newT(newC.size());
        for (auto& v : newC) v = -(next += 1.0f);
        for (auto& v : newT) v = 30.0f;
        c.erase(c.begin() + at, c.begin() + at + removed);
        c.insert(c.begin() + at, newC.begin(), newC.end());
        t.erase(t.begin() + at, t.begin() + at + removed);
        t.insert(t.begin() + at, newT.begin(), newT.end());
        c.resize(static_cast<std::size_t>(state.memorySize) + 1);
        t.resize(c.size());
        end += inserted - removed;
        state.writeIndex = static_cast<float>(end);
        keeper.edited(at, removed, inserted);
        keeper.changed();
    };
    const auto matches = [&](const char* step) {
        SCOPED_TRACE(step);
        keeper.finishWrite();
        ASSERT_TRUE(keeper.journal() && keeper.journal()->written()) << keeper.lastError();
        const RecoveredJournal back = parse(readBytes(keeper.journalPath()));
        ASSERT_EQ(back.samples, static_cast<std::size_t>(end - 1));
        for (int i = 1; i < end; ++i) {
            ASSERT_EQ(back.recording.current[i], state.recordCurrent[i]) << i;
            ASSERT_EQ(back.recording.temperature[i], state.recordTemperature[i]) << i;
        }
        EXPECT_TRUE(keeper.lastError().empty()) << keeper.lastError();
    };

    store(5000);
    edit(100, 300, 0);  // a cut at once, while the first journal is still being written
    store(700);
    edit(1, 0, 50);  // a paste at the very start
    edit(4000, 0, 1);
    edit(end - 10, 10, 0);  // the last samples
    store(3);
    matches("a chain of edits");

    edit(2000, 7, 20);  // an edit while nothing else is pending
    matches("after the write");

    // Told an edit that does not fit the journal's record (it says 5 samples went where 6
    // did): the record is written out whole.
    state.recordCurrent[10] = 123.0f;
    state.recordCurrent.erase(state.recordCurrent.begin() + 20, state.recordCurrent.begin() + 26);
    state.recordCurrent.resize(state.recordTemperature.size());
    state.recordTemperature.erase(state.recordTemperature.begin() + 20,
                                  state.recordTemperature.begin() + 26);
    state.recordTemperature.resize(state.recordCurrent.size());
    end -= 6;
    state.writeIndex = static_cast<float>(end);
    keeper.edited(20, 5, 0);
    keeper.changed();
    matches("an edit told wrong");

    // Told, but something else reached the keeper first: the tale is forgotten.
    keeper.edited(1, 0, 1);
    store(2);
    state.recordCurrent[3] = 77.0f;
    keeper.changed();
    matches("a change behind the keeper's back");
    keeper.discarded();
}

}  // namespace
}  // namespace orvo::files
