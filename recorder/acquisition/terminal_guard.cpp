/*
 * Finds out whether a device file is a console or a login terminal and, if so, returns the
 * sentence that refuses it. The consoles are checked first, then the login records, and the first
 * match decides. Each candidate name is looked up under the device directory and compared by
 * device number. Source files that cannot be read add no candidates, so they refuse nothing.
 */
#include "acquisition/terminal_guard.h"

#include <signal.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace orvo::acquisition {
namespace {

TerminalSources& currentSources() {
    static TerminalSources sources;
    return sources;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool sameDevice(const std::string& path, dev_t device) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

// Signal 0 tests for the process without sending anything, and EPERM means it exists under another
// user. Zero and negative numbers are ruled out because kill takes them as process groups.
bool processAlive(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

void setTerminalSources(const TerminalSources& sources) {
    currentSources() = sources;
}

const TerminalSources& terminalSources() {
    return currentSources();
}

std::string terminalInUseReason(const std::string& devicePath, const TerminalSources& sources) {
    struct stat port {};
    if (::stat(devicePath.c_str(), &port) != 0 || !S_ISCHR(port.st_mode)) return {};
    const dev_t device = port.st_rdev;
    const std::string dev = sources.deviceDirectory + "/";

    // The consoles the kernel writes to. "tty0" is whichever virtual terminal is in front.
    std::vector<std::string> consoles{"console", "tty0"};
    std::istringstream active(firstLine(sources.consoleActive));
    for (std::string name; active >> name;) {
        // For "tty0 ttyS0" with tty1 in front, the list becomes console, tty0, tty1, tty0, ttyS0;
        // the repeat is harmless because the first match returns.
        if (name == "tty0") {
            const std::string front = firstLine(sources.currentVirtualTerminal);
            if (!front.empty()) consoles.push_back(front);
        }
        consoles.push_back(name);
    }
    for (const auto& name : consoles) {
        if (!sameDevice(dev + name, device)) continue;
        const std::string also = dev + name == devicePath ? "" : " (" + dev + name + ")";
        return devicePath + " is the system console" + also +
               "; the meter is never switched on there. Choose the port of the meter's adapter "
               "under Setup, COM Port, or map the port to it in the port map";
    }

    // The terminals people are logged in on, as the login records say (a record whose session
    // process is gone is stale and does not count).
    std::string who;
    // utmpxname switches the file for the whole process, hence the reset to _PATH_UTMPX after the
    // loop.
    if (::utmpxname(sources.loginRecords.c_str()) == 0) {
        ::setutxent();
        while (const utmpx* entry = ::getutxent()) {
            if (entry->ut_type != USER_PROCESS || !processAlive(entry->ut_pid)) continue;
            // ut_line and ut_user need not end in a null byte when full, so the length is bounded
            // by the field.
            const std::string line(entry->ut_line, strnlen(entry->ut_line, sizeof entry->ut_line));
            if (line.empty() || line.find("..") != std::string::npos) continue;
            if (sameDevice(dev + line, device)) {
                who.assign(entry->ut_user, strnlen(entry->ut_user, sizeof entry->ut_user));
                break;
            }
        }
        ::endutxent();
        ::utmpxname(_PATH_UTMPX);
    }
    if (!who.empty())
        return devicePath + " is a terminal that " + who +
               " is logged in on; the meter is never switched on there";
    return {};
}

}  // namespace orvo::acquisition
