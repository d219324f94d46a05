// qmusb-usbserver: runs a command (typically kxqmusb without --emulate) with emulated modules
// attached as USB devices through umockdev, so the real-USB path can be tried without a module:
//
//   qmusb-usbserver --modules 1 -- kxqmusb
//
// The command sees the modules as libusb devices (it runs under umockdev's preload, as this
// program re-executes itself under umockdev-wrapper). The server ends when the command does and
// passes on its exit status; SIGINT and SIGTERM are passed on to the command.
//
//   qmusb-usbserver --usbredir PATH [--commands PATH] [--accept-timeout S]
//
// listens on the Unix socket PATH for QEMU's usb-redir chardev (-chardev socket,path=PATH) and
// presents one emulated module to the guest's USB stack until QEMU closes the connection. The
// optional second socket is the command channel of UsbredirModuleServer::handleCommand (a serial
// port in the guest). Neither socket waits for ever: no connection within the accept timeout
// (default 60 s) ends the server with status 1.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef QMUSB_HAVE_UMOCKDEV
#include "umockdev_module_server.h"
#endif
#ifdef QMUSB_HAVE_USBREDIR
#include "usbredir_module_server.h"
#endif

namespace {
pid_t child = -1;
void forward(int signal) {
    if (child > 0) ::kill(child, signal);
}

#ifdef QMUSB_HAVE_USBREDIR
orvo::qmusb::UsbredirModuleServer* redirServer = nullptr;
void stopRedir(int) {
    if (redirServer) redirServer->stop();
}

int listenOn(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof a.sun_path) {
        std::fprintf(stderr, "qmusb-usbserver: cannot use socket path %s\n", path.c_str());
        return -1;
    }
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        std::fprintf(stderr, "qmusb-usbserver: %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int acceptWithin(int listener, int seconds, const std::string& path) {
    pollfd p{listener, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    if (r <= 0) {
        std::fprintf(stderr, "qmusb-usbserver: nobody connected to %s within %d s\n", path.c_str(),
                     seconds);
        return -1;
    }
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int serveUsbredir(const std::string& usbPath, const std::string& commandPath, int timeout) {
    int usbListener = listenOn(usbPath);
    int commandListener = commandPath.empty() ? -1 : listenOn(commandPath);
    if (usbListener < 0 || (!commandPath.empty() && commandListener < 0)) return 1;
    std::fprintf(stderr, "qmusb-usbserver: waiting for usb-redir on %s\n", usbPath.c_str());
    const int usbFd = acceptWithin(usbListener, timeout, usbPath);
    const int commandFd = usbFd >= 0 && commandListener >= 0
                              ? acceptWithin(commandListener, timeout, commandPath)
                              : -1;
    ::close(usbListener);
    if (commandListener >= 0) ::close(commandListener);
    ::unlink(usbPath.c_str());
    if (!commandPath.empty()) ::unlink(commandPath.c_str());
    if (usbFd < 0 || (!commandPath.empty() && commandFd < 0)) return 1;

    orvo::qmusb::UsbredirModuleServer server;
    redirServer = &server;
    ::signal(SIGINT, stopRedir);
    ::signal(SIGTERM, stopRedir);
    ::signal(SIGPIPE, SIG_IGN);
    std::string error;
    const bool ok = server.serve(usbFd, commandFd, &error);
    redirServer = nullptr;
    ::close(usbFd);
    if (commandFd >= 0) ::close(commandFd);
    if (!ok) std::fprintf(stderr, "qmusb-usbserver: %s\n", error.c_str());
    std::fprintf(stderr, "qmusb-usbserver: usb-redir connection ended\n");
    return ok ? 0 : 1;
}
#endif
}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--usbredir") == 0) {
#ifdef QMUSB_HAVE_USBREDIR
        std::string usbPath, commandPath;
        int timeout = 60;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qmusb-usbserver: %s needs a value\n", a.c_str());
                return 2;
            }
            if (a == "--usbredir") {
                usbPath = argv[++i];
            } else if (a == "--commands") {
                commandPath = argv[++i];
            } else if (a == "--accept-timeout") {
                timeout = std::atoi(argv[++i]);
            } else {
                std::fprintf(stderr,
                             "usage: qmusb-usbserver --usbredir PATH [--commands PATH] "
                             "[--accept-timeout S]\n");
                return 2;
            }
        }
        if (timeout < 1) timeout = 1;
        return serveUsbredir(usbPath, commandPath, timeout);
#else
        std::fprintf(stderr, "qmusb-usbserver: built without usb-redir (libusbredirparser-dev)\n");
        return 1;
#endif
    }
#ifndef QMUSB_HAVE_UMOCKDEV
    std::fprintf(stderr, "qmusb-usbserver: built without umockdev (libumockdev-dev)\n");
    return 1;
#else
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
#endif
}
