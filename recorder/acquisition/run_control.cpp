#include "acquisition/run_control.h"

#include <unistd.h>

#include <QDir>
#include <QHash>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>

#include "acquisition/acquisition_tick.h"
#include "acquisition/link_gap.h"
#include "acquisition/port_map.h"
#include "acquisition/usb_module_link.h"
#include "base/dialogs.h"
#include "base/menu_groups.h"
#include "base/numbers.h"
#include "files/notes_box.h"
#include "files/notes_lines.h"

namespace orvo {
namespace {

// What starting to record locks, and stopping unlocks: everything that would change or replace
// the record, the link or the program while samples are being stored.
constexpr std::string_view kItemsLockedWhileRecording[] = {
    "pnew", "popen", "psave", "psaveas", "pprint", "pexit",   "pcop",
    "psr",  "psrs",  "pcut",  "pcopy",   "ppaste", "pdelete", "pcleara"};
constexpr std::string_view kButtonsLockedWhileRecording[] = {"copen", "csave",  "cprint", "ccut",
                                                             "ccopy", "cpaste", "cdeleta"};

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

RunControl::RunControl(RecorderState& state, WindowControls& controls)
    : state_(state), c_(controls) {}

RunControl::~RunControl() {
    shutdown();
}

bool RunControl::systemOn() const {
    return c_.caption("conoff") == "Off";
}
bool RunControl::recording() const {
    return c_.caption("crec") == "Stop";
}
bool RunControl::examMode() const {
    return c_.caption("cre") == "norm";
}

bool RunControl::usbChosen() const {
    return c_.checked("pusb1") || c_.checked("pusb2") || c_.checked("pusb3") || c_.checked("pusb4");
}

std::string RunControl::linkName() const {
    return usbChosen() ? "USB" + std::to_string(state_.usbDevice)
                       : "COM" + std::to_string(commPort_);
}

void RunControl::Timer1_Timer() {
    if (!link_) return;
    const bool wasNotReady = notReady_;
    const bool wasLost = linkLost_;
    const float before = state_.writeIndex;
    const auto result = acquisition::acquisitionTick(state_, *link_, recording());
    if (result == acquisition::TickResult::LinkFailed) {
        linkFailedTick(state_.writeIndex > before);
        notReady_ = false;
    } else {
        if (gap_) endGap("");
        notReady_ = result == acquisition::TickResult::NoNewData;
    }
    if (notReady_ != wasNotReady || linkLost_ != wasLost) updateStateLine();
}

void RunControl::linkFailedTick(bool storedSample) {
    const auto now = std::chrono::steady_clock::now();
    if (!gap_) {
        gap_ = Gap{now, std::time(nullptr), 0};
        lastReopen_ = now - std::chrono::seconds(2);  // the first try at once
    }
    if (storedSample) ++gap_->repeated;
    if (!linkLost_ && now - gap_->start >= acquisition::kLinkLostAfter) {
        linkLost_ = true;
        std::cerr << "orvo32: " << linkName() << " lost since "
                  << acquisition::clockTime(gap_->startWall) << "; reconnecting\n";
    }
    // The tick stays short: one close and open of the unit or port, at most once a second. No
    // message box: the acquisition timer goes on, and so does the record's time axis.
    if (now - lastReopen_ >= std::chrono::duration<double>(acquisition::kReopenEverySeconds)) {
        lastReopen_ = now;
        std::string error;
        link_->reopen(error);
    }
}

void RunControl::endGap(const char* how) {
    const Gap gap = *gap_;
    const bool told = linkLost_;
    gap_.reset();
    linkLost_ = false;
    const std::time_t end = std::time(nullptr);
    // The state line keeps it short (the status bar is shared with the scale texts); the notes
    // and standard error get the whole line.
    const std::string times =
        "lost " + acquisition::clockTime(gap.startWall) + " to " + acquisition::clockTime(end);
    if (gap.repeated == 0) {
        // Nothing of it is in the record; the state line still says it was there.
        lastGap_ = told ? "link " + times : std::string();
        if (told) std::cerr << "orvo32: " << linkName() << ' ' << times << '\n';
        return;
    }
    const std::string note =
        acquisition::gapNote(linkName(), gap.startWall, end, gap.repeated, state_.sampleInterval) +
        how;
    lastGap_ = "link " + times;
    std::cerr << "orvo32: " << note << '\n';
    if (!c_.nt1) return;
    const std::string before = c_.nt1->toPlainText().toStdString();
    std::string notes = before;
    // A line that does not fit stays out of the notes; the state line and standard error still
    // say it.
    if (!acquisition::appendNoteLine(notes, note)) {
        lastGap_ += ", not noted: the notes are full";
        std::cerr << "orvo32: the notes are full; the gap is not noted there\n";
        return;
    }
    // Inserted at the end through a cursor of its own, so that someone typing in the notes keeps
    // the place and the undo steps of what they wrote.
    QTextCursor atEnd(c_.nt1->document());
    atEnd.movePosition(QTextCursor::End);
    atEnd.insertText(qs(notes.substr(before.size())));
}

std::string RunControl::stateLineText() const {
    std::string text = systemOn() ? "On" : "Off";
    if (usbChosen())
        text += ", USB" + std::to_string(state_.usbDevice);
    else
        text += ", COM" + std::to_string(commPort_);
    if (systemOn() && !linkDescription_.empty()) text += " (" + linkDescription_ + ")";
    const long long samples = state_.writeIndex > 1.0f
                                  ? static_cast<long long>(roundHalfEven(state_.writeIndex - 1.0f))
                                  : 0;
    if (recording() || samples > 0) {
        const auto seconds = static_cast<long long>(
            roundHalfEven(static_cast<double>(samples) * state_.sampleInterval));
        char clock[32];
        std::snprintf(clock, sizeof clock, "%lld:%02lld", seconds / 60, seconds % 60);
        text += std::string(recording() ? ", recording " : ", recorded ") + clock + ", " +
                std::to_string(samples) + (samples == 1 ? " sample" : " samples");
    }
    if (systemOn() && gap_ && linkLost_)
        text += ", link lost since " + acquisition::clockTime(gap_->startWall);
    else if (systemOn() && !lastGap_.empty())
        text += ", " + lastGap_;
    if (systemOn() && notReady_) text += ", not ready";
    if (!(state_.writeIndex < state_.memorySize)) text += ", memory full";
    if (instance_ > 1) text += ", recorder " + std::to_string(instance_) + " on this desktop";
    return text;
}

void RunControl::updateStateLine() {
    if (c_.stateLine) c_.stateLine->setText(QString::fromStdString(stateLineText()));
}

std::unique_ptr<acquisition::MeterLink> RunControl::openLink(std::string& error) {
    std::unique_ptr<acquisition::MeterLink> link;
    if (usbChosen()) {
        // The library's own messages are message boxes of the window, like every other.
        Dialogs* dialogs = c_.dialogs;
        link = std::make_unique<acquisition::UsbModuleLink>(
            state_.usbDevice, acquisition::moduleLibraryPlaces(state_.appDir),
            [dialogs](const std::string& title, const std::string& text, bool errorIcon) {
                dialogs->message(text, title, errorIcon ? MessageIcon::Critical : MessageIcon::None,
                                 MessageButtons::Ok);
            });
        linkDescription_ = "USB module";
    } else {
        std::vector<std::string> mapMessages;
        auto serial = acquisition::serialMeterLinkForPort(commPort_, state_.appDir, &mapMessages);
        showPortMapProblems(mapMessages);
        linkDescription_ = serial->lines().description();
        if (linkDescription_ == "simulated meter") {
            // The simulated meter has no device to lock; a lock file per port (of this user's
            // port map) keeps a second recorder off it as the device lock keeps it off a real
            // port.
            std::string mapFiles;
            for (const auto& file : acquisition::PortMap::searchPaths(state_.appDir))
                mapFiles += file.string() + "\n";
            const QString path =
                QDir::tempPath() +
                QString("/orvo32-%1-%2-COM%3.lock")
                    .arg(static_cast<qulonglong>(::getuid()))
                    .arg(static_cast<qulonglong>(qHash(QString::fromStdString(mapFiles))), 0, 16)
                    .arg(commPort_);
            auto lock = std::make_unique<QLockFile>(path);
            if (!lock->tryLock(0)) {
                error = "COM" + std::to_string(commPort_) +
                        " (simulated meter) is in use by another recorder";
                return nullptr;
            }
            simulatedPortLock_ = std::move(lock);
        }
        link = std::move(serial);
    }
    if (!link->switchOn(error)) {
        simulatedPortLock_.reset();
        return nullptr;
    }
    return link;
}

void RunControl::showPortMapProblems(const std::vector<std::string>& messages) {
    // The map is read at every switch-on; its problems are shown once, not at every press of On,
    // and again only when they change.
    if (messages.empty() || messages == shownMapMessages_) return;
    shownMapMessages_ = messages;
    std::string text =
        "The COM port map has entries that cannot be used. A port named in such an entry does "
        "not switch on until the entry is mended.\n";
    for (const auto& message : messages) text += "\n" + message;
    c_.dialogs->message(text, "COM port map", MessageIcon::Warning, MessageButtons::Ok);
}

void RunControl::conoff_Click() {
    if (!systemOn()) {
        std::unique_ptr<acquisition::MeterLink> link;
        std::string error;
        try {
            link = openLink(error);
        } catch (const std::exception& e) {
            link.reset();
            error = e.what();
        }
        if (!link) {
            std::cerr << "orvo32: switching on failed: " << error << '\n';
            // The headline stays the one every switch-on failure has always shown; the reason
            // follows in the visible text, its first line only (the rest under the details).
            std::string reason = error.substr(0, error.find('\n'));
            if (!reason.empty() && reason.back() == ':') reason.pop_back();  // a list followed
            const std::string text = reason.empty()
                                         ? std::string(kSwitchOnFailureText)
                                         : std::string(kSwitchOnFailureText) + "\n\n" + reason;
            c_.dialogs->messageWithDetail(text, kSwitchOnFailureTitle, MessageIcon::Warning,
                                          MessageButtons::Ok, error);
            return;
        }
        link_ = std::move(link);
        notReady_ = false;
        gap_.reset();
        linkLost_ = false;
        lastGap_.clear();
        state_.frameSinceSwitchOn = false;
        c_.Timer1->start();
        c_.button("conoff")->setText("Off");
        for (auto name : {"crec", "czero", "coz", "ccal"}) c_.button(name)->setEnabled(true);
        c_.button("cre")->setEnabled(false);
        c_.item("psetup")->setEnabled(false);
    } else {
        c_.Timer1->stop();
        gap_.reset();
        linkLost_ = false;
        lastGap_.clear();
        if (link_) link_->switchOff();
        link_.reset();
        simulatedPortLock_.reset();
        c_.button("conoff")->setText("On");
        for (auto name : {"crec", "czero", "coz", "ccal"}) c_.button(name)->setEnabled(false);
        c_.item("psetup")->setEnabled(true);
    }
    updateStateLine();
}

void RunControl::setRecordingLocks(bool recordingNow) {
    for (auto name : kItemsLockedWhileRecording) c_.item(name)->setEnabled(!recordingNow);
    for (auto name : kButtonsLockedWhileRecording) c_.button(name)->setEnabled(!recordingNow);
    c_.button("cmarker")->setEnabled(recordingNow);
}

void RunControl::followNewestSample() {
    state_.plotEnd = state_.writeIndex;
    state_.viewStart = state_.viewStartOnNewest();
    state_.plotColumn = 1.0f;
    WindowControls::run(c_.chart.nhs1_setb);
    WindowControls::run(c_.chart.r_line);
    c_.Timer2->start();
}

void RunControl::crec_Click() {
    if (!recording()) {
        c_.button("crec")->setText("Stop");
        c_.button("conoff")->setEnabled(false);
        c_.button("cre")->setEnabled(true);
        setRecordingLocks(true);
        c_.p1->setCursor(Qt::ArrowCursor);
        noteRecordingStart();
        followNewestSample();
    } else {
        // Samples repeated so far in a gap that is still open are noted now, while they are
        // still the end of this record; the gap itself goes on without them.
        if (gap_ && gap_->repeated > 0) {
            const Gap open = *gap_;
            const bool lost = linkLost_;
            endGap(" (recording stopped)");
            gap_ = Gap{open.start, open.startWall, 0};
            linkLost_ = lost;
        }
        c_.button("crec")->setText("Rec");
        c_.button("conoff")->setEnabled(true);
        c_.button("cre")->setEnabled(false);
        setRecordingLocks(false);
        c_.p1->setCursor(Qt::CrossCursor);
        c_.Timer2->stop();
        WindowControls::run(c_.chart.nhs1_set);
    }
    updateStateLine();
}

// A recording begun on an empty record says when in its notes, so the file and its tables know;
// one that goes on with a record holding samples says when it resumed and from which sample,
// since the file itself runs on as if there had been no pause. The line goes at the end of the
// box without moving the user's cursor, and only where the file's room allows: what the user
// wrote is never pushed out.
void RunControl::noteRecordingStart() {
    if (!c_.nt1) return;
    const std::time_t now = std::time(nullptr);
    const std::string line =
        state_.writeIndex == 1.0f
            ? files::recordingStartLine(now)
            : files::recordingResumedLine(now, static_cast<long long>(state_.writeIndex));
    std::string notes = notesText(*c_.nt1).toStdString();
    // Ended by a line break, so that text typed at the end of the notes goes on a line of its
    // own instead of joining the start line and hiding it from the converter.
    if (!files::appendNotesLine(notes, line + "\n")) return;
    QTextCursor end(c_.nt1->document());
    end.movePosition(QTextCursor::End);
    const QString text = notesText(*c_.nt1);
    end.insertText((text.isEmpty() || text.endsWith('\n') ? QString() : QString("\n")) + qs(line) +
                   "\n");
    state_.notes = notes;
}

void RunControl::cre_Click() {
    if (!examMode()) {
        c_.button("cre")->setText("norm");
        c_.button("crec")->setEnabled(false);
        c_.Timer2->stop();
        c_.p1->setCursor(Qt::CrossCursor);
        WindowControls::run(c_.chart.nhs1_set);
    } else {
        c_.button("cre")->setText("exam");
        c_.button("crec")->setEnabled(true);
        c_.p1->setCursor(Qt::ArrowCursor);
        followNewestSample();
    }
}

void RunControl::czero_Click() {
    c_.t3->show();
    state_.zeroState = 1;
}

void RunControl::coz_Click() {
    state_.zeroState = 0;
    c_.t3->hide();
}

void RunControl::cmarker_Click() {
    state_.markerPending = 1;
}

void RunControl::ccal_Click() {
    if (c_.ct1->isHidden()) {
        for (QWidget* w : {static_cast<QWidget*>(c_.ct1), static_cast<QWidget*>(c_.ct2),
                           static_cast<QWidget*>(c_.cl1), static_cast<QWidget*>(c_.cl2)})
            w->show();
        c_.ct1->setText(qs(formatPicture(state_.conversionFactor, "0.00")));
        c_.ct2->setText("1");
        return;
    }
    for (QWidget* w : {static_cast<QWidget*>(c_.ct1), static_cast<QWidget*>(c_.ct2),
                       static_cast<QWidget*>(c_.cl1), static_cast<QWidget*>(c_.cl2)})
        w->hide();
    const std::string current = c_.ct1->text().toStdString();
    const std::string concentration = c_.ct2->text().toStdString();
    if (!current.empty() && !concentration.empty()) {
        const float factor =
            static_cast<float>(textValue(current)) / static_cast<float>(textValue(concentration));
        // A factor of 0, or none at all (0 nM, text without a number), would make every nM
        // value undefined: keep the factor in use and say why.
        if (factor == 0.0f || !std::isfinite(factor)) {
            c_.dialogs->message(
                "The conversion factor must be a number other than 0. Enter a current in pA and "
                "the concentration in nM it corresponds to, both numbers other than 0. The "
                "conversion factor in use is kept.",
                "Conversion of pA to nM", MessageIcon::Warning, MessageButtons::Ok);
        } else {
            state_.conversionFactor = factor;
        }
    }
    c_.ct1->clear();
    c_.ct2->clear();
}

void RunControl::chooseUsbUnit(int unit) {
    state_.usbDevice = static_cast<std::uint8_t>(unit);
    c_.checkOnly("pusb" + std::to_string(unit), groups::ports);
    updateStateLine();
}

void RunControl::chooseComPort(int port) {
    commPort_ = port;
    c_.checkOnly("pcom" + std::to_string(port), groups::ports);
    updateStateLine();
}

void RunControl::chooseSampleRate(int samplesPerSecond) {
    // The change empties the record: samples not saved yet are lost only if the user agrees.
    if (!c_.mayDiscardRecord()) return;
    const float secondsPerDivision = state_.chartSamples / ((1.0f / state_.sampleInterval) * 20.0f);
    state_.sampleInterval =
        samplesPerSecond == 1 ? 1.0f : static_cast<float>(1.0 / samplesPerSecond);
    c_.Timer1->setInterval(static_cast<int>(roundHalfEven(state_.sampleInterval * 1000.0f)));
    c_.checkOnly("p" + std::to_string(samplesPerSecond) + "s1", groups::sampleRates);
    state_.chartSamples = (1.0f / state_.sampleInterval) * secondsPerDivision * 20.0f;
    WindowControls::run(c_.chart.clsp1);
    c_.recordDiscarded();
    updateStateLine();
}

void RunControl::chooseFilterOrder(int order) {
    state_.filterOrder = static_cast<std::int16_t>(order);
    c_.checkOnly("porder" + std::to_string(order), groups::filters);
}

void RunControl::chooseMemory(int samples) {
    // New arrays hold none of the old samples: ask before losing unsaved ones.
    if (!c_.mayDiscardRecord()) return;
    state_.memorySize = static_cast<float>(samples);
    state_.createRecordArrays();
    static const std::pair<int, std::string_view> kItems[] = {{100000, "pr100"}, {200000, "pr200"},
                                                              {500000, "pr500"}, {1000000, "pr1m"},
                                                              {2000000, "pr2m"}, {5000000, "pr5m"}};
    for (const auto& [size, name] : kItems)
        if (size == samples) c_.checkOnly(name, groups::memories);
    // A record longer than the new memory would leave writeIndex (and the view) beyond the
    // arrays' end: begin a new, empty record instead.
    if (state_.writeIndex > state_.memorySize || state_.plotEnd > state_.memorySize) {
        state_.writeIndex = 1.0f;
        state_.plotEnd = 1.0f;
        state_.viewStart = 1.0f;
        state_.plotColumn = 1.0f;
        WindowControls::run(c_.chart.clsp1);
    }
    // The arrays now hold zeros only: the chart must show that, not the trace drawn before.
    WindowControls::run(c_.chart.r_line);
    c_.recordDiscarded();
    updateStateLine();
}

void RunControl::ptcmo_Click() {
    c_.checkOnly("ptcmo", groups::compensation);
    c_.t5->show();
    WindowControls::run(c_.chart.r_line);
}

void RunControl::ptcmf_Click() {
    c_.checkOnly("ptcmf", groups::compensation);
    c_.t5->hide();
    WindowControls::run(c_.chart.r_line);
}

void RunControl::pspts_Click() {
    const std::string answer = c_.dialogs->inputBox(
        "Input start point temperature value (C): ", "Start point temperature setup",
        shortestFloat(state_.startPointTemperature));
    if (!answer.empty()) state_.startPointTemperature = static_cast<float>(textValue(answer));
}

void RunControl::pcss_Click() {
    const std::string answer =
        c_.dialogs->inputBox("Input conversion factor value (pA): ", "Conversion factor setup",
                             shortestFloat(state_.compensationFactor));
    if (!answer.empty()) state_.compensationFactor = static_cast<float>(textValue(answer));
}

void RunControl::shutdown() {
    if (c_.Timer1) c_.Timer1->stop();
    if (link_) link_->switchOff();
    link_.reset();
    simulatedPortLock_.reset();
}

}  // namespace orvo
