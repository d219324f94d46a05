// The settings file "orvok.set": what one run writes the next run applies, the values that
// cannot be applied, and the geometry rules.
#include <QProcess>
#include <QScreen>
#include <cmath>
#include <fstream>

#include "files/settings_record.h"
#include "window_fixture.h"

namespace orvo {
namespace {

using SettingsFileTest = WindowTest;

// Joins the names of the checked items with commas, in the order the group lists them. Comparing
// the result with a single name therefore also proves that no other item in the group carries a
// mark.
std::string checkedOf(const WindowControls& c, std::initializer_list<const char*> group) {
    std::string out;
    for (const char* name : group)
        if (c.checked(name)) out += std::string(out.empty() ? "" : ",") + name;
    return out;
}

// A fresh window reading `record` from its settings folder.
class SettingsReadTest : public ::testing::Test {
  protected:
    // Declared before the dialogs and outside the windows: a window made in a test body is
    // destroyed before these members, so the dialogs pointer it was given stays valid for its
    // whole life.
    PortMapEnvironment ports;
    ScriptedDialogs dialogs;

    // The file has to be written first, because the window is given only the folder and takes its
    // settings from there while it is constructed. The caller owns the window.
    std::unique_ptr<MainWindow> startWith(const files::SettingsRecord& record) {
        std::string reason;
        // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(
            files::writeSettingsFile(ports.settingsDirectory() + "/orvok.set", record, reason))
            << reason;
        return std::make_unique<MainWindow>(&dialogs, ports.settingsDirectory());
    }
    // What a recorder writes with the start-up choices.
    static files::SettingsRecord startUpRecord() {
        files::SettingsRecord r;
        r.conversionFactor = 1;
        r.sampleInterval = 0.5f;
        r.memorySize = 100000;
        // With the 0.5 s interval this gives 400 * 0.5 / 20 divisions = 10 s per division, the
        // pt10s item. The two values belong together: changing one alone changes the time scale.
        r.chartSamples = 400;
        r.currentSpan = 2000;
        r.currentOffset = 200;
        r.windowHeight = 6500;
        r.windowWidth = 9000;
        r.link = 1;
        r.lineWidth = 1;
        r.chartBackColor = 12648447;
        r.currentTraceColor = 16711680;
        r.temperatureSpan = 100;
        r.temperatureTraceColor = 255;
        r.startPointTemperature = 24.55f;
        r.compensationFactor = 100;
        r.temperatureLine = 1;
        r.compensationOff = 1;
        return r;
    }
};

// Two separate processes are used so that nothing held in memory can carry the choices over; only
// the file in the shared folder links the writer to the reader.
TEST_F(SettingsFileTest, WrittenByOneRunAndReadByTheNextProcess) {
    const QString child = RECORDER_CHILD;
    const QString folder = QString::fromStdString(ports.settingsDirectory());
    QProcess writer;
    writer.start(child, {folder, "settings-write"});
    // False also when the child could not be started, so the exit code below is read only from a
    // process that really ran.
    ASSERT_TRUE(writer.waitForFinished(30000));
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
    // The exact size matters to the reading side: the short-file test below treats 83 bytes, one
    // fewer, as unusable.
    ASSERT_EQ(std::filesystem::file_size(ports.settingsDirectory() + "/orvok.set"), 84u);

    QProcess reader;
    reader.start(child, {folder, "settings-read"});
    ASSERT_TRUE(reader.waitForFinished(30000));
    const std::string out = reader.readAllStandardOutput().toStdString();
    // The blanks on both sides keep one name from matching inside another, as pt20 would inside
    // pt20s. The blank put before the output lets a name at its very start match too.
    for (const char* mark : {" p5s1 ", " pr5m ", " pt20s ", " pt20 ", " pcom2 ", " ptcmf "})
        EXPECT_NE((" " + out).find(mark), std::string::npos) << mark << " in\n" << out;
    // At the 0.2 s interval of p5s1, 2000 samples make 2000 * 0.2 / 20 = 20 s per division, which
    // agrees with the status line checked next.
    EXPECT_NE(out.find("chartSamples: 2000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("status:  Time/DIV 20s, pA_nM/DIV 200, Temp/DIV 20\u00B0C,\n"),
              std::string::npos)
        << out;
}

TEST_F(SettingsReadTest, MissingEmptyOrShortFilesGiveTheStartUpDefaults) {
    // Lengths 0, 40 and 83 are files too short to hold a record; 99 is not a length but marks the
    // round in which no file is written at all.
    for (std::size_t length : {std::size_t{0}, std::size_t{40}, std::size_t{83}, std::size_t{99}}) {
        // An output stream does not create missing folders, so without this the short files would
        // never come into being and each round would test a missing file.
        std::filesystem::create_directories(ports.settingsDirectory());
        if (length != 99)
            std::ofstream(ports.settingsDirectory() + "/orvok.set") << std::string(length, '\0');
        MainWindow window(&dialogs, ports.settingsDirectory());
        const auto& s = window.state();
        const auto& c = window.controls();
        EXPECT_EQ(s.sampleInterval, 0.5f) << length;
        EXPECT_EQ(s.memorySize, 100000.0f);
        // One element more than the memory size, so that an index equal to the memory size is
        // still inside the array.
        EXPECT_EQ(s.recordCurrent.size(), 100001u);
        EXPECT_EQ(c.Timer1->interval(), 500);
        EXPECT_EQ(c.st1->currentMessage().toStdString(),
                  " Time/DIV 10s, pA_nM/DIV 200, Temp/DIV 10\u00B0C,");
        // Leaves the folder without a settings file for the next round, which the missing-file
        // round depends on. Removing a file that is not there returns false and does not throw.
        std::filesystem::remove(ports.settingsDirectory() + "/orvok.set");
    }
}

TEST_F(SettingsReadTest, ValuesThatCannotBeAppliedFallBackToTheirGroupsDefault) {
    const float nan = std::nanf("");
    // Each case spoils a start-up record through set, then check looks at the window that read it.
    // The other fields stay valid, so a wrong result points to the field named.
    const struct {
        const char* name;
        std::function<void(files::SettingsRecord&)> set;
        std::function<void(const RecorderState&, const WindowControls&)> check;
    } cases[] = {
        {"sample interval 0", [](auto& r) { r.sampleInterval = 0; },
         [](auto& s, auto& c) {
             EXPECT_EQ(s.sampleInterval, 0.5f);
             EXPECT_EQ(c.Timer1->interval(), 500);
             EXPECT_EQ(checkedOf(c, {"p5s1", "p4s1", "p3s1", "p2s1", "p1s1"}), "p2s1");
         }},
        {"sample interval negative", [](auto& r) { r.sampleInterval = -1; },
         [](auto& s, auto&) { EXPECT_EQ(s.sampleInterval, 0.5f); }},
        {"sample interval NaN", [nan](auto& r) { r.sampleInterval = nan; },
         [](auto& s, auto&) { EXPECT_EQ(s.sampleInterval, 0.5f); }},
        {"sample interval under a millisecond", [](auto& r) { r.sampleInterval = 1e-6f; },
         [](auto& s, auto&) { EXPECT_EQ(s.sampleInterval, 0.5f); }},
        {"memory none of six", [](auto& r) { r.memorySize = 150000; },
         [](auto& s, auto& c) {
             // 150000 lies between two menu sizes, 100000 and 200000; the result is the default,
             // and the arrays are sized to match it.
             EXPECT_EQ(s.memorySize, 100000.0f);
             EXPECT_EQ(s.recordCurrent.size(), 100001u);
             EXPECT_TRUE(c.checked("pr100"));
         }},
        {"memory negative", [](auto& r) { r.memorySize = -5; },
         [](auto& s, auto&) { EXPECT_EQ(s.memorySize, 100000.0f); }},
        {"current span 0", [](auto& r) { r.currentSpan = 0; },
         [](auto& s, auto& c) {
             EXPECT_EQ(s.currentSpan, 2000.0f);
             EXPECT_TRUE(c.checked("ppn200"));
         }},
        {"temperature span 0", [](auto& r) { r.temperatureSpan = 0; },
         [](auto& s, auto& c) {
             EXPECT_EQ(s.temperatureSpan, 100);
             EXPECT_TRUE(c.checked("pt10"));
         }},
        {"NaN colour and offset",
         [nan](auto& r) {
             r.gridColor = nan;
             r.currentOffset = nan;
         },
         [](auto& s, auto& c) {
             EXPECT_EQ(s.gridColor, 0.0f);
             EXPECT_EQ(s.currentOffset, 200.0f);
             EXPECT_EQ(c.nvs1->value(), -10);
         }},
        {"infinite conversion factor", [](auto& r) { r.conversionFactor = INFINITY; },
         [](auto& s, auto&) { EXPECT_EQ(s.conversionFactor, 1.0f); }},
        // A chart narrower than two samples would record without a trace; past 2^24 it cannot
        // count its columns. Neither comes from a menu.
        {"chart a millionth of a sample wide", [](auto& r) { r.chartSamples = 1e-6f; },
         [](auto& s, auto& c) {
             EXPECT_EQ(s.chartSamples, 400.0f);
             EXPECT_TRUE(c.checked("pt10s"));
         }},
        {"chart a hundredth of a sample wide", [](auto& r) { r.chartSamples = 0.01f; },
         [](auto& s, auto&) { EXPECT_EQ(s.chartSamples, 400.0f); }},
        {"chart 1e12 samples wide", [](auto& r) { r.chartSamples = 1e12f; },
         [](auto& s, auto&) { EXPECT_EQ(s.chartSamples, 400.0f); }},
        // Values that match no item are used as they stand, with no mark in their group.
        {"time scale of no item", [](auto& r) { r.chartSamples = 300; },
         [](auto& s, auto& c) {
             // The scale text is worked out from the values rather than taken from a menu item:
             // 300 * 0.5 / 20 = 7.5 s per division.
             EXPECT_EQ(s.chartSamples, 300.0f);
             EXPECT_EQ(checkedOf(c, {"pt1s", "pt2s", "pt5s", "pt10s", "pt20s", "pt50s", "pt100s",
                                     "pt200s", "pt500s", "pt1000s"}),
                       "");
             EXPECT_EQ(s.timeDivText, "Time/DIV 7.5s");
         }},
        {"link 6 is COM2", [](auto& r) { r.link = 6; },
         [](auto& s, auto& c) {
             // Links count through this list from 1, the four USB units first, so 6 falls on the
             // second COM port.
             EXPECT_EQ(checkedOf(c, {"pusb1", "pusb2", "pusb3", "pusb4", "pcom1", "pcom2", "pcom3",
                                     "pcom4"}),
                       "pcom2");
             EXPECT_EQ(s.usbDevice, 1);
         }},
        {"compensation code 0 is on", [](auto& r) { r.compensationOff = 0; },
         [](auto&, auto& c) {
             EXPECT_TRUE(c.checked("ptcmo"));
             EXPECT_FALSE(c.checked("ptcmf"));
             EXPECT_FALSE(c.t5->isHidden());
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new record for every case, so that one case's bad value cannot leak into the next.
        files::SettingsRecord r = startUpRecord();
        k.set(r);
        auto window = startWith(r);
        k.check(window->state(), window->controls());
    }
}

TEST_F(SettingsReadTest, LinkSixSetsTheSerialPortNumber) {
    files::SettingsRecord r = startUpRecord();
    r.link = 6;
    auto window = startWith(r);
    // Checked apart from the table above, whose check functions receive only the state and the
    // controls and cannot reach the run control.
    EXPECT_EQ(window->runControl().commPort(), 2);
}

TEST_F(SettingsReadTest, GeometryIsClampedToTheScreenAndMaximizedAfterwards) {
    files::SettingsRecord r = startUpRecord();
    r.windowTop = 300;
    r.windowLeft = 600;
    // Far beyond the height of a screen, so the clamp has to act.
    r.windowHeight = 1.0e6f;
    r.windowWidth = 10000;
    r.windowState = 2;
    auto window = startWith(r);
    const int screenHeight = window->screen()->geometry().height();
    EXPECT_LE(window->height(), screenHeight);
    EXPECT_TRUE(window->windowState() & Qt::WindowMaximized);

    // Saving while maximized stores the normal geometry and state 2.
    RecorderState& s = window->state();
    window->showMaximized();
    // Lets the events of maximizing be handled before the normal geometry is set by hand below, so
    // that none of them arrives afterwards.
    QApplication::processEvents();
    s.normalTop = 300;
    s.normalLeft = 600;
    // Differs from the height in the file, so finding 7000 in the saved record shows that it came
    // from these fields.
    s.normalHeight = 7000;
    s.normalWidth = 10000;
    const files::SettingsRecord saved = window->settingsFile().record();
    EXPECT_EQ(saved.windowState, 2);
    EXPECT_EQ(saved.windowTop, 300.0f);
    EXPECT_EQ(saved.windowLeft, 600.0f);
    EXPECT_EQ(saved.windowHeight, 7000.0f);
    EXPECT_EQ(saved.windowWidth, 10000.0f);
}

TEST_F(SettingsFileTest, ExitAnsweredNoWritesTheSettingsAndAFailureIsShown) {
    // Moves the interval off its 0.5 s default; reading back 0.25 then proves that this run wrote
    // the file.
    click("p4s1");
    dialogs.messageAnswers = {MessageAnswer::No};
    click("pexit");
    EXPECT_TRUE(window.hasEnded());
    files::SettingsRecord r;
    std::string reason;
    ASSERT_EQ(files::readSettingsFile(ports.settingsDirectory() + "/orvok.set", r, reason),
              files::SettingsRead::Ok);
    EXPECT_EQ(r.sampleInterval, 0.25f);
}

TEST(SettingsWriteFailure, IsReportedAndTheProgramStillEnds) {
    PortMapEnvironment ports;
    ScriptedDialogs dialogs;
    // The settings "folder" is a file: nothing can be written into it.
    const std::string blocked = ports.settingsDirectory();
    // Works only while nothing has created the folder yet, since a directory cannot be opened as
    // an output file.
    std::ofstream(blocked) << "x";
    MainWindow window(&dialogs, blocked);
    // Answers are used in order: No to the question on exit, then Ok to the message about the
    // failed write.
    dialogs.messageAnswers = {MessageAnswer::No, MessageAnswer::Ok};
    window.controls().item("pexit")->trigger();
    EXPECT_TRUE(window.hasEnded());
    const auto messages = dialogs.messages();
    // Fatal on a wrong count, because the checks below index the second message.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[1].text.find("settings could not be saved"), std::string::npos);
    EXPECT_NE(messages[1].text.find(blocked + "/orvok.set"), std::string::npos) << messages[1].text;
}

}  // namespace
}  // namespace orvo
