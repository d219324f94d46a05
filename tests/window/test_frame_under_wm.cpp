// The layout under a real window manager: a virtual X server with openbox, which puts a title bar
// and borders around the window, so that the window's outer size differs from its inner one.
// The test starts both itself on a free display; without Xvfb or openbox it is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/scripted_dialogs.h"
#include "files/settings_record.h"
#include "window/main_window.h"

namespace {

pid_t xServer = -1;
pid_t windowManager = -1;
std::string skipReason;

pid_t spawn(const char* program, std::initializer_list<const char*> args, int keepFd = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    execvp(program, argv.data());
    _exit(127);
}

// Starts Xvfb on a display it chooses itself (-displayfd) and openbox on it; sets DISPLAY.
bool startDisplay() {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const std::string fd = std::to_string(pipeFds[1]);
    xServer = spawn("Xvfb",
                    {"-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                    pipeFds[1]);
    close(pipeFds[1]);
    std::string display;
    char ch;
    while (read(pipeFds[0], &ch, 1) == 1 && ch != '\n') display += ch;
    close(pipeFds[0]);
    if (display.empty()) {
        skipReason = "Xvfb could not be started";
        return false;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    windowManager = spawn("openbox", {});
    usleep(300 * 1000);
    int status = 0;
    if (waitpid(windowManager, &status, WNOHANG) == windowManager) {
        windowManager = -1;
        skipReason = "openbox could not be started";
        return false;
    }
    return true;
}

// How long the window manager may take to frame or place a window. On a loaded machine openbox
// itself can take seconds to start (fonts, theme) after the 300 ms above; a passing run never
// waits this long.
constexpr int kWindowManagerWaitMs = 60000;

void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

namespace orvo {
namespace {

TEST(FrameUnderWindowManager, LayoutAndNormalGeometryUseTheOuterSize) {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ScriptedDialogs dialogs;
    // A folder of its own: settings a recorder run from the build tree left beside the program
    // must not decide the first start.
    QTemporaryDir folder;
    MainWindow window(&dialogs, folder.path().toStdString());
    WindowControls& c = window.controls();
    window.show();
    // openbox decorates the window shortly after it is mapped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.frameGeometry().height() > window.height(); },
                                kWindowManagerWaitMs))
        << "the window manager put no frame around the window";
    const QSize frame = window.frameGeometry().size() - window.size();
    const QSize outer(c.pixelsX(12000), c.pixelsY(9000));
    window.resize(outer - frame);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.frameGeometry().size() == outer; },
                                kWindowManagerWaitMs));
    QTest::qWait(200);

    const double W = c.twipsX(window.frameGeometry().width());
    const double H = c.twipsY(window.frameGeometry().height());
    const double onePixel = c.twipsX(1) + 0.5;
    EXPECT_NEAR(c.twipsX(c.p1->width()), W - 1420, onePixel);
    EXPECT_NEAR(c.twipsY(c.p1->height()), H - 3800, onePixel);
    EXPECT_NEAR(c.twipsX(c.nhs1->width()), W - 1200, onePixel);
    EXPECT_NEAR(window.state().normalWidth, W, onePixel);
    EXPECT_NEAR(window.state().normalHeight, H, onePixel);
    EXPECT_NEAR(window.state().normalLeft, c.twipsX(window.frameGeometry().x()), onePixel);
    EXPECT_NEAR(window.state().normalTop, c.twipsY(window.frameGeometry().y()), onePixel);
    window.hide();
}

TEST(FrameUnderWindowManager, FirstStartIsAComfortableCentredSize) {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ScriptedDialogs dialogs;
    // A folder of its own: settings a recorder run from the build tree left beside the program
    // must not decide the first start.
    QTemporaryDir folder;
    MainWindow window(&dialogs, folder.path().toStdString());
    window.show();
    const QPoint centre = window.screen()->availableGeometry().center();
    const auto near = [](int a, int b) { return std::abs(a - b) <= 40; };
    // The window manager frames and places the window in its own time: wait for it to settle.
    const auto settled = [&] {
        const QRect outer = window.frameGeometry();
        return outer.height() > window.height() && near(outer.width(), 1000) &&
               near(outer.height(), 700) && near(outer.center().x(), centre.x()) &&
               near(outer.center().y(), centre.y());
    };
    EXPECT_TRUE(QTest::qWaitFor(settled, kWindowManagerWaitMs))
        << "outer " << window.frameGeometry().width() << " x " << window.frameGeometry().height()
        << " at " << window.frameGeometry().x() << ", " << window.frameGeometry().y();
    window.hide();
}

// A settings record with the start-up choices and the given window geometry (twips) and state.
files::SettingsRecord geometryRecord(float top, float left, float height, float width,
                                     std::int16_t state) {
    files::SettingsRecord r;
    r.conversionFactor = 1;
    r.sampleInterval = 0.5f;
    r.memorySize = 100000;
    r.chartSamples = 400;
    r.currentSpan = 2000;
    r.currentOffset = 200;
    r.windowTop = top;
    r.windowLeft = left;
    r.windowHeight = height;
    r.windowWidth = width;
    r.windowState = state;
    r.link = 1;
    r.lineWidth = 1;
    r.temperatureSpan = 100;
    r.temperatureLine = 1;
    r.compensationOff = 1;
    return r;
}

void writeSettings(const std::string& folder, const files::SettingsRecord& r) {
    std::string reason;
    ASSERT_TRUE(files::writeSettingsFile(folder + "/orvok.set", r, reason)) << reason;
}

files::SettingsRecord readSettings(const std::string& folder) {
    files::SettingsRecord r;
    std::string reason;
    EXPECT_EQ(files::readSettingsFile(folder + "/orvok.set", r, reason), files::SettingsRead::Ok)
        << reason;
    return r;
}

TEST(FrameUnderWindowManager, AMaximizedStartKeepsItsNormalGeometryThroughExit) {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    QTemporaryDir folder;
    const std::string dir = folder.path().toStdString();
    // 100, 200 pixels from the corner, 700 x 500 (15 twips a pixel at 96 dpi, checked below).
    const files::SettingsRecord saved = geometryRecord(1500, 3000, 7500, 10500, 2);
    writeSettings(dir, saved);
    {
        ScriptedDialogs dialogs;
        MainWindow window(&dialogs, dir);
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMaximized(); }, kWindowManagerWaitMs));
        dialogs.messageAnswers = {MessageAnswer::No};
        window.controls().item("pexit")->trigger();
        ASSERT_TRUE(window.hasEnded());
    }
    const files::SettingsRecord exited = readSettings(dir);
    EXPECT_EQ(exited.windowState, 2);
    EXPECT_EQ(exited.windowTop, saved.windowTop);
    EXPECT_EQ(exited.windowLeft, saved.windowLeft);
    EXPECT_EQ(exited.windowHeight, saved.windowHeight);
    EXPECT_EQ(exited.windowWidth, saved.windowWidth);

    // The next start maximizes again; leaving the maximized state gives that geometry back.
    ScriptedDialogs dialogs;
    MainWindow window(&dialogs, dir);
    const WindowControls& c = window.controls();
    ASSERT_EQ(c.pixelsX(15), 1) << "the checks below assume 96 dpi";
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMaximized(); }, kWindowManagerWaitMs));
    window.showNormal();
    const auto restored = [&] {
        return !window.isMaximized() && std::abs(window.width() - 700) <= 1 &&
               std::abs(window.height() - 500) <= 1 && std::abs(window.x() - 200) <= 1 &&
               std::abs(window.y() - 100) <= 1;
    };
    EXPECT_TRUE(QTest::qWaitFor(restored, kWindowManagerWaitMs))
        << window.width() << " x " << window.height() << " at " << window.x() << ", " << window.y();
    window.hide();
}

TEST(FrameUnderWindowManager, ASavedPositionOffTheScreenIsBroughtOntoIt) {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    struct Case {
        const char* what;
        float top, left;
    };
    const Case kCases[] = {
        {"right of a 1280 x 1024 screen (a larger screen before)", 3000, 40000},
        {"below it", 30000, 3000},
        {"above and left of it (a screen that is gone)", -20000, -60000},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        QTemporaryDir folder;
        writeSettings(folder.path().toStdString(), geometryRecord(k.top, k.left, 7500, 10500, 0));
        ScriptedDialogs dialogs;
        MainWindow window(&dialogs, folder.path().toStdString());
        window.show();
        const QRect screen = window.screen()->availableGeometry();
        const auto onScreen = [&] {
            const QRect outer = window.frameGeometry();
            return outer.height() > window.height() && screen.contains(outer);
        };
        EXPECT_TRUE(QTest::qWaitFor(onScreen, kWindowManagerWaitMs))
            << "outer " << window.frameGeometry().width() << " x "
            << window.frameGeometry().height() << " at " << window.frameGeometry().x() << ", "
            << window.frameGeometry().y();
        window.hide();
    }
}

TEST(FrameUnderWindowManager, ASecondRecorderOpensBesideTheFirst) {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    QTemporaryDir folder;
    const std::string dir = folder.path().toStdString();
    writeSettings(dir, geometryRecord(1500, 3000, 7500, 10500, 0));
    ScriptedDialogs dialogs;
    MainWindow first(&dialogs, dir, 1);
    MainWindow second(&dialogs, dir, 2);
    first.show();
    second.show();
    const auto framed = [&] {
        return first.frameGeometry().height() > first.height() &&
               second.frameGeometry().height() > second.height();
    };
    ASSERT_TRUE(QTest::qWaitFor(framed, kWindowManagerWaitMs));
    QTest::qWait(200);
    const QPoint step = second.frameGeometry().topLeft() - first.frameGeometry().topLeft();
    // Far enough that the first one's title bar shows above the second.
    EXPECT_GE(step.x(), 20) << step.x() << ", " << step.y();
    EXPECT_GE(step.y(), 20) << step.x() << ", " << step.y();
    EXPECT_NE(first.state().filePath, second.state().filePath);
    first.hide();
    second.hide();
}

}  // namespace
}  // namespace orvo

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) {
        skipReason = "only listing";
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else if (!startDisplay()) {
        if (skipReason.empty()) skipReason = "no virtual display";
        stop(windowManager);
        stop(xServer);
        // Without a display there is no application to run; every test reports the skip.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    int result;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        result = RUN_ALL_TESTS();
    }
    stop(windowManager);
    stop(xServer);
    return result;
}
