/*
 * Drives a real serial port's modem-control lines and break through ioctl calls. open() refuses
 * consoles and login terminals, claims the device against other programs, and stores the
 * descriptor in fd_ once its checks have passed. While fd_ is negative the setters do nothing and
 * the inputs read false. A failing line call leaves its errno in lineError_, where the first one
 * stays until the next successful open().
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "acquisition/modem_lines.h"
#include "acquisition/terminal_guard.h"

namespace orvo::acquisition {

namespace {

std::string systemError(int error) {
    return std::strerror(error);
}

}  // namespace

TermiosModemLines::TermiosModemLines(std::string devicePath) : devicePath_(std::move(devicePath)) {}

TermiosModemLines::~TermiosModemLines() {
    close();
}

bool TermiosModemLines::open(std::string& error) {
    // The flock belongs to the old descriptor, so a port still open here would be refused as in
    // use, by this same object.
    close();
    // Checked before the device is opened: even opening some terminals has effects.
    if (std::string reason = terminalInUseReason(devicePath_); !reason.empty()) {
        error = std::move(reason);
        return false;
    }
    // Non-blocking so that a port waiting for carrier cannot hang the switch-on; nothing is ever
    // read or written, so the flag does no harm afterwards.
    const int fd = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EBUSY)
            error = devicePath_ + " is in use by another program";
        else if (e == ENOENT)
            error = "cannot open " + devicePath_ + ": " + systemError(e) +
                    " (is the cable or adapter plugged in?)";
        else if (e == EACCES)
            error = "no permission to open " + devicePath_ +
                    " (the user must be in the group that owns it, usually dialout)";
        else
            error = "cannot open " + devicePath_ + ": " + systemError(e);
        return false;
    }
    auto fail = [&](std::string message) {
        ::close(fd);
        error = std::move(message);
        return false;
    };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) return fail(devicePath_ + " is in use by another program");
        return fail("cannot lock " + devicePath_ + ": " + systemError(e));
    }
    if (!::isatty(fd)) return fail(devicePath_ + " is not a serial port");
    int status = 0;
    // Being a terminal is not enough: a pseudo-terminal passes isatty but has no modem lines to
    // read.
    if (::ioctl(fd, TIOCMGET, &status) != 0)
        return fail(devicePath_ + " has no modem-control lines: " + systemError(errno));

    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) {
        // With CRTSCTS the driver would work RTS itself, and HUPCL would drop DTR at the last
        // close.
        settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | HUPCL);
        // CLOCAL keeps a fall of DCD, which carries data bits here, from being taken as a hangup.
        settings.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(fd, TCSANOW, &settings);
    }
    ::tcflush(fd, TCIOFLUSH);
    ::ioctl(fd, TIOCEXCL);
    fd_ = fd;
    lineError_ = 0;
    return true;
}

void TermiosModemLines::close() {
    if (fd_ < 0) return;
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the flock
    fd_ = -1;
}

void TermiosModemLines::noteFailure() {
    // errno must still be that of the failed call; EIO stands in for 0 so that a failure is not
    // recorded as no error.
    if (lineError_ == 0) lineError_ = errno != 0 ? errno : EIO;
}

void TermiosModemLines::setModemBit(int bit, bool on) {
    if (fd_ < 0) return;
    // TIOCMBIS and TIOCMBIC touch just the named bit, so setting DTR leaves RTS as it is.
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) noteFailure();
}

bool TermiosModemLines::modemBit(int bit) {
    if (fd_ < 0) return false;
    int status = 0;
    if (::ioctl(fd_, TIOCMGET, &status) != 0) {
        // The caller sees the same false as for a low line; lineError_ tells the two apart.
        noteFailure();
        return false;
    }
    return (status & bit) != 0;
}

void TermiosModemLines::setRts(bool on) {
    setModemBit(TIOCM_RTS, on);
}
void TermiosModemLines::setDtr(bool on) {
    setModemBit(TIOCM_DTR, on);
}

void TermiosModemLines::setBreak(bool on) {
    if (fd_ < 0) return;
    if (::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0) noteFailure();
}

bool TermiosModemLines::cts() {
    return modemBit(TIOCM_CTS);
}
bool TermiosModemLines::dcd() {
    return modemBit(TIOCM_CAR);
}
bool TermiosModemLines::dsr() {
    return modemBit(TIOCM_DSR);
}

}  // namespace orvo::acquisition
