// The recorder's window in a process of its own, for tests that need two runs or a crash:
//   recorder_child <settings folder> settings-write   chooses 5/sec, 5M, 20s, "20 C", COM2 and
//                                                     exits through Exit, No (writes the settings)
//   recorder_child <settings folder> settings-read    prints the check marks and the status text
//   recorder_child <settings folder> record           records from the simulated meter on COM2
//                                                     and prints every stored sample until killed
//                                                     (SIGTERM and SIGINT end it as a quiet exit)
//   recorder_child <settings folder> edit             fills a 1M record (sample i holds i), waits
//                                                     for its journal, prints "ready", deletes a
//                                                     span, prints "edited <first> <count>" and
//                                                     waits to be killed
// Dialogs are answered by a script (No / Cancel), so nothing waits for a person.
#include <QApplication>
#include <QThread>
#include <cstdio>
#include <string>

#include "base/scripted_dialogs.h"
#include "files/file_commands.h"
#include "window/main_window.h"
#include "window/quit_signals.h"
#include "window/window_builder.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 3) return 2;
    const std::string mode = argv[2];
    orvo::ScriptedDialogs dialogs;
    orvo::MainWindow window(&dialogs, argv[1]);
    orvo::WindowControls& c = window.controls();
    orvo::RecorderState& s = window.state();

    if (mode == "settings-write") {
        for (const char* item : {"p5s1", "pr5m", "pt20s", "pt20", "pcom2"}) c.item(item)->trigger();
        dialogs.messageAnswers = {orvo::MessageAnswer::No};
        c.item("pexit")->trigger();
        return window.hasEnded() ? 0 : 1;
    }
    if (mode == "settings-read") {
        std::string marks;
        for (const auto& [name, action] : c.items)
            if (action->isChecked()) marks += name + " ";
        std::printf("marks: %s\nstatus: %s\nchartSamples: %g\n", marks.c_str(),
                    c.st1->currentMessage().toStdString().c_str(), s.chartSamples);
        return 0;
    }
    if (mode == "record") {
        c.item("p5s1")->trigger();
        c.item("pcom2")->trigger();
        c.button("conoff")->click();
        if (c.caption("conoff") != "Off") return 3;
        c.button("crec")->click();
        orvo::endOnQuitSignals(window);
        // After each acquisition tick (connected after the window's own handler), the samples
        // it stored, exactly as held in memory.
        float printed = s.writeIndex;
        QObject::connect(c.Timer1, &QTimer::timeout, [&] {
            for (; printed < s.writeIndex; printed += 1.0f) {
                const auto i = static_cast<std::size_t>(printed);
                std::printf("%zu %.9g %.9g\n", i, s.recordCurrent[i], s.recordTemperature[i]);
            }
            std::fflush(stdout);
        });
        return QApplication::exec();
    }
    if (mode == "edit") {
        c.item("p5s1")->trigger();
        c.item("pr1m")->trigger();
        c.Timer2->stop();  // as after a recording: the plotting timer rests
        const int last = static_cast<int>(s.memorySize) - 1;
        for (int i = 1; i <= last; ++i) {
            s.recordCurrent[i] = static_cast<float>(i);
            s.recordTemperature[i] = 20.0f + static_cast<float>(i % 100) * 0.01f;
        }
        s.writeIndex = static_cast<float>(last + 1);
        s.plotEnd = s.writeIndex;
        orvo::files::RecordKeeper& keeper = window.fileCommands().keeper();
        keeper.samplesStored(1);
        while (!keeper.journal() || !keeper.journal()->written()) QThread::msleep(2);
        std::printf("ready\n");
        std::fflush(stdout);
        s.viewStart = 1;
        s.markStart = 1000;
        s.markEnd = 3000;
        const float before = s.writeIndex;
        c.item("pdelete")->trigger();
        std::printf("edited %d %d\n", 1001, static_cast<int>(before - s.writeIndex));
        std::fflush(stdout);
        return QApplication::exec();
    }
    return 2;
}
