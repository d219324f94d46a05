#include "window/quit_signals.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "window/main_window.h"

namespace orvo {
namespace {

int wakeFds[2] = {-1, -1};
// Set once the quiet exit has flushed the journal and written the settings.
volatile sig_atomic_t quietExitDone = 0;

void onQuitSignal(int signal) {
    const int saved = errno;
    // A second signal while the first is being handled changes nothing.
    static volatile sig_atomic_t seen = 0;
    if (!seen) {
        seen = 1;
        itimerval backstop{};
        backstop.it_value.tv_sec = 1;
        ::setitimer(ITIMER_REAL, &backstop, nullptr);
        const char byte = static_cast<char>(signal);
        [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &byte, 1);
    }
    errno = saved;
}

void onBackstop(int) {
    // What is left after the quiet exit (closing the link) may end here.
    if (quietExitDone) ::_exit(0);
    static const char text[] =
        "Orvo: the window did not end within a second of the signal; ended without writing "
        "the settings (the recovery journal keeps the recording).\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(1);
}

}  // namespace

void endOnQuitSignals(MainWindow& window) {
    if (wakeFds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeFds) != 0) {
        wakeFds[0] = wakeFds[1] = -1;
        return;
    }
    auto* notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(wakeFds[0], &byte, 1);
        notifier->setEnabled(false);
        window.quietExit();
        quietExitDone = 1;
    });

    struct sigaction backstop {};
    backstop.sa_handler = onBackstop;
    sigemptyset(&backstop.sa_mask);
    ::sigaction(SIGALRM, &backstop, nullptr);

    struct sigaction quit {};
    quit.sa_handler = onQuitSignal;
    sigemptyset(&quit.sa_mask);
    quit.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &quit, nullptr);
    ::sigaction(SIGINT, &quit, nullptr);
}

}  // namespace orvo
