// The clipboard as another program sees it: the window runs on a private X server (Xvfb) and a
// separate process (xclip) reads the clipboard, so what a spreadsheet or an editor would paste
// is checked byte for byte, not just what the program handed to its own clipboard object.
//
// The server is started here with -displayfd, so it takes a free display number of its own and
// never collides with another server on the machine. Without Xvfb or xclip the tests are skipped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <cstring>

#include "base/cp1252.h"
#include "chart/graph_picture.h"
#include "span_window_fixture.h"

extern char** environ;

namespace orvo {
namespace {

bool haveXServer = false;

// Runs xclip to read the clipboard in the given target while this process keeps answering the
// X server's selection requests.
QByteArray readClipboard(const QString& target) {
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-o", "-t", target});
    QElapsedTimer clock;
    clock.start();
    while (xclip.state() != QProcess::NotRunning && clock.elapsed() < 20000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        xclip.waitForFinished(10);
    }
    if (xclip.state() != QProcess::NotRunning) {
        xclip.kill();
        xclip.waitForFinished();
        ADD_FAILURE() << "xclip did not finish";
        return {};
    }
    EXPECT_EQ(xclip.exitCode(), 0) << xclip.readAllStandardError().toStdString();
    return xclip.readAllStandardOutput();
}

class X11ClipboardTest : public SpanWindowTest {
  protected:
    void SetUp() override {
        if (!haveXServer) GTEST_SKIP() << "Xvfb or xclip is not installed";
        SpanWindowTest::SetUp();
    }
};

TEST_F(X11ClipboardTest, AnotherProgramReadsTheSpanTableByteForByte) {
    recordRamp(50);
    s.viewStart = 1;
    drag(10, 13);  // indices 11, 12 and 13, not 14
    press("ccopy");
    const std::string rows =
        "5.5\t1100.0\t1100.0\t21.10\r\n6.0\t1200.0\t1200.0\t21.20\r\n6.5\t1300.0\t1300.0\t21."
        "30\r\n";
    const QByteArray utf8 = readClipboard("UTF8_STRING");
    EXPECT_EQ(utf8.toStdString(),
              "   Time\t   pA\t   nM\t   \xC2\xB0"
              "C\r\n" +
                  rows);
    // A program asking for Latin-1 text gets the degree sign as the single byte 176.
    const QByteArray latin1 = readClipboard("STRING");
    EXPECT_EQ(latin1.toStdString(),
              "   Time\t   pA\t   nM\t   \xB0"
              "C\r\n" +
                  rows);

    // A plain click: the header and one sample.
    pointer.p1_MouseDown(20);
    pointer.p1_MouseUp(20);
    press("ccopy");
    EXPECT_EQ(readClipboard("UTF8_STRING").toStdString(),
              "   Time\t   pA\t   nM\t   \xC2\xB0"
              "C\r\n10.5\t2100.0\t2100.0\t22.10\r\n");
}

TEST_F(X11ClipboardTest, AnotherProgramReadsTheChartPictureWithItsLabels) {
    recordRamp(300);
    drag(50, 80);
    click("pcwg");
    const QImage read = QImage::fromData(readClipboard("image/png"), "PNG");
    ASSERT_FALSE(read.isNull());
    const chart::GraphPicture picture = chart::graphPicture(s, c, surface);
    EXPECT_EQ(read.convertToFormat(QImage::Format_RGB32),
              picture.image.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(read.copy(picture.chart).convertToFormat(QImage::Format_RGB32),
              surface.image().convertToFormat(QImage::Format_RGB32));
    EXPECT_GT(read.width(), picture.chart.width() + 20) << "the value labels at the right";
    // A drawing program gets the same picture as SVG, its labels as text.
    const QString svg = QString::fromUtf8(readClipboard("image/svg+xml"));
    for (const char* label : {"0s/0.0m", "200s/3.3m", "1800", "100\u00B0C"})
        EXPECT_TRUE(svg.contains(">" + QString::fromUtf8(label) + "<")) << label;
}

// Starts Xvfb and returns its pid, with DISPLAY set to the display it took; 0 on failure.
pid_t startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                          "1280x1024x24", "-nolisten",  "tcp",      nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return 0;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

}  // namespace
}  // namespace orvo

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    pid_t server = 0;
    if (!QStandardPaths::findExecutable("Xvfb").isEmpty() &&
        !QStandardPaths::findExecutable("xclip").isEmpty())
        server = orvo::startXvfb();
    orvo::haveXServer = server != 0;
    setenv("QT_QPA_PLATFORM", orvo::haveXServer ? "xcb" : "offscreen", 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        result = RUN_ALL_TESTS();
    }
    if (server) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    return result;
}
