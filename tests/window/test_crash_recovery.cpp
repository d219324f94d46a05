// A recorder recording from the simulated meter is killed outright; the next start offers the
// recording from its journal and rebuilds it, losing at most the last second.
#include <signal.h>

#include <QProcess>
#include <QStatusBar>
#include <QThread>
#include <chrono>
#include <sstream>

#include "window_fixture.h"

namespace orvo {
namespace {

struct Printed {
    std::size_t index;
    float current, temperature;
};

TEST(CrashRecovery, KilledRecorderLosesAtMostTheLastSecond) {
    PortMapEnvironment ports;  // COM2 is the simulated meter, also for the child process
    QProcess recorder;
    recorder.start(RECORDER_CHILD, {QString::fromStdString(ports.settingsDirectory()), "record"});
    ASSERT_TRUE(recorder.waitForStarted(10000));

    // Every sample the child stored, as it printed it after each tick; 5 per second.
    std::vector<Printed> printed;
    std::string pending;
    while (printed.size() < 20) {
        ASSERT_TRUE(recorder.waitForReadyRead(20000))
            << "no samples: " << recorder.readAllStandardError().toStdString();
        pending += recorder.readAllStandardOutput().toStdString();
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::istringstream line(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            Printed p{};
            line >> p.index >> p.current >> p.temperature;
            ASSERT_EQ(p.index, printed.size() + 1);
            printed.push_back(p);
        }
    }
    ::kill(static_cast<pid_t>(recorder.processId()), SIGKILL);
    ASSERT_TRUE(recorder.waitForFinished(10000));
    // Samples printed but not read yet still count as recorded before the kill.
    pending += recorder.readAllStandardOutput().toStdString();
    std::istringstream rest(pending);
    for (Printed p{}; rest >> p.index >> p.current >> p.temperature;) printed.push_back(p);

    ScriptedDialogs dialogs;
    dialogs.messageAnswers = {MessageAnswer::Yes};
    MainWindow window(&dialogs, ports.settingsDirectory());
    const auto messages = dialogs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Restore recording");
    EXPECT_EQ(messages[0].buttons, MessageButtons::YesNo);
    const RecorderState& s = window.state();
    const std::size_t restored = static_cast<std::size_t>(s.writeIndex) - 1;
    EXPECT_NE(messages[0].text.find(std::to_string(restored) + " samples"), std::string::npos)
        << messages[0].text;
    EXPECT_FALSE(window.controls().Timer2->isActive())
        << "the restored record is drawn whole, as an opened file is, not plotted tick by tick";
    EXPECT_GE(restored + 5, printed.size()) << "at most one second (5 samples) lost";
    EXPECT_LE(restored, printed.size() + 1) << "nothing the recorder did not store";
    for (std::size_t i = 0; i < std::min(restored, printed.size()); ++i) {
        EXPECT_EQ(s.recordCurrent[i + 1], printed[i].current) << i + 1;
        EXPECT_EQ(s.recordTemperature[i + 1], printed[i].temperature) << i + 1;
    }

    // The restored record is unsaved: it now has a journal of this process, and the old one is
    // gone, so a further start offers it once, not twice.
    ASSERT_NE(window.fileCommands().keeper().journal(), nullptr);
    int journals = 0;
    for (const auto& e : std::filesystem::directory_iterator(ports.settingsDirectory()))
        journals += e.path().extension() == ".journal";
    EXPECT_EQ(journals, 1);

    // The status bar says the samples want saving only until they are saved.
    QStatusBar* bar = window.controls().st1;
    EXPECT_TRUE(bar->currentMessage().contains("save them to keep them"))
        << bar->currentMessage().toStdString();
    dialogs.fileAnswers = {
        (std::filesystem::path(ports.settingsDirectory()) / "kept.orv").string()};
    window.fileCommands().psaveas_Click();
    EXPECT_FALSE(bar->currentMessage().contains("Restored")) << bar->currentMessage().toStdString();
    EXPECT_TRUE(bar->currentMessage().startsWith(" Time/DIV"))
        << bar->currentMessage().toStdString();
}

// An edit of a long record has its journal written anew on the journal's own thread. Killed
// while that write is under way, or once it is done, the recorder leaves a journal that restores
// the record either exactly as before the edit or exactly as after it, never a mixture.
TEST(CrashRecovery, KilledDuringTheJournalsRewriteRestoresBeforeOrAfterTheEdit) {
    for (const bool waitForTheRewrite : {false, true}) {
        SCOPED_TRACE(waitForTheRewrite ? "killed after the rewrite" : "killed during the rewrite");
        PortMapEnvironment ports;
        const std::filesystem::path folder = ports.settingsDirectory();
        QProcess recorder;
        recorder.start(RECORDER_CHILD, {QString::fromStdString(folder.string()), "edit"});
        ASSERT_TRUE(recorder.waitForStarted(10000));
        std::string out;
        const auto readUntil = [&](const std::string& word) {
            while (out.find(word) == std::string::npos) {
                if (!recorder.waitForReadyRead(60000)) return false;
                out += recorder.readAllStandardOutput().toStdString();
            }
            return true;
        };
        ASSERT_TRUE(readUntil("ready\n")) << recorder.readAllStandardError().toStdString();
        const auto rewriting = [&] {
            for (const auto& e : std::filesystem::directory_iterator(folder))
                if (e.path().extension() == ".new") return true;
            return false;
        };
        // Killed as soon as the new journal is seen being written, or, in the second round, once
        // it has been seen and has replaced the old one.
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const bool now = rewriting();
            if (now && !waitForTheRewrite) break;
            if (seen && !now) break;
            seen = seen || now;
            QThread::usleep(200);
        }
        EXPECT_TRUE(seen || !waitForTheRewrite) << "the rewrite was never seen";
        ::kill(static_cast<pid_t>(recorder.processId()), SIGKILL);
        ASSERT_TRUE(recorder.waitForFinished(10000));
        out += recorder.readAllStandardOutput().toStdString();
        const bool replaced = !rewriting();

        ScriptedDialogs dialogs;
        dialogs.messageAnswers = {MessageAnswer::Yes};
        MainWindow window(&dialogs, folder.string());
        ASSERT_EQ(dialogs.messages().size(), 1u);
        const RecorderState& s = window.state();
        const auto restored = static_cast<std::int64_t>(s.writeIndex) - 1;
        const std::int64_t full = static_cast<std::int64_t>(s.memorySize) - 1;
        // As the child filled the record; every sample is compared, both channels.
        const auto temperatureOf = [](std::int64_t i) {
            return 20.0f + static_cast<float>(i % 100) * 0.01f;
        };
        int first = 0;
        int removed = 0;
        const auto edited = out.find("edited ");
        if (edited != std::string::npos)
            std::istringstream(out.substr(edited + 7)) >> first >> removed;
        if (!replaced || restored == full) {
            // Before the edit: every sample i holds i.
            ASSERT_EQ(restored, full) << "a journal still being written must leave the old one";
            for (std::int64_t i = 1; i <= full; ++i) {
                ASSERT_EQ(s.recordCurrent[i], static_cast<float>(i)) << i;
                ASSERT_EQ(s.recordTemperature[i], temperatureOf(i)) << i;
            }
        } else {
            // After it: the deleted span is gone and everything behind it moved down.
            ASSERT_GT(removed, 0);
            ASSERT_EQ(restored, full - removed);
            for (std::int64_t i = 1; i <= restored; ++i) {
                const std::int64_t was = i < first ? i : i + removed;
                ASSERT_EQ(s.recordCurrent[i], static_cast<float>(was)) << i;
                ASSERT_EQ(s.recordTemperature[i], temperatureOf(was)) << i;
            }
        }
        if (waitForTheRewrite) {
            EXPECT_EQ(restored, full - removed) << "the edit was written";
        }
        // The journal the killed recorder was writing goes at the start; the restored record's
        // own journal may be under way.
        window.fileCommands().keeper().finishWrite();
        for (const auto& e : std::filesystem::directory_iterator(folder))
            EXPECT_NE(e.path().extension(), ".new") << e.path();
        ASSERT_EQ(s.recordCurrent[restored], static_cast<float>(full)) << "the last sample";
    }
}

TEST(CrashRecovery, NoDeletesTheJournal) {
    PortMapEnvironment ports;
    std::filesystem::create_directories(ports.settingsDirectory());
    {
        // A window that records a little and is then dropped without Exit, as a crash would.
        ScriptedDialogs dialogs;
        MainWindow window(&dialogs, ports.settingsDirectory());
        RecorderState& s = window.state();
        for (int i = 1; i <= 3; ++i) {
            s.recordCurrent[i] = static_cast<float>(i);
            s.writeIndex = static_cast<float>(i + 1);
            window.fileCommands().keeper().samplesStored(i);
        }
    }
    ScriptedDialogs dialogs;
    dialogs.messageAnswers = {MessageAnswer::No};
    MainWindow window(&dialogs, ports.settingsDirectory());
    ASSERT_EQ(dialogs.messages().size(), 1u);
    EXPECT_NE(dialogs.messages()[0].text.find("3 samples"), std::string::npos)
        << dialogs.messages()[0].text;
    EXPECT_EQ(window.state().writeIndex, 1.0f);
    for (const auto& e : std::filesystem::directory_iterator(ports.settingsDirectory()))
        EXPECT_NE(e.path().extension(), ".journal") << e.path();
}

// SIGTERM (a logout, a shutdown) and SIGINT end a recording recorder as a quiet exit: no question,
// the settings written, the journal flushed whole, so the next start restores every sample.
TEST(CrashRecovery, EndSignalsFlushTheJournalAndWriteTheSettings) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        PortMapEnvironment ports;
        QProcess recorder;
        recorder.start(RECORDER_CHILD,
                       {QString::fromStdString(ports.settingsDirectory()), "record"});
        ASSERT_TRUE(recorder.waitForStarted(10000));
        std::string printed;
        while (std::count(printed.begin(), printed.end(), '\n') < 10) {
            ASSERT_TRUE(recorder.waitForReadyRead(20000))
                << "no samples: " << recorder.readAllStandardError().toStdString();
            printed += recorder.readAllStandardOutput().toStdString();
        }
        ::kill(static_cast<pid_t>(recorder.processId()), signal);
        ASSERT_TRUE(recorder.waitForFinished(20000));
        EXPECT_EQ(recorder.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(recorder.exitCode(), 0) << recorder.readAllStandardError().toStdString();
        printed += recorder.readAllStandardOutput().toStdString();
        EXPECT_EQ(std::filesystem::file_size(ports.settingsDirectory() + "/orvok.set"), 84u);

        std::vector<Printed> samples;
        std::istringstream lines(printed);
        for (Printed p{}; lines >> p.index >> p.current >> p.temperature;) samples.push_back(p);
        ScriptedDialogs dialogs;
        dialogs.messageAnswers = {MessageAnswer::Yes};
        MainWindow window(&dialogs, ports.settingsDirectory());
        ASSERT_EQ(dialogs.messages().size(), 1u);
        const RecorderState& s = window.state();
        ASSERT_EQ(static_cast<std::size_t>(s.writeIndex) - 1, samples.size())
            << "every stored sample, and only those";
        for (std::size_t i = 0; i < samples.size(); ++i)
            EXPECT_EQ(s.recordCurrent[i + 1], samples[i].current) << i + 1;
    }
}

}  // namespace
}  // namespace orvo
