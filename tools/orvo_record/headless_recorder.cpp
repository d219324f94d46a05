#include "headless_recorder.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <optional>

#include "acquisition/acquisition_tick.h"
#include "acquisition/link_gap.h"
#include "acquisition/usb_module_link.h"
#include "files/data_file.h"
#include "files/notes_lines.h"
#include "files/record_keeper.h"

namespace orvo::record {

namespace {

double monotonicSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Sleeps until the moment on the monotonic clock, or until a signal arrives (the caller then
// looks at its stop flag).
void sleepUntilMonotonic(double when) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(std::floor(when));
    t.tv_nsec = static_cast<long>((when - std::floor(when)) * 1e9);
    if (t.tv_nsec >= 1000000000L) t.tv_nsec = 999999999L;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

}  // namespace

HeadlessRecorder::HeadlessRecorder(RecordingOptions options,
                                   std::unique_ptr<acquisition::MeterLink> link,
                                   std::string journalDirectory)
    : options_(std::move(options)),
      link_(std::move(link)),
      journalDirectory_(std::move(journalDirectory)),
      now_(monotonicSeconds),
      sleepUntil_(sleepUntilMonotonic) {
    RecorderState& s = state_;
    // The same interval the window's sample-rate items set: 1 s, or 1/n in single precision.
    s.sampleInterval = static_cast<float>(1.0 / options_.samplesPerSecond);
    s.filterOrder = static_cast<std::int16_t>(options_.filterOrder);
    s.memorySize = options_.memorySize;
    s.chartSamples =
        static_cast<float>(options_.samplesPerSecond) * options_.secondsPerDivision * 20.0f;
    s.currentSpan = options_.currentSpan;
    s.currentOffset = options_.currentOffset;
    s.temperatureSpan = static_cast<std::int16_t>(options_.temperatureSpan);
    s.temperatureBase = options_.temperatureBase;
    s.conversionFactor = options_.conversionFactor;
    s.startPointTemperature = options_.startPointTemperature;
    s.compensationFactor = options_.compensationFactor;
    s.createRecordArrays();
}

HeadlessRecorder::~HeadlessRecorder() {
    if (link_) link_->switchOff();
}

void HeadlessRecorder::setClock(Clock now, SleepUntil sleepUntil) {
    now_ = std::move(now);
    sleepUntil_ = std::move(sleepUntil);
}

RecordingResult HeadlessRecorder::run(const std::atomic<bool>& stop,
                                      const std::function<void(const Progress&)>& onTick) {
    RecordingResult result;
    std::string reason;
    RecorderState& s = state_;
    s.frameSinceSwitchOn = false;
    if (!link_->switchOn(reason)) {
        result.ending = Ending::SwitchOnFailed;
        result.message = reason;
        return result;
    }

    // As in the window: a recording begun on an empty record says when in its notes.
    if (s.writeIndex == 1.0f)
        files::appendNotesLine(s.notes, files::recordingStartLine(std::time(nullptr)));
    files::RecordKeeper keeper(s, journalDirectory_, [this] { return options_.compensationOff; });
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        keeper_ = &keeper;
    }
    const double interval = s.sampleInterval;
    const double start = now_();
    // Clock times for the notes follow the schedule's clock, so a simulated run names the
    // times it simulated.
    const std::time_t startWall = std::time(nullptr);
    auto wallAt = [&](double t) { return startWall + static_cast<std::time_t>(t - start); };
    auto report = [this](const std::string& text) {
        if (report_) report_(text);
    };
    double next = start;
    Progress progress;

    // The gap in the link that is open: when its first failed tick ran, how many samples it
    // repeated, whether it has been reported, when the link was last reopened.
    struct Gap {
        double start = 0;
        long long repeated = 0;
        bool told = false;
        double lastReopen = 0;
    };
    std::optional<Gap> gap;
    // `how` says when the link never came back: the time the note names is then the end of the
    // recording, not the link's return.
    auto endGap = [&](double at, const char* how) {
        if (gap->told || gap->repeated > 0) {
            std::string note = acquisition::gapNote(options_.link, wallAt(gap->start), wallAt(at),
                                                    gap->repeated, s.sampleInterval) +
                               how;
            std::lock_guard<std::mutex> lock(recordMutex_);
            if (!abandoned_ && gap->repeated > 0 && !acquisition::appendNoteLine(s.notes, note))
                note += " (not in the notes: they are full)";
            report(note);
        }
        // Failed reads before the switch-on's first frame (a module still renumerating) leave
        // nothing repeated in the record: no gap in it.
        if (gap->repeated > 0) ++result.gaps;
        result.repeatedSamples += gap->repeated;
        gap.reset();
    };

    for (;;) {
        if (options_.durationSeconds && next - start >= *options_.durationSeconds - 1e-9) break;
        if (!(s.writeIndex < s.memorySize)) {
            result.ending = Ending::MemoryFull;
            break;
        }
        sleepUntil_(next);
        if (stop.load()) {
            result.ending = options_.durationSeconds ? Ending::Interrupted : Ending::Complete;
            break;
        }
        if (now_() < next) continue;  // woken early by a signal that was not a stop

        acquisition::AcquiredFrame frame;
        const acquisition::TickResult got = acquisition::readLink(*link_, frame);
        const double tickTime = now_();
        bool stored = false;
        {
            std::lock_guard<std::mutex> lock(recordMutex_);
            if (abandoned_) break;
            const int from = static_cast<int>(s.writeIndex);
            if (got == acquisition::TickResult::LinkFailed)
                acquisition::restartRingAfterLinkFailure(s);
            acquisition::processFrame(s,
                                      got == acquisition::TickResult::NewFrame ? &frame : nullptr,
                                      link_->temperatureOffset(), true);
            stored = static_cast<int>(s.writeIndex) > from;
            if (stored) keeper.samplesStored(from);
        }

        if (got == acquisition::TickResult::LinkFailed) {
            if (!gap)
                gap = Gap{tickTime, 0, false, tickTime - 2 * acquisition::kReopenEverySeconds};
            if (stored) ++gap->repeated;
            const double lasted = tickTime - gap->start;
            if (!gap->told && lasted >= 1.0) {
                gap->told = true;
                report(options_.link + " lost since " + acquisition::clockTime(wallAt(gap->start)) +
                       "; reconnecting");
            }
            if (options_.maxGapSeconds && lasted > *options_.maxGapSeconds) {
                endGap(tickTime, " (still lost: recording stopped by --max-gap)");
                result.ending = Ending::GapTooLong;
                break;
            }
            if (tickTime - gap->lastReopen >= acquisition::kReopenEverySeconds) {
                gap->lastReopen = tickTime;
                std::string why;
                link_->reopen(why);
            }
        } else if (gap) {
            endGap(tickTime, "");
        }

        progress.elapsedSeconds = tickTime - start;
        progress.samples = static_cast<int>(s.writeIndex) - 1;
        progress.lastCurrent = s.liveCurrent;
        progress.lastTemperature = s.liveTemperature;
        progress.meterReady = got == acquisition::TickResult::NewFrame;
        progress.linkFailed = got == acquisition::TickResult::LinkFailed;
        progress.linkLost = gap && gap->told;
        if (onTick) onTick(progress);

        // Ticks keep to the schedule; one that falls due while we are late is not made up.
        next += interval;
        const double now = now_();
        if (now > next + interval) next += std::floor((now - next) / interval) * interval;
    }
    // A gap still open at the end is in the record too.
    if (gap) endGap(now_(), " (still lost when the recording ended)");
    link_->switchOff();

    std::lock_guard<std::mutex> lock(recordMutex_);
    keeper_ = nullptr;
    result.samples = static_cast<int>(s.writeIndex) - 1;
    if (abandoned_) return result;  // saveNow() wrote it

    // The recording is whole, as one the window has drawn and stopped: opened, it shows it all.
    s.plotEnd = s.writeIndex;
    files::FileError error;
    const files::RecordSettings settings = files::settingsFromState(s, options_.compensationOff);
    if (!files::writeDataFile(options_.outputPath, settings, s.recordCurrent, s.recordTemperature,
                              error)) {
        result.ending = Ending::WriteFailed;
        result.message = error.reason;
        if (!keeper.journalPath().empty() && keeper.unsaved())
            result.message +=
                "; the samples are kept in the recovery journal " + keeper.journalPath();
        return result;
    }
    keeper.saved();
    return result;
}

bool HeadlessRecorder::saveNow(std::string& reason) {
    std::lock_guard<std::mutex> lock(recordMutex_);
    abandoned_ = true;
    files::FileError error;
    const files::RecordSettings settings =
        files::settingsFromState(state_, options_.compensationOff);
    if (!files::writeDataFile(options_.outputPath, settings, state_.recordCurrent,
                              state_.recordTemperature, error)) {
        reason = error.reason;
        return false;
    }
    if (keeper_ != nullptr) keeper_->saved();
    return true;
}

std::unique_ptr<acquisition::MeterLink> linkNamed(const std::string& name,
                                                  const std::string& programDirectory,
                                                  std::string& reason) {
    if (name.size() == 4 && name[3] >= '1' && name[3] <= '4') {
        const int number = name[3] - '0';
        if (name.rfind("COM", 0) == 0)
            return acquisition::serialMeterLinkForPort(number, programDirectory);
        if (name.rfind("USB", 0) == 0)
            // The library's own messages go to standard error, as its default sink does.
            return std::make_unique<acquisition::UsbModuleLink>(
                number, acquisition::moduleLibraryPlaces(programDirectory));
    }
    reason = "unknown link " + name + " (COM1 to COM4, USB1 to USB4)";
    return nullptr;
}

}  // namespace orvo::record
