// A serial port's device may be a terminal that something else lives on: the system console
// (where the kernel writes its messages, often /dev/ttyS0 on servers and embedded boards) or a
// terminal a person is logged in on. Switching the meter link on there would hold a break on it
// and clock its DTR line, which can drop a login or wedge the console, so such a device is refused
// before it is even opened.
#pragma once

#include <string>

namespace orvo::acquisition {

// Where the facts come from; tests point these at files of their own, since the real console
// cannot be used on a test machine.
struct TerminalSources {
    std::string consoleActive = "/sys/class/tty/console/active";        // "tty0 ttyS0"
    std::string currentVirtualTerminal = "/sys/class/tty/tty0/active";  // what "tty0" means now
    std::string loginRecords = "/var/run/utmp";
    std::string deviceDirectory = "/dev";
};

// Replaces the sources for the whole process (tests only); the default sources otherwise.
void setTerminalSources(const TerminalSources& sources);
const TerminalSources& terminalSources();

// Why the device at `devicePath` must not be used as a meter port, or empty when nothing speaks
// against it. Devices are compared by device number, so a symbolic link (/dev/serial/by-id/...)
// to the console is caught as well.
std::string terminalInUseReason(const std::string& devicePath,
                                const TerminalSources& sources = terminalSources());

}  // namespace orvo::acquisition
