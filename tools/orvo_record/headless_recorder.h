// A recording without the window: the acquisition tick on a link at the chosen rate, every
// stored sample protected by the recovery journal, and the record written as a data file at the
// end. The loop is the window's Timer1 without the timer: ticks fall on a fixed schedule, and a
// tick that comes too late is not made up, so the record keeps one sample per tick that ran.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acquisition/meter_link.h"
#include "core/recorder_state.h"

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
    std::string outputPath;
};

// How the recording ended. Complete means it ran for the whole duration asked (or, with no
// duration, until it was told to stop).
enum class Ending { Complete, Interrupted, MemoryFull, SwitchOnFailed, WriteFailed };

struct Progress {
    double elapsedSeconds = 0;
    int samples = 0;
    float lastCurrent = 0;
    float lastTemperature = 0;
    bool meterReady = true;
};

struct RecordingResult {
    Ending ending = Ending::Complete;
    int samples = 0;
    std::string message;  // why it failed, or where the journal kept the samples
};

class HeadlessRecorder {
  public:
    // `journalDirectory`: where the recovery journal lives while the recording is unsaved.
    HeadlessRecorder(RecordingOptions options, std::unique_ptr<acquisition::MeterLink> link,
                     std::string journalDirectory);
    ~HeadlessRecorder();

    // Records until the duration ends, `stop` turns true or the memory is full, then writes the
    // data file. `onTick` sees the progress after every tick.
    RecordingResult run(const std::atomic<bool>& stop,
                        const std::function<void(const Progress&)>& onTick = {});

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
};

// The link named COM1..COM4 (as the port map says) or USB1..USB4; nullptr and a reason for any
// other name.
std::unique_ptr<acquisition::MeterLink> linkNamed(const std::string& name,
                                                  const std::string& programDirectory,
                                                  std::string& reason);

}  // namespace orvo::record
