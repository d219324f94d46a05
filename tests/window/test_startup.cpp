// The window as start-up leaves it: caption, state, menu tree, buttons and readouts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMenuBar>

#include "core/main_window.h"
#include "core/scripted_dialogs.h"

namespace orvo {
namespace {

class StartupTest : public ::testing::Test {
  protected:
    ScriptedDialogs dialogs;
    MainWindow window{&dialogs};
    WindowControls& c = window.controls();
    RecorderState& s = window.state();
};

TEST_F(StartupTest, CaptionNamesFileOneInTheProgramDirectory) {
    const std::string dir = QCoreApplication::applicationDirPath().toStdString();
    EXPECT_EQ(s.appDir, dir);
    EXPECT_EQ(window.windowTitle().toStdString(), "Orvo [ " + dir + "/file1.orv ]");
    EXPECT_EQ(s.windowTitle, window.windowTitle().toStdString());
}

}  // namespace
}  // namespace orvo
