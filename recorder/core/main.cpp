// orvo32: the recorder.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <memory>

#include "core/main_window.h"
#include "core/quit_signals.h"

namespace {

// Which recorder of this user this is: the first free of a few lock files, held for the
// program's life (a crashed recorder's lock is found stale and taken over).
std::unique_ptr<QLockFile> takeInstanceLock(int& number) {
    for (number = 1; number <= 16; ++number) {
        auto lock = std::make_unique<QLockFile>(QDir::tempPath() +
                                                QString("/orvo32-%1-instance-%2.lock")
                                                    .arg(static_cast<qulonglong>(::getuid()))
                                                    .arg(number));
        if (lock->tryLock(0)) return lock;
    }
    number = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvo");
    // The window ends the program itself (after the exit dialog), not by the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);
    int instance = 1;
    const auto instanceLock = takeInstanceLock(instance);
    orvo::MainWindow window;
    window.runControl().setInstanceNumber(instance);
    window.runControl().updateStateLine();
    orvo::endOnQuitSignals(window);
    window.show();
    return QApplication::exec();
}
