#include "files/file_commands.h"

#include <QApplication>
#include <QDateTime>
#include <QTextDocument>
#include <filesystem>

#include "base/dialogs.h"
#include "chart/scale_tables.h"
#include "files/notes_box.h"
#include "files/posix_file.h"
#include "files/scale_marks.h"

namespace orvo {
FileCommands::FileCommands(RecorderState& state, WindowControls& controls,
                           std::string journalDirectory)
    : state_(state),
      c_(controls),
      journalDirectory_(std::move(journalDirectory)),
      keeper_(state, journalDirectory_, [&controls] { return controls.checked("ptcmf"); }) {
    c_.record.mayDiscard = [this] { return mayDiscardRecord(); };
    c_.record.discarded = [this] {
        keeper_.discarded();
        // The notes went with the record: nothing typed in them is left to lose.
        if (c_.nt1) c_.nt1->document()->setModified(false);
    };
    c_.record.changed = [this] {
        state_.notes = notesText(*c_.nt1).toStdString();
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

bool FileCommands::mayReplace(const std::string& path, const char* title) {
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) return true;
    const std::string name = std::filesystem::path(path).filename().string();
    return c_.dialogs->message(name + " already exists.\nDo you want to replace it?", title,
                               MessageIcon::Warning, MessageButtons::YesNo) == MessageAnswer::Yes;
}

bool FileCommands::mayDiscardRecord() {
    // Notes typed since the file was opened or saved are part of the recording too.
    const bool notesEdited = c_.nt1 && c_.nt1->document()->isModified();
    if (!keeper_.unsaved() && !notesEdited) return true;
    return c_.dialogs->message(kClearQuestion, "Orvo", MessageIcon::Warning,
                               MessageButtons::OkCancel) == MessageAnswer::Ok;
}

void FileCommands::pnew_Click() {
    const auto name = c_.dialogs->newFileName(kNewTitle, state_.filePath, kFilter);
    if (!name || name->empty()) return;
    // New names the file a later Save writes: choosing an existing one is choosing to replace it.
    if (!mayReplace(*name, kNewTitle)) return;
    if (!mayDiscardRecord()) return;
    state_.filePath = *name;
    ownFile_ = *name;
    WindowControls::run(c_.chart.clsp1);
    state_.notes = "Notes:";
    c_.recordDiscarded();
    WindowControls::run(c_.chart.r_line);
    if (c_.nt1) c_.nt1->document()->setModified(false);
    showTitle("Orvo Model_K");
    forgetRestoredNote();
}

void FileCommands::popen_Click() {
    // The dialog opens in the current file's folder (the documents folder at first), not in
    // whatever folder the program was started from.
    const auto name =
        c_.dialogs->openFileName("Open a file", files::directoryOf(state_.filePath), kFilter);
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
    ownFile_ = *name;
    c_.Timer2->stop();
    applyRecording(loaded);
    c_.recordDiscarded();  // the record now is the file's
    WindowControls::run(c_.chart.r_line);
    showTitle("Orvo");
    forgetRestoredNote();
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
    // A file saved before its samples were drawn (by a tool, or by the window between two ticks
    // of the plotting timer) still shows all of them: the plotting timer stays off after Open,
    // so nothing else would. (A pasted record's end one short of writeIndex is kept.)
    if (s.plotEnd < s.writeIndex - 1.0f) s.plotEnd = s.writeIndex;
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
    c.nt1->document()->setModified(false);

    showScales(s, c, f.compensationOff == 1);
}

bool FileCommands::writeTo(const std::string& path, const char* title) {
    state_.notes = notesText(*c_.nt1).toStdString();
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
    c_.nt1->document()->setModified(false);
    forgetRestoredNote();
    return true;
}

// The "Restored ... save them to keep them" note stays only while it is true: once the restored
// samples are saved or replaced, the status bar shows the scales alone again.
void FileCommands::forgetRestoredNote() {
    if (c_.st1->currentMessage().contains(QStringLiteral("  Restored ")))
        c_.st1->showMessage(QString::fromStdString(chart::statusLine(state_)));
}

void FileCommands::psave_Click() {
    lastSaveFailed_ = false;
    if (!(state_.writeIndex > 2.0f) || state_.filePath.empty()) return;
    // The record may not have come from this file (the name given at start-up, a restored
    // recording): a file that is there already is replaced only when the user says so.
    if (state_.filePath != ownFile_ && !mayReplace(state_.filePath, "Save a file")) {
        lastSaveFailed_ = true;
        return;
    }
    busyCursor();
    if (writeTo(state_.filePath, "Save a file")) {
        ownFile_ = state_.filePath;
        showTitle("Orvo");
    } else {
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
            ownFile_ = *name;
            showTitle("Orvo");
        }
    }
    restoreCursor();
}

void FileCommands::offerRecovery() {
    files::removeAbandonedJournalWrites(journalDirectory_);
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
        // As after Open, the plotting timer stays off: the record is drawn whole below, and the
        // timer would otherwise walk the view through every sample of it, page by page, before
        // the window answers again.
        c_.Timer2->stop();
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
