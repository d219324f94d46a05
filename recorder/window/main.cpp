// orvo32: the recorder.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "window/main_window.h"
#include "window/quit_signals.h"

namespace {

constexpr const char* kUsage = R"(usage: orvo32 [--link LINK] [Qt options]

The chart recorder for the amperometric sensor meter.

  --link LINK   start with this link chosen under Setup, COM Port, whatever the saved settings
                say: USB1..USB4 (the module units) or COM1..COM4 (as the port map says)
  -h, --help    this text
  --version     the version

Settings are kept in orvok.set beside the program when that folder can be written, otherwise
in $XDG_CONFIG_HOME/orvo (~/.config/orvo); recordings are saved in the documents folder.
)";

// "USB1".."USB4", "COM1".."COM4" (any case) as the menu item that chooses it, or empty.
std::string linkItem(std::string name) {
    for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (name.size() != 4 || name[3] < '1' || name[3] > '4') return {};
    if (name.rfind("USB", 0) == 0) return std::string("pusb") + name[3];
    if (name.rfind("COM", 0) == 0) return std::string("pcom") + name[3];
    return {};
}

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
    // The options are read before Qt starts, so that --help works without a display.
    std::string link;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("orvo32 3.2");
            return 0;
        }
        if (std::strcmp(argv[i], "--link") == 0) {
            link = i + 1 < argc ? linkItem(argv[i + 1]) : std::string();
            if (link.empty()) {
                std::fprintf(stderr,
                             "orvo32: --link takes USB1..USB4 or COM1..COM4 (try --help)\n");
                return 2;
            }
            ++i;
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvo");
    // The window ends the program itself (after the exit dialog), not by the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);
    int instance = 1;
    const auto instanceLock = takeInstanceLock(instance);
    orvo::MainWindow window(nullptr, {}, instance);
    // As if chosen under Setup, COM Port: the handler puts the mark and sets the port.
    if (!link.empty()) window.controls().item(link)->trigger();
    orvo::endOnQuitSignals(window);
    window.show();
    return QApplication::exec();
}
