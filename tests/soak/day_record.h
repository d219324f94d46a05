// What a simulated day checks on either link: the meter model's own record of the frames it
// handed out, read tick by tick, and the recording that the tick's arithmetic makes of exactly
// those frames, in memory and once saved and reopened.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "base/recorder_state.h"
#include "files/data_file.h"
#include "meter/meter_model.h"

namespace orvo::soak {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/orvo-day-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
};

// A time the link is out: it fails from tick `from` (0-based) on and works again from tick `to`.
struct Loss {
    int from = 0;
    int to = 0;
};

// `count` losses of 1 s to 10 min (5 ticks a second), one at a random place in each equal
// stretch of the run; fewer when the run is too short for them.
inline std::vector<Loss> losses(int ticks, int count) {
    constexpr int kShortest = 5, kLongest = 600 * 5, kAround = 50;
    if (ticks / count < kLongest + 2 * kAround) count = ticks / (kLongest + 2 * kAround);
    std::mt19937 random(19);
    std::vector<Loss> out;
    for (int k = 0; k < count; ++k) {
        const int length = std::uniform_int_distribution<int>(kShortest, kLongest)(random);
        const int room = ticks / count - length - 2 * kAround;
        const int from = k * (ticks / count) + kAround +
                         std::uniform_int_distribution<int>(0, std::max(room, 0))(random);
        out.push_back({from, from + length});
    }
    return out;
}

inline bool sameFrame(const meter::MeterFrame& a, const meter::MeterFrame& b) {
    return a.currentValid == b.currentValid && a.temperatureValid == b.temperatureValid &&
           a.rangeX10 == b.rangeX10 && a.currentRaw == b.currentRaw &&
           a.temperatureRaw == b.temperatureRaw;
}

// The model's record of delivered frames and which tick took which. On the USB chain the frames
// are taken on the module's threads while an exchange runs, and read here between ticks.
//
// Beside it runs a twin of the meter: the same settings on the same clock, made at the same
// moment, so it makes the same conversions. Asked once after every tick, it says which frame the
// meter had waiting at that tick; the tick must have taken exactly that one, or none when none
// was waiting, or a frame was lost or taken twice however the recording looks.
class FrameRecord {
  public:
    FrameRecord(const meter::MeterSettings& settings, meter::MeterClock clock)
        : twin_(settings, std::move(clock)) {}

    void frameTaken(const meter::MeterFrame& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        delivered_.push_back(frame);
    }
    // After every tick, before the clock moves on. `linkFailed`: the tick could not reach the
    // meter, so it must have taken nothing, and the frame waiting stays waiting as in the meter.
    void tickEnded(bool linkFailed = false) {
        std::optional<meter::MeterFrame> waiting;
        if (linkFailed) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (delivered_.size() != seen_) ++ticksAmiss_;
            seen_ = delivered_.size();
            frameOfTick_.push_back(std::nullopt);
            failedTicks_.push_back(frameOfTick_.size() - 1);
            return;
        }
        if (twin_.frameReady()) waiting = twin_.takeFrame();
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t now = delivered_.size();
        if (now > seen_ + 1) tookTwo_ = true;
        const bool took = now > seen_;
        if (took != waiting.has_value() || (took && !sameFrame(delivered_[seen_], *waiting)))
            ++ticksAmiss_;
        frameOfTick_.push_back(took ? std::optional(seen_) : std::nullopt);
        seen_ = now;
    }
    void reserve(std::size_t ticks) {
        std::lock_guard<std::mutex> lock(mutex_);
        delivered_.reserve(ticks);
        frameOfTick_.reserve(ticks);
    }

    // Read once the run has ended.
    const std::vector<meter::MeterFrame>& delivered() const { return delivered_; }
    const std::vector<std::optional<std::size_t>>& frameOfTick() const { return frameOfTick_; }
    bool aTickTookTwo() const { return tookTwo_; }
    // The ticks (0-based) whose link failed.
    const std::vector<std::size_t>& failedTicks() const { return failedTicks_; }
    // Ticks that took another frame than the one waiting, or took one when none was waiting, or
    // none when one was.
    std::size_t ticksAmiss() const { return ticksAmiss_; }

  private:
    meter::MeterModel twin_;
    std::mutex mutex_;
    std::vector<meter::MeterFrame> delivered_;
    std::vector<std::optional<std::size_t>> frameOfTick_;
    std::vector<std::size_t> failedTicks_;
    std::size_t seen_ = 0;
    bool tookTwo_ = false;
    std::size_t ticksAmiss_ = 0;
};

// The ticks at the start of the run that had no frame to take: they store nothing.
inline std::size_t ticksBeforeTheFirstFrame(const FrameRecord& record) {
    std::size_t first = 0;
    while (first < record.frameOfTick().size() && !record.frameOfTick()[first]) ++first;
    return first;
}

// The model's frame as the link hands it to the tick.
using AsLinkPresents = std::function<acquisition::AcquiredFrame(const meter::MeterFrame&)>;

inline acquisition::AcquiredFrame asSent(const meter::MeterFrame& f) {
    acquisition::AcquiredFrame frame;
    frame.currentValid = f.currentValid;
    frame.temperatureValid = f.temperatureValid;
    frame.rangeX10 = f.rangeX10;
    frame.currentBits = f.currentRaw & ((1u << 29) - 1);
    frame.temperatureBits = f.temperatureRaw & ((1u << 29) - 1);
    return frame;
}

// The recording the tick makes of the model's frames, tick by tick, on the settings of `recorded`.
inline RecorderState replayDay(const RecorderState& recorded, const FrameRecord& record,
                               float temperatureOffset, const AsLinkPresents& asPresented) {
    RecorderState expected = recorded;
    expected.writeIndex = 1.0f;
    expected.filterSlot = 1;
    expected.filterRingStarted = false;
    expected.frameSinceSwitchOn = false;
    expected.filterSum = 0.0f;
    expected.filterIndex = 0;
    std::fill(std::begin(expected.filterBuffer), std::end(expected.filterBuffer), 0.0f);
    expected.sampleCurrent = expected.sampleTemperature = 0.0f;
    expected.zeroState = 0;
    expected.zeroOffset = 0.0f;
    expected.notes = "Notes:";
    expected.createRecordArrays();
    // A failed link read starts the filter ring over at the next frame, as the tick does.
    const std::vector<std::size_t>& failed = record.failedTicks();
    auto nextFailed = failed.begin();
    for (std::size_t tick = 0; tick < record.frameOfTick().size(); ++tick) {
        const auto& index = record.frameOfTick()[tick];
        while (nextFailed != failed.end() && *nextFailed < tick) ++nextFailed;
        if (nextFailed != failed.end() && *nextFailed == tick)
            acquisition::restartRingAfterLinkFailure(expected);
        if (!index) {
            acquisition::processFrame(expected, nullptr, temperatureOffset, true);
            continue;
        }
        const acquisition::AcquiredFrame frame = asPresented(record.delivered()[*index]);
        acquisition::processFrame(expected, &frame, temperatureOffset, true);
    }
    return expected;
}

inline bool sameFloats(const std::vector<float>& a, const std::vector<float>& b,
                       std::size_t count) {
    return a.size() >= count && b.size() >= count &&
           std::memcmp(a.data(), b.data(), count * sizeof(float)) == 0;
}

// The recording holds the replay of the model's frames bit for bit; saved, reopened, it holds the
// same samples and settings, and no recovery journal is left beside it.
inline void expectRecordedAsDelivered(const RecorderState& got, const FrameRecord& record,
                                      float temperatureOffset, const AsLinkPresents& asPresented,
                                      const std::string& savedPath) {
    EXPECT_FALSE(record.aTickTookTwo()) << "a tick took more than one frame";
    EXPECT_EQ(record.ticksAmiss(), 0u) << "ticks that did not take the frame the meter had waiting";
    const RecorderState expected = replayDay(got, record, temperatureOffset, asPresented);
    ASSERT_EQ(expected.writeIndex, got.writeIndex);
    const std::size_t count = static_cast<std::size_t>(got.writeIndex);
    EXPECT_TRUE(sameFloats(expected.recordCurrent, got.recordCurrent, count));
    EXPECT_TRUE(sameFloats(expected.recordTemperature, got.recordTemperature, count));
    // A tick whose link failed repeats the sample before it: nothing invented, nothing from the
    // failed read. Ticks before the first frame store nothing; from it on, one sample per tick.
    const std::size_t first = ticksBeforeTheFirstFrame(record);
    std::size_t repeatsAmiss = 0;
    for (std::size_t t : record.failedTicks()) {
        if (t <= first) continue;
        const std::size_t i = t - first + 1;
        if (i >= count) continue;
        if (got.recordCurrent[i] != got.recordCurrent[i - 1] ||
            got.recordTemperature[i] != got.recordTemperature[i - 1])
            ++repeatsAmiss;
    }
    EXPECT_EQ(repeatsAmiss, 0u) << "samples in a gap that are not the last good one";

    files::LoadedRecording reopened;
    files::FileError error;
    ASSERT_TRUE(files::readDataFile(savedPath, reopened, error)) << error.reason;
    EXPECT_EQ(reopened.settings.writeIndex, got.writeIndex);
    EXPECT_EQ(reopened.settings.sampleInterval, got.sampleInterval);
    EXPECT_TRUE(sameFloats(reopened.current, got.recordCurrent, count));
    EXPECT_TRUE(sameFloats(reopened.temperature, got.recordTemperature, count));
    for (const auto& entry : fs::directory_iterator(fs::path(savedPath).parent_path()))
        EXPECT_NE(entry.path().extension(), ".journal") << entry.path();
}

}  // namespace orvo::soak
