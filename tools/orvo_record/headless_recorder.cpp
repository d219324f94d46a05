#include "headless_recorder.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "acquisition/acquisition_tick.h"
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

// Passes every call to the link and remembers whether the meter had a frame, so the progress line
// can say "not ready" without asking the meter a second time.
struct ReadinessWatch final : acquisition::MeterLink {
    explicit ReadinessWatch(acquisition::MeterLink& l) : link(l) {}
    bool switchOn(std::string& error) override { return link.switchOn(error); }
    void switchOff() override { link.switchOff(); }
    bool isOn() const override { return link.isOn(); }
    bool frameReady() override { return lastAnswer = link.frameReady(); }
    acquisition::AcquiredFrame readFrame() override { return link.readFrame(); }
    float temperatureOffset() const override { return link.temperatureOffset(); }

    acquisition::MeterLink& link;
    bool lastAnswer = false;
};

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
    if (!link_->switchOn(reason)) {
        result.ending = Ending::SwitchOnFailed;
        result.message = reason;
        return result;
    }

    RecorderState& s = state_;
    // As in the window: a recording begun on an empty record says when in its notes.
    if (s.writeIndex == 1.0f)
        files::appendNotesLine(s.notes, files::recordingStartLine(std::time(nullptr)));
    files::RecordKeeper keeper(s, journalDirectory_, [this] { return options_.compensationOff; });
    const double interval = s.sampleInterval;
    const double start = now_();
    double next = start;
    Progress progress;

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

        const int from = static_cast<int>(s.writeIndex);
        ReadinessWatch watched(*link_);
        acquisition::acquisitionTick(s, watched, true);
        const bool ready = watched.lastAnswer;
        if (static_cast<int>(s.writeIndex) > from) keeper.samplesStored(from);

        progress.elapsedSeconds = now_() - start;
        progress.samples = static_cast<int>(s.writeIndex) - 1;
        progress.lastCurrent = s.liveCurrent;
        progress.lastTemperature = s.liveTemperature;
        progress.meterReady = ready;
        if (onTick) onTick(progress);

        // Ticks keep to the schedule; one that falls due while we are late is not made up.
        next += interval;
        const double now = now_();
        if (now > next + interval) next += std::floor((now - next) / interval) * interval;
    }
    link_->switchOff();
    result.samples = static_cast<int>(s.writeIndex) - 1;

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
