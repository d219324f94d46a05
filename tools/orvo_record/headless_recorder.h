// A recording without the window: the acquisition tick on a link at the chosen rate, every
// stored sample protected by the recovery journal, and the record written as a data file at the
// end. The loop is the window's Timer1 without the timer: ticks fall on a fixed schedule, and a
// tick that comes too late is not made up, so the record keeps one sample per tick that ran.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "acquisition/meter_link.h"
#include "base/recorder_state.h"

namespace orvo::files {
class RecordKeeper;
}

namespace orvo::record {

// The choices the window makes in its Setup menu and scales, plus where to write.
struct RecordingOptions {
    std::string link = "COM1";  // COM1..COM4 or USB1..USB4
    int samplesPerSecond = 2;   // 1..5
    int filterOrder = 8;        // 1 (off) .. 10
    float memorySize = 100000.0f;
    float currentSpan = 2000.0f;
    float currentOffset = 200.0f;
    int temperatureSpan = 100;
    float temperatureBase = 0.0f;
    float secondsPerDivision = 10.0f;
    float conversionFactor = 1.0f;
    float startPointTemperature = 24.55f;
    float compensationFactor = 100.0f;
    bool compensationOff = true;
    std::optional<double> durationSeconds;  // none: until stopped
    // A gap in the link longer than this ends the recording (it is saved): none, no limit.
    std::optional<double> maxGapSeconds;
    std::string outputPath;
};

// How the recording ended. Complete means it ran for the whole duration asked (or, with no
// duration, until it was told to stop); GapTooLong that the link stayed lost longer than
// maxGapSeconds.
enum class Ending { Complete, Interrupted, MemoryFull, GapTooLong, SwitchOnFailed, WriteFailed };

struct Progress {
    double elapsedSeconds = 0;
    int samples = 0;
    float lastCurrent = 0;
    float lastTemperature = 0;
    bool meterReady = true;
    bool linkFailed = false;  // this tick could not reach the meter
    bool linkLost = false;    // the link has failed for a second or more
};

struct RecordingResult {
    Ending ending = Ending::Complete;
    int samples = 0;
    std::string message;            // why it failed, or where the journal kept the samples
    int gaps = 0;                   // runs of ticks whose link failed
    long long repeatedSamples = 0;  // samples those runs repeated into the record
};

class HeadlessRecorder {
  public:
    // `journalDirectory`: where the recovery journal lives while the recording is unsaved.
    HeadlessRecorder(RecordingOptions options, std::unique_ptr<acquisition::MeterLink> link,
                     std::string journalDirectory);
    ~HeadlessRecorder();

    // Records until the duration ends, `stop` turns true, the memory is full or a gap lasts
    // longer than allowed, then writes the data file. `onTick` sees the progress after every
    // tick. While the link fails the tick repeats the last sample and the link is reopened about
    // once a second; each gap gets a line in the recording's notes when it ends.
    RecordingResult run(const std::atomic<bool>& stop,
                        const std::function<void(const Progress&)>& onTick = {});

    // Where the loss and return of the link are told (a sentence each); standard error in the
    // program.
    void setLinkReporter(std::function<void(const std::string&)> report) {
        report_ = std::move(report);
    }

    // Writes what has been recorded so far and keeps the recording loop from touching it again:
    // for a stop that cannot wait for a link call that hangs. Called from another thread while
    // run() is stuck; false (with the reason) when the file could not be written.
    bool saveNow(std::string& reason);

    // The clock the schedule runs on and the wait until a moment on it; tests put a virtual
    // clock here so a day passes in seconds.
    using Clock = std::function<double()>;
    using SleepUntil = std::function<void(double)>;
    void setClock(Clock now, SleepUntil sleepUntil);

    const RecorderState& state() const { return state_; }

  private:
    RecordingOptions options_;
    std::unique_ptr<acquisition::MeterLink> link_;
    std::string journalDirectory_;
    RecorderState state_;
    Clock now_;
    SleepUntil sleepUntil_;
    std::function<void(const std::string&)> report_;
    // Held while a tick changes the record and while saveNow() writes it; the link's calls run
    // outside it.
    std::mutex recordMutex_;
    bool abandoned_ = false;  // saveNow() has written the record: run() leaves it alone
    files::RecordKeeper* keeper_ = nullptr;  // the running recording's, for saveNow()
};

// The link named COM1..COM4 (as the port map says) or USB1..USB4; nullptr and a reason for any
// other name.
std::unique_ptr<acquisition::MeterLink> linkNamed(const std::string& name,
                                                  const std::string& programDirectory,
                                                  std::string& reason);

}  // namespace orvo::record
