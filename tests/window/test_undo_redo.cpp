// Undo and redo of the record edits in the real window: each edit taken back and made again
// several steps deep, compared by the bytes a Save writes; the unsaved mark and the recovery
// journal following; what clears the history.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "files/data_file.h"
#include "files/journal.h"
#include "files/settings_record.h"
#include "span_window_fixture.h"

namespace orvo {
namespace {

class UndoWindowTest : public SpanWindowTest {
  protected:
    QTemporaryDir dir;
    std::string scratch = dir.path().toStdString() + "/scratch.orv";

    // The bytes a Save of the record would write now, written the way Save writes them but to a
    // scratch file, so the unsaved mark is not touched.
    std::vector<char> saveBytes() {
        s.notes = c.nt1->toPlainText().toStdString();
        files::FileError error;
        EXPECT_TRUE(files::writeDataFile(scratch, files::settingsFromState(s, c.checked("ptcmf")),
                                         s.recordCurrent, s.recordTemperature, error))
            << error.reason;
        std::ifstream in(scratch, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    bool unsaved() { return window.fileCommands().keeper().unsaved(); }
    bool journalOnDisk() {
        return std::filesystem::exists(window.fileCommands().keeper().journalPath());
    }

    // The journal, once written, rebuilds exactly the samples in memory: edits, undos and redos
    // reach it as what they did, not as a copy of the record.
    void expectJournalHoldsTheRecord() {
        auto& keeper = window.fileCommands().keeper();
        keeper.finishWrite();
        ASSERT_TRUE(keeper.journal() && keeper.journal()->written()) << keeper.lastError();
        std::ifstream in(keeper.journalPath(), std::ios::binary);
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                               std::istreambuf_iterator<char>()};
        files::RecoveredJournal back;
        std::string reason;
        ASSERT_TRUE(files::parseJournal(bytes, back, reason)) << reason;
        const auto end = static_cast<std::size_t>(s.writeIndex);
        ASSERT_EQ(back.samples + 1, end);
        EXPECT_TRUE(std::equal(s.recordCurrent.begin() + 1, s.recordCurrent.begin() + end,
                               back.recording.current.begin() + 1));
        EXPECT_TRUE(std::equal(s.recordTemperature.begin() + 1, s.recordTemperature.begin() + end,
                               back.recording.temperature.begin() + 1));
    }

    // A 1000-sample ramp viewed from sample 201, saved to a file of its own; the slots past the
    // record's end hold values of their own, which a data file's last block carries too.
    void savedRecord() {
        for (int i = 1001; i < 1200; ++i) s.recordCurrent[i] = -7.0f * static_cast<float>(i);
        recordRamp(1000);
        s.viewStart = 201;
        c.chart.nhs1_set();
        c.chart.r_line();
        c.nt1->setPlainText("Notes:\nbuffer A");
        s.filePath = dir.path().toStdString() + "/run.orv";
        click("psave");
        ASSERT_FALSE(unsaved());
    }
};

TEST_F(UndoWindowTest, EachEditIsUndoneAndRedoneSeveralStepsDeepToTheSavedBytes) {
    savedRecord();
    EXPECT_FALSE(c.item("pundo")->isEnabled());
    EXPECT_FALSE(c.item("predo")->isEnabled());

    struct Edit {
        const char* name;
        std::function<void()> run;
    };
    drag(200, 240);
    press("ccopy");
    // The first Paste pushes the tail over the slots past the record's end.
    const std::vector<Edit> edits = {
        {"Paste", [&] { drag(100, 101), press("cpaste"); }},
        {"Cut", [&] { drag(10, 30), press("ccut"); }},
        {"Delete", [&] { drag(50, 70), click("pdelete"); }},
        {"Paste at the start", [&] { drag(0.4f, 3), click("ppaste"); }},
        {"Delete all",
         [&] {
             dialogs.messageAnswers.push_back(MessageAnswer::Ok);
             click("pcleara");
         }},
    };
    std::vector<std::vector<char>> bytes{saveBytes()};
    std::vector<float> views{s.viewStart};
    for (const Edit& edit : edits) {
        const float before = s.writeIndex;
        edit.run();
        ASSERT_NE(s.writeIndex, before) << edit.name << " did not change the record";
        bytes.push_back(saveBytes());
        views.push_back(s.viewStart);
        EXPECT_TRUE(c.item("pundo")->isEnabled());
        if (s.writeIndex > 1) expectJournalHoldsTheRecord();
    }
    EXPECT_EQ(c.nt1->toPlainText(), "Notes:");
    EXPECT_FALSE(c.item("predo")->isEnabled());

    for (std::size_t k = edits.size(); k-- > 0;) {
        SCOPED_TRACE(std::string("undo of ") + edits[k].name);
        click("pundo");
        EXPECT_TRUE(saveBytes() == bytes[k]);
        EXPECT_EQ(s.viewStart, views[k]);
        EXPECT_EQ(s.markStart, 0.0f);  // the chart was redrawn
        // Back to what the file holds, nothing is left to protect; before that the journal
        // holds what memory holds.
        EXPECT_EQ(unsaved(), k != 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return journalOnDisk() == (k != 0); }, 20000));
        if (k != 0) expectJournalHoldsTheRecord();
    }
    EXPECT_EQ(c.nt1->toPlainText(), "Notes:\nbuffer A");
    EXPECT_FALSE(c.item("pundo")->isEnabled());

    for (std::size_t k = 0; k < edits.size(); ++k) {
        SCOPED_TRACE(std::string("redo of ") + edits[k].name);
        click("predo");
        EXPECT_TRUE(saveBytes() == bytes[k + 1]);
        EXPECT_EQ(s.viewStart, views[k + 1]);
        if (s.writeIndex > 1) expectJournalHoldsTheRecord();
    }
    EXPECT_FALSE(c.item("predo")->isEnabled());
    EXPECT_EQ(c.nt1->toPlainText(), "Notes:");

    // A new edit after two undos drops what could have been redone.
    click("pundo");
    click("pundo");
    EXPECT_TRUE(saveBytes() == bytes[3]);
    drag(5, 8);
    press("cdeleta");
    EXPECT_FALSE(c.item("predo")->isEnabled());
    click("pundo");
    EXPECT_TRUE(saveBytes() == bytes[3]);
}

TEST_F(UndoWindowTest, ASaveBetweenEditsMovesThePointWhereNothingIsUnsaved) {
    savedRecord();
    drag(10, 30);
    press("cdeleta");
    click("psave");
    const std::vector<char> saved = saveBytes();
    drag(40, 50);
    press("cdeleta");
    click("pundo");
    EXPECT_FALSE(unsaved());  // the record is what the file now holds
    EXPECT_TRUE(saveBytes() == saved);
    click("pundo");
    EXPECT_TRUE(unsaved());  // the first deletion is taken back, but the file still has it
    EXPECT_TRUE(QTest::qWaitFor([&] { return journalOnDisk(); }, 20000));
    click("predo");
    EXPECT_FALSE(unsaved());
}

TEST_F(UndoWindowTest, TheKeysOfUndoAndRedo) {
    EXPECT_EQ(c.item("pundo")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Z));
    EXPECT_TRUE(c.item("predo")->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Y)));
    EXPECT_TRUE(
        c.item("predo")->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)));
    // After the design's items of the Edit menu.
    const QList<QAction*> actions = c.menus.at("pedit")->actions();
    EXPECT_EQ(actions.back()->objectName(), "predo");
    EXPECT_EQ(actions[actions.size() - 2]->objectName(), "pundo");
}

TEST_F(UndoWindowTest, NewOpenAndAMemoryChangeClearTheHistory) {
    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const std::string other = dir.path().toStdString() + "/other.orv";
    const std::vector<Case> cases = {
        {"New",
         [&] {
             dialogs.fileAnswers.push_back(dir.path().toStdString() + "/new.orv");
             dialogs.messageAnswers.push_back(MessageAnswer::Ok);  // lose the unsaved edit
             click("pnew");
         }},
        {"Open",
         [&] {
             dialogs.fileAnswers.push_back(other);
             dialogs.messageAnswers.push_back(MessageAnswer::Ok);
             click("popen");
         }},
        {"Recording Memory",
         [&] {
             dialogs.messageAnswers.push_back(MessageAnswer::Ok);
             click("pr200");
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        recordRamp(500);
        if (!std::filesystem::exists(other)) {
            s.filePath = other;
            click("psave");
        }
        drag(10, 30);
        press("cdeleta");
        ASSERT_TRUE(c.item("pundo")->isEnabled());
        k.run();
        EXPECT_FALSE(c.item("pundo")->isEnabled());
        EXPECT_EQ(window.editCommands().history().size(), 0u);
    }
}

TEST_F(UndoWindowTest, ANewRecordingClearsTheHistory) {
    switchOnSimulated();
    recordRamp(100);
    drag(10, 30);
    press("cdeleta");
    ASSERT_TRUE(c.item("pundo")->isEnabled());
    press("crec");
    EXPECT_FALSE(c.item("pundo")->isEnabled());
    const float before = s.writeIndex;
    EXPECT_TRUE(QTest::qWaitFor([&] { return s.writeIndex > before; }, 20000));
    press("crec");
    EXPECT_FALSE(c.item("pundo")->isEnabled());
    EXPECT_EQ(window.editCommands().history().size(), 0u);
}

TEST_F(UndoWindowTest, DeleteAllOfAFullRecordIsUndoneWithinTheBound) {
    dialogs.messageAnswers.push_back(MessageAnswer::Ok);
    click("pr5m");
    ASSERT_EQ(s.memorySize, 5'000'000.0f);
    for (std::size_t i = 1; i < s.recordCurrent.size(); ++i) {
        s.recordCurrent[i] = static_cast<float>(i % 977);
        s.recordTemperature[i] = 20.0f + static_cast<float>(i % 13);
    }
    s.writeIndex = s.memorySize;
    s.plotEnd = s.writeIndex;
    c.chart.nhs1_set();
    c.chart.r_line();
    const std::vector<char> before = saveBytes();

    dialogs.messageAnswers.push_back(MessageAnswer::Ok);
    click("pcleara");
    EXPECT_EQ(s.writeIndex, 1.0f);
    const editing::EditHistory& history = window.editCommands().history();
    EXPECT_LE(history.bytes(), editing::EditHistory::kMaxBytes);
    EXPECT_GE(history.bytes(), 39'999'000u);
    click("pundo");
    EXPECT_TRUE(saveBytes() == before);
    click("predo");
    EXPECT_EQ(s.writeIndex, 1.0f);
}

}  // namespace
}  // namespace orvo
