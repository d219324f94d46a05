// kxqmusb: the driver daemon. Hosts the driver, finds modules on a bus backend (real USB through
// libusb, or emulated modules), and publishes each module as the socket QMUSB-n.
#include <grp.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus_backend.h"
#include "device_server.h"
#include "emulated_bus.h"
#include "kernel.h"
#include "qmusb_device.h"
#include "usb_host.h"
#ifdef QMUSB_HAVE_LIBUSB
#include "libusb_bus.h"
#endif

using namespace orvo::qmusb;
using namespace orvo::kernel;

namespace {

// The stream is the caller's choice: standard output when help was asked for, standard error after
// an unknown argument.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: kxqmusb [--emulate N [--free-running]] [--id VID:PID]... [--group NAME]\n"
                 "\n"
                 "Serves the acquisition modules as the sockets QMUSB-1 to QMUSB-4 in $%s\n"
                 "(default %s).\n"
                 "  --emulate N      attach N emulated modules (1 to 4) instead of real USB\n"
                 "  --free-running   let emulated time run ahead of the wall clock (tests)\n"
                 "  --id VID:PID     serve USB devices with these identifiers (hexadecimal; may\n"
                 "                   be given more than once; default: the module's boot\n"
                 "                   controller and its firmware)\n"
                 "  --group NAME     give the device directory and sockets to this group\n"
                 "  --version        print the version and exit\n",
                 QMUSB_DEVICE_DIR_ENV, QMUSB_DEFAULT_DEVICE_DIR);
}

// A variable that is set but empty counts as unset, so the result falls back to the default
// directory rather than to an empty path.
std::string deviceDirectory() {
    const char* dir = std::getenv(QMUSB_DEVICE_DIR_ENV);
    return dir && dir[0] ? dir : QMUSB_DEFAULT_DEVICE_DIR;
}

// The steady clock does not jump when the system time is set. Its starting point is arbitrary, so
// use differences between two readings, not a reading by itself.
double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Exit codes: 2 for a bad command line, 1 when a part of the daemon cannot start, 0 after a normal
// stop, --help or --version.
int main(int argc, char** argv) {
    int emulate = 0;
    bool freeRunning = false;
    std::string groupName;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and advances i past it, so the loop does not
        // read the value as an option of its own. It must be called once per option that needs a
        // value.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kxqmusb: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--emulate") {
            char* end;
            long n = std::strtol(value(), &end, 10);
            // The check on *end rejects trailing text such as "3x". An empty value stops at its
            // end at once but yields 0, which the lower bound rejects.
            if (*end || n < 1 || n > QMUSB_MAX_UNITS) {
                std::fprintf(stderr, "kxqmusb: --emulate takes 1 to %d\n", QMUSB_MAX_UNITS);
                return 2;
            }
            emulate = static_cast<int>(n);
        } else if (a == "--free-running") {
            freeRunning = true;
        } else if (a == "--group") {
            groupName = value();
        } else if (a == "--id") {
            unsigned vid, pid;
            char extra;
            // The %c is there to catch leftovers: "1234:5678" converts two fields and passes,
            // while "1234:5678z" converts three and is refused.
            if (std::sscanf(value(), "%x:%x%c", &vid, &pid, &extra) != 2 || vid > 0xFFFF ||
                pid > 0xFFFF) {
                std::fprintf(stderr, "kxqmusb: --id takes VID:PID in hexadecimal\n");
                return 2;
            }
            ids.emplace_back(static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid));
        } else if (a == "--version") {
            std::printf("kxqmusb %s\n", KXQMUSB_VERSION);
            return 0;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kxqmusb: unknown argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }

    // Connection threads come and go by the thousand and mostly wait; an allocator arena for
    // each of them would only make the daemon's memory creep up with every client it served.
    mallopt(M_ARENA_MAX, 2);

    // One line per event, whole lines only, for the journal.
    setvbuf(stderr, nullptr, _IOLBF, 0);
    KdSetLogSink(
        [](const std::string& line) { std::fprintf(stderr, "kxqmusb: %s\n", line.c_str()); });

    DeviceServer::Options options;
    options.directory = deviceDirectory();
    if (!groupName.empty()) {
        group* g = ::getgrnam(groupName.c_str());
        if (!g) {
            KdLog("error: no group %s", groupName.c_str());
            return 1;
        }
        options.setGroup = true;
        options.group = g->gr_gid;
    }

    // Signals are taken by sigwait below, never by a serving thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Threads inherit the signal mask of the thread that creates them, so this has to come before
    // anything that may start one.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a client that has gone then fails with an error instead of ending the whole
    // daemon.
    signal(SIGPIPE, SIG_IGN);

    auto server = std::make_unique<DeviceServer>(options);
    std::string error;
    if (!server->prepare(&error)) {
        KdLog("error: %s", error.c_str());
        return 1;
    }
    // Installed before the bus starts, so that devices linked during the start are published too.
    // The callbacks hold a reference to the local `server` and must be cleared before it goes.
    IoSetLinkObserver({[&](const std::string& name) { return server->publish(name); },
                       [&](const std::string& name) { server->unpublish(name); }});

    std::unique_ptr<BusBackend> bus;
    // Emulation takes precedence: identifiers given with --id are used only on the real-USB path,
    // and --free-running only here.
    if (emulate > 0) {
        orvo::emu::ModuleSettings settings;
        settings.pacing =
            freeRunning ? orvo::emu::Pacing::FreeRunning : orvo::emu::Pacing::WallClock;
        // The meter keeps wall-clock time, as a real meter does, whatever the emulator's pace.
        const double start = wallSeconds();
        // The start time is captured by value, so the meter begins near zero and the closure does
        // not depend on this block's locals.
        settings.meterClock = [start] { return wallSeconds() - start; };
        bus = std::make_unique<EmulatedBus>(emulate, settings);
        KdLog("emulated bus: %d module%s, %s", emulate, emulate == 1 ? "" : "s",
              freeRunning ? "free running" : "paced to the wall clock");
    } else {
#ifdef QMUSB_HAVE_LIBUSB
        // Identifiers from the command line replace the default list; they are not added to it.
        bus = std::make_unique<LibusbBus>(ids.empty() ? defaultModuleIds() : ids);
#else
        KdLog("error: this build has no real-USB backend; use --emulate N");
        return 1;
#endif
    }

    auto host = std::make_unique<UsbHost>();
    if (!bus->start(*host, &error)) {
        KdLog("error: %s", error.c_str());
        return 1;
    }
    KdLog("ready; device directory %s", options.directory.c_str());

    int signal = 0;
    // The main thread sleeps here for the daemon's whole working life; everything below is
    // shutdown.
    sigwait(&stopSignals, &signal);
    KdLog("%s: removing every device", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // The bus stops first, so that it does not bring in new modules while the existing ones are
    // being removed.
    bus->stop();
    host->removeAll();
    // Connections still hold files on the removed devices; their close requests go to the
    // driver, which must outlive them.
    server->closeAll();
    host.reset();
    // Cleared only after the host is gone, so links deleted until then still reach the server, and
    // before the server that the callbacks refer to is destroyed.
    IoSetLinkObserver({});
    server.reset();
    bus.reset();
    KdLog("stopped");
    return 0;
}
