// orvo32: the recorder.
#include <QApplication>

#include "core/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvo");
    // The window ends the program itself (after the exit dialog), not by the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);
    orvo::MainWindow window;
    window.show();
    return QApplication::exec();
}
