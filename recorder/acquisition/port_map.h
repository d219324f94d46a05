// Which device a COM port number means on this machine. COMn is /dev/ttyUSB(n-1), the USB-serial
// adapter a meter is plugged in through on a desktop, unless the user's port map says otherwise
// (a built-in UART, /dev/ttyS0, is often the system console); the map can also name the
// built-in meter simulator. The map is a small text file, read at every switch-on so that an
// edit takes effect without restarting:
//
//   # comments and blank lines are ignored
//   COM1 = /dev/ttyUSB0
//   COM2 = simulator          # the simulated meter, seed 1
//   COM3 = simulator 42       # the simulated meter with seed 42
//   COM4 = simulator 42 busy  # the same, with the busy event mix that tests use
//
// Files read, later ones overriding earlier entries:
//   1. orvo-ports.conf in the program's directory (a site-wide default),
//   2. $XDG_CONFIG_HOME/orvo/ports.conf, or ~/.config/orvo/ports.conf when XDG_CONFIG_HOME is
//      unset (the user's own choice).
// The file is untrusted input: a malformed line is skipped with a message naming the file and
// line, and never stops the other lines from counting. A port whose entry could not be used (a
// bad line naming it, or a map file that exists but cannot be read at all) is marked unusable
// rather than left at its default device: switching it on must fail, never open a device the
// user did not choose. docs/serial-ports.md has the details.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/modem_lines.h"

namespace orvo::acquisition {

inline constexpr int kFirstComPort = 1;
inline constexpr int kLastComPort = 4;

struct PortTarget {
    bool simulator = false;
    std::string devicePath;  // when not the simulator: an absolute path
    std::uint64_t simulatorSeed = 1;
    bool simulatorBusy = false;  // the busy event mix instead of a quiet lab
    // Not empty when the map names this port but its entry cannot be used: why, for the user.
    std::string unusable;
};

class PortMap {
  public:
    // The defaults only: COMn = /dev/ttyUSB(n-1).
    PortMap();

    // Adds the entries of one file's text; `source` names the file in messages. Malformed lines
    // are skipped, each with one message appended to `messages`.
    void parse(std::string_view text, const std::string& source,
               std::vector<std::string>& messages);
    // Reads a file if it exists (an absent file is no error); a file that cannot be read or is
    // unreasonably large is skipped with a message.
    void readFile(const std::filesystem::path& path, std::vector<std::string>& messages);

    // The defaults overridden by the port map files of this user and program, in the order
    // above. Messages about malformed lines are appended to `messages`.
    static PortMap load(const std::string& appDir, std::vector<std::string>& messages);
    // The files load() reads, in the order it reads them.
    static std::vector<std::filesystem::path> searchPaths(const std::string& appDir);

    // The target of COM port `comPort` (1..4); ports outside the range get /dev/ttyUSB(n-1) too.
    PortTarget target(int comPort) const;

  private:
    void markAllUnusable(const std::string& why);

    PortTarget targets_[kLastComPort];
};

// The modem lines of `target`, not yet opened. The simulator runs its own meter model on the
// wall clock.
std::unique_ptr<ModemLines> makeModemLines(const PortTarget& target);

// The modem lines behind COM port `comPort`, as the port map of `appDir` and the user says,
// not yet opened. Port map messages go to standard error, one line each, and are appended to
// `messages` when given (for the window to show). An unusable entry gives lines whose open()
// fails with the reason.
std::unique_ptr<ModemLines> modemLinesForPort(int comPort, const std::string& appDir,
                                              std::vector<std::string>* messages = nullptr);

}  // namespace orvo::acquisition
