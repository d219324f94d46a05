// A simulated day through the USB chain: the headless recorder's acquisition tick reads the meter
// through the module library libqmwin32.so (loaded as the recorder loads it), its device socket,
// the daemon's device server, driver and emulated bus, the emulated module and its firmware on the
// 8051 emulator, at 5 samples per second for 24 hours (432,000 ticks).
//
// The daemon's pieces run in this process, as test_module_pipes arranges them, for one reason: the
// meter model inside the emulated module must run on the same virtual clock as the recorder's
// schedule. In the daemon the meter keeps the wall clock; on the module's own emulated time it
// would need the 8051 run through all 200 ms of every tick, over ten minutes of emulation for a
// day. Here every tick moves the meter's clock one sample interval on before its exchanges, the
// module runs as far as those exchanges need, and the model's record of the frames it handed to
// the module's board is the reference the recording is checked against.
//
// Along the day the module is unplugged and plugged in again 100 times (between two ticks, after
// a random number of ticks; it stays out 1 s to 10 min): the recorder must repeat its last
// sample through every gap, reopen the unit by itself within a second or two of the module's
// return, report every gap, and take every frame outside the gaps as before.
//
// ORVO_DAY_TICKS=<n> runs a shorter day (a quick look at the wall time per tick); ORVO_SOAK_DAYS=7
// runs a simulated week (about 3 million ticks, several minutes), with the same 100 losses spread
// over it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/link_gap.h"
#include "acquisition/usb_module_link.h"
#include "day_record.h"
#include "device_server.h"
#include "emulated_bus.h"
#include "headless_recorder.h"
#include "kernel.h"
#include "meter/meter_model.h"
#include "module/emulated_module.h"
#include "qmusb_client.h"
#include "qmusb_device.h"
#include "usb_host.h"

namespace {

using namespace std::chrono_literals;
using orvo::soak::FrameRecord;
using orvo::soak::TempDir;

int ticksOfTheDay() {
    constexpr int kDay = 24 * 3600 * 5;
    const char* days = std::getenv("ORVO_SOAK_DAYS");
    if (days != nullptr && std::atoi(days) > 0) return std::atoi(days) * kDay;
    const char* asked = std::getenv("ORVO_DAY_TICKS");
    if (asked == nullptr || *asked == '\0') return kDay;
    const int ticks = std::atoi(asked);
    return ticks > 0 ? ticks : kDay;
}

TEST(SimulatedDay, UsbChainRecordsEveryFrameOfTwentyFourHours) {
    const int ticks = ticksOfTheDay();
    const std::vector<orvo::soak::Loss> planned = orvo::soak::losses(ticks, 100);
    TempDir dir;
    const std::string devices = (dir.path / "dev").string();
    orvo::soak::fs::create_directory(devices);
    setenv(QMUSB_DEVICE_DIR_ENV, devices.c_str(), 1);

    // Written by the recorder's thread between ticks, read on the module's threads during them.
    std::atomic<double> now{1000.0};
    orvo::emu::ModuleSettings settings;
    settings.meter.seed = 2026;
    settings.meterClock = [&now] { return now.load(); };

    orvo::qmusb::DeviceServer server({devices});
    std::string error;
    ASSERT_TRUE(server.prepare(&error)) << error;
    orvo::kernel::IoSetLinkObserver({[&](const std::string& name) { return server.publish(name); },
                                     [&](const std::string& name) { server.unpublish(name); }});
    orvo::qmusb::EmulatedBus bus(1, settings);
    FrameRecord record(settings.meter, settings.meterClock);
    record.reserve(static_cast<std::size_t>(ticks));
    // Set before the module runs: no frame is taken until the first tick's block read.
    bus.module(0).meter().onFrameTaken(
        [&record](const orvo::meter::MeterFrame& f) { record.frameTaken(f); });
    orvo::qmusb::UsbHost host;
    ASSERT_TRUE(bus.start(host, &error)) << error;
    ASSERT_TRUE(orvo::qmusbtest::waitForFirmware(devices + "/QMUSB-1", 30s))
        << "the emulated module's firmware did not come up";

    orvo::record::RecordingOptions options;
    options.link = "USB1";
    options.samplesPerSecond = 5;
    options.memorySize = ticks < 500000 ? 500000.0f : 5000000.0f;
    options.durationSeconds = ticks / 5.0;
    options.outputPath = (dir.path / "day.orv").string();
    auto link = std::make_unique<orvo::acquisition::UsbModuleLink>(
        1, std::vector<std::string>{QMWIN32_LIBRARY});
    orvo::record::HeadlessRecorder recorder(options, std::move(link), dir.path.string());
    recorder.setClock([&] { return now.load(); },
                      [&](double when) { now.store(std::max(now.load(), when)); });
    std::vector<std::string> reports;
    recorder.setLinkReporter([&](const std::string& text) { reports.push_back(text); });

    // Between ticks: the module goes out or comes back as planned. Coming back it boots, takes
    // the firmware and renumerates in wall time, all before the next tick, so the gap lasts the
    // planned ticks on the recorder's clock however long the boot took.
    int tick = 0;
    std::size_t nextLoss = 0;
    bool out = false;
    std::vector<int> ticksToResume;
    int failedSinceReturn = -1;
    const auto wallStart = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    const auto result = recorder.run(stop, [&](const orvo::record::Progress& p) {
        record.tickEnded(p.linkFailed);
        if (failedSinceReturn >= 0) {
            if (p.linkFailed) {
                ++failedSinceReturn;
            } else {
                ticksToResume.push_back(failedSinceReturn);
                failedSinceReturn = -1;
            }
        }
        ++tick;
        if (nextLoss >= planned.size()) return;
        if (!out && tick == planned[nextLoss].from) {
            bus.unplug(0);
            out = true;
        } else if (out && tick == planned[nextLoss].to) {
            bus.plugIn(0);
            if (!orvo::qmusbtest::waitForFirmware(devices + "/QMUSB-1", 60s)) stop = true;
            out = false;
            failedSinceReturn = 0;
            ++nextLoss;
        }
    });
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf(
        "simulated day through the USB chain: %d samples (%.1f h) in %.1f s wall (%.0f "
        "ticks/s), %zu link losses, %lld samples repeated in %d gaps\n",
        result.samples, result.samples / 18000.0, wall, result.samples / wall, planned.size(),
        result.repeatedSamples, result.gaps);
    RecordProperty("wall_seconds", std::to_string(wall));

    bus.stop();
    host.removeAll();
    server.closeAll();
    orvo::kernel::IoSetLinkObserver({});

    ASSERT_EQ(result.ending, orvo::record::Ending::Complete) << result.message;
    ASSERT_EQ(nextLoss, planned.size()) << "the module did not come back after a loss";
    ASSERT_EQ(record.frameOfTick().size(), static_cast<std::size_t>(ticks));
    // One sample per tick from the first frame on; the ticks before it had nothing to store.
    ASSERT_EQ(result.samples,
              ticks - static_cast<int>(orvo::soak::ticksBeforeTheFirstFrame(record)));
    // The meter re-zeroes now and then, and the module was out for a while, so some ticks have
    // no frame, but most have one.
    long long outTicks = 0;
    for (const auto& loss : planned) outTicks += loss.to - loss.from;
    EXPECT_GT(record.delivered().size(), static_cast<std::size_t>((ticks - outTicks) * 0.9));

    // Every loss is one gap, reported when it ended, and the recording went on within 2 s (10
    // ticks) of the module's return.
    EXPECT_EQ(result.gaps, static_cast<int>(planned.size()));
    int returns = 0;
    for (const std::string& text : reports) returns += text.find(" to ") != std::string::npos;
    EXPECT_EQ(returns, static_cast<int>(planned.size()));
    ASSERT_EQ(ticksToResume.size(), planned.size());
    int slowest = 0;
    for (int t : ticksToResume) slowest = std::max(slowest, t);
    EXPECT_LE(slowest, 10) << "ticks after the module's return until a frame came";
    std::printf("longest wait for the link after the module came back: %d ticks\n", slowest);
    if (!planned.empty()) {
        EXPECT_NE(recorder.state().notes.find("USB1 lost "), std::string::npos)
            << recorder.state().notes;
    }
    EXPECT_LE(orvo::acquisition::notesFieldBytes(recorder.state().notes),
              orvo::acquisition::kNotesFieldBytes);
    // The module reads the probe as the meter sends it.
    orvo::soak::expectRecordedAsDelivered(recorder.state(), record, 0.0f, orvo::soak::asSent,
                                          options.outputPath);
}

}  // namespace
