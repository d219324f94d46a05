// A simulated day: the meter model on a virtual clock feeds the headless recorder's acquisition
// tick at 5 samples per second for 24 hours (432,000 ticks), through the serial link and its
// simulated modem lines. The model keeps its own record of every frame it handed out; replaying
// those frames through the tick's arithmetic must give the recorded arrays bit for bit, so no
// frame was lost, taken twice or garbled on the lines. The recording is then saved, reopened and
// compared again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "acquisition/modem_lines.h"
#include "files/data_file.h"
#include "headless_recorder.h"
#include "meter/meter_model.h"

namespace {

namespace fs = std::filesystem;
using orvo::acquisition::AcquiredFrame;
using orvo::acquisition::SimulatedMeterLines;

struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/orvo-day-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
};

bool sameFloats(const std::vector<float>& a, const std::vector<float>& b, std::size_t count) {
    return a.size() >= count && b.size() >= count &&
           std::memcmp(a.data(), b.data(), count * sizeof(float)) == 0;
}

TEST(SimulatedDay, SerialLinkRecordsEveryFrameOfTwentyFourHours) {
    constexpr double kDaySeconds = 24 * 3600;
    constexpr int kTicks = 432000;
    TempDir dir;

    double now = 1000.0;  // virtual seconds
    orvo::meter::MeterSettings meterSettings;
    meterSettings.seed = 2026;
    orvo::meter::MeterModel model(meterSettings, [&] { return now; });
    std::vector<orvo::meter::MeterFrame> delivered;
    model.onFrameTaken([&](const orvo::meter::MeterFrame& f) { delivered.push_back(f); });

    orvo::record::RecordingOptions options;
    options.samplesPerSecond = 5;
    options.memorySize = 500000.0f;
    options.durationSeconds = kDaySeconds;
    options.outputPath = (dir.path / "day.orv").string();
    auto link = std::make_unique<orvo::acquisition::SerialMeterLink>(
        std::make_unique<SimulatedMeterLines>(model));
    orvo::record::HeadlessRecorder recorder(options, std::move(link), dir.path.string());
    recorder.setClock([&] { return now; }, [&](double when) { now = std::max(now, when); });

    // Which ticks took a frame: the model's record, read tick by tick.
    std::vector<std::optional<std::size_t>> frameOfTick;
    frameOfTick.reserve(kTicks);
    std::size_t seen = 0;
    bool tookTwo = false;
    auto onTick = [&](const orvo::record::Progress&) {
        if (delivered.size() > seen + 1) tookTwo = true;
        frameOfTick.push_back(delivered.size() > seen ? std::optional(seen) : std::nullopt);
        seen = delivered.size();
    };

    const auto wallStart = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    const auto result = recorder.run(stop, onTick);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("simulated day over the serial link: %d samples in %.1f s wall\n", result.samples,
                wall);
    RecordProperty("wall_seconds", std::to_string(wall));

    ASSERT_EQ(result.ending, orvo::record::Ending::Complete) << result.message;
    ASSERT_EQ(result.samples, kTicks);
    ASSERT_EQ(frameOfTick.size(), static_cast<std::size_t>(kTicks));
    EXPECT_FALSE(tookTwo) << "a tick took more than one frame";
    // The meter re-zeroes now and then, so some ticks have no frame, but nearly all have one.
    EXPECT_GT(delivered.size(), static_cast<std::size_t>(kTicks * 0.9));

    // Replay the model's frames, as the serial lines present them, through the tick's arithmetic.
    orvo::RecorderState expected = recorder.state();
    expected.writeIndex = 1.0f;
    expected.filterSlot = 1;
    expected.filterSum = 0.0f;
    expected.filterIndex = 0;
    std::fill(std::begin(expected.filterBuffer), std::end(expected.filterBuffer), 0.0f);
    expected.sampleCurrent = expected.sampleTemperature = 0.0f;
    expected.zeroState = 0;
    expected.zeroOffset = 0.0f;
    expected.createRecordArrays();
    for (const auto& index : frameOfTick) {
        if (!index) {
            orvo::acquisition::processFrame(expected, nullptr, 3.37f, true);
            continue;
        }
        const auto& f = delivered[*index];
        AcquiredFrame frame;
        frame.currentValid = f.currentValid;
        frame.temperatureValid = f.temperatureValid;
        frame.rangeX10 = f.rangeX10;
        frame.currentBits = f.currentRaw & ((1u << 29) - 1);
        frame.temperatureBits =
            SimulatedMeterLines::withSerialTemperatureError(f.temperatureRaw & ((1u << 29) - 1));
        orvo::acquisition::processFrame(expected, &frame, 3.37f, true);
    }
    const auto& got = recorder.state();
    ASSERT_EQ(expected.writeIndex, got.writeIndex);
    const std::size_t count = static_cast<std::size_t>(got.writeIndex);
    EXPECT_TRUE(sameFloats(expected.recordCurrent, got.recordCurrent, count));
    EXPECT_TRUE(sameFloats(expected.recordTemperature, got.recordTemperature, count));

    // Saved and reopened: the same samples and settings.
    orvo::files::LoadedRecording reopened;
    orvo::files::FileError error;
    ASSERT_TRUE(orvo::files::readDataFile(options.outputPath, reopened, error)) << error.reason;
    EXPECT_EQ(reopened.settings.writeIndex, got.writeIndex);
    EXPECT_EQ(reopened.settings.sampleInterval, got.sampleInterval);
    EXPECT_TRUE(sameFloats(reopened.current, got.recordCurrent, count));
    EXPECT_TRUE(sameFloats(reopened.temperature, got.recordTemperature, count));
    // Saved means nothing is left to recover.
    for (const auto& entry : fs::directory_iterator(dir.path))
        EXPECT_NE(entry.path().extension(), ".journal") << entry.path();
}

}  // namespace
