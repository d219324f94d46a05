#include "files/file_commands.h"

#include <QApplication>
#include <QDateTime>

#include "chart/scale_tables.h"
#include "core/dialogs.h"
#include "core/scale_marks.h"
#include "core/settings_file.h"

namespace orvo {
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
    const auto name = c_.dialogs->newFileName("Open a new file and delete all the data !",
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

    showScales(s, c, f.compensationOff == 1);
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
        keeper_.finishWrite();
        // (A journal this process itself left, in an earlier window, was just replaced.) One the
        // new journal could not be written beside stays for the next start.
        const files::JournalWriter* own = keeper_.journal();
        if (journal->path() != keeper_.journalPath() && own && own->written()) journal->remove();
        WindowControls::run(c_.chart.r_line);
        c_.st1->showMessage(QString::fromStdString(chart::statusLine(state_)) + "  Restored " +
                            QString::number(recovered.samples) +
                            " samples; save them to keep them.");
        return;
    }
}

}  // namespace orvo
