// How long the window's event loop is held up by an edit of a full 5,000,000-sample record: a
// Cut, a Paste and a Delete of 1000 samples through the Edit menu of the real main window
// (offscreen), each from the menu item's handler to the end of the event-loop turn that runs it,
// with the recovery journal kept as a recording keeps it. The baseline is one event-loop turn
// without an edit. Goal: at most 20 ms for each edit.
//
// Each edit's longest hold-up over the repetitions is printed after the table, beside the same
// edit followed by a write of the whole record in the same turn (how the journal was rewritten
// before its writer thread took that over), and beside the same edit with the whole record
// copied for the journal's thread (before that thread was told what the edit did and built the
// edited record from its own copy). The journal's write of the edited record is let
// finish between edits, so one edit's cost is not counted in the next one's.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "base/scripted_dialogs.h"
#include "files/file_commands.h"
#include "files/journal.h"
#include "window/main_window.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Recorder {
    orvo::ScriptedDialogs dialogs;
    QTemporaryDir settingsDir;
    std::unique_ptr<orvo::MainWindow> window;
    bool copyWholeRecord = false;

    Recorder() {
        window = std::make_unique<orvo::MainWindow>(&dialogs, settingsDir.path().toStdString());
        auto& c = window->controls();
        window->resize(c.pixelsX(12000), c.pixelsY(9000));
        window->show();
        QApplication::processEvents();
        c.item("p5s1")->trigger();
        c.item("pr5m")->trigger();
        c.item("pt1000s")->trigger();
        c.Timer2->stop();  // a stopped recording: the plotting timer does not run
        orvo::RecorderState& s = window->state();
        const int last = static_cast<int>(s.memorySize) - 1;
        for (int i = 1; i <= last; ++i) {
            s.recordCurrent[i] = 800.0f + 600.0f * std::sin(i * 0.0007f);
            s.recordTemperature[i] = 30.0f + 10.0f * std::sin(i * 0.0003f);
        }
        s.writeIndex = static_cast<float>(last + 1);
        s.plotEnd = s.writeIndex;
        s.viewStart = 1;
        // The edits reach the journal as the window passes them on, unless a round asks for the
        // whole record to be copied for it (how the journal followed an edit before it was told
        // what the edit did).
        window->editCommands().setRecordEdited([this](std::int64_t at, std::int64_t removed,
                                                      std::int64_t inserted) {
            if (!copyWholeRecord)
                window->fileCommands().keeper().edited(
                    static_cast<int>(at), static_cast<int>(removed), static_cast<int>(inserted));
        });
        // The recording's first samples: the journal is written out whole.
        window->fileCommands().keeper().samplesStored(1);
        settle();
    }

    orvo::RecorderState& s() { return window->state(); }

    // Lets the journal's write of the record finish and the window go idle.
    void settle() {
        const auto* journal = window->fileCommands().keeper().journal();
        while (journal && !journal->written()) {
            QApplication::processEvents();
            QThread::msleep(5);
            journal = window->fileCommands().keeper().journal();
        }
        QApplication::processEvents();
    }

    // Moves the record's end as the benchmark's rounds need it, and has the journal follow, as
    // it follows a recording: samples stored past the end are appended, a shorter record is
    // written anew.
    void setEnd(float end) {
        const auto before = static_cast<int>(s().writeIndex);
        s().writeIndex = end;
        s().plotEnd = end;
        auto& keeper = window->fileCommands().keeper();
        if (static_cast<int>(end) > before)
            keeper.samplesStored(before);
        else if (static_cast<int>(end) < before)
            keeper.changed();
    }

    void mark(float from, float to) {
        s().viewStart = 1;
        s().markStart = from;
        s().markEnd = to;
    }

    // Milliseconds from triggering `item` to the end of the event-loop turn that follows. With
    // `writeInTurn`, the edited record is also written out whole on the window's thread, as the
    // journal was before it had a thread of its own for that (the figure to compare with).
    double heldUpMs(const char* item, bool writeInTurn) {
        const auto start = Clock::now();
        window->controls().item(item)->trigger();
        if (writeInTurn) {
            std::string reason;
            const auto end = static_cast<int>(s().writeIndex);
            auto old = orvo::files::JournalWriter::create(
                settingsDir.filePath("in-turn.journal").toStdString(),
                orvo::files::settingsFromState(s(), true), 1, end, s().recordCurrent,
                s().recordTemperature, reason);
            if (old) old->remove();
        }
        QApplication::processEvents();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
};

std::unique_ptr<Recorder> theRecorder;
std::map<std::string, double> longestMs;
std::map<std::string, std::vector<double>> allMs;

double medianMs(const std::string& name) {
    std::vector<double> v = allMs[name];
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

Recorder& recorder() {
    if (!theRecorder) theRecorder = std::make_unique<Recorder>();
    return *theRecorder;
}

void record(benchmark::State& state, const std::string& name, double ms) {
    state.SetIterationTime(ms / 1000.0);
    longestMs[name] = std::max(longestMs[name], ms);
    allMs[name].push_back(ms);
}

// Cut 1000 samples, paste them back where they were, delete 1000: the record is as long again
// after each round but for the deleted ones, which are put back by moving the end on.
void BM_EditHoldsUpTheWindow(benchmark::State& state) {
    Recorder& r = recorder();
    const std::string edit = state.range(0) == 0 ? "Cut" : state.range(0) == 1 ? "Paste" : "Delete";
    const bool inTurn = state.range(1) == 1;
    r.copyWholeRecord = state.range(1) == 2;
    const std::string variant = inTurn ? " in turn" : r.copyWholeRecord ? " copied" : "";
    for (auto _ : state) {
        state.PauseTiming();
        r.setEnd(r.s().memorySize);
        r.mark(2000, 3000);
        if (edit == "Paste") {
            r.window->controls().item("pcopy")->trigger();
            // Room for the 1000 pasted samples at the end of the memory.
            r.setEnd(r.s().memorySize - 2000);
            r.mark(2000, 2001);
        }
        r.settle();
        state.ResumeTiming();
        const char* item = edit == "Cut" ? "pcut" : edit == "Paste" ? "ppaste" : "pdelete";
        record(state, edit + variant, r.heldUpMs(item, inTurn));
        state.PauseTiming();
        r.settle();
        state.ResumeTiming();
    }
    r.copyWholeRecord = false;
}
BENCHMARK(BM_EditHoldsUpTheWindow)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Baseline_OneEventLoopTurn(benchmark::State& state) {
    Recorder& r = recorder();
    r.settle();
    for (auto _ : state) {
        const auto start = Clock::now();
        QApplication::processEvents();
        record(state, "turn",
               std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_Baseline_OneEventLoopTurn)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const char* edit : {"Cut", "Paste", "Delete"})
        if (longestMs.count(edit))
            std::printf(
                "%s on a full 5,000,000-sample record holds the window up: %.1f ms "
                "(goal: at most 20 ms; with the record written in the same turn: %.1f ms; "
                "one event-loop turn without an edit: %.3f ms)\n",
                edit, longestMs[edit], longestMs[std::string(edit) + " in turn"],
                longestMs["turn"]);
    // The median hold-up, steadier than the longest on a shared machine.
    for (const char* edit : {"Cut", "Paste", "Delete"}) {
        const double told = medianMs(edit);
        const double copied = medianMs(std::string(edit) + " copied");
        if (told > 0 && copied > 0)
            std::printf(
                "%s with the journal built from its own copy of the record, against the "
                "whole record copied for it (median hold-up): %.2f (goal: at most 1; "
                "%.1f ms against %.1f ms)\n",
                edit, told / copied, told, copied);
    }
    std::fflush(stdout);
    theRecorder.reset();
    benchmark::Shutdown();
    return 0;
}
