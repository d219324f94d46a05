// A simulated day: the meter model on a virtual clock feeds the headless recorder's acquisition
// tick at 5 samples per second for 24 hours (432,000 ticks), through the serial link and its
// simulated modem lines. The model keeps its own record of every frame it handed out; replaying
// those frames through the tick's arithmetic must give the recorded arrays bit for bit, so no
// frame was lost, taken twice or garbled on the lines. The recording is then saved, reopened and
// compared again. Along the day the port fails with EIO 100 times for 1 s to 10 min, as a USB
// serial adapter pulled out and plugged in again does: the recorder repeats its last sample
// through each gap, reopens the port by itself, notes each gap and takes every frame outside them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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
    auto lines = std::make_unique<SimulatedMeterLines>(model);
    SimulatedMeterLines& port = *lines;
    auto link = std::make_unique<orvo::acquisition::SerialMeterLink>(std::move(lines));
    orvo::record::HeadlessRecorder recorder(options, std::move(link), dir.path.string());
    recorder.setClock([&] { return now; }, [&](double when) { now = std::max(now, when); });
    std::vector<std::string> reports;
    recorder.setLinkReporter([&](const std::string& text) { reports.push_back(text); });

    const std::vector<orvo::soak::Loss> planned = orvo::soak::losses(kTicks, 100);
    int tick = 0;
    std::size_t nextLoss = 0;
    int failedSinceReturn = -1, slowest = 0;
    const auto wallStart = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    const auto result = recorder.run(stop, [&](const orvo::record::Progress& p) {
        record.tickEnded(p.linkFailed);
        if (failedSinceReturn >= 0 && !p.linkFailed) {
            slowest = std::max(slowest, failedSinceReturn);
            failedSinceReturn = -1;
        } else if (failedSinceReturn >= 0) {
            ++failedSinceReturn;
        }
        ++tick;
        if (nextLoss >= planned.size()) return;
        if (tick == planned[nextLoss].from) port.setPortFault(EIO);
        if (tick == planned[nextLoss].to) {
            port.setPortFault(0);
            failedSinceReturn = 0;
            ++nextLoss;
        }
    });
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("simulated day over the serial link: %d samples in %.1f s wall\n", result.samples,
                wall);
    RecordProperty("wall_seconds", std::to_string(wall));

    ASSERT_EQ(result.ending, orvo::record::Ending::Complete) << result.message;
    ASSERT_EQ(record.frameOfTick().size(), static_cast<std::size_t>(kTicks));
    // One sample per tick from the first frame on; the ticks before it had nothing to store.
    ASSERT_EQ(result.samples,
              kTicks - static_cast<int>(orvo::soak::ticksBeforeTheFirstFrame(record)));
    // The meter re-zeroes now and then and the port was out for hours, so some ticks have no
    // frame, but most have one.
    long long outTicks = 0;
    for (const auto& loss : planned) outTicks += loss.to - loss.from;
    EXPECT_GT(record.delivered().size(), static_cast<std::size_t>((kTicks - outTicks) * 0.9));
    // Every loss is one gap, reported, and the port was reopened within 2 s (10 ticks).
    ASSERT_EQ(planned.size(), 100u);
    EXPECT_EQ(result.gaps, 100);
    int returns = 0;
    for (const std::string& text : reports)
        returns += text.find("COM1 lost ") == 0 && text.find(" to ") != std::string::npos;
    EXPECT_EQ(returns, 100);
    EXPECT_LE(slowest, 10) << "ticks after the port's return until a frame came";
    EXPECT_EQ(port.activity().edgesWhileBusy, 0u);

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
