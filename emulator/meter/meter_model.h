// A model of the amperometric sensor meter: the frames it would present on either link, at its
// own pace. The serial line simulator and the USB module's board model both draw from it, so
// "no new frame" means the same on both links.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace orvo::meter {

// One meter frame, as the meter clocks it out: two 29-bit channels, a valid flag each and the
// range line.
struct MeterFrame {
    bool currentValid = false;
    bool temperatureValid = false;
    bool rangeX10 = false;
    std::uint32_t currentRaw = 0;      // 29 bits, weight 2^28 first on the wire
    std::uint32_t temperatureRaw = 0;  // 29 bits
};

// Seconds on the meter's own clock: the wall clock in the daemon and the recorder, a virtual
// clock that tests advance by hand.
using MeterClock = std::function<double()>;

struct MeterSettings {
    std::uint64_t seed = 1;
    double framePeriodSeconds = 0.1;  // a new conversion this often
    // Further shape parameters (baseline, noise, drift, steps, x10 periods, not-ready
    // periods) belong to the implementation and have realistic defaults.
    double baselineCurrentPa = 150.0;        // the sensor's resting current
    double currentNoisePa = 1.5;             // standard deviation per conversion
    double currentDriftPa = 30.0;            // standard deviation of the slow baseline wander
    double meanStepIntervalSeconds = 60.0;   // concentration changes (current steps) this often
    double stepResponseSeconds = 2.0;        // the sensor's time constant after a step
    double meanX10IntervalSeconds = 300.0;   // the meter switches to its x10 range this often ...
    double x10DurationSeconds = 20.0;        // ... for about this long
    double meanBusyIntervalSeconds = 45.0;   // the meter re-zeroes itself this often ...
    double busyDurationSeconds = 1.5;        // ... and has no new frame for about this long
    double roomTemperatureC = 23.0;          // the probe starts within 1.5 C of this
    double invalidFrameProbability = 0.002;  // per channel and conversion
};

class MeterModel {
  public:
    MeterModel(MeterSettings settings, MeterClock clock);
    ~MeterModel();
    MeterModel(const MeterModel&) = delete;
    MeterModel& operator=(const MeterModel&) = delete;

    // True while a frame that has not been taken yet is ready at the clock's present time.
    bool frameReady();
    // Takes the newest frame; afterwards frameReady() is false until the next conversion.
    MeterFrame takeFrame();
    // The frame that takeFrame() would return, without consuming it.
    MeterFrame peekFrame();

    // Called with every frame takeFrame() hands out, in order: the model's own record of what it
    // delivered, against which a long run proves that no frame was lost or taken twice.
    void onFrameTaken(std::function<void(const MeterFrame&)> log);

  private:
    struct Impl;
    Impl* impl_;
};

}  // namespace orvo::meter
