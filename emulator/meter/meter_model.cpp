// The meter converts at its own pace (framePeriodSeconds). Every random draw happens in the order
// of the conversions, each process on its own generator, so a seed gives the same frames however
// often and whenever the model is asked: only the clock decides which conversion is the newest.
#include "meter/meter_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <utility>

namespace orvo::meter {

namespace {

// Scaling of the meter's converters, the inverse of the recorder's: counts per pA on the normal
// range (the x10 range has a tenth of it) and counts per degree C.
constexpr double kCountsPerPicoampere = 715.828;
constexpr double kNormalRangeOffsetPa = 11697.0;
constexpr double kX10RangeOffsetPa = 116940.0;
constexpr double kCountsPerDegree = 715828.0;
constexpr std::uint32_t kRawMax = (1u << 29) - 1;

constexpr double kTemperatureDriftC = 0.5;          // slow wander of the room and probe
constexpr double kTemperatureTimeConstantS = 1800;  // how slowly it wanders
constexpr double kTemperatureNoiseC = 0.01;
constexpr double kCurrentDriftTimeConstantS = 600;
constexpr double kLargestStepPa = 800.0;
constexpr double kSmallestStepPa = 50.0;
// The model never falls further behind the clock than this many conversions; a clock that
// jumps further (a suspended machine) skips the conversions in between.
constexpr std::int64_t kMaxCatchUpConversions = 100'000;

std::uint64_t splitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A generator with our own uniform and normal draws: the standard distributions may differ
// between library versions, the engine does not.
class Random {
  public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    double normal() {
        const double u1 = 1.0 - uniform();  // (0, 1]
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }
    double exponential(double mean) { return -mean * std::log(1.0 - uniform()); }

  private:
    std::mt19937_64 engine_;
};

std::uint32_t toRaw(double counts) {
    const double rounded = std::nearbyint(counts);
    if (!(rounded > 0.0)) return 0;
    if (rounded >= kRawMax) return kRawMax;
    return static_cast<std::uint32_t>(rounded);
}

// Periods that come and go at random: busy (re-zeroing) or x10.
struct Episodes {
    Random random;
    double meanInterval;
    double meanDuration;
    double start;
    double end;

    Episodes(std::uint64_t seed, double interval, double duration, double origin)
        : random(seed), meanInterval(interval), meanDuration(duration) {
        start = origin + random.exponential(meanInterval);
        end = start + random.uniform(0.5, 1.5) * meanDuration;
    }
    // Whether time t (never decreasing between calls) lies in an episode.
    bool active(double t) {
        if (!(meanInterval > 0.0) || !(meanDuration > 0.0)) return false;
        while (t >= end) {
            start = end + random.exponential(meanInterval);
            end = start + random.uniform(0.5, 1.5) * meanDuration;
        }
        return t >= start;
    }
};

}  // namespace

struct MeterModel::Impl {
    MeterSettings settings;
    MeterClock clock;
    double origin;
    std::int64_t conversions = 0;  // conversions made so far (the next one is number + 1)
    Random signal;
    Random validity;
    Episodes busy;
    Episodes x10;
    double targetPa;
    double levelPa;
    double driftPa = 0.0;
    double roomC;
    double temperatureDriftC = 0.0;
    MeterFrame newest;
    bool untaken = false;
    std::function<void(const MeterFrame&)> takenLog;

    Impl(MeterSettings s, MeterClock c, std::uint64_t seeds[4])
        : settings(s),
          clock(std::move(c)),
          origin(clock()),
          signal(seeds[0]),
          validity(seeds[1]),
          busy(seeds[2], s.meanBusyIntervalSeconds, s.busyDurationSeconds, origin),
          x10(seeds[3], s.meanX10IntervalSeconds, s.x10DurationSeconds, origin),
          targetPa(s.baselineCurrentPa),
          levelPa(s.baselineCurrentPa),
          roomC(s.roomTemperatureC + signal.uniform(-1.5, 1.5)) {}

    double period() const {
        return settings.framePeriodSeconds > 0 ? settings.framePeriodSeconds : 0.1;
    }

    // One conversion at time t: the signal moves on whether or not the meter may deliver it.
    void convert(double t) {
        const double dt = period();
        // Concentration changes: a new target level, mostly up from the baseline and back down.
        if (settings.meanStepIntervalSeconds > 0 &&
            signal.uniform() < dt / settings.meanStepIntervalSeconds) {
            const double size = signal.uniform(kSmallestStepPa, kLargestStepPa);
            const double above = targetPa - settings.baselineCurrentPa;
            const bool down = above > 2 * kLargestStepPa || (above > 0 && signal.uniform() < 0.4);
            targetPa =
                down ? std::max(settings.baselineCurrentPa, targetPa - size) : targetPa + size;
        }
        const double response =
            settings.stepResponseSeconds > 0 ? settings.stepResponseSeconds : dt;
        levelPa += (targetPa - levelPa) * (1.0 - std::exp(-dt / response));
        driftPa += -driftPa * dt / kCurrentDriftTimeConstantS +
                   settings.currentDriftPa * std::sqrt(2.0 * dt / kCurrentDriftTimeConstantS) *
                       signal.normal();
        temperatureDriftC +=
            -temperatureDriftC * dt / kTemperatureTimeConstantS +
            kTemperatureDriftC * std::sqrt(2.0 * dt / kTemperatureTimeConstantS) * signal.normal();
        const double currentPa = levelPa + driftPa + settings.currentNoisePa * signal.normal();
        const double temperatureC =
            roomC + temperatureDriftC + kTemperatureNoiseC * signal.normal();
        const bool currentValid = validity.uniform() >= settings.invalidFrameProbability;
        const bool temperatureValid = validity.uniform() >= settings.invalidFrameProbability;

        const bool rangeX10 = x10.active(t);
        if (busy.active(t)) {
            untaken = false;  // re-zeroing: this conversion and any waiting frame are dropped
            return;
        }
        MeterFrame frame;
        frame.currentValid = currentValid;
        frame.temperatureValid = temperatureValid;
        frame.rangeX10 = rangeX10;
        frame.currentRaw =
            rangeX10 ? toRaw((currentPa + kX10RangeOffsetPa) * kCountsPerPicoampere / 10.0)
                     : toRaw((currentPa + kNormalRangeOffsetPa) * kCountsPerPicoampere);
        frame.temperatureRaw = toRaw(temperatureC * kCountsPerDegree);
        newest = frame;
        untaken = true;
    }

    // Makes every conversion due by the clock's present time; returns that time.
    double advance() {
        const double now = clock();
        const double dt = period();
        const auto due = static_cast<std::int64_t>(std::floor((now - origin) / dt));
        if (due - conversions > kMaxCatchUpConversions) conversions = due - kMaxCatchUpConversions;
        while (conversions < due) {
            ++conversions;
            convert(origin + static_cast<double>(conversions) * dt);
        }
        return now;
    }
};

MeterModel::MeterModel(MeterSettings settings, MeterClock clock) {
    std::uint64_t state = settings.seed;
    std::uint64_t seeds[4];
    for (auto& seed : seeds) seed = splitMix(state);
    impl_ = new Impl(settings, std::move(clock), seeds);
}

MeterModel::~MeterModel() {
    delete impl_;
}

bool MeterModel::frameReady() {
    const double now = impl_->advance();
    return impl_->untaken && !impl_->busy.active(now);
}

MeterFrame MeterModel::takeFrame() {
    impl_->advance();
    impl_->untaken = false;
    if (impl_->takenLog) impl_->takenLog(impl_->newest);
    return impl_->newest;
}

void MeterModel::onFrameTaken(std::function<void(const MeterFrame&)> log) {
    impl_->takenLog = std::move(log);
}

MeterFrame MeterModel::peekFrame() {
    impl_->advance();
    return impl_->newest;
}

}  // namespace orvo::meter
