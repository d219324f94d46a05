// New, Open, Save and Save as through the real window, with real files; the question before an
// unsaved record is emptied; Exit answered Yes.
#include <QProcess>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "files/data_file.h"
#include "files/notes_box.h"
#include "files/notes_lines.h"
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
    static void writeFile(const std::string& file, const std::vector<unsigned char>& image) {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }
    void open(const std::string& file) {
        dialogs.fileAnswers = {file};
        click("popen");
    }
    // Types at the end of the notes box, as a user does.
    void typeAtEnd(const QString& text) {
        c.nt1->setFocus();
        c.nt1->moveCursor(QTextCursor::End);
        for (const QChar ch : text) {
            if (ch == '\n') {
                QTest::keyClick(c.nt1, Qt::Key_Return);
            } else {
                // The key a keyboard layout gives for the character (QTest knows Latin-1 only).
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
                QApplication::sendEvent(c.nt1, &press);
                QApplication::sendEvent(c.nt1, &release);
            }
        }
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
std::vector<unsigned char> handBuiltFile(std::string notes = "hand made\r\nsecond line",
                                         float plotEnd = 3001, float chartSamples = 300) {
    std::vector<unsigned char> file(2 * files::kRecordBytes, 0);
    auto f = [](unsigned char* p, std::size_t at, float v) { std::memcpy(p + at, &v, 4); };
    notes.resize(2000, ' ');
    for (int r = 0; r < 2; ++r) {
        unsigned char* p = file.data() + r * files::kRecordBytes;
        const float lead[] = {200000, 3001, plotEnd, 1, chartSamples, 5000, 1000, 0.5f, 2.5f};
        std::memcpy(p, lead, sizeof lead);
        for (int k = 1; k <= 2500; ++k) {
            f(p, 36 + 4 * k, static_cast<float>(r * 2500 + k));
            f(p, 12040 + 4 * k, 20.0f + static_cast<float>(k % 7));
        }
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

// Rec on an empty record puts when it started at the end of the notes, once, within the file's
// room; the saved file carries it and orvo-convert reads it back as the same moment.
TEST_F(FileCommandsTest, RecordingOnAnEmptyRecordNotesWhenItStarted) {
    const struct {
        std::string typed;
        bool noted;
    } cases[] = {
        {"pH 7.4", true}, {std::string(1990, 'x'), false},  // no room: the user's text stays whole
    };
    click("p5s1");  // a rate choice empties the record and its notes: made before the notes
    switchOnSimulated();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.typed.size());
        s.writeIndex = 1;
        c.nt1->setPlainText(QString::fromStdString(k.typed));
        const std::time_t before = std::time(nullptr);
        recordSamples(2);
        const std::time_t after = std::time(nullptr);
        const std::string notes = notesText(*c.nt1).toStdString();
        ASSERT_EQ(notes.substr(0, k.typed.size()), k.typed);
        const auto start = files::recordingStartFromNotes(notes);
        if (!k.noted) {
            EXPECT_EQ(notes, k.typed);
            recordSamples(static_cast<int>(s.writeIndex) + 1);
            EXPECT_EQ(notesText(*c.nt1).toStdString(), k.typed) << "nor a resume line";
            continue;
        }
        ASSERT_TRUE(start) << notes;
        EXPECT_EQ(notes, k.typed + "\nRecorded from " + start->text + "\n");
        EXPECT_GE(start->utc, before);
        EXPECT_LE(start->utc, after);

        dialogs.fileAnswers = {path("started.orv")};
        click("psaveas");
        files::LoadedRecording saved;
        files::FileError error;
        ASSERT_TRUE(files::readDataFile(path("started.orv"), saved, error)) << error.reason;
        EXPECT_EQ(files::notesFromBytes(saved.settings.notesBytes), notes);
        QProcess convert;
        convert.start(ORVO_CONVERT, {"--analysis", QString::fromStdString(path("started.orv")),
                                     QString::fromStdString(path("started.csv"))});
        ASSERT_TRUE(convert.waitForFinished(60000));
        ASSERT_EQ(convert.exitCode(), 0) << convert.readAllStandardError().toStdString();
        std::ifstream table(path("started.csv"));
        std::string header;
        std::getline(table, header);
        EXPECT_EQ(header.substr(0, header.find(',')), "time (s from " + start->text + ")");

        // Rec again on the record that holds samples: no second start line, a resume line.
        recordSamples(static_cast<int>(s.writeIndex) + 1);
        const std::string more = notesText(*c.nt1).toStdString();
        EXPECT_EQ(more.substr(0, notes.size() + 21), notes + "Recording resumed at ");
        EXPECT_EQ(more.find("Recorded from", notes.size()), std::string::npos);
    }
}

// Stop and a later Rec on the same record: the notes say when it resumed and from which sample,
// and the Clock time readout and orvo-convert's clock times run from that moment for the
// samples recorded after the pause, not on from the first start.
TEST_F(FileCommandsTest, RecordingResumedAfterAPauseIsTimedFromTheResume) {
    click("p5s1");  // a rate choice empties the record and its notes: made before the notes
    switchOnSimulated();
    c.nt1->setPlainText("pH 7.4");
    recordSamples(3);
    const int firstNew = static_cast<int>(s.writeIndex);
    QTest::qWait(2500);  // a pause of whole seconds
    const std::time_t before = std::time(nullptr);
    recordSamples(firstNew + 3);
    const std::time_t after = std::time(nullptr);
    const std::string notes = notesText(*c.nt1).toStdString();
    const files::RecordingClock clock = files::recordingClockFromNotes(notes);
    ASSERT_TRUE(clock.start) << notes;
    ASSERT_EQ(clock.resumes.size(), 1u) << notes;
    const files::RecordingResume& resume = clock.resumes[0];
    EXPECT_EQ(resume.firstSample, firstNew);
    EXPECT_GE(resume.at.utc, before);
    EXPECT_LE(resume.at.utc, after);
    EXPECT_GE(resume.at.utc, clock.start->utc + 2) << "the pause is in the clock times";
    EXPECT_EQ(notes, "pH 7.4\nRecorded from " + clock.start->text + "\nRecording resumed at " +
                         resume.at.text + " from sample " + std::to_string(firstNew) + "\n");
    EXPECT_EQ(s.notes, notes);

    // The pointer on the first new sample reads the resume's time (one interval of 0.2 s after
    // it, shown to the second); on the last sample before the pause, a time from the start.
    if (!c.checked("pclock")) click("pclock");
    s.viewStart = 1;
    c.chart.r_line();
    const auto readoutAt = [&](int sample) {
        window.pointerAnalysis().p1_MouseMove(static_cast<float>(sample) - 1.0f);
        const std::string line = c.st1->currentMessage().toStdString();
        const std::size_t open = line.rfind(" (");
        return open == std::string::npos ? line : line.substr(open);
    };
    EXPECT_EQ(readoutAt(firstNew), " (" + resume.at.text.substr(0, 19) + ")");
    const std::string earlier = files::clockTimeAfter(
        *clock.start, std::round(static_cast<double>(firstNew - 1) * s.sampleInterval));
    EXPECT_EQ(readoutAt(firstNew - 1),
              " (" + earlier.substr(0, 10) + " " + earlier.substr(11, 8) + ")");

    // The saved file through orvo-convert: the first new sample's row is 0.2 s after the resume.
    dialogs.fileAnswers = {path("resumed.orv")};
    click("psaveas");
    QProcess convert;
    convert.start(ORVO_CONVERT,
                  {"--analysis", "--absolute-time", QString::fromStdString(path("resumed.orv")),
                   QString::fromStdString(path("resumed.csv"))});
    ASSERT_TRUE(convert.waitForFinished(60000));
    ASSERT_EQ(convert.exitCode(), 0) << convert.readAllStandardError().toStdString();
    std::ifstream table(path("resumed.csv"));
    std::vector<std::string> times;
    for (std::string row; std::getline(table, row);) times.push_back(row.substr(0, row.find(',')));
    ASSERT_GT(times.size(), static_cast<std::size_t>(firstNew));
    const std::string& t = resume.at.text;
    EXPECT_EQ(times[firstNew], t.substr(0, 10) + "T" + t.substr(11, 8) + ".200" + t.substr(20));
    EXPECT_EQ(
        times[firstNew - 1],
        files::clockTimeAfter(*clock.start, static_cast<double>(firstNew - 1) * s.sampleInterval));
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
        // Readouts and copied tables would say "inf" nM, as the panel and settings file know.
        {"conversion factor 0",
         [&] {
             auto b = image;
             const float v = 0.0f;
             for (std::size_t r = 0; r < 2; ++r)
                 std::memcpy(b.data() + r * files::kRecordBytes + 32, &v, 4);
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

// The notes' pad of spaces is not text: an opened file's notes show without it, a line typed at
// their end is saved, and a file saved back untouched is the same byte for byte (a non-breaking
// space and the rest of the code page included).
TEST_F(FileCommandsTest, NotesRoundTripThroughOpenAndSave) {
    const struct {
        const char* name;
        std::string bytes;  // the file's notes before the pad
        QString text;       // what the box shows
    } cases[] = {
        {"two lines", "hand made\r\nsecond line", "hand made\nsecond line"},
        {"code page",
         "pH\xA0"
         "7.4 at 25\xB0"
         "C \x80 \x81",
         QString::fromUtf8("pH\u00A07.4 at 25\u00B0C \u20AC \u0081")},
        {"spaces only", "", ""},
        {"inner spaces kept", "a   b\r\n  ", "a   b\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string file = path(std::string(k.name) + ".orv");
        const auto image = handBuiltFile(k.bytes);
        writeFile(file, image);
        open(file);
        EXPECT_EQ(notesText(*c.nt1), k.text);
        click("psave");
        EXPECT_EQ(bytes(file), image) << "saved back untouched: the same bytes";
    }

    const std::string file = path("typed.orv");
    writeFile(file, handBuiltFile());
    open(file);
    click("pnoteson");
    typeAtEnd("\nthird line \u00A0end");
    click("psave");
    const auto saved = bytes(file);
    const std::string expected =
        "hand made\r\nsecond line\r\nthird line \xA0"
        "end";
    std::string notes(saved.begin() + 10040, saved.begin() + 12040);
    EXPECT_EQ(notes.substr(0, expected.size()), expected);
    EXPECT_EQ(notes.find_first_not_of(' ', expected.size()), std::string::npos);
}

// Notes typed into an opened file are unsaved work like changed samples: Open and New ask before
// they throw them away, and Cancel keeps them; after a Save nothing is asked.
TEST_F(FileCommandsTest, NotesTypedAfterOpenAreNotDiscardedWithoutAQuestion) {
    const std::string first = path("first.orv"), other = path("other.orv");
    writeFile(first, handBuiltFile());
    writeFile(other, handBuiltFile());
    open(first);
    click("pnoteson");
    typeAtEnd("\nimportant");
    for (const char* item : {"popen", "pnew"}) {
        SCOPED_TRACE(item);
        dialogs.calls.clear();
        dialogs.fileAnswers = {std::string(item) == "popen" ? other : path("fresh.orv")};
        dialogs.messageAnswers = {MessageAnswer::Cancel};
        click(item);
        ASSERT_EQ(dialogs.messages().size(), 1u);
        EXPECT_EQ(dialogs.messages()[0].text, FileCommands::kClearQuestion);
        EXPECT_TRUE(notesText(*c.nt1).endsWith("important"));
        EXPECT_EQ(s.filePath, first);
    }
    click("psave");
    dialogs.calls.clear();
    open(other);
    EXPECT_TRUE(dialogs.messages().empty());
    EXPECT_EQ(s.filePath, other);
}

// What the file cannot hold is refused as it is typed or pasted, and the box says so; nothing is
// changed or cut without a word on the way into the file.
TEST_F(FileCommandsTest, NotesBoxRefusesWhatTheFileCannotHold) {
    EXPECT_EQ(c.nt1->toPlainText(), "Notes:\n") << "the box's design text";
    recordSamples(3);  // (a sample rate choice empties the record and sets "Notes:")
    c.nt1->setPlainText("Notes:\n");
    click("pnoteson");
    typeAtEnd(QString::fromUtf8("\u03B1"));
    EXPECT_NE(c.nt1->property("refusal").toString().indexOf(QString::fromUtf8("\u03B1")), -1)
        << c.nt1->property("refusal").toString().toStdString();
    typeAtEnd(QString::fromUtf8("-test \u2192 ok \u00B5M\u00A0"));
    EXPECT_EQ(notesText(*c.nt1), QString::fromUtf8("Notes:\n-test  ok \u00B5M\u00A0"));

    // A paste keeps what the file can hold.
    c.nt1->moveCursor(QTextCursor::End);
    c.nt1->insertPlainText(QString::fromUtf8("[\u4E2D\u6587]"));
    EXPECT_TRUE(notesText(*c.nt1).endsWith("[]"));

    // Room: 2000 bytes, a line break taking two. The box stops there and says so.
    c.nt1->setPlainText(QString(1995, 'x') + "\n");
    typeAtEnd("abcdef");
    EXPECT_EQ(notesText(*c.nt1), QString(1995, 'x') + "\nabc");
    EXPECT_NE(c.nt1->property("refusal").toString().indexOf("full"), -1);
    typeAtEnd("\n");
    EXPECT_EQ(notesText(*c.nt1), QString(1995, 'x') + "\nabc");

    dialogs.fileAnswers = {path("full.orv")};
    click("psaveas");
    const auto saved = bytes(path("full.orv"));
    EXPECT_EQ(std::string(saved.begin() + 10040 + 1995, saved.begin() + 12040), "\r\nabc");
}

// New names a file that a later Save writes: an existing one is replaced only after the replace
// question, and Save onto a file the record did not come from asks too. No keeps it untouched.
TEST_F(FileCommandsTest, ReplacingAnExistingFileIsAskedFirst) {
    const std::string kept = path("kept.orv");
    writeFile(kept, handBuiltFile());
    const auto before = bytes(kept);

    recordSamples(3);
    s.filePath = path("mine.orv");
    click("psave");
    dialogs.calls.clear();
    dialogs.fileAnswers = {kept};
    dialogs.messageAnswers = {MessageAnswer::No};
    click("pnew");
    ASSERT_EQ(dialogs.messages().size(), 1u);
    EXPECT_EQ(dialogs.messages()[0].title, FileCommands::kNewTitle);
    EXPECT_EQ(dialogs.messages()[0].text, "kept.orv already exists.\nDo you want to replace it?");
    EXPECT_EQ(dialogs.messages()[0].buttons, MessageButtons::YesNo);
    EXPECT_EQ(s.filePath, path("mine.orv")) << "No: New does nothing";
    EXPECT_GT(s.writeIndex, 3.0f);

    // Save onto a file this record did not come from (a name given at start-up, say).
    s.filePath = kept;
    dialogs.calls.clear();
    dialogs.messageAnswers = {MessageAnswer::No};
    press("csave");
    ASSERT_EQ(dialogs.messages().size(), 1u);
    EXPECT_EQ(dialogs.messages()[0].title, "Save a file");
    EXPECT_EQ(bytes(kept), before) << "No keeps the file as it was";
    EXPECT_FALSE(window.fileCommands().lastSaveWrote());
    // Exit, Yes, then No to the replace question: the window stays with the record.
    dialogs.messageAnswers = {MessageAnswer::Yes, MessageAnswer::No};
    click("pexit");
    EXPECT_FALSE(window.hasEnded());
    EXPECT_EQ(bytes(kept), before);

    // Yes to New's question: the next Save replaces the file without asking again.
    s.filePath = path("mine.orv");
    click("psave");
    dialogs.calls.clear();
    dialogs.fileAnswers = {kept};
    dialogs.messageAnswers = {MessageAnswer::Yes};
    click("pnew");
    EXPECT_EQ(s.filePath, kept);
    recordSamples(3);
    click("psave");
    EXPECT_EQ(dialogs.messages().size(), 1u);
    files::LoadedRecording back;
    files::FileError error;
    ASSERT_TRUE(files::readDataFile(kept, back, error)) << error.reason;
    EXPECT_EQ(back.settings.writeIndex, s.writeIndex);
}

// A file a tool wrote shows its samples when opened, as one the window saved: orvo-record's, and
// orvo-convert's of a table without # lines; an older one that says nothing was drawn too.
TEST_F(FileCommandsTest, ToolWrittenFilesOpenWithTheirSamplesShown) {
    const std::string recorded = path("recorded.orv");
    QProcess record;
    const std::time_t recordStarted = std::time(nullptr);
    record.start(ORVO_RECORD, {"-l", "COM2", "-t", "3", "-r", "5", "-q", "-o",
                               QString::fromStdString(recorded)});
    ASSERT_TRUE(record.waitForFinished(60000));
    ASSERT_EQ(record.exitCode(), 0) << record.readAllStandardError().toStdString();
    {  // orvo-record notes when it started, as the window does
        files::LoadedRecording made;
        files::FileError error;
        ASSERT_TRUE(files::readDataFile(recorded, made, error)) << error.reason;
        const std::string notes = files::notesFromBytes(made.settings.notesBytes);
        const auto start = files::recordingStartFromNotes(notes);
        ASSERT_TRUE(start) << notes;
        EXPECT_EQ(notes, "Notes:\nRecorded from " + start->text);
        EXPECT_GE(start->utc, recordStarted);
        EXPECT_LE(start->utc, std::time(nullptr));
    }

    const std::string table = path("bare.csv"), converted = path("converted.orv");
    std::ofstream(table) << "sample,time (s),current (pA),temperature (C)\n1,0.5,10,20\n"
                            "2,1,20,21\n3,1.5,30,22\n4,2,40,23\n";
    QProcess convert;
    convert.start(ORVO_CONVERT, {QString::fromStdString(table), QString::fromStdString(converted)});
    ASSERT_TRUE(convert.waitForFinished(60000));
    ASSERT_EQ(convert.exitCode(), 0) << convert.readAllStandardError().toStdString();

    const std::string older = path("older.orv");
    writeFile(older, handBuiltFile("Notes:", 1.0f));

    for (const std::string& file : {recorded, converted, older}) {
        SCOPED_TRACE(file);
        open(file);
        ASSERT_EQ(s.filePath, file);
        EXPECT_GT(s.writeIndex, 3.0f);
        EXPECT_EQ(s.plotEnd, s.writeIndex);
        window.pointerAnalysis().p1_MouseMove(1.2f);
        EXPECT_NE(c.st1->currentMessage().indexOf("Value ="), -1)
            << c.st1->currentMessage().toStdString();
    }
}

}  // namespace
}  // namespace orvo
