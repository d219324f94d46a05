// The module library on the emulated module, all in this process: the daemon's device server and
// emulated bus publish the module's socket, the driver downloads the real firmware image, and the
// library talks to it as the recorder does. Here: a data toggle put out of step on the command
// pipe costs one command, and the library's pipe clean-up leaves both pipes in step again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "board/module_board.h"
#include "device_dir.h"
#include "device_server.h"
#include "emulated_bus.h"
#include "kernel.h"
#include "module/emulated_module.h"
#include "qm_protocol.h"
#include "qmwin32.h"
#include "usb_host.h"

using namespace std::chrono_literals;

namespace {

TEST(LibraryOnTheEmulatedModule, PipeCleanUpAfterAToggleFault) {
    qmtest::TempDir tmp;
    qmtest::useDeviceDir(tmp.path());
    orvo::qmusb::DeviceServer server({tmp.path()});
    std::string error;
    ASSERT_TRUE(server.prepare(&error)) << error;
    orvo::kernel::IoSetLinkObserver({[&](const std::string& name) { return server.publish(name); },
                                     [&](const std::string& name) { server.unpublish(name); }});
    orvo::qmusb::EmulatedBus bus(1);
    orvo::qmusb::UsbHost host;
    ASSERT_TRUE(bus.start(host, &error)) << error;
    orvo::emu::EmulatedModule& module = bus.module(0);

    // The module comes back from its firmware download as unit 1 with the firmware's release.
    bool ready = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !ready && std::chrono::steady_clock::now() < until;) {
        host.waitIdle();
        ready = QM_OpenDevice(1) && QM_GetBaseUnitRevisionLevel(1) == QM_FIRMWARE_RELEASE;
        if (!ready) {
            QM_CloseDevice(1);
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(ready);
    std::uint8_t usr = 0;
    ASSERT_TRUE(QM_USRRead(1, &usr));

    const std::uint8_t first[2] = {0x34, 0x12}, second[2] = {0x78, 0x56};
    module.setHostDataToggle(QM_EP_COMMAND_OUT, !module.hostDataToggle(QM_EP_COMMAND_OUT));
    EXPECT_TRUE(QM_WriteWord(1, 0, first)) << "the host saw its packet acknowledged";
    EXPECT_EQ(module.duplicatePacketsDropped(), 1u);

    ASSERT_TRUE(QM_CleanPipes(1));
    EXPECT_FALSE(module.hostDataToggle(QM_EP_COMMAND_OUT));
    EXPECT_FALSE(module.hostDataToggle(QM_EP_REPLY_IN));
    EXPECT_TRUE(QM_WriteWord(1, 0, second));
    ASSERT_TRUE(QM_USRRead(1, &usr));
    EXPECT_EQ(module.board().outputWordLog(), (std::vector<std::uint16_t>{0x5678}))
        << "the dropped word never reached the board, the next one did";
    EXPECT_EQ(module.duplicatePacketsDropped(), 1u);

    QM_CloseDevice(1);
    bus.stop();
    host.removeAll();
    server.closeAll();
    orvo::kernel::IoSetLinkObserver({});
}

}  // namespace
