// Drives the real recorder window through a recording and saves pictures of it, for the
// screenshots in docs/screenshots. It presses the same buttons and menu items a person would;
// the meter is whatever COM1 is in the port map (scripts/screenshots.sh maps it to the built-in
// simulator). The recorder itself has no command line; this program is a separate tool.
//
//   orvo_chart_screenshots <output directory> [seconds of recording]
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/main_window.h"
#include "core/scripted_dialogs.h"

namespace {

void save(QWidget& window, const QString& directory, const QString& name) {
    const QString path = QDir(directory).filePath(name);
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "orvo_chart_screenshots: cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::printf("%s\n", qPrintable(path));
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
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "orvo_chart_screenshots: cannot create %s\n", qPrintable(out));
        return 1;
    }

    // Every dialog is answered by the script, so nothing can wait for a person.
    orvo::ScriptedDialogs dialogs;
    QTemporaryDir settingsDir;  // the screenshots show the start-up settings, whatever is saved
    orvo::MainWindow window(&dialogs, settingsDir.path().toStdString());
    orvo::WindowControls& c = window.controls();
    window.move(0, 0);
    window.resize(c.pixelsX(13500), c.pixelsY(9600));
    window.show();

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

    QTimer::singleShot(seconds * 1000, &window, [&] {
        save(window, out, "recording.png");
        // Stop, then look back over the record with wider lines, in nM, without the grid.
        c.button("crec")->click();
        c.item("pl2")->trigger();
        c.item("pgoff")->trigger();
        c.item("pt2s")->trigger();
        QTimer::singleShot(1500, &window, [&] {
            save(window, out, "stopped-browsing.png");
            c.button("conoff")->click();
            app.exit(0);
        });
    });
    return app.exec();
}
