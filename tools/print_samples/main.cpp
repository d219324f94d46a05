// Prints sample pages of the chart printout into PDF files through the real recorder window, as
// a person would with Print: the print dialog is answered by script with a PDF file as the
// printer. The record is made up here (steps of a sensor current with noise, a slowly drifting
// temperature), so the pictures come out the same every time. scripts/print-screenshots.sh
// renders the pages to PNG for docs/screenshots.
//
//   orvo_print_samples <output directory>
// writes chart-all-landscape.pdf (all pages of a 1000-sample record) and
// chart-view-portrait.pdf (the current view, portrait, grid off).
#include <QApplication>
#include <QDir>
#include <cmath>
#include <cstdio>

#include "base/scripted_dialogs.h"
#include "window/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvo_print_samples <output directory>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "orvo_print_samples: cannot create %s\n", argv[1]);
        return 1;
    }

    orvo::ScriptedDialogs dialogs;
    orvo::MainWindow window(&dialogs);
    orvo::WindowControls& c = window.controls();
    orvo::RecorderState& s = window.state();
    window.resize(c.pixelsX(12000), c.pixelsY(9000));
    window.show();
    QApplication::processEvents();
    for (const char* item : {"p2s1", "pt10s", "ppn200", "pt5", "pgon", "ptlon", "pspa", "pl1"})
        c.item(item)->trigger();

    // Concentration steps every 150 s at 2 samples/s, a little noise, a marker at sample 610.
    for (int i = 1; i <= 1000; ++i) {
        const int step = i / 300;
        const float level = 150.0f + 320.0f * static_cast<float>(step);
        const float settle = 1.0f - std::exp(-static_cast<float>(i % 300) / 25.0f);
        const float noise = 12.0f * std::sin(i * 1.7f) + 7.0f * std::sin(i * 0.31f);
        s.recordCurrent[i] = level - (step > 0 ? 320.0f * (1.0f - settle) : 0.0f) + noise;
        s.recordTemperature[i] = 24.0f + 3.0f * std::sin(i * 0.004f);
    }
    s.recordCurrent[610] -= 10000.0f;
    s.writeIndex = 1001;
    s.plotEnd = 1001;
    s.viewStart = 201;
    s.filePath = "/home/lab/runs/electrode-4.orv";
    c.chart.r_line();

    const auto print = [&](const char* name, orvo::printing::PrintRange range, bool landscape) {
        orvo::ScriptedDialogs::PrintAnswer answer;
        answer.choice = {range, 0, 0, landscape};
        answer.pdfFile = out.filePath(name).toStdString();
        dialogs.printAnswers.push_back(answer);
        c.item("pprint")->trigger();
        std::printf("%s\n", answer.pdfFile.c_str());
    };
    print("chart-all-landscape.pdf", orvo::printing::PrintRange::All, true);
    c.item("pgoff")->trigger();
    print("chart-view-portrait.pdf", orvo::printing::PrintRange::Selection, false);

    for (const auto& m : dialogs.messages()) {
        if (m.text.rfind("No printer is installed", 0) == 0) continue;
        std::fprintf(stderr, "orvo_print_samples: %s\n", m.text.c_str());
        return 1;
    }
    return 0;
}
