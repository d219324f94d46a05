// Which device a COM port means: the defaults, the user's port map files (untrusted text), and
// the simulated meter they can name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/meter_link.h"
#include "acquisition/port_map.h"

namespace orvo::acquisition {
namespace {

namespace fs = std::filesystem;

// Matches a part of any message, so callers need not spell out the file path or line number around
// it.
bool anyContains(const std::vector<std::string>& messages, const std::string& text) {
    for (const auto& message : messages)
        if (message.find(text) != std::string::npos) return true;
    return false;
}

TEST(PortMap, DefaultsToTheMachinesSerialPorts) {
    const PortMap map;
    // COM ports count from one and the USB devices from zero, so COM1 is /dev/ttyUSB0 and COM4 is
    // /dev/ttyUSB3.
    for (int port = 1; port <= 4; ++port) {
        EXPECT_FALSE(map.target(port).simulator);
        EXPECT_EQ(map.target(port).devicePath, "/dev/ttyUSB" + std::to_string(port - 1));
    }
}

TEST(PortMap, ReadsDevicesAndTheSimulator) {
    PortMap map;
    std::vector<std::string> messages;
    // One text mixes the accepted variations: a comment line, a trailing comment, a blank line, a
    // CRLF ending, spaces or none around the equals sign, and port names in mixed case.
    map.parse(
        "# lab bench\n"
        "COM1 = /dev/ttyUSB0\r\n"
        "  com2=simulator   # the demo meter\n"
        "\n"
        "COM3 = SIMULATOR 42 busy\n"
        "Com4 = /dev/serial/by-id/usb-adapter port0\n",
        "ports.conf", messages);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(map.target(1).devicePath, "/dev/ttyUSB0");
    EXPECT_TRUE(map.target(2).simulator);
    // A simulator entry without a number gets seed 1.
    EXPECT_EQ(map.target(2).simulatorSeed, 1u);
    EXPECT_TRUE(map.target(3).simulator);
    EXPECT_FALSE(map.target(2).simulatorBusy) << "a quiet lab unless asked for";
    EXPECT_TRUE(map.target(3).simulator) << "the keyword in any letter case";
    EXPECT_EQ(map.target(3).simulatorSeed, 42u);
    EXPECT_TRUE(map.target(3).simulatorBusy);
    // The space inside the path is kept; unlike the simulator's words, a device path is not split.
    EXPECT_EQ(map.target(4).devicePath, "/dev/serial/by-id/usb-adapter port0");
    for (int port = 1; port <= 4; ++port) EXPECT_TRUE(map.target(port).unusable.empty());
}

TEST(PortMap, AByteOrderMarkAtTheStartIsSkipped) {
    PortMap map;
    std::vector<std::string> messages;
    // The literal is split after the mark because C is a hex digit: written together, the last
    // escape would swallow the first letter of COM1.
    map.parse(
        "\xEF\xBB\xBF"
        "COM1 = simulator\n",
        "ports.conf", messages);
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_TRUE(map.target(1).simulator);
}

TEST(PortMap, MalformedLinesAreSkippedWithAMessage) {
    struct Case {
        std::string line;
        std::string message;
        bool com1Unusable;  // the line names COM1, which must then refuse to switch on
    };
    // Lines whose port is not COM1 to COM4 leave every port alone. Lines that name COM1 but give
    // no usable device must block it, so that a typing error does not quietly open the default
    // device.
    const Case cases[] = {
        {"COM1 /dev/ttyUSB0", "expected COMn = device", true},
        {"COM5 = /dev/ttyUSB0", "unknown port \"COM5\"", false},
        {"COM0 = /dev/ttyUSB0", "unknown port", false},
        {"COM12 = /dev/ttyUSB0", "unknown port", false},
        {"LPT1 = /dev/lp0", "unknown port", false},
        {"COM1 =", "no device given", true},
        {"COM1 = ttyUSB0", "device must be an absolute path", true},
        {"COM1 = ../../etc/passwd", "device must be an absolute path", true},
        {"COM1 = simulator -3", "simulator seed must be a whole number", true},
        {"COM1 = simulator 99999999999999999999999", "simulator seed must be a whole number", true},
        {"COM1 = simulator 1 2", "simulator seed must be a whole number", true},
        {"COM1 = /dev/tty\x01S0", "control characters", true},
        {"COM1 = /dev/" + std::string(5000, 'x'), "line too long", true},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters because one case is over 5000 long.
        SCOPED_TRACE(c.line.substr(0, 40));
        PortMap map;
        std::vector<std::string> messages;
        // The bad line sits second between two good ones, which fixes the expected prefix at
        // ports.conf:2: and shows that parsing carries on after it.
        map.parse("COM2 = /dev/ttyACM0\n" + c.line + "\nCOM3 = simulator\n", "ports.conf",
                  messages);
        // Stops this test on a wrong count, since messages[0] is read next.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("ports.conf:2: " + c.message), std::string::npos) << messages[0];
        if (c.com1Unusable) {
            EXPECT_NE(map.target(1).unusable.find("ports.conf:2: " + c.message), std::string::npos)
                << "never the default device instead: " << map.target(1).unusable;
        } else {
            EXPECT_TRUE(map.target(1).unusable.empty());
            EXPECT_EQ(map.target(1).devicePath, "/dev/ttyUSB0") << "the bad line changes nothing";
        }
        EXPECT_EQ(map.target(2).devicePath, "/dev/ttyACM0") << "lines around it still count";
        EXPECT_TRUE(map.target(3).simulator);
    }
}

// Gives each test an empty program directory and an empty user configuration directory, with
// XDG_CONFIG_HOME pointing at the latter so that the real user's port map is not read.
class PortMapFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process reuse the path, so TearDown() has to empty it.
        root_ = fs::temp_directory_path() / ("orvo-ports-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "program");
        fs::create_directories(root_ / "config" / "orvo");
        // The old value is copied before setenv(), which may invalidate the returned pointer. The
        // separate flag tells an unset variable from one set to an empty string, so TearDown() can
        // restore either.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old != nullptr) oldConfigHome_ = old;
        hadConfigHome_ = old != nullptr;
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    }
    void TearDown() override {
        if (hadConfigHome_)
            ::setenv("XDG_CONFIG_HOME", oldConfigHome_.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root_);
    }
    std::string appDir() const { return (root_ / "program").string(); }
    fs::path besideProgram() const { return root_ / "program" / "orvo-ports.conf"; }
    fs::path usersFile() const { return root_ / "config" / "orvo" / "ports.conf"; }

    fs::path root_;
    std::string oldConfigHome_;
    bool hadConfigHome_ = false;
};

TEST_F(PortMapFiles, UsersFileOverridesTheOneBesideTheProgram) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // load() reads it.
    std::ofstream(besideProgram()) << "COM1 = /dev/ttyUSB0\nCOM2 = /dev/ttyUSB1\n";
    std::ofstream(usersFile()) << "COM2 = simulator 7\n";
    std::vector<std::string> messages;
    // The files merge port by port: COM1 comes from the first file, COM2 is in both and takes the
    // user's entry, and COM3 is in neither and keeps its default.
    const PortMap map = PortMap::load(appDir(), messages);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(map.target(1).devicePath, "/dev/ttyUSB0");
    EXPECT_TRUE(map.target(2).simulator);
    EXPECT_EQ(map.target(2).simulatorSeed, 7u);
    EXPECT_EQ(map.target(3).devicePath, "/dev/ttyUSB2");
    // The order matters, since a later file overrides an earlier one.
    EXPECT_EQ(PortMap::searchPaths(appDir()),
              (std::vector<fs::path>{besideProgram(), usersFile()}));
}

TEST_F(PortMapFiles, UnreadableOrOversizedFilesAreSkipped) {
    fs::create_directories(besideProgram());  // a directory where the file should be
    {
        std::ofstream big(usersFile(), std::ios::binary);
        // The first line alone would be a good entry, but 70 KiB of padding puts the file over the
        // 64 KiB limit, and then the whole file is rejected, not just its tail.
        big << "COM1 = simulator\n" << std::string(70 * 1024, '\0');
    }
    std::vector<std::string> messages;
    const PortMap map = PortMap::load(appDir(), messages);
    EXPECT_TRUE(anyContains(messages, "not a regular file"));
    EXPECT_TRUE(anyContains(messages, "larger than 64 KiB"));
    EXPECT_FALSE(map.target(1).simulator);
    // An unreadable map may name any port: none falls back to its default device.
    for (int port = 1; port <= 4; ++port)
        EXPECT_NE(map.target(port).unusable.find("larger than 64 KiB"), std::string::npos);
    // The link gets only the port and the directory, so the reason for the refusal has to come out
    // of switchOn() through its error text.
    auto link = serialMeterLinkForPort(1, appDir());
    std::string error;
    EXPECT_FALSE(link->switchOn(error));
    EXPECT_NE(error.find("port map entry cannot be used"), std::string::npos) << error;
}

TEST_F(PortMapFiles, AUsableEntryInALaterFileStillCounts) {
    // The directory in place of the first file makes every port unusable; the entry in the user's
    // file then clears that for COM2 alone, and COM1 stays blocked.
    fs::create_directories(besideProgram());
    std::ofstream(usersFile()) << "COM2 = simulator\n";
    std::vector<std::string> messages;
    const PortMap map = PortMap::load(appDir(), messages);
    EXPECT_FALSE(map.target(1).unusable.empty());
    EXPECT_TRUE(map.target(2).unusable.empty());
    EXPECT_TRUE(map.target(2).simulator);
}

TEST_F(PortMapFiles, MappedSimulatorAndMissingDeviceSwitchOnAsMapped) {
    // The missing device is an absolute path inside the scratch directory, so the map accepts it
    // and the failure comes only when the port is switched on.
    std::ofstream(usersFile()) << "COM1 = simulator\nCOM2 = " << (root_ / "no-such-tty").string()
                               << "\n";
    auto simulated = serialMeterLinkForPort(1, appDir());
    std::string error;
    EXPECT_TRUE(simulated->switchOn(error)) << error;
    EXPECT_EQ(simulated->lines().description(), "simulated meter");
    simulated->switchOff();

    auto missing = serialMeterLinkForPort(2, appDir());
    EXPECT_FALSE(missing->switchOn(error));
    // The error names the mapped path, which shows that the link tried that device and not the
    // default /dev/ttyUSB1.
    EXPECT_NE(error.find("no-such-tty"), std::string::npos) << error;
    EXPECT_FALSE(missing->isOn());
}

}  // namespace
}  // namespace orvo::acquisition
