// Drives the real recorder window through a first start and a recording and saves pictures of
// it, for the screenshots in docs/screenshots. It presses the same buttons and menu items a person
// would; the meter is whatever COM1 is in the port map (scripts/screenshots.sh maps it to the
// built-in simulator). The recorder itself has no command line; this program is a separate tool.
//
//   orvo_chart_screenshots <output directory> [seconds of recording] [name prefix]
//
// With a name prefix only the recording is taken, as <prefix>recording.png: the pictures of the
// window under another theme or scale (scripts/screenshots.sh sets those through the environment).
//
// Under a window manager the pictures show the whole window with its frame, taken from the
// screen; without one, the window alone.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/scripted_dialogs.h"
#include "window/main_window.h"

namespace {

// Lets the window run (its timers, the window manager's events) until `done` or `ms` have passed.
bool runUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

void runFor(int ms) {
    runUntil([] { return false; }, ms);
}

bool framed(const QWidget& window) {
    return window.frameGeometry().size() != window.size();
}

void save(QWidget& window, const QString& directory, const QString& name) {
    // Everything pending is painted before the picture is taken.
    window.repaint();
    runFor(300);
    QPixmap picture;
    if (framed(window)) {
        const QRect outer = window.frameGeometry();
        picture =
            window.screen()->grabWindow(0, outer.x(), outer.y(), outer.width(), outer.height());
    } else {
        picture = window.grab();
    }
    const QString path = QDir(directory).filePath(name);
    if (picture.isNull() || !picture.save(path)) {
        std::fprintf(stderr, "orvo_chart_screenshots: cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::printf("%s (%d x %d)\n", qPrintable(path), picture.width(), picture.height());
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvo_chart_screenshots <output directory> [seconds]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 75;
    const QString prefix = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "orvo_chart_screenshots: cannot create %s\n", qPrintable(out));
        return 1;
    }

    // Every dialog is answered by the script, so nothing can wait for a person.
    orvo::ScriptedDialogs dialogs;
    // A settings folder of its own and empty: the window starts as it does the first time, at
    // its own place and size, whatever the user has saved.
    QTemporaryDir settingsDir;
    orvo::MainWindow window(&dialogs, settingsDir.path().toStdString());
    orvo::WindowControls& c = window.controls();
    window.show();
    // A window manager frames and places the window shortly after it is mapped.
    if (!runUntil([&] { return framed(window); }, 5000))
        std::fprintf(stderr,
                     "orvo_chart_screenshots: no window manager frame; taking the "
                     "window without it\n");
    runFor(1500);  // a readout tick, and the window manager's last moves
    if (prefix.isEmpty()) save(window, out, "first-start.png");

    c.item("pcom1")->trigger();
    c.item("pt5s")->trigger();    // 100 s across the chart at 2 samples/s
    c.item("ppn200")->trigger();  // 2000 pA over the chart height
    c.item("pt5")->trigger();     // 50 degrees over the chart height
    c.button("conoff")->click();
    if (c.caption("conoff") != "Off") {
        std::fprintf(stderr, "orvo_chart_screenshots: the system did not switch on\n");
        for (const auto& m : dialogs.messages())
            std::fprintf(stderr, "  %s: %s\n", m.title.c_str(), m.text.c_str());
        return 1;
    }
    c.button("crec")->click();
    runFor(seconds * 1000);
    save(window, out, prefix + "recording.png");
    if (!prefix.isEmpty()) {
        c.button("crec")->click();
        c.button("conoff")->click();
        return 0;
    }

    // Stop, then look back over the record with wider lines and without the grid.
    c.button("crec")->click();
    c.item("pl2")->trigger();
    c.item("pgoff")->trigger();
    c.item("pt2s")->trigger();
    runFor(1500);
    save(window, out, "stopped-browsing.png");
    c.button("conoff")->click();
    return 0;
}
