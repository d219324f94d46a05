// Window tests need a QApplication; they run on the offscreen platform unless told otherwise.
// COM1 is mapped to the built-in meter simulator through a port map in a private configuration
// directory, so a test can switch the system on and record.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir config;
    const std::string base = config.path().toStdString();
    std::filesystem::create_directories(base + "/orvo");
    std::ofstream(base + "/orvo/ports.conf") << "COM1 = simulator 3\n";
    setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
