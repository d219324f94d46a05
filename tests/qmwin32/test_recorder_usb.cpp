// The recorder over USB with the real daemon, an emulated module and its firmware: the link
// decodes exactly the meter model's frames, and the window records them.
#include <gtest/gtest.h>
#include <signal.h>

#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition/acquisition_tick.h"
#include "acquisition/usb_module_link.h"
#include "daemon_meter.h"
#include "daemon_process.h"
#include "device_dir.h"
#include "meter/meter_model.h"
#include "window_fixture.h"

namespace {

using namespace qmtest;
using orvo::acquisition::AcquiredFrame;
using orvo::acquisition::UsbModuleLink;

bool sameFrame(const AcquiredFrame& a, const AcquiredFrame& b) {
    return a.currentValid == b.currentValid && a.temperatureValid == b.temperatureValid &&
           a.rangeX10 == b.rangeX10 && a.currentBits == b.currentBits &&
           a.temperatureBits == b.temperatureBits;
}

std::vector<std::string> libraryPlace() {
    return {QMWIN32_LIBRARY};
}

class RecorderUsbTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(daemon.ready()); }
    TempDir deviceDir;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    DaemonProcess daemon{deviceDir.path(), 1, false};
};

TEST_F(RecorderUsbTest, TheLinkReadsTheMeterModelsFramesInOrder) {
    UsbModuleLink link(1, libraryPlace());
    std::string error;
    ASSERT_TRUE(link.switchOn(error)) << error;
    std::vector<AcquiredFrame> read;
    for (int tick = 0; tick < 15; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (link.frameReady()) read.push_back(link.readFrame());
    }
    link.switchOff();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::vector<AcquiredFrame> model = daemonMeterFrames(elapsed + 1.0);
    ASSERT_GE(read.size(), 5u) << "the meter makes a frame every 0.1 s";
    std::size_t at = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        while (at < model.size() && !sameFrame(model[at], read[i])) ++at;
        ASSERT_LT(at, model.size()) << "frame " << i << " is not the model's next frame";
        ++at;  // each frame is taken once
    }
}

TEST_F(RecorderUsbTest, NoModuleOnTheUnitOrNoLibraryFailsWithItsReason) {
    std::string error;
    UsbModuleLink unit2(2, libraryPlace());
    EXPECT_FALSE(unit2.switchOn(error));
    EXPECT_NE(error.find("USB2"), std::string::npos) << error;
    EXPECT_FALSE(unit2.isOn());
    error.clear();
    UsbModuleLink nowhere(1, {deviceDir.path() + "/libqmwin32.so"});
    // The library may already be loaded by the case above, in this process; in a process of its
    // own (the window test) it is not.
    if (!nowhere.switchOn(error)) {
        EXPECT_NE(error.find("libqmwin32.so"), std::string::npos);
    }
}

TEST(RecorderUsbLibrary, ALibraryWithoutOneOfTheFunctionsIsRefused) {
    UsbModuleLink link(1, {QMWIN32_INCOMPLETE});
    std::string error;
    EXPECT_FALSE(link.switchOn(error));
    EXPECT_FALSE(link.isOn());
    EXPECT_NE(error.find("has no function QM_CloseDevice"), std::string::npos) << error;
}

using RecorderWindowUsbTest = orvo::WindowTest;

TEST_F(RecorderWindowUsbTest, SwitchedOnOverUsb1TheWindowRecordsTheModelsSamples) {
    TempDir deviceDir;
    const auto started = std::chrono::steady_clock::now();
    DaemonProcess daemon(deviceDir.path(), 1, false);
    ASSERT_TRUE(daemon.ready());
    s.appDir = QMWIN32_DIR;
    click("porder1");  // filter off: each sample is one frame's
    click("pusb1");
    press("conoff");
    ASSERT_EQ(c.caption("conoff"), "Off") << "switching on over USB1 failed";
    press("crec");
    QTest::qWait(3000);
    press("crec");
    press("conoff");
    EXPECT_EQ(c.caption("conoff"), "On");
    EXPECT_TRUE(dialogs.calls.empty());

    // The readings the model's frames turn into, computed by the tick's own arithmetic.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto expected = daemonMeterSamples(elapsed + 1.0);
    const int samples = static_cast<int>(s.writeIndex) - 1;
    ASSERT_GE(samples, 5);
    int matched = 0;
    for (int i = 1; i <= samples; ++i) {
        const std::pair<float, float> sample{s.recordCurrent[i], s.recordTemperature[i]};
        if (expected.count(sample)) {
            ++matched;
        } else {
            // Only the samples before the first frame arrived may be something else.
            EXPECT_EQ(matched, 0) << "sample " << i << " is no frame of the meter";
        }
    }
    EXPECT_GE(matched, samples - 2);
}

// The daemon killed while the window records over USB1, and started again: the state line says
// the link is lost and the readouts dim while it is away, no message box stops the acquisition,
// the record keeps one sample per tick (repeats of the last good one in the gap), the window
// reopens the unit by itself when the daemon is back, and one line in the notes gives the gap.
// In a second gap Stop and Off act at once.
TEST_F(RecorderWindowUsbTest, DaemonGoneAndBackGivesOneNotedGapAndTheRecordingGoesOn) {
    TempDir deviceDir;
    auto daemon = std::make_unique<DaemonProcess>(deviceDir.path(), 1, false);
    ASSERT_TRUE(daemon->ready());
    s.appDir = QMWIN32_DIR;
    click("porder1");
    click("pusb1");
    click("p5s1");
    press("conoff");
    ASSERT_EQ(c.caption("conoff"), "Off");
    press("crec");
    QTest::qWait(2000);
    const QColor live = c.t1->palette().color(QPalette::WindowText);

    kill(daemon->pid(), SIGKILL);
    daemon.reset();
    QTest::qWait(2500);
    const std::string during = c.stateLine->text().toStdString();
    EXPECT_NE(during.find("link lost since "), std::string::npos) << during;
    EXPECT_TRUE(run.linkLost());
    EXPECT_NE(c.t1->palette().color(QPalette::WindowText), live) << "stale readouts are dimmed";
    const float inGap = s.writeIndex;
    QTest::qWait(1000);
    EXPECT_GT(s.writeIndex, inGap + 2) << "the time axis goes on through the gap";

    daemon = std::make_unique<DaemonProcess>(deviceDir.path(), 1, false);
    ASSERT_TRUE(daemon->ready());
    QTest::qWait(3000);
    EXPECT_FALSE(run.linkLost()) << c.stateLine->text().toStdString();
    EXPECT_EQ(c.t1->palette().color(QPalette::WindowText), live);
    const std::string after = c.stateLine->text().toStdString();
    EXPECT_NE(after.find("link lost "), std::string::npos) << after;
    EXPECT_NE(after.find(" to "), std::string::npos) << after;
    const std::string notes = c.nt1->toPlainText().toStdString();
    const auto line = notes.find("USB1 lost ");
    ASSERT_NE(line, std::string::npos) << notes;
    EXPECT_EQ(notes.find("USB1 lost ", line + 1), std::string::npos) << notes;

    // Stop and Off during a second gap act at once; Stop notes what the gap repeated so far.
    kill(daemon->pid(), SIGKILL);
    daemon.reset();
    QTest::qWait(1500);
    press("crec");
    EXPECT_EQ(c.caption("crec"), "Rec");
    const std::string stopped = c.nt1->toPlainText().toStdString();
    EXPECT_NE(stopped.find("repeated (recording stopped)"), std::string::npos) << stopped;
    const float kept = s.writeIndex;
    QTest::qWait(600);
    EXPECT_EQ(s.writeIndex, kept) << "nothing stored after Stop";
    press("conoff");
    EXPECT_EQ(c.caption("conoff"), "On");
    EXPECT_FALSE(run.linkLost());
    for (const auto& call : dialogs.calls)
        ADD_FAILURE() << "no message box during the gap: " << call.title << ": " << call.text;

    // The gap's samples repeat the last good one; before and after it every sample is a frame.
    const int samples = static_cast<int>(s.writeIndex) - 1;
    const auto frames = daemonMeterSamples(60.0);
    int repeats = 0, foreign = 0, longest = 0;
    for (int i = 1; i <= samples; ++i) {
        const std::pair<float, float> sample{s.recordCurrent[i], s.recordTemperature[i]};
        if (i > 1 && s.recordCurrent[i] == s.recordCurrent[i - 1] &&
            s.recordTemperature[i] == s.recordTemperature[i - 1]) {
            longest = std::max(longest, ++repeats);
            continue;
        }
        repeats = 0;
        if (!frames.count(sample)) ++foreign;
    }
    EXPECT_EQ(foreign, 0) << "samples that are no frame of the meter";
    EXPECT_GE(longest, 10) << "the gap of about 3.5 s at 5 samples a second";
}

}  // namespace
