// The serial meter link: the line sequences against the simulated meter, and real devices that
// are missing, busy or no serial port at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "acquisition/meter_link.h"
#include "acquisition/modem_lines.h"
#include "meter/meter_model.h"

namespace orvo::acquisition {
namespace {

constexpr std::uint32_t kAllBits = (1u << 29) - 1;

// A meter with a flat signal and nothing happening by itself, for exact checks.
meter::MeterSettings quietMeter() {
    meter::MeterSettings settings;
    settings.currentNoisePa = 0;
    settings.currentDriftPa = 0;
    settings.meanStepIntervalSeconds = 0;
    settings.meanX10IntervalSeconds = 0;
    settings.meanBusyIntervalSeconds = 0;
    settings.invalidFrameProbability = 0;
    return settings;
}

// A simulated meter on a virtual clock behind a serial link, as the recorder would hold it.
class SimulatedPort : public ::testing::Test {
  protected:
    void attach(meter::MeterSettings settings) {
        now_ = 0.0;
        model_ = std::make_unique<meter::MeterModel>(settings, [this] { return now_; });
        auto lines = std::make_unique<SimulatedMeterLines>(*model_);
        lines_ = lines.get();
        link_ = std::make_unique<SerialMeterLink>(std::move(lines));
    }
    // Switches on and returns the DTR writes made so far (switching on sets DTR once).
    std::uint64_t switchOn() {
        std::string error;
        EXPECT_TRUE(link_->switchOn(error)) << error;
        return lines_->activity().dtrWrites;
    }

    double now_ = 0.0;
    std::unique_ptr<meter::MeterModel> model_;
    SimulatedMeterLines* lines_ = nullptr;
    std::unique_ptr<SerialMeterLink> link_;
};

TEST_F(SimulatedPort, SwitchOnAndOffDriveTheLinesInOrder) {
    attach(quietMeter());
    lines_->startTrace();
    switchOn();
    EXPECT_EQ(lines_->takeTrace(), "open rts+ dtr- brk+ rts- brk+ ");
    EXPECT_TRUE(lines_->isOpen());
    EXPECT_TRUE(lines_->breakOn());

    link_->switchOff();
    EXPECT_EQ(lines_->takeTrace(), "brk- close ");
    EXPECT_FALSE(lines_->isOpen());
    EXPECT_FALSE(lines_->breakOn());
    EXPECT_FALSE(link_->isOn());
    link_->switchOff();  // twice is harmless
    EXPECT_EQ(lines_->activity().closes, 1u);
}

TEST_F(SimulatedPort, FrameIsClockedWithSixtyFourDtrWrites) {
    meter::MeterSettings settings = quietMeter();
    settings.baselineCurrentPa = 2'000'000;  // beyond the normal range: the meter sends all ones
    settings.roomTemperatureC = 1000;
    attach(settings);
    const std::uint64_t writesAtSwitchOn = switchOn();
    now_ = 0.15;
    lines_->startTrace();

    ASSERT_TRUE(link_->frameReady());
    const AcquiredFrame frame = link_->readFrame();

    std::string expected = "cts? dcd? dtr+ dtr- dtr+ dtr- dtr+ cts? dcd? ";
    for (int bit = 0; bit < 29; ++bit) expected += "dtr- dtr+ cts? dcd? ";
    expected += "dtr- dsr? ";
    EXPECT_EQ(lines_->takeTrace(), expected);
    EXPECT_EQ(lines_->activity().dtrWrites - writesAtSwitchOn, 64u);
    EXPECT_EQ(lines_->activity().framesDelivered, 1u);
    EXPECT_TRUE(frame.currentValid);
    EXPECT_TRUE(frame.temperatureValid);
    EXPECT_FALSE(frame.rangeX10);
    EXPECT_EQ(frame.currentBits, kAllBits);
    EXPECT_EQ(frame.temperatureBits, kAllBits);
    EXPECT_FALSE(link_->frameReady()) << "the frame was taken";
}

TEST_F(SimulatedPort, TickTurnsTheSimulatedFrameIntoPicoamperesAndDegrees) {
    for (const bool x10 : {false, true}) {
        SCOPED_TRACE(x10 ? "x10 range" : "normal range");
        meter::MeterSettings settings = quietMeter();
        if (x10) {
            settings.meanX10IntervalSeconds = 1e-6;  // on x10 from the start, for good
            settings.x10DurationSeconds = 1e9;
        }
        attach(settings);
        switchOn();
        RecorderState state;
        state.filterOrder = 1;
        state.createRecordArrays();
        now_ = 0.25;
        acquisitionTick(state, *link_, true);

        EXPECT_EQ(state.rangeX10, x10 ? 1.0f : 0.0f);
        EXPECT_NEAR(state.liveCurrent, 150.0f, x10 ? 0.1f : 0.01f);
        // The serial interface's 3.37 C error and the link's correction cancel.
        EXPECT_NEAR(state.liveTemperature, 23.0f, 1.6f);
        EXPECT_EQ(state.writeIndex, 2.0f);
        link_->switchOff();
    }
}

TEST_F(SimulatedPort, NoDtrEdgeWhileTheMeterIsNotReady) {
    meter::MeterSettings settings = quietMeter();
    settings.meanBusyIntervalSeconds = 1e-6;  // busy from the start, for good
    settings.busyDurationSeconds = 1e9;
    attach(settings);
    const std::uint64_t writesAtSwitchOn = switchOn();
    RecorderState state;
    state.createRecordArrays();
    state.sampleCurrent = 42.0f;
    state.frameSinceSwitchOn = true;  // as if the last sample came from an earlier frame
    for (int tick = 1; tick <= 20; ++tick) {
        now_ = tick * 0.2;
        acquisitionTick(state, *link_, true);
    }
    EXPECT_EQ(lines_->activity().dtrWrites, writesAtSwitchOn);
    EXPECT_EQ(lines_->activity().edgesWhileBusy, 0u);
    EXPECT_EQ(state.writeIndex, 21.0f);
    for (int i = 1; i <= 20; ++i) ASSERT_EQ(state.recordCurrent[i], 42.0f) << i;
}

TEST_F(SimulatedPort, LongRunKeepsTheProtocolAndTheMeterPace) {
    attach(meter::MeterSettings{});  // the realistic meter, with its re-zeroing periods
    const std::uint64_t writesAtSwitchOn = switchOn();
    RecorderState state;
    state.createRecordArrays();
    const int ticks = 3000;  // ten minutes at 5 samples per second
    for (int tick = 1; tick <= ticks; ++tick) {
        now_ = tick * 0.2;
        acquisitionTick(state, *link_, true);
    }
    const LineActivity& activity = lines_->activity();
    EXPECT_EQ(activity.edgesWhileBusy, 0u);
    EXPECT_EQ(activity.dtrWrites - writesAtSwitchOn, 64u * activity.framesDelivered);
    EXPECT_LT(activity.framesDelivered, static_cast<std::uint64_t>(ticks)) << "not-ready periods";
    EXPECT_GT(activity.framesDelivered, static_cast<std::uint64_t>(ticks * 9 / 10));
    EXPECT_EQ(state.writeIndex, ticks + 1.0f);
}

// Thirty seconds from switch-on at 2 samples a second with the filter at its start-up order 8,
// on a meter that changes range every few seconds: every sample, from the first one on, lies
// within the values of the frames its average was made of (since the ring last started over),
// so no slot that was never measured and no reading of the other range took part.
TEST_F(SimulatedPort, EverySampleLiesWithinTheFramesItAverages) {
    meter::MeterSettings settings;  // the realistic meter: noise, drift, steps
    settings.seed = 7;
    settings.meanX10IntervalSeconds = 6.0;
    settings.x10DurationSeconds = 4.0;
    attach(settings);
    struct Taken {
        float value;
        bool x10;
    };
    std::vector<Taken> taken;
    model_->onFrameTaken([&](const meter::MeterFrame& f) {
        AcquiredFrame frame;
        frame.currentValid = f.currentValid;
        frame.temperatureValid = f.temperatureValid;
        frame.rangeX10 = f.rangeX10;
        frame.currentBits = f.currentRaw & kAllBits;
        RecorderState single;
        single.filterOrder = 1;
        processFrame(single, &frame, 0.0f, false);
        taken.push_back({single.liveCurrent, f.rangeX10});
    });
    switchOn();
    RecorderState state;
    state.createRecordArrays();
    ASSERT_EQ(state.filterOrder, 8);
    float largest = 0;
    int rangeChanges = 0, checked = 0;
    for (int tick = 1; tick <= 60; ++tick) {
        now_ = tick * 0.5;
        const std::size_t before = taken.size();
        if (acquisitionTick(state, *link_, true) != TickResult::NewFrame) continue;
        ASSERT_EQ(taken.size(), before + 1);
        // The frames the ring holds: the last 8 back to the latest change of range.
        float low = taken.back().value, high = low;
        for (std::size_t k = taken.size(); k-- > 0 && taken.size() - k <= 8;) {
            if (taken[k].x10 != taken.back().x10) break;
            low = std::min(low, taken[k].value);
            high = std::max(high, taken[k].value);
        }
        if (taken.size() >= 2 && taken[taken.size() - 2].x10 != taken.back().x10) ++rangeChanges;
        const float slack = 1e-3f * std::max(1.0f, std::abs(high));
        EXPECT_GE(state.liveCurrent, low - slack) << "tick " << tick;
        EXPECT_LE(state.liveCurrent, high + slack) << "tick " << tick;
        largest = std::max(largest, std::abs(state.liveCurrent - taken.back().value));
        ++checked;
    }
    EXPECT_GE(checked, 50);
    EXPECT_GE(rangeChanges, 2) << "the run must cross ranges both ways";
    ASSERT_FALSE(taken.empty());
    // The ring full of the first reading averages to it, within a count of the average's rounding.
    EXPECT_NEAR(state.recordCurrent[1], taken.front().value, 0.01f) << "the first frame's value";
    std::printf(
        "30 s at 2/s, filter 8, %d range changes: largest distance of a sample from its "
        "own frame %.2f pA\n",
        rangeChanges, largest);
}

std::filesystem::path scratchDirectory() {
    auto dir =
        std::filesystem::temp_directory_path() / ("orvo-serial-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(RealSerialPort, UnusableDevicesFailSwitchOnWithAReason) {
    const auto dir = scratchDirectory();
    const auto plainFile = dir / "not-a-port";
    std::ofstream(plainFile) << "x";

    int master = -1, slave = -1;
    char ptyName[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, ptyName, nullptr, nullptr), 0);

    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"/dev/ttyS-nonexistent", "No such file or directory"},
        {(dir / "missing" / "ttyUSB0").string(), "No such file or directory"},
        {plainFile.string(), "is not a serial port"},
        {ptyName, "has no modem-control lines"},  // a terminal without modem lines
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SerialMeterLink link(std::make_unique<TermiosModemLines>(c.path));
        std::string error;
        EXPECT_FALSE(link.switchOn(error));
        EXPECT_FALSE(link.isOn());
        EXPECT_FALSE(link.lines().isOpen());
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        link.switchOff();  // nothing to undo
    }
    ::close(master);
    ::close(slave);
    std::filesystem::remove_all(dir);
}

TEST(RealSerialPort, PortHeldByAnotherProgramIsBusy) {
    int master = -1, slave = -1;
    char ptyName[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, ptyName, nullptr, nullptr), 0);
    const int holder = ::open(ptyName, O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    TermiosModemLines lines(ptyName);
    std::string error;
    EXPECT_FALSE(lines.open(error));
    EXPECT_NE(error.find("in use by another program"), std::string::npos) << error;
    // A closed port reads every line as off and ignores writes.
    lines.setDtr(true);
    EXPECT_FALSE(lines.cts() || lines.dcd() || lines.dsr());

    ::close(holder);
    ::close(master);
    ::close(slave);
}

}  // namespace
}  // namespace orvo::acquisition
