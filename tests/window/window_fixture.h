// A main window on the offscreen platform with scripted dialogs, and a port map of its own:
// COM2 is the simulated meter, COM3 a device that does not exist.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <fstream>

#include "core/main_window.h"
#include "core/scripted_dialogs.h"

namespace orvo {

class PortMapEnvironment {
  public:
    PortMapEnvironment() {
        const std::string base = dir_.path().toStdString();
        std::filesystem::create_directories(base + "/orvo");
        std::ofstream(base + "/orvo/ports.conf")
            << "COM2 = simulator\nCOM3 = " << base << "/no-such-port\n";
        setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    }
    ~PortMapEnvironment() { unsetenv("XDG_CONFIG_HOME"); }

  private:
    QTemporaryDir dir_;
};

class WindowTest : public ::testing::Test {
  protected:
    PortMapEnvironment ports;
    ScriptedDialogs dialogs;
    MainWindow window{&dialogs};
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
