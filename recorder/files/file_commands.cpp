#include "files/file_commands.h"

#include <QApplication>
#include <QDateTime>
#include <cmath>
#include <limits>

#include "chart/scale_tables.h"
#include "core/dialogs.h"
#include "core/numbers.h"
#include "core/settings_file.h"
#include "core/window_builder.h"

namespace orvo {
namespace {

constexpr std::string_view kTimeItems[] = {"pt1s",  "pt2s",   "pt5s",   "pt10s",  "pt20s",
                                           "pt50s", "pt100s", "pt200s", "pt500s", "pt1000s"};

int scrollPosition(double value) {
    if (!std::isfinite(value)) return 0;
    constexpr double lo = std::numeric_limits<std::int16_t>::min();
    constexpr double hi = std::numeric_limits<std::int16_t>::max();
    return static_cast<int>(roundHalfEven(std::clamp(value, lo, hi)));
}

}  // namespace

FileCommands::FileCommands(RecorderState& state, WindowControls& controls,
                           std::string journalDirectory)
    : state_(state),
      c_(controls),
      journalDirectory_(std::move(journalDirectory)),
      keeper_(state, journalDirectory_, [&controls] { return controls.checked("ptcmf"); }) {
    c_.record.mayDiscard = [this] { return mayDiscardRecord(); };
    c_.record.discarded = [this] { keeper_.discarded(); };
    c_.record.changed = [this] {
        state_.notes = c_.nt1->toPlainText().toStdString();
        keeper_.changed();
    };
}

void FileCommands::showTitle(const char* form) {
    state_.windowTitle = std::string(form) + " [ " + state_.filePath + " ]";
    c_.form->setWindowTitle(QString::fromStdString(state_.windowTitle));
}

void FileCommands::busyCursor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    c_.form->setCursor(Qt::WaitCursor);
    c_.p1->setCursor(Qt::WaitCursor);
}

void FileCommands::restoreCursor() {
    QApplication::restoreOverrideCursor();
    c_.form->unsetCursor();
    c_.p1->setCursor(Qt::CrossCursor);
}

bool FileCommands::mayDiscardRecord() {
    if (!keeper_.unsaved()) return true;
    return c_.dialogs->message(kClearQuestion, "Orvo", MessageIcon::Warning,
                               MessageButtons::OkCancel) == MessageAnswer::Ok;
}

void FileCommands::pnew_Click() {
    const auto name = c_.dialogs->openFileName("Open a new file and delete all the data !",
                                               state_.filePath, kFilter);
    if (!name || name->empty()) return;
    if (!mayDiscardRecord()) return;
    state_.filePath = *name;
    WindowControls::run(c_.chart.clsp1);
    state_.notes = "Notes:";
    keeper_.discarded();
    WindowControls::run(c_.chart.r_line);
    showTitle("Orvo Model_K");
}

void FileCommands::popen_Click() {
    const auto name = c_.dialogs->openFileName("Open a file", std::string(), kFilter);
    if (!name || name->empty()) return;
    if (!mayDiscardRecord()) return;
    busyCursor();
    files::LoadedRecording loaded;
    files::FileError error;
    // The file is read and checked whole before anything in memory changes.
    if (!files::readDataFile(*name, loaded, error)) {
        restoreCursor();
        const std::string text =
            error.invalid ? "Cannot open \"" + *name + "\": " + error.reason : error.reason;
        c_.dialogs->message(text, "Open a file", MessageIcon::Warning, MessageButtons::Ok);
        return;
    }
    state_.filePath = *name;
    c_.Timer2->stop();
    applyRecording(loaded);
    keeper_.discarded();  // the record now is the file's
    WindowControls::run(c_.chart.r_line);
    showTitle("Orvo");
    restoreCursor();
}

void FileCommands::applyRecording(files::LoadedRecording& loaded) {
    RecorderState& s = state_;
    WindowControls& c = c_;
    const files::RecordSettings& f = loaded.settings;
    s.memorySize = f.memorySize;
    s.writeIndex = f.writeIndex;
    s.recordCurrent.swap(loaded.current);
    s.recordTemperature.swap(loaded.temperature);
    loaded.current.clear();
    loaded.current.shrink_to_fit();
    loaded.temperature.clear();
    loaded.temperature.shrink_to_fit();
    s.plotEnd = f.plotEnd;
    s.viewStart = f.viewStart;
    s.chartSamples = f.chartSamples;
    s.currentSpan = f.currentSpan;
    s.currentOffset = f.currentOffset;
    s.sampleInterval = f.sampleInterval;
    s.conversionFactor = f.conversionFactor;
    s.temperatureSpan = f.temperatureSpan;
    s.temperatureBase = f.temperatureBase;
    s.temperatureTraceColor = f.temperatureTraceColor;
    s.startPointTemperature = f.startPointTemperature;
    s.compensationFactor = f.compensationFactor;
    s.notes = files::notesFromBytes(f.notesBytes);
    c.nt1->setPlainText(QString::fromStdString(s.notes));

    if (f.compensationOff == 1) {
        c.checkOnly("ptcmf", groups::compensation);
        c.t5->hide();
    } else {
        c.checkOnly("ptcmo", groups::compensation);
        c.t5->show();
    }

    s.vScroll2Updating = 1;
    c.nvs2->setValue(scrollPosition(s.temperatureBase));
    s.vScroll2Updating = 0;

    for (const auto& item : chart::kTemperatureDivItems)
        c.item(item.name)->setChecked(item.span == s.temperatureSpan);
    s.temperatureDivText = chart::temperatureDivText(s.temperatureSpan);

    for (auto name : groups::sampleRates) c.item(name)->setChecked(false);
    const float perSecond = 1.0f / s.sampleInterval;
    for (int n = 5; n >= 1; --n)
        if (perSecond == static_cast<float>(n))
            c.item("p" + std::to_string(n) + "s1")->setChecked(true);
    const double ms = std::min<double>(roundHalfEven(s.sampleInterval * 1000.0f),
                                       std::numeric_limits<int>::max());
    c.Timer1->setInterval(std::max(1, static_cast<int>(ms)));

    for (std::size_t i = 0; i < groups::memories.size(); ++i)
        c.item(groups::memories[i])->setChecked(files::kMemorySizes[i] == s.memorySize);

    const float secondsPerDivision = s.chartSamples / ((1.0f / s.sampleInterval) * 20.0f);
    for (std::size_t i = 0; i < chart::kTimeDivItems.size(); ++i)
        c.item(kTimeItems[i])
            ->setChecked(static_cast<float>(chart::kTimeDivItems[i].secondsPerDivision) ==
                         secondsPerDivision);
    s.timeDivText = "Time/DIV " + shortestFloat(secondsPerDivision) + "s";

    for (const auto& item : chart::kCurrentDivItems)
        c.item(item.name)->setChecked(static_cast<float>(item.valuePerDivision) * 10.0f ==
                                      s.currentSpan);
    s.currentDivText = "pA_nM/DIV " + shortestFloat(s.currentSpan / 10.0f);

    c.st1->showMessage(QString::fromStdString(scaleStatusText(s)));

    s.vScroll1Updating = 1;
    c.nvs1->setValue(scrollPosition(static_cast<double>(s.currentOffset) * -100.0 / s.currentSpan));
    s.vScroll1Updating = 0;

    if (c.caption("cre") == "exam" && c.caption("crec") == "Stop")
        WindowControls::run(c.chart.nhs1_setb);
    else if (s.plotEnd > 1.0f)
        WindowControls::run(c.chart.nhs1_set);
}

bool FileCommands::writeTo(const std::string& path, const char* title) {
    state_.notes = c_.nt1->toPlainText().toStdString();
    const files::RecordSettings settings = files::settingsFromState(state_, c_.checked("ptcmf"));
    files::FileError error;
    if (!files::writeDataFile(path, settings, state_.recordCurrent, state_.recordTemperature,
                              error)) {
        restoreCursor();
        c_.dialogs->message(error.reason + " The recording is still in memory.", title,
                            MessageIcon::Warning, MessageButtons::Ok);
        busyCursor();
        return false;
    }
    keeper_.saved();
    return true;
}

void FileCommands::psave_Click() {
    lastSaveFailed_ = false;
    if (!(state_.writeIndex > 2.0f)) return;
    busyCursor();
    if (!state_.filePath.empty()) {
        if (writeTo(state_.filePath, "Save a file"))
            showTitle("Orvo");
        else
            lastSaveFailed_ = true;
    }
    restoreCursor();
}

void FileCommands::psaveas_Click() {
    const auto name = c_.dialogs->saveFileName("Save a file as", state_.filePath, kFilter);
    busyCursor();
    if (state_.writeIndex > 1.0f && name && !name->empty()) {
        // The current file changes only once the recording is safely in the new one.
        if (writeTo(*name, "Save a file as")) {
            state_.filePath = *name;
            showTitle("Orvo");
        }
    }
    restoreCursor();
}

void FileCommands::offerRecovery() {
    for (auto& journal : files::findOrphanJournals(journalDirectory_)) {
        files::RecoveredJournal recovered;
        std::string reason;
        if (!journal->read(recovered, reason)) {
            c_.dialogs->message("The recovery journal \"" + journal->path() +
                                    "\" cannot be used (" + reason +
                                    "), so nothing can be restored from it. It is deleted.",
                                "Restore recording", MessageIcon::Warning, MessageButtons::Ok);
            journal->remove();
            continue;
        }
        const QString when =
            QDateTime::fromMSecsSinceEpoch(recovered.createdMs).toString("yyyy-MM-dd hh:mm:ss");
        std::string text = "Orvo ended without saving the recording in memory (started " +
                           when.toStdString() + "). Its recovery journal holds " +
                           std::to_string(recovered.samples) + " samples.";
        if (recovered.damagedTail)
            text +=
                " The end of the journal is damaged; the samples before the damage can be "
                "restored.";
        text += "\n\nRestore the recording? (No deletes the journal.)";
        if (c_.dialogs->message(text, "Restore recording", MessageIcon::Question,
                                MessageButtons::YesNo) != MessageAnswer::Yes) {
            journal->remove();
            continue;
        }
        applyRecording(recovered.recording);
        // This process's own journal protects the restored record from now on; the old one
        // goes only once the new one is on disk.
        keeper_.changed();
        // (A journal this process itself left, in an earlier window, was just replaced.)
        if (journal->path() != keeper_.journalPath()) journal->remove();
        WindowControls::run(c_.chart.r_line);
        c_.st1->showMessage(QString::fromStdString(scaleStatusText(state_)) + "  Restored " +
                            QString::number(recovered.samples) +
                            " samples; save them to keep them.");
        return;
    }
}

}  // namespace orvo
