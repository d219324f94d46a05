// Run control driven through the window's own buttons and menu items.
#include <dlfcn.h>
#include <utmpx.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "acquisition/terminal_guard.h"
#include "acquisition/usb_module_link.h"
#include "window_fixture.h"

namespace orvo {
namespace {

using RunControlTest = WindowTest;

void expectSwitchOnFailure(const ScriptedDialogs& dialogs, const WindowControls& c) {
    const auto messages = dialogs.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The headline every switch-on failure shows, then the reason in the visible text.
    const std::string headline =
        "COM port selection mistake or communication problem. Please check Setup then try "
        "again.\n\n";
    EXPECT_EQ(messages[0].text.substr(0, headline.size()), headline) << messages[0].text;
    EXPECT_GT(messages[0].text.size(), headline.size()) << "no reason shown";
    EXPECT_EQ(messages[0].text.find('\n', headline.size()), std::string::npos)
        << "one line of reason: " << messages[0].text;
    EXPECT_EQ(messages[0].title, "ON/OFF Orvo");
    EXPECT_EQ(messages[0].icon, MessageIcon::Warning);
    EXPECT_EQ(messages[0].buttons, MessageButtons::Ok);
    EXPECT_EQ(c.caption("conoff"), "On");
    EXPECT_FALSE(c.button("crec")->isEnabled());
    EXPECT_FALSE(c.button("czero")->isEnabled());
    EXPECT_FALSE(c.Timer1->isActive());
    EXPECT_TRUE(c.item("psetup")->isEnabled());
}

TEST_F(RunControlTest, SwitchingOnAMissingPortShowsTheFailureAndStaysOff) {
    click("pcom3");
    press("conoff");
    expectSwitchOnFailure(dialogs, c);
}

TEST_F(RunControlTest, SwitchingOnSomethingThatIsNoSerialPortFailsTheSameWay) {
    const char* kItems[] = {"pcom4", "pcom1"};  // a plain file; a pseudo-terminal
    for (const char* item : kItems) {
        if (std::string_view(item) == "pcom1" && !ports.hasPseudoTerminal()) continue;
        dialogs.calls.clear();
        click(item);
        press("conoff");
        SCOPED_TRACE(item);
        expectSwitchOnFailure(dialogs, c);
    }
}

TEST_F(RunControlTest, SwitchingOnAUsbUnitWithoutTheModuleLibraryFailsCleanly) {
    QTemporaryDir emptyAppDir;
    s.appDir = emptyAppDir.path().toStdString();  // no library beside the program
    for (const std::string& place : acquisition::moduleLibraryPlaces(s.appDir)) {
        if (void* installed = dlopen(place.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            dlclose(installed);
            GTEST_SKIP() << "the library is loaded already";
        }
        if (std::filesystem::exists(place)) GTEST_SKIP() << "an installed library at " << place;
    }
    for (const char* name : {acquisition::kModuleLibrarySoname, acquisition::kModuleLibraryFile}) {
        if (void* system = dlopen(name, RTLD_LAZY)) {
            dlclose(system);
            GTEST_SKIP() << "the system's library path has the library as " << name;
        }
    }
    click("pusb2");
    EXPECT_EQ(s.usbDevice, 2);
    press("conoff");
    expectSwitchOnFailure(dialogs, c);
    EXPECT_NE(dialogs.messages()[0].detail.find("library"), std::string::npos);
}

TEST_F(RunControlTest, TheSwitchOnFailureSaysWhyInItsTextAndDetail) {
    click("pcom3");  // a device that does not exist
    press("conoff");
    expectSwitchOnFailure(dialogs, c);
    for (const std::string& shown : {dialogs.messages()[0].text, dialogs.messages()[0].detail})
        EXPECT_NE(shown.find("no-such-port: No such file or directory"), std::string::npos)
            << shown;
}

// The console and logged-in terminals: the test's own pseudo-terminal stands in for them, named
// by made-up console and login record files, since the machine's real console cannot be used.
TEST_F(RunControlTest, TheConsoleOrALoggedInTerminalIsRefusedBeforeItIsOpened) {
    if (!ports.hasPseudoTerminal()) GTEST_SKIP() << "no pseudo-terminal";
    const std::string pts = ports.pseudoTerminalPath();
    const std::string name = pts.substr(std::string("/dev/").size());  // pts/N
    const std::string link = ports.scratch() + "/by-id-adapter";
    std::filesystem::create_symlink(pts, link);
    const std::string none = ports.scratch() + "/empty";
    std::ofstream(none) << "";

    const std::string loggedIn = ports.scratch() + "/utmp";
    {
        utmpx entry{};
        entry.ut_type = USER_PROCESS;
        entry.ut_pid = getpid();  // a live session
        std::strncpy(entry.ut_line, name.c_str(), sizeof entry.ut_line);
        std::strncpy(entry.ut_user, "ann", sizeof entry.ut_user);
        std::ofstream(loggedIn, std::ios::binary)
            .write(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
    const std::string staleLogin = ports.scratch() + "/utmp-stale";
    {
        utmpx entry{};
        entry.ut_type = USER_PROCESS;
        entry.ut_pid = 0x3FFFFFF0;  // no such process: the session ended without its record
        std::strncpy(entry.ut_line, name.c_str(), sizeof entry.ut_line);
        std::strncpy(entry.ut_user, "bob", sizeof entry.ut_user);
        std::ofstream(staleLogin, std::ios::binary)
            .write(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
    auto file = [&](const std::string& leaf, const std::string& text) {
        const std::string path = ports.scratch() + "/" + leaf;
        std::ofstream(path) << text;
        return path;
    };
    struct Case {
        const char* what;
        std::string device;  // COM1's device in the port map
        std::string consoleActive, currentVt, utmp;
        const char* reason;  // in the visible text; nullptr: not refused for being a terminal
    };
    const Case kCases[] = {
        {"named console", pts, file("c1", "tty1 " + name + "\n"), none, none, "system console"},
        {"tty0 is the VT in front", pts, file("c2", "tty0\n"), file("vt", name + "\n"), none,
         "system console"},
        {"a link to the console", link, file("c3", name + "\n"), none, none, "system console"},
        {"someone logged in", pts, none, none, loggedIn, "ann is logged in on"},
        {"a stale login record", pts, none, none, staleLogin, nullptr},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        acquisition::setTerminalSources({k.consoleActive, k.currentVt, k.utmp, "/dev"});
        ports.writeMap("COM1 = " + k.device + "\n");
        dialogs.calls.clear();
        click("pcom1");
        press("conoff");
        expectSwitchOnFailure(dialogs, c);
        const std::string text = dialogs.messages().empty() ? "" : dialogs.messages()[0].text;
        if (k.reason)
            EXPECT_NE(text.find(k.reason), std::string::npos) << text;
        else  // opened and found to have no modem lines: the check let it through
            EXPECT_NE(text.find("no modem-control lines"), std::string::npos) << text;
    }
    acquisition::setTerminalSources({});
}

TEST_F(RunControlTest, APortWithAnUnusableMapEntryRefusesAndTheMapProblemsShowOnce) {
    // COM1's line is bad: it must not fall back to /dev/ttyS0, a device nobody chose.
    ports.writeMap("\xEF\xBB\xBF# written on another system\nCOM1 = ttyS0\nCOM2 = Simulator\n");
    for (int attempt = 0; attempt < 2; ++attempt) {
        dialogs.calls.clear();
        click("pcom1");
        press("conoff");
        SCOPED_TRACE(attempt);
        const auto messages = dialogs.messages();
        ASSERT_EQ(messages.size(), attempt == 0 ? 2u : 1u) << "the map's problems show once";
        if (attempt == 0) {
            EXPECT_NE(messages[0].text.find("ports.conf:2: device must be an absolute path"),
                      std::string::npos)
                << messages[0].text;
            EXPECT_EQ(messages[0].icon, MessageIcon::Warning);
        }
        EXPECT_EQ(messages.back().title, "ON/OFF Orvo");
        EXPECT_NE(messages.back().detail.find("port map entry cannot be used"), std::string::npos)
            << messages.back().detail;
        EXPECT_EQ(c.caption("conoff"), "On");
    }
    // The mark and the keyword in another letter case still work on the good line.
    dialogs.calls.clear();
    click("pcom2");
    press("conoff");
    EXPECT_EQ(c.caption("conoff"), "Off");
    EXPECT_TRUE(dialogs.messages().empty());
    press("conoff");
}

TEST_F(RunControlTest, SwitchingOnAUsbUnitWithoutItsModuleFailsCleanly) {
    // The library beside the program, and a device directory without QMUSB-2.
    ASSERT_TRUE(std::filesystem::exists(s.appDir + "/libqmwin32.so"));
    QTemporaryDir deviceDir;
    setenv("QMUSB_DEVICE_DIR", deviceDir.path().toUtf8().constData(), 1);
    click("pusb2");
    press("conoff");
    unsetenv("QMUSB_DEVICE_DIR");
    expectSwitchOnFailure(dialogs, c);
}

TEST_F(RunControlTest, EnabledStatesFollowTheRunStateTable) {
    // Button enabled states per run state; the last three columns: acquisition timer running,
    // plotting timer running, Setup menu enabled.
    struct Row {
        const char* action;
        const char* conoff;
        const char* crec;
        const char* cre;
        std::array<bool, 7> enabled;  // conoff crec cre czero coz ccal cmarker
        bool timer1, timer2, setup;
    };
    const char* kButtons[] = {"conoff", "crec", "cre", "czero", "coz", "ccal", "cmarker"};
    const Row kRows[] = {
        {"On", "Off", "Rec", "exam", {1, 1, 0, 1, 1, 1, 0}, true, true, false},
        {"Rec", "Off", "Stop", "exam", {0, 1, 1, 1, 1, 1, 1}, true, true, false},
        {"exam", "Off", "Stop", "norm", {0, 0, 1, 1, 1, 1, 1}, true, false, false},
        {"norm", "Off", "Stop", "exam", {0, 1, 1, 1, 1, 1, 1}, true, true, false},
        {"Stop", "Off", "Rec", "exam", {1, 1, 0, 1, 1, 1, 0}, true, false, false},
        {"Off", "On", "Rec", "exam", {1, 0, 0, 0, 0, 0, 0}, false, false, true},
    };
    click("pcom2");
    for (const Row& row : kRows) {
        const std::string action = row.action;
        if (action == "On" || action == "Off") press("conoff");
        if (action == "Rec" || action == "Stop") press("crec");
        if (action == "exam" || action == "norm") press("cre");
        EXPECT_EQ(c.caption("conoff"), row.conoff) << action;
        EXPECT_EQ(c.caption("crec"), row.crec) << action;
        EXPECT_EQ(c.caption("cre"), row.cre) << action;
        for (std::size_t i = 0; i < std::size(kButtons); ++i)
            EXPECT_EQ(c.button(kButtons[i])->isEnabled(), row.enabled[i])
                << "after " << action << ": " << kButtons[i];
        EXPECT_EQ(c.Timer1->isActive(), row.timer1) << action;
        EXPECT_EQ(c.Timer2->isActive(), row.timer2) << action;
        EXPECT_EQ(c.item("psetup")->isEnabled(), row.setup) << action;
        EXPECT_TRUE(c.item("ptcal")->isEnabled()) << "Temp_Comp stays reachable: " << action;

        // Everything that would replace the record or end the program is locked while recording.
        const bool recording = c.caption("crec") == "Stop";
        for (auto name : {"pnew", "popen", "psave", "psaveas", "pprint", "pexit", "pcop", "psr",
                          "psrs", "pcut", "pcopy", "ppaste", "pdelete", "pcleara"})
            EXPECT_EQ(c.item(name)->isEnabled(), !recording) << action << ": " << name;
        for (auto name : {"copen", "csave", "cprint", "ccut", "ccopy", "cpaste", "cdeleta"})
            EXPECT_EQ(c.button(name)->isEnabled(), !recording) << action << ": " << name;
    }
    EXPECT_TRUE(dialogs.messages().empty());
}

TEST_F(RunControlTest, SimulatedMeterShowsLiveValuesInTheReadouts) {
    switchOnSimulated();
    // Ticks arrive every 500 ms; the readouts follow at their own 700 ms.
    const bool live = QTest::qWaitFor(
        [&] { return c.t2->text() != "+000'000.0 pA" && c.t4->text() != "0.00\u00B0C"; }, 5000);
    ASSERT_TRUE(live) << c.t2->text().toStdString();
    EXPECT_NE(s.liveTemperature, 0.0f);
    // The simulated probe sits near room temperature.
    EXPECT_GT(s.liveTemperature, 15.0f);
    EXPECT_LT(s.liveTemperature, 30.0f);
    EXPECT_TRUE(c.t2->text().endsWith(" pA"));
    EXPECT_TRUE(c.t1->text().endsWith(" nM"));
    EXPECT_TRUE(c.t4->text().endsWith("\u00B0C"));
    EXPECT_EQ(s.writeIndex, 1.0f) << "nothing is stored before Rec";

    press("crec");
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.writeIndex >= 3.0f; }, 5000));
    press("crec");
    press("conoff");
    EXPECT_EQ(c.caption("conoff"), "On");
    EXPECT_FALSE(c.Timer1->isActive());
}

TEST_F(RunControlTest, StartingToRecordAnchorsTheViewOnTheNewestSample) {
    switchOnSimulated();
    s.writeIndex = 1000;
    press("crec");
    EXPECT_EQ(s.plotEnd, 1000.0f);
    EXPECT_EQ(s.viewStart, 640.0f);
    press("crec");
    press("conoff");
}

TEST_F(RunControlTest, ZeroOffZeroAndMarkerSetTheirRequests) {
    switchOnSimulated();
    c.Timer1->stop();  // keep ticks from acting on the requests
    press("czero");
    EXPECT_EQ(s.zeroState, 1);
    EXPECT_FALSE(c.t3->isHidden());
    press("coz");
    EXPECT_EQ(s.zeroState, 0);
    EXPECT_TRUE(c.t3->isHidden());
    press("crec");
    press("cmarker");
    press("cmarker");
    EXPECT_EQ(s.markerPending, 1) << "two presses before a tick give one step";
}

TEST_F(RunControlTest, ConversionPanelSetsTheFactorOrRefusesOneWithoutMeaning) {
    struct Case {
        const char* current;
        const char* concentration;
        float expected;  // the factor afterwards; the previous 4 where refused or kept
        bool refused;
    };
    const Case kCases[] = {
        {"500", "2", 250.0f, false},
        {" 1 000", "4", 250.0f, false},  // blanks are removed before reading
        {"", "2", 4.0f, false},          // an empty text keeps the factor silently
        {"500", "", 4.0f, false},
        {"0", "2", 4.0f, true},         // factor 0
        {"500", "0", 4.0f, true},       // division by 0: infinity
        {"0", "0", 4.0f, true},         // 0 / 0: not a number
        {"abc", "1", 4.0f, true},       // no number reads as 0
        {"1e30", "1e-30", 4.0f, true},  // too large for the factor
    };
    switchOnSimulated();
    for (const Case& k : kCases) {
        s.conversionFactor = 4.0f;
        dialogs.calls.clear();
        press("ccal");
        ASSERT_FALSE(c.ct1->isHidden());
        EXPECT_FALSE(c.cl1->isHidden());
        EXPECT_EQ(c.ct1->text().toStdString(), "4.00");
        EXPECT_EQ(c.ct2->text().toStdString(), "1");
        c.ct1->setText(k.current);
        c.ct2->setText(k.concentration);
        press("ccal");
        EXPECT_TRUE(c.ct1->isHidden());
        EXPECT_TRUE(c.ct2->isHidden());
        EXPECT_TRUE(c.cl2->isHidden());
        EXPECT_TRUE(c.ct1->text().isEmpty());
        EXPECT_EQ(s.conversionFactor, k.expected) << k.current << " / " << k.concentration;
        const auto messages = dialogs.messages();
        ASSERT_EQ(messages.size(), k.refused ? 1u : 0u) << k.current << " / " << k.concentration;
        if (k.refused) {
            EXPECT_EQ(messages[0].icon, MessageIcon::Warning);
            EXPECT_NE(messages[0].text.find("other than 0"), std::string::npos);
        }
    }
}

TEST_F(RunControlTest, SampleRateKeepsTheTimePerDivisionAndStartsANewRecord) {
    struct Step {
        const char* item;
        float interval;
        int timerMs;
        float chartSamples;
    };
    const Step kSteps[] = {
        {"p5s1", 0.2f, 200, 1000.0f},  // 2/s at 400 columns -> 5/s at 1000: still 10 s/div
        {"p3s1", static_cast<float>(1.0 / 3), 333, 600.0f},
        {"p1s1", 1.0f, 1000, 200.0f},
        {"p4s1", 0.25f, 250, 800.0f},
        {"p2s1", 0.5f, 500, 400.0f},
    };
    for (const Step& step : kSteps) {
        s.writeIndex = 1234;
        s.plotEnd = 1234;
        s.viewStart = 900;
        click(step.item);
        EXPECT_EQ(s.sampleInterval, step.interval) << step.item;
        EXPECT_EQ(c.Timer1->interval(), step.timerMs) << step.item;
        EXPECT_EQ(s.chartSamples, step.chartSamples) << step.item;
        EXPECT_EQ(s.chartSamples * s.sampleInterval / 20.0f, 10.0f) << step.item;
        EXPECT_TRUE(c.checked("pt10s")) << step.item;
        EXPECT_EQ(s.writeIndex, 1.0f) << step.item;
        EXPECT_EQ(s.plotEnd, 1.0f) << step.item;
        EXPECT_EQ(s.viewStart, 1.0f) << step.item;
        for (auto name : {"p5s1", "p4s1", "p3s1", "p2s1", "p1s1"})
            EXPECT_EQ(c.checked(name), std::string_view(name) == step.item) << step.item;
    }
}

TEST_F(RunControlTest, RecordingMemoryRecreatesTheArraysAndKeepsIndicesInside) {
    s.recordCurrent[500] = 7.0f;
    s.writeIndex = 600;
    click("pr200");
    EXPECT_EQ(s.memorySize, 200000.0f);
    ASSERT_EQ(s.recordCurrent.size(), 200001u);
    ASSERT_EQ(s.recordTemperature.size(), 200001u);
    EXPECT_EQ(s.recordCurrent[500], 0.0f) << "every earlier sample reads 0";
    EXPECT_EQ(s.writeIndex, 600.0f) << "a record that fits keeps its place";
    EXPECT_TRUE(c.checked("pr200"));
    EXPECT_FALSE(c.checked("pr100"));

    // A record longer than the new memory begins anew, so no index leaves the arrays.
    s.writeIndex = 150000;
    s.plotEnd = 150000;
    s.viewStart = 149640;
    click("pr100");
    EXPECT_EQ(s.memorySize, 100000.0f);
    ASSERT_EQ(s.recordCurrent.size(), 100001u);
    EXPECT_EQ(s.writeIndex, 1.0f);
    EXPECT_EQ(s.plotEnd, 1.0f);
    EXPECT_EQ(s.viewStart, 1.0f);
    EXPECT_TRUE(c.checked("pr100"));
    EXPECT_FALSE(c.checked("pr200"));
}

TEST_F(RunControlTest, PortAndFilterChoicesMoveTheirMarks) {
    click("pcom2");
    EXPECT_EQ(run.commPort(), 2);
    for (auto name : {"pusb1", "pusb2", "pusb3", "pusb4", "pcom1", "pcom3", "pcom4"})
        EXPECT_FALSE(c.checked(name)) << name;
    EXPECT_TRUE(c.checked("pcom2"));
    click("pusb3");
    EXPECT_EQ(s.usbDevice, 3);
    EXPECT_TRUE(c.checked("pusb3"));
    EXPECT_FALSE(c.checked("pcom2"));

    s.filterSlot = 5;
    click("porder1");
    EXPECT_EQ(s.filterOrder, 1);
    EXPECT_EQ(s.filterSlot, 5) << "the ring is not touched";
    EXPECT_TRUE(c.checked("porder1"));
    EXPECT_FALSE(c.checked("porder8"));
    click("porder10");
    EXPECT_EQ(s.filterOrder, 10);
    click("porder10");  // a second click keeps the mark
    EXPECT_TRUE(c.checked("porder10"));
}

TEST_F(RunControlTest, TemperatureCompensationItemsAndInputBoxes) {
    click("ptcmo");
    EXPECT_TRUE(c.checked("ptcmo"));
    EXPECT_FALSE(c.checked("ptcmf"));
    EXPECT_FALSE(c.t5->isHidden());
    click("ptcmf");
    EXPECT_FALSE(c.checked("ptcmo"));
    EXPECT_TRUE(c.checked("ptcmf"));
    EXPECT_TRUE(c.t5->isHidden());

    dialogs.inputAnswers = {" 3 0.5 C", "", "abc"};
    click("pspts");
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "Input start point temperature value (C): ");
    EXPECT_EQ(dialogs.calls[0].title, "Start point temperature setup");
    EXPECT_EQ(dialogs.calls[0].defaultText, "24.55");
    EXPECT_EQ(s.startPointTemperature, 30.5f);
    click("pspts");  // Cancel: unchanged
    EXPECT_EQ(s.startPointTemperature, 30.5f);
    click("pspts");  // no number: 0
    EXPECT_EQ(s.startPointTemperature, 0.0f);

    dialogs.inputAnswers = {"250"};
    click("pcss");
    EXPECT_EQ(dialogs.calls.back().text, "Input conversion factor value (pA): ");
    EXPECT_EQ(dialogs.calls.back().title, "Conversion factor setup");
    EXPECT_EQ(dialogs.calls.back().defaultText, "100");
    EXPECT_EQ(s.compensationFactor, 250.0f);
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

using StateLineTest = WindowTest;

TEST_F(StateLineTest, SaysOnOffPortRecordingAndMemoryFull) {
    const auto line = [&] { return c.stateLine->text().toStdString(); };
    const auto liveColour = [&] { return c.t2->palette().color(QPalette::WindowText); };
    const QColor cyan(0, 255, 255);
    EXPECT_EQ(line(), "Off, USB1");
    EXPECT_NE(liveColour(), cyan) << "readouts dimmed while off";

    switchOnSimulated();
    EXPECT_EQ(line(), "On, COM2 (simulated meter)");
    window.readouts().Timer3_Timer();
    EXPECT_EQ(liveColour(), cyan);
    press("crec");
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.writeIndex >= 3.0f; }, 5000));
    run.updateStateLine();
    EXPECT_NE(line().find(", recording 0:0"), std::string::npos) << line();
    EXPECT_NE(line().find(" samples"), std::string::npos) << line();
    press("crec");

    // A full memory says so, and keeps saying so until the record changes.
    s.writeIndex = s.memorySize;
    run.updateStateLine();
    EXPECT_NE(line().find("memory full"), std::string::npos) << line();
    press("conoff");
    window.readouts().Timer3_Timer();
    EXPECT_NE(line().find("memory full"), std::string::npos) << line();
    EXPECT_EQ(line().rfind("Off, COM2, recorded ", 0), 0u) << line();
    EXPECT_NE(liveColour(), cyan);
    // The record is unsaved, so the memory change asks before it empties it.
    dialogs.messageAnswers = {MessageAnswer::Ok};
    click("pr200");
    EXPECT_EQ(line().find("memory full"), std::string::npos) << line();
}

TEST_F(StateLineTest, TwoRecordersNeverShareASimulatedPort) {
    switchOnSimulated();
    ScriptedDialogs otherDialogs;
    MainWindow other(&otherDialogs);
    other.controls().item("pcom2")->trigger();
    other.controls().button("conoff")->click();
    EXPECT_EQ(other.controls().caption("conoff"), "On");
    ASSERT_EQ(otherDialogs.messages().size(), 1u);
    EXPECT_NE(otherDialogs.messages()[0].detail.find("in use by another recorder"),
              std::string::npos);
    other.runControl().setInstanceNumber(2);
    other.runControl().updateStateLine();
    EXPECT_NE(other.controls().stateLine->text().toStdString().find("recorder 2"),
              std::string::npos);
    press("conoff");  // the first lets go: now the second may have it
    other.controls().button("conoff")->click();
    EXPECT_EQ(other.controls().caption("conoff"), "Off");
    other.controls().button("conoff")->click();
}

// The run keys pressed in the real window, one after another as a person records with them:
// each must still work after the captions have changed ("On" to "Off", "Rec" to "Stop"), and
// a key whose button is disabled does nothing.
TEST_F(StateLineTest, RunKeysWorkAfterTheCaptionsChange) {
    click("pcom2");
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    struct Step {
        Qt::Key key;
        const char* button;
        const char* caption;  // the button's caption after the key
    };
    const Step steps[] = {
        {Qt::Key_F5, "conoff", "Off"},  // On
        {Qt::Key_F6, "crec", "Stop"},   // Rec
        {Qt::Key_F5, "conoff", "Off"},  // disabled while recording: stays on
        {Qt::Key_F7, "cre", "norm"},    // exam
        {Qt::Key_F6, "crec", "Stop"},   // disabled in exam mode: still recording
        {Qt::Key_F7, "cre", "exam"},    // back to normal
        {Qt::Key_F6, "crec", "Rec"},    // Stop
        {Qt::Key_F6, "crec", "Stop"},   // Rec again
        {Qt::Key_F6, "crec", "Rec"},    // Stop again
        {Qt::Key_F5, "conoff", "On"},   // Off
        {Qt::Key_F5, "conoff", "Off"},  // On again
        {Qt::Key_F5, "conoff", "On"},   // Off again
    };
    int n = 0;
    for (const Step& step : steps) {
        QTest::keyClick(&window, step.key);
        // A button's own key clicks it a moment later, as a mouse click shows: wait for that.
        EXPECT_TRUE(QTest::qWaitFor([&] { return c.caption(step.button) == step.caption; }, 5000))
            << "step " << n << ": " << QKeySequence(step.key).toString().toStdString() << " left "
            << step.button << " at " << c.caption(step.button);
        ++n;
    }
    // Mkr's key marks the next sample while recording.
    press("conoff");
    press("crec");
    QTest::keyClick(&window, Qt::Key_F8);
    EXPECT_TRUE(QTest::qWaitFor([&] { return s.markerPending == 1; }, 5000));
    press("crec");
    press("conoff");
}

TEST_F(StateLineTest, KeysAndMnemonicsAreAttached) {
    // The run keys are the window's (RunKeysWorkAfterTheCaptionsChange presses them).
    for (const auto& [name, key] : {std::pair{"conoffKey", Qt::Key_F5},
                                    {"crecKey", Qt::Key_F6},
                                    {"creKey", Qt::Key_F7},
                                    {"cmarkerKey", Qt::Key_F8}}) {
        const auto* action = window.findChild<QAction*>(name);
        ASSERT_NE(action, nullptr) << name;
        EXPECT_EQ(action->shortcut(), QKeySequence(key)) << name;
    }
    EXPECT_EQ(c.item("psave")->shortcut(), QKeySequence(QKeySequence::Save));
    EXPECT_EQ(c.item("pcopy")->shortcut(), QKeySequence(QKeySequence::Copy));
    EXPECT_EQ(c.menu("pfile")->title().toStdString(), "&File");
    EXPECT_TRUE(c.item("p2s1")->property("orvoRadio").toBool());
    // Integral is one of the six Calculate choices, not a check box of its own: choosing it
    // takes the mark from Sample, so it is drawn as the radio item it is.
    for (const char* name : {"pvalue", "pmax", "pmin", "paver", "psample", "pinter"})
        EXPECT_TRUE(c.item(name)->property("orvoRadio").toBool()) << name;
    click("psample");
    click("pinter");
    EXPECT_TRUE(c.checked("pinter"));
    EXPECT_FALSE(c.checked("psample"));
}

}  // namespace
}  // namespace orvo
