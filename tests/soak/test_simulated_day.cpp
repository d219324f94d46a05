// A simulated day: the meter model on a virtual clock feeds the headless recorder's acquisition
// tick at 5 samples per second for 24 hours (432,000 ticks), through the serial link and its
// simulated modem lines. The model keeps its own record of every frame it handed out; replaying
// those frames through the tick's arithmetic must give the recorded arrays bit for bit, so no
// frame was lost, taken twice or garbled on the lines. The recording is then saved, reopened and
// compared again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "acquisition/modem_lines.h"
#include "day_record.h"
#include "headless_recorder.h"
#include "meter/meter_model.h"

namespace {

using orvo::acquisition::SimulatedMeterLines;
using orvo::soak::FrameRecord;
using orvo::soak::TempDir;

TEST(SimulatedDay, SerialLinkRecordsEveryFrameOfTwentyFourHours) {
    constexpr double kDaySeconds = 24 * 3600;
    constexpr int kTicks = 432000;
    TempDir dir;

    double now = 1000.0;  // virtual seconds
    orvo::meter::MeterSettings meterSettings;
    meterSettings.seed = 2026;
    orvo::meter::MeterModel model(meterSettings, [&] { return now; });
    FrameRecord record(meterSettings, [&] { return now; });
    record.reserve(kTicks);
    model.onFrameTaken([&](const orvo::meter::MeterFrame& f) { record.frameTaken(f); });

    orvo::record::RecordingOptions options;
    options.samplesPerSecond = 5;
    options.memorySize = 500000.0f;
    options.durationSeconds = kDaySeconds;
    options.outputPath = (dir.path / "day.orv").string();
    auto link = std::make_unique<orvo::acquisition::SerialMeterLink>(
        std::make_unique<SimulatedMeterLines>(model));
    orvo::record::HeadlessRecorder recorder(options, std::move(link), dir.path.string());
    recorder.setClock([&] { return now; }, [&](double when) { now = std::max(now, when); });

    const auto wallStart = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    const auto result = recorder.run(stop, [&](const auto&) { record.tickEnded(); });
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("simulated day over the serial link: %d samples in %.1f s wall\n", result.samples,
                wall);
    RecordProperty("wall_seconds", std::to_string(wall));

    ASSERT_EQ(result.ending, orvo::record::Ending::Complete) << result.message;
    ASSERT_EQ(result.samples, kTicks);
    ASSERT_EQ(record.frameOfTick().size(), static_cast<std::size_t>(kTicks));
    // The meter re-zeroes now and then, so some ticks have no frame, but nearly all have one.
    EXPECT_GT(record.delivered().size(), static_cast<std::size_t>(kTicks * 0.9));

    // The serial lines shift the temperature channel as the real lines do.
    orvo::soak::expectRecordedAsDelivered(
        recorder.state(), record, orvo::acquisition::SerialMeterLink::kSerialTemperatureOffsetC,
        [](const orvo::meter::MeterFrame& f) {
            orvo::acquisition::AcquiredFrame frame = orvo::soak::asSent(f);
            frame.temperatureBits =
                SimulatedMeterLines::withSerialTemperatureError(frame.temperatureBits);
            return frame;
        },
        options.outputPath);
}

}  // namespace
