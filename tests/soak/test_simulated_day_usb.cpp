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
// ORVO_DAY_TICKS=<n> runs a shorter day (a quick look at the wall time per tick).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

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
    const char* asked = std::getenv("ORVO_DAY_TICKS");
    if (asked == nullptr || *asked == '\0') return kDay;
    const int ticks = std::atoi(asked);
    return ticks > 0 ? ticks : kDay;
}

TEST(SimulatedDay, UsbChainRecordsEveryFrameOfTwentyFourHours) {
    const int ticks = ticksOfTheDay();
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
    options.memorySize = 500000.0f;
    options.durationSeconds = ticks / 5.0;
    options.outputPath = (dir.path / "day.orv").string();
    auto link = std::make_unique<orvo::acquisition::UsbModuleLink>(
        1, std::vector<std::string>{QMWIN32_LIBRARY});
    orvo::record::HeadlessRecorder recorder(options, std::move(link), dir.path.string());
    recorder.setClock([&] { return now.load(); },
                      [&](double when) { now.store(std::max(now.load(), when)); });

    const auto wallStart = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    const auto result = recorder.run(stop, [&](const auto&) { record.tickEnded(); });
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf(
        "simulated day through the USB chain: %d samples (%.1f h) in %.1f s wall (%.0f "
        "ticks/s)\n",
        result.samples, result.samples / 18000.0, wall, result.samples / wall);
    RecordProperty("wall_seconds", std::to_string(wall));

    bus.stop();
    host.removeAll();
    server.closeAll();
    orvo::kernel::IoSetLinkObserver({});

    ASSERT_EQ(result.ending, orvo::record::Ending::Complete) << result.message;
    ASSERT_EQ(result.samples, ticks);
    ASSERT_EQ(record.frameOfTick().size(), static_cast<std::size_t>(ticks));
    // The meter re-zeroes now and then, so some ticks have no frame, but nearly all have one.
    EXPECT_GT(record.delivered().size(), static_cast<std::size_t>(ticks * 0.9));
    // The module reads the probe as the meter sends it.
    orvo::soak::expectRecordedAsDelivered(recorder.state(), record, 0.0f, orvo::soak::asSent,
                                          options.outputPath);
}

}  // namespace
