#include "acquisition/port_map.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <system_error>

namespace orvo::acquisition {

namespace {

// A port map is a handful of lines; anything far bigger is not one.
constexpr std::uintmax_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxLineLength = 4096;
constexpr std::string_view kPortMapFileBesideProgram = "orvo-ports.conf";
constexpr std::string_view kSimulatorWord = "simulator";
constexpr std::string_view kBusyWord = "busy";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string defaultDevice(int comPort) {
    return "/dev/ttyUSB" + std::to_string(comPort - 1);
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "COM1".."COM4" (any case); 0 for anything else.
int comPortNumber(std::string_view key) {
    if (key.size() != 4 || !equalsIgnoringCase(key.substr(0, 3), "com")) return 0;
    const char digit = key[3];
    if (digit < '0' + kFirstComPort || digit > '0' + kLastComPort) return 0;
    return digit - '0';
}

bool parseSeed(std::string_view text, std::uint64_t& seed) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    seed = value;
    return true;
}

// The text before the first '=' or blank: the port a line names, if it names one.
std::string_view leadingKey(std::string_view line) {
    return trim(line.substr(0, line.find_first_of("= \t")));
}

PortTarget unusableTarget(const std::string& why) {
    PortTarget target;
    target.unusable = why;
    return target;
}

bool printable(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// A port whose map entry cannot be used: it never opens, and says why.
class UnusablePortLines final : public ModemLines {
  public:
    explicit UnusablePortLines(std::string why) : why_(std::move(why)) {}
    bool open(std::string& error) override {
        error = "the port map entry cannot be used (" + why_ + ")";
        return false;
    }
    void close() override {}
    bool isOpen() const override { return false; }
    void setRts(bool) override {}
    void setDtr(bool) override {}
    void setBreak(bool) override {}
    bool cts() override { return false; }
    bool dcd() override { return false; }
    bool dsr() override { return false; }
    int lineError() const override { return 0; }
    std::string description() const override { return "unusable port map entry"; }

  private:
    std::string why_;
};

// The simulated meter a newcomer meets: a good sensor in a quiet lab. Slow drift and noise, a
// concentration step every few minutes, and invalid frames, range changes and re-zeroing pauses
// only a few times an hour. The model's own defaults are the busy mix that tests exercise.
meter::MeterSettings quietLab() {
    meter::MeterSettings s;
    s.meanStepIntervalSeconds = 180.0;
    s.meanX10IntervalSeconds = 1200.0;
    s.meanBusyIntervalSeconds = 900.0;
    // About three invalid frames an hour per channel at ten conversions a second.
    s.invalidFrameProbability = 3.0 / (3600.0 * 10.0);
    return s;
}

}  // namespace

PortMap::PortMap() {
    for (int port = kFirstComPort; port <= kLastComPort; ++port)
        targets_[port - 1].devicePath = defaultDevice(port);
}

void PortMap::parse(std::string_view text, const std::string& source,
                    std::vector<std::string>& messages) {
    // Editors on some systems start a UTF-8 file with a byte-order mark.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // The port a line is about, as far as it can be told, so that a bad entry for a port
        // makes that port unusable instead of leaving it on its default device.
        int namedPort = 0;
        auto skip = [&](const std::string& why) {
            const std::string where = source + ":" + std::to_string(lineNumber) + ": " + why;
            messages.push_back(where + "; line ignored");
            if (namedPort != 0) targets_[namedPort - 1] = unusableTarget(where);
        };
        namedPort = comPortNumber(leadingKey(trim(line.substr(0, line.find('#')))));
        if (line.size() > kMaxLineLength) {
            skip("line too long");
            continue;
        }
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        if (!printable(line)) {
            skip("control characters in line");
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            skip("expected COMn = device or COMn = simulator");
            continue;
        }
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        const int port = comPortNumber(key);
        if (port == 0) {
            skip("unknown port \"" + std::string(key) + "\" (COM1 to COM4)");
            continue;
        }
        PortTarget target;
        const std::string_view firstWord = value.substr(0, value.find_first_of(" \t"));
        if (equalsIgnoringCase(firstWord, kSimulatorWord)) {
            target.simulator = true;
            std::string_view rest = trim(value.substr(firstWord.size()));
            std::string problem;
            bool seedSeen = false;
            while (!rest.empty() && problem.empty()) {
                const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
                rest = trim(rest.substr(word.size()));
                if (equalsIgnoringCase(word, kBusyWord))
                    target.simulatorBusy = true;
                else if (seedSeen || !parseSeed(word, target.simulatorSeed))
                    problem =
                        "simulator seed must be a whole number, not \"" + std::string(word) + "\"";
                else
                    seedSeen = true;
            }
            if (!problem.empty()) {
                skip(problem);
                continue;
            }
        } else if (value.empty()) {
            skip("no device given for " + std::string(key));
            continue;
        } else if (value.front() != '/') {
            // A relative path would depend on the directory the recorder happens to start in.
            skip("device must be an absolute path such as /dev/ttyUSB0, not \"" +
                 std::string(value) + "\"");
            continue;
        } else {
            target.devicePath = std::string(value);
        }
        targets_[port - 1] = std::move(target);
    }
}

void PortMap::markAllUnusable(const std::string& why) {
    for (auto& target : targets_) target = unusableTarget(why);
}

void PortMap::readFile(const std::filesystem::path& path, std::vector<std::string>& messages) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return;
    const std::string name = path.string();
    // A map that exists but cannot be read may name any port: none of them may fall back to
    // its default device, which could be a device the user never chose.
    auto unreadable = [&](const std::string& why) {
        messages.push_back(name + ": " + why + "; ignored");
        markAllUnusable(name + ": " + why);
    };
    if (!std::filesystem::is_regular_file(path, error)) {
        unreadable("not a regular file");
        return;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kMaxFileBytes) {
        unreadable(error ? error.message() : std::string("larger than 64 KiB"));
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
        unreadable("cannot be read");
        return;
    }
    parse(text, name, messages);
}

std::vector<std::filesystem::path> PortMap::searchPaths(const std::string& appDir) {
    std::vector<std::filesystem::path> paths;
    if (!appDir.empty()) paths.push_back(std::filesystem::path(appDir) / kPortMapFileBesideProgram);
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // An XDG_CONFIG_HOME that is not absolute is invalid and is ignored, as the base directory
    // rules say.
    if (configHome != nullptr && configHome[0] == '/')
        paths.push_back(std::filesystem::path(configHome) / "orvo" / "ports.conf");
    else if (home != nullptr && home[0] == '/')
        paths.push_back(std::filesystem::path(home) / ".config" / "orvo" / "ports.conf");
    return paths;
}

PortMap PortMap::load(const std::string& appDir, std::vector<std::string>& messages) {
    PortMap map;
    for (const auto& path : searchPaths(appDir)) map.readFile(path, messages);
    return map;
}

PortTarget PortMap::target(int comPort) const {
    if (comPort < kFirstComPort || comPort > kLastComPort) {
        PortTarget other;
        other.devicePath = defaultDevice(comPort);
        return other;
    }
    return targets_[comPort - 1];
}

std::unique_ptr<ModemLines> makeModemLines(const PortTarget& target) {
    if (!target.unusable.empty()) return std::make_unique<UnusablePortLines>(target.unusable);
    if (!target.simulator) return std::make_unique<TermiosModemLines>(target.devicePath);
    meter::MeterSettings settings = target.simulatorBusy ? meter::MeterSettings{} : quietLab();
    settings.seed = target.simulatorSeed;
    const auto start = std::chrono::steady_clock::now();
    auto wallClock = [start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    return std::make_unique<SimulatedMeterLines>(
        std::make_unique<meter::MeterModel>(settings, wallClock));
}

std::unique_ptr<ModemLines> modemLinesForPort(int comPort, const std::string& appDir,
                                              std::vector<std::string>* messages) {
    std::vector<std::string> found;
    const PortMap map = PortMap::load(appDir, found);
    // Prefixed with the name of the program that reads the map (the recorder or orvo-record).
    for (const auto& message : found)
        std::cerr << program_invocation_short_name << ": port map: " << message << '\n';
    if (messages != nullptr) messages->insert(messages->end(), found.begin(), found.end());
    return makeModemLines(map.target(comPort));
}

}  // namespace orvo::acquisition
