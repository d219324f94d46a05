// Presents one emulated module to QEMU's usb-redir device, so that a Linux guest's own USB stack
// (its xHCI driver, usbcore, usbfs) sees the module as a full-speed device: the server speaks the
// usbredir protocol from the "usb host" side (Debian libusbredirparser) over a connected stream
// socket, answers control and bulk packets from the emulated module running the real firmware,
// and turns the module's renumeration into a disconnect followed by a connect with the new
// descriptors. Bus resets from the guest reach the module as bus resets.
//
// A second, optional line-based channel lets a test in the guest ask for what no host stack can
// do through usbredir, because the data toggles live on this side of the wire: put an
// endpoint's toggle out of step, and read the module's counters (see handleCommand()).
#pragma once

#include <memory>
#include <string>

#include "module/emulated_module.h"

namespace orvo::qmusb {

class UsbredirModuleServer {
  public:
    explicit UsbredirModuleServer(emu::ModuleSettings settings = {});
    ~UsbredirModuleServer();
    UsbredirModuleServer(const UsbredirModuleServer&) = delete;
    UsbredirModuleServer& operator=(const UsbredirModuleServer&) = delete;

    // Serves the usb-redir connection `usbFd` (and the command channel `commandFd`, or -1) until
    // the peer closes it or stop() is called; once per server, as the module is one power-up.
    // Returns false with `error` set when the connection failed for another reason. The
    // descriptors stay the caller's.
    bool serve(int usbFd, int commandFd, std::string* error);
    // Ends serve() from any thread (also from a signal handler).
    void stop();

    emu::EmulatedModule& module();
    // Answers one line of the command channel (without its newline):
    //   toggle EP        flips the host's data toggle of endpoint EP (hex, e.g. 02): the next
    //                    packet on it is lost as a duplicate    -> "ok"
    //   dropped          packets lost to toggle mismatch so far -> "dropped N"
    //   words            the words the board's output port received -> "words 0011 0022"
    //   attaches         times the module has attached          -> "attaches N"
    //   resets           bus resets from the guest passed to the module -> "resets N"
    // Anything else     -> "error unknown command"
    std::string handleCommand(const std::string& line);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::qmusb
