// Printing tests run the real window on the offscreen platform. The machine's own print system
// stays out of them: the print system's client is pointed at a server that does not exist, so
// every test sees a machine without printers and prints into PDF files it chooses itself. The
// CUPS test (cups_printing_test.sh) starts a server of its own and sets ORVO_KEEP_CUPS_SERVER.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir nowhere;
    if (!std::getenv("ORVO_KEEP_CUPS_SERVER"))
        setenv("CUPS_SERVER", (nowhere.path() + "/no-print-server").toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
