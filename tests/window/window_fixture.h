// A main window on the offscreen platform with scripted dialogs, a settings folder of its own
// (see PortMapEnvironment::settingsDirectory) and a port map of its own:
// COM2 is the simulated meter, COM3 a device that does not exist, COM4 a plain file (no serial
// port at all) and COM1 a pseudo-terminal (a terminal without modem lines).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <fstream>

#include "base/scripted_dialogs.h"
#include "window/main_window.h"

namespace orvo {

class PortMapEnvironment {
  public:
    PortMapEnvironment() {
        const std::string base = dir_.path().toStdString();
        std::filesystem::create_directories(base + "/orvo");
        std::ofstream(base + "/not-a-port") << "text\n";
        std::ofstream config(base + "/orvo/ports.conf");
        config << "COM2 = simulator\nCOM3 = " << base << "/no-such-port\nCOM4 = " << base
               << "/not-a-port\n";
        pty_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (pty_ >= 0 && grantpt(pty_) == 0 && unlockpt(pty_) == 0)
            config << "COM1 = " << ptsname(pty_) << "\n";
        setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    }
    ~PortMapEnvironment() {
        unsetenv("XDG_CONFIG_HOME");
        if (pty_ >= 0) close(pty_);
    }
    bool hasPseudoTerminal() const { return pty_ >= 0; }
    // The device of COM1 (the pseudo-terminal), as /dev/pts/N.
    std::string pseudoTerminalPath() const { return pty_ >= 0 ? ptsname(pty_) : ""; }
    // A folder of this test's own for files it makes up.
    std::string scratch() const { return dir_.path().toStdString(); }
    // Replaces the port map with `text`.
    void writeMap(const std::string& text) const {
        std::ofstream(dir_.path().toStdString() + "/orvo/ports.conf", std::ios::trunc) << text;
    }
    // A folder of this test's own for the settings file and the recovery journals, so no test
    // reads what another one wrote beside the program.
    std::string settingsDirectory() const { return dir_.path().toStdString() + "/settings"; }

  private:
    QTemporaryDir dir_;
    int pty_ = -1;
};

class WindowTest : public ::testing::Test {
  protected:
    PortMapEnvironment ports;
    ScriptedDialogs dialogs;
    MainWindow window{&dialogs, ports.settingsDirectory()};
    WindowControls& c = window.controls();
    RecorderState& s = window.state();
    RunControl& run = window.runControl();

    void click(std::string_view name) { c.item(name)->trigger(); }
    void press(std::string_view name) { c.button(name)->click(); }

    // Switches on over the simulated meter on COM2.
    void switchOnSimulated() {
        click("pcom2");
        press("conoff");
        ASSERT_EQ(c.caption("conoff"), "Off") << "the simulated meter could not be switched on";
    }
};

}  // namespace orvo
