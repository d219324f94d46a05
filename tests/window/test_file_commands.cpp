// New, Open, Save and Save as through the real window, with real files; the question before an
// unsaved record is emptied; Exit answered Yes.
#include <cstring>
#include <fstream>

#include "files/data_file.h"
#include "window_fixture.h"

namespace orvo {
namespace {

class FileCommandsTest : public WindowTest {
  protected:
    void SetUp() override { std::filesystem::create_directories(ports.settingsDirectory()); }
    std::string path(const std::string& name) const {
        return ports.settingsDirectory() + "/" + name;
    }
    // Records from the simulated meter until the record holds `samples` samples, then stops.
    void recordSamples(int samples) {
        if (c.caption("conoff") == "On") {
            click("p5s1");
            switchOnSimulated();
        }
        press("crec");
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.writeIndex > samples; }, 20000));
        press("crec");
    }
    static std::vector<unsigned char> bytes(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string marks() const {
        std::string out;
        for (const auto& [name, action] : c.items)
            if (action->isChecked()) out += name + " ";
        return out;
    }
};

// A data file assembled byte by byte: 200K memory, 3000 samples (two records), 300 samples
// across the chart at 2 per second (7.5 s per division, no menu item), 500 pA per division,
// 5 degrees per division, compensation on.
std::vector<unsigned char> handBuiltFile() {
    std::vector<unsigned char> file(2 * files::kRecordBytes, 0);
    auto f = [](unsigned char* p, std::size_t at, float v) { std::memcpy(p + at, &v, 4); };
    for (int r = 0; r < 2; ++r) {
        unsigned char* p = file.data() + r * files::kRecordBytes;
        const float lead[] = {200000, 3001, 3001, 1, 300, 5000, 1000, 0.5f, 2.5f};
        std::memcpy(p, lead, sizeof lead);
        for (int k = 1; k <= 2500; ++k) {
            f(p, 36 + 4 * k, static_cast<float>(r * 2500 + k));
            f(p, 12040 + 4 * k, 20.0f + static_cast<float>(k % 7));
        }
        std::string notes = "hand made\r\nsecond line";
        notes.resize(2000, ' ');
        std::memcpy(p + 10040, notes.data(), 2000);
        const std::int16_t span = 50, compensation = 0;
        std::memcpy(p + 22044, &span, 2);
        f(p, 22046, 20.0f);
        f(p, 22050, 65280.0f);
        f(p, 22054, 25.0f);
        f(p, 22058, 80.0f);
        std::memcpy(p + 22062, &compensation, 2);
    }
    return file;
}

TEST_F(FileCommandsTest, OpenAppliesAHandBuiltFile) {
    const std::string file = path("hand.orv");
    const auto image = handBuiltFile();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), image.size());
    dialogs.fileAnswers = {file};
    press("copen");  // the tool button reaches the same handler as File, Open

    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "open");
    EXPECT_EQ(dialogs.calls[0].title, "Open a file");
    EXPECT_EQ(dialogs.calls[0].defaultText, s.appDir) << "it opens in the current file's folder";
    EXPECT_EQ(dialogs.calls[0].filter, FileCommands::kFilter);
    EXPECT_EQ(s.memorySize, 200000.0f);
    EXPECT_EQ(s.writeIndex, 3001.0f);
    ASSERT_EQ(s.recordCurrent.size(), 200001u);
    EXPECT_EQ(s.recordCurrent[2501], 2501.0f);
    EXPECT_EQ(s.recordTemperature[3000], 20.0f + 500 % 7);  // record 2, element 500
    EXPECT_EQ(s.conversionFactor, 2.5f);
    EXPECT_EQ(s.startPointTemperature, 25.0f);
    EXPECT_EQ(s.compensationFactor, 80.0f);
    EXPECT_EQ(s.temperatureTraceColor, 65280.0f);
    EXPECT_EQ(c.st1->currentMessage().toStdString(),
              " Time/DIV 7.5s, pA_nM/DIV 500, Temp/DIV 5\u00B0C,");
    const std::string m = " " + marks();
    for (const char* expected : {" pr200 ", " p2s1 ", " ppn500 ", " pt5 ", " ptcmo "})
        EXPECT_NE(m.find(expected), std::string::npos) << expected << " in" << m;
    for (const char* name : {"pt1s", "pt2s", "pt5s", "pt10s", "pt20s", "pt50s", "pt100s"})
        EXPECT_FALSE(c.checked(name)) << name;
    EXPECT_FALSE(c.t5->isHidden());
    EXPECT_EQ(c.nvs1->value(), -20);  // 1000 x -100 / 5000
    EXPECT_EQ(c.nvs2->value(), 20);
    EXPECT_FALSE(c.Timer2->isActive()) << "Open switches the plotting timer off";
    EXPECT_EQ(c.nt1->toPlainText().left(21).toStdString(), "hand made\nsecond line");
    EXPECT_EQ(window.windowTitle().toStdString(), "Orvo [ " + file + " ]");
    EXPECT_EQ(s.filePath, file);
}

// What the user types in the notes box is saved with the record (as the file's Windows-1252
// bytes, line breaks as CR LF) and comes back into the box when the file is opened again.
TEST_F(FileCommandsTest, NotesTypedInTheBoxComeBackFromTheFile) {
    recordSamples(3);
    click("pnoteson");
    c.nt1->setFocus();
    QTest::keyClicks(c.nt1, QString::fromUtf8("Probe 3 at 37 \u00B0C"));
    QTest::keyClick(c.nt1, Qt::Key_Return);
    QTest::keyClicks(c.nt1, QString::fromUtf8("5 \u00B5M dopamine"));
    dialogs.fileAnswers = {path("notes.orv")};
    click("psaveas");
    const auto file = bytes(path("notes.orv"));
    ASSERT_GE(file.size(), files::kRecordBytes);
    const std::string expected =
        "Probe 3 at 37 \xB0"
        "C\r\n5 \xB5M dopamine";
    EXPECT_EQ(std::string(file.begin() + 10040, file.begin() + 10040 + expected.size()), expected);

    c.nt1->setPlainText("something else");
    dialogs.fileAnswers = {path("notes.orv")};
    click("popen");
    const QString typed = QString::fromUtf8("Probe 3 at 37 \u00B0C\n5 \u00B5M dopamine");
    EXPECT_EQ(c.nt1->toPlainText().left(typed.size()), typed);
    EXPECT_EQ(QString::fromStdString(s.notes).left(typed.size()), typed);
}

TEST_F(FileCommandsTest, DamagedFilesLeaveTheRecordMenusAndTitleAsTheyWere) {
    recordSamples(3);
    const std::string good = path("good.orv");
    const auto image = handBuiltFile();
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
        {"empty", {}},
        {"truncated", {image.begin(), image.begin() + files::kRecordBytes + 100}},
        {"memory size",
         [&] {
             auto b = image;
             float v = 123;
             std::memcpy(b.data(), &v, 4);
             return b;
         }()},
        {"write index",
         [&] {
             auto b = image;
             float v = 9e6f;
             std::memcpy(b.data() + 4, &v, 4);
             return b;
         }()},
    };
    const auto current = s.recordCurrent;
    const auto temperature = s.recordTemperature;
    const float writeIndex = s.writeIndex;
    const std::string title = window.windowTitle().toStdString();
    const std::string filePath = s.filePath;
    const std::string before = marks();
    const QString status = c.st1->currentMessage();
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const std::string file = path(std::string(name) + ".orv");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), content.size());
        dialogs.calls.clear();
        dialogs.fileAnswers = {file};
        dialogs.messageAnswers = {MessageAnswer::Ok, MessageAnswer::Ok};  // clear?, then the error
        click("popen");
        const auto messages = dialogs.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_NE(messages.back().text.find(file), std::string::npos) << messages.back().text;
        EXPECT_NE(messages.back().text.find("not a valid Orvo data file"), std::string::npos);
        EXPECT_EQ(s.recordCurrent, current);
        EXPECT_EQ(s.recordTemperature, temperature);
        EXPECT_EQ(s.writeIndex, writeIndex);
        EXPECT_EQ(window.windowTitle().toStdString(), title);
        EXPECT_EQ(s.filePath, filePath);
        EXPECT_EQ(marks(), before);
        EXPECT_EQ(c.st1->currentMessage(), status);
    }
    // A file that cannot be read at all: the message names it and the reason.
    dialogs.calls.clear();
    dialogs.fileAnswers = {path("no-such.orv")};
    dialogs.messageAnswers = {MessageAnswer::Ok, MessageAnswer::Ok};
    click("popen");
    EXPECT_NE(dialogs.messages().back().text.find("No such file"), std::string::npos);
    EXPECT_EQ(s.recordCurrent, current);
}

TEST_F(FileCommandsTest, SaveNeedsTwoSamplesAndSaveAsOne) {
    s.filePath = path("one.orv");
    s.writeIndex = 2;
    s.recordCurrent[1] = 7.0f;
    click("psave");
    EXPECT_FALSE(std::filesystem::exists(s.filePath)) << "Save with one sample does nothing";

    s.writeIndex = 1;
    dialogs.fileAnswers = {path("empty.orv")};
    click("psaveas");
    ASSERT_EQ(dialogs.calls.size(), 1u) << "Save as shows its dialog whatever the record holds";
    EXPECT_EQ(dialogs.calls[0].title, "Save a file as");
    EXPECT_EQ(dialogs.calls[0].defaultText, path("one.orv"));
    EXPECT_FALSE(std::filesystem::exists(path("empty.orv")));
    EXPECT_EQ(s.filePath, path("one.orv"));

    s.writeIndex = 2;
    dialogs.fileAnswers = {path("saved.orv")};
    click("psaveas");
    EXPECT_EQ(bytes(path("saved.orv")).size(), files::kRecordBytes);
    EXPECT_EQ(s.filePath, path("saved.orv"));
    EXPECT_EQ(window.windowTitle().toStdString(), "Orvo [ " + path("saved.orv") + " ]");
}

TEST_F(FileCommandsTest, NewNamesTheFileOnlyAndSaveCreatesIt) {
    recordSamples(3);
    dialogs.fileAnswers = {path("new.orv")};
    dialogs.messageAnswers = {MessageAnswer::Ok};  // clear the unsaved samples
    click("pnew");
    EXPECT_EQ(dialogs.calls[0].title, "Open a new file and delete all the data !");
    EXPECT_EQ(window.windowTitle().toStdString(), "Orvo Model_K [ " + path("new.orv") + " ]");
    EXPECT_EQ(s.writeIndex, 1.0f);
    EXPECT_FALSE(std::filesystem::exists(path("new.orv")));

    recordSamples(3);
    press("csave");
    EXPECT_TRUE(std::filesystem::exists(path("new.orv")));
    EXPECT_EQ(window.windowTitle().toStdString(), "Orvo [ " + path("new.orv") + " ]");
}

TEST_F(FileCommandsTest, EmptyingAnUnsavedRecordAsksFirst) {
    recordSamples(3);
    const auto current = s.recordCurrent;
    const float writeIndex = s.writeIndex;
    const std::string before = marks();
    for (const char* item : {"pr200", "p1s1"}) {
        dialogs.calls.clear();
        dialogs.messageAnswers = {MessageAnswer::Cancel};
        press("conoff");  // off, so the Setup menu is open
        click(item);
        press("conoff");
        ASSERT_EQ(dialogs.messages().size(), 1u) << item;
        EXPECT_EQ(dialogs.messages()[0].text, FileCommands::kClearQuestion);
        EXPECT_EQ(marks(), before) << "Cancel changes nothing, the check marks included";
        EXPECT_EQ(s.recordCurrent, current);
        EXPECT_EQ(s.writeIndex, writeIndex);
    }
    dialogs.calls.clear();
    dialogs.messageAnswers = {MessageAnswer::Ok};
    press("conoff");
    click("pr200");
    EXPECT_TRUE(c.checked("pr200"));
    EXPECT_EQ(s.recordCurrent.size(), 200001u);
    // Nothing unsaved any more: the next change does not ask.
    click("pr100");
    EXPECT_EQ(dialogs.messages().size(), 1u);
}

TEST_F(FileCommandsTest, SavedRecordIsNotAskedAbout) {
    recordSamples(3);
    s.filePath = path("kept.orv");
    click("psave");
    press("conoff");
    click("p1s1");
    EXPECT_TRUE(dialogs.messages().empty());
    EXPECT_TRUE(c.checked("p1s1"));
}

TEST_F(FileCommandsTest, ExitYesSavesDataAndSettings) {
    recordSamples(3);
    s.filePath = path("exit.orv");
    press("crec");  // closing the window while recording still saves
    dialogs.messageAnswers = {MessageAnswer::Yes};
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    EXPECT_TRUE(window.hasEnded());
    files::LoadedRecording back;
    files::FileError error;
    ASSERT_TRUE(files::readDataFile(path("exit.orv"), back, error)) << error.reason;
    EXPECT_GE(back.settings.writeIndex, 4.0f);
    EXPECT_EQ(std::filesystem::file_size(ports.settingsDirectory() + "/orvok.set"), 84u);
}

TEST_F(FileCommandsTest, ExitYesWhoseSaveFailsKeepsTheWindow) {
    recordSamples(3);
    s.filePath = path("no-such-folder/exit.orv");
    dialogs.messageAnswers = {MessageAnswer::Yes, MessageAnswer::Ok};
    click("pexit");
    EXPECT_FALSE(window.hasEnded());
    const auto messages = dialogs.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[1].text.find(s.filePath), std::string::npos) << messages[1].text;
    EXPECT_FALSE(std::filesystem::exists(ports.settingsDirectory() + "/orvok.set"));
}

}  // namespace
}  // namespace orvo
