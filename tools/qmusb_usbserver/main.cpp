// qmusb-usbserver: runs a command (typically kxqmusb without --emulate) with emulated modules
// attached as USB devices through umockdev, so the real-USB path can be tried without a module:
//
//   qmusb-usbserver --modules 1 -- kxqmusb
//
// The command sees the modules as libusb devices (it runs under umockdev's preload, as this
// program re-executes itself under umockdev-wrapper). The server ends when the command does and
// passes on its exit status; SIGINT and SIGTERM are passed on to the command.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "umockdev_module_server.h"

namespace {
pid_t child = -1;
void forward(int signal) {
    if (child > 0) ::kill(child, signal);
}
}  // namespace

int main(int argc, char** argv) {
    int modules = 1;
    int commandAt = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            commandAt = i + 1;
            break;
        }
        if (std::strcmp(argv[i], "--modules") == 0 && i + 1 < argc) {
            modules = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: qmusb-usbserver [--modules N] -- command [args...]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (commandAt < 0 || commandAt >= argc || modules < 1 || modules > 4) {
        std::fprintf(stderr,
                     "usage: qmusb-usbserver [--modules N (1 to 4)] -- command [args...]\n");
        return 2;
    }
    if (!orvo::qmusb::UmockdevModuleServer::inMockEnvironment()) {
        if (std::getenv("QMUSB_USBSERVER_REEXEC")) {
            std::fprintf(stderr, "qmusb-usbserver: umockdev's preload did not take effect\n");
            return 1;
        }
        ::setenv("QMUSB_USBSERVER_REEXEC", "1", 1);
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::perror("qmusb-usbserver: umockdev-wrapper (Debian package umockdev)");
        return 1;
    }
    orvo::qmusb::UmockdevModuleServer server;
    for (int i = 0; i < modules; ++i) server.addModule();
    std::fprintf(stderr, "qmusb-usbserver: %d emulated module%s on USB bus 1\n", modules,
                 modules == 1 ? "" : "s");
    child = ::fork();
    if (child == 0) {
        ::execvp(argv[commandAt], argv + commandAt);
        std::perror(argv[commandAt]);
        ::_exit(127);
    }
    ::signal(SIGINT, forward);
    ::signal(SIGTERM, forward);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
