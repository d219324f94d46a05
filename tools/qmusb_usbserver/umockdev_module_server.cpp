/*
 * Runs a umockdev testbed with a GLib loop thread of its own and answers the usbdevfs ioctls that
 * a client makes on the device node of an emulated module. addModule creates a Slot, whose service
 * thread keeps the module's time running; each time the module attaches, a new Node with its own
 * address, ioctl handler and URB lists is announced. A bulk or interrupt URB passes from submit to
 * the queue of its endpoint, a worker thread moves its data, finish puts it on the done list, and
 * a reap hands it back to the client. A control URB is carried out inside submit itself. The
 * Node's mutex guards its lists and flags, while attach and detach run only on the loop thread.
 */
#include "umockdev_module_server.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo::qmusb {

using emu::EmulatedModule;
using emu::TransferResult;
using emu::TransferStatus;

namespace {

// Blocked bulk transfers go back to the module in slices of this much emulated time, so that a
// discard is seen promptly.
constexpr double kSliceMs = 50;
// The device node never blocks in poll, so libusb asks again at once after an empty reap; a
// second empty reap in a row waits this long for a transfer to finish before it says "nothing".
constexpr auto kEmptyReapWait = std::chrono::milliseconds(2);

// Gives the status as the kernel puts it in a URB: zero or a negative errno. Callers that fail an
// ioctl directly negate it again, since fail() takes a positive errno. A status without a case of
// its own, Timeout among them, becomes -EPROTO.
int errnoOf(TransferStatus s) {
    switch (s) {
        case TransferStatus::Ok:
            return 0;
        case TransferStatus::Stall:
            return -EPIPE;
        case TransferStatus::NoDevice:
            return -ENODEV;
        case TransferStatus::Overflow:
            return -EOVERFLOW;
        case TransferStatus::Cancelled:
            return -ENOENT;
        default:
            return -EPROTO;
    }
}

// Writes two lower-case digits per byte with nothing between them, so 0x12, 0x01 gives "1201". The
// "H:" line of the device description takes binary files in this form.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char b[3];
    for (std::uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

}  // namespace

// One transfer the client has submitted. submit creates it and hands it one reference each to data
// and buffer; the reap that returns it to the client, or the server's destructor, drops both and
// deletes it.
struct Urb {
    UMockdevIoctlData* data = nullptr;    // the client's struct usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;  // its buffer
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    // Where the struct lies in the client's memory; a discard names the URB by this number.
    gulong address = 0;
    // Set under the node's mutex but read by the worker between slices without it, hence atomic.
    std::atomic<bool> discarded{false};
    // status and actual are filled in before finish() publishes the URB, and reach the client's
    // struct only when it is reaped.
    int status = 0;
    int actual = 0;
};

struct Slot;

// One appearance of a module on the bus, from its attach until it detaches.
struct Node {
    Slot* slot = nullptr;
    int address = 0;
    std::string devnode, syspath;
    // The signal connection holds a plain pointer to this Node, so the Node has to outlive the
    // handler.
    UMockdevIoctlBase* handler = nullptr;
    // Carries the Impl along with the node, because the static signal callback gets just one
    // pointer.
    std::function<gboolean(UMockdevIoctlClient*)> handle;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Urb*> done;
    // Holds each accepted URB until it is reaped, also while it waits in queues or done. This is
    // the list that decides what is still to be freed.
    std::vector<Urb*> inFlight;
    // Keyed by the full endpoint address with its direction bit, so 0x02 and 0x82 have separate
    // queues and separate threads.
    std::map<std::uint8_t, std::deque<Urb*>> queues;
    std::map<std::uint8_t, std::thread> workers;
    // Once set, submit refuses new URBs with ENODEV, but those already accepted can still be
    // reaped.
    bool gone = false;
    // Set only by the server's destructor. A detach does not end the workers; they stay idle until
    // then.
    bool stopping = false;
    bool lastReapEmpty = false;
};

// One added module for the whole life of the server. It has at most one current Node, and gets a
// new one at each attach.
struct Slot {
    int index = 0;
    std::unique_ptr<EmulatedModule> module;
    std::thread service;
    // Ends the service thread and also makes the bus event callback ignore what the module still
    // reports.
    std::atomic<bool> stopping{false};
    std::atomic<bool> pluggedIn{true};
    std::shared_ptr<Node> node;  // loop thread only
};

struct UmockdevModuleServer::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    UMockdevTestbed* testbed = nullptr;
    // Taken by addModule, module and unplug around slots. Each Slot sits behind its own pointer,
    // so its address stays valid after unlocking even when the vector grows.
    std::mutex mutex;
    std::vector<std::unique_ptr<Slot>> slots;
    // Workers and ioctl handlers use plain references to a Node, so a detached one must not be
    // freed while the server runs.
    std::vector<std::shared_ptr<Node>> nodes;  // every node ever, kept until the end
    // Only counts up, so a renumerated module gets a fresh node path and never one that a client
    // may still have open.
    int nextAddress = 2;
    std::atomic<int> added{0};
    // Counted on entry to ioctl(), so failed requests and empty reaps are included.
    std::atomic<long> answered{0};

    // Runs `f` on the loop thread and waits for it.
    void onLoop(std::function<void()> f) {
        // Waiting here on the loop thread would deadlock, as no other thread could run the job.
        if (std::this_thread::get_id() == thread.get_id()) {
            f();
            return;
        }
        // The job lives on the caller's stack. That holds because the caller stays in fut.wait()
        // until the loop thread has finished with f.
        struct Job {
            std::function<void()> f;
            std::promise<void> done;
        } job{std::move(f), {}};
        auto fut = job.done.get_future();
        g_main_context_invoke(
            context,
            [](gpointer p) -> gboolean {
                auto* j = static_cast<Job*>(p);
                j->f();
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &job);
        fut.wait();
    }
    // Posts `f` to the loop thread without waiting.
    void post(std::function<void()> f) {
        // On the heap because the caller may have returned before the loop gets to it; the destroy
        // notify frees it afterwards. When the caller is the loop thread itself, GLib runs the
        // function at once instead of queueing it.
        auto* job = new std::function<void()>(std::move(f));
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    void attach(Slot& slot);
    void detach(Slot& slot);
    static gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node);
    gboolean ioctl(Node& node, UMockdevIoctlClient* client);
    void submit(Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void worker(Node& node, std::uint8_t endpoint);
    void finish(Node& node, Urb* urb);
    void serve(Slot& slot);
};

// Returns only when the testbed exists, so that addModule can use it straight away. The wait also
// keeps the promise, which lives on this stack, valid for the new thread.
UmockdevModuleServer::UmockdevModuleServer() : impl_(std::make_unique<Impl>()) {
    Impl& i = *impl_;
    i.context = g_main_context_new();
    i.loop = g_main_loop_new(i.context, false);
    std::promise<void> ready;
    i.thread = std::thread([&i, &ready] {
        // Must come before the testbed is created: GLib code on this thread that asks for the
        // default context then gets this one, not the process-wide one.
        g_main_context_push_thread_default(i.context);
        i.testbed = umockdev_testbed_new();
        ready.set_value();
        g_main_loop_run(i.loop);
        g_main_context_pop_thread_default(i.context);
    });
    ready.get_future().wait();
}

// The order matters: first the service threads, then the workers, then the URBs and handlers they
// used, then the testbed, and the loop last because the middle steps run on it.
UmockdevModuleServer::~UmockdevModuleServer() {
    Impl& i = *impl_;
    for (auto& s : i.slots) {
        s->stopping = true;
        if (s->service.joinable()) s->service.join();
    }
    i.onLoop([&i] {
        for (auto& n : i.nodes) {
            {
                std::lock_guard lock(n->mutex);
                n->gone = n->stopping = true;
                // A worker in the middle of a transfer sees this when its slice returns. URBs
                // still queued are taken in turn and finished as cancelled, after which the queue
                // is empty and the worker returns.
                for (Urb* u : n->inFlight) u->discarded = true;
            }
            n->changed.notify_all();
            n->slot->module->abortTransfers(0x82);
            for (auto& [ep, t] : n->workers) t.join();
            // Only after the joins, since a worker writes into these buffers. URBs that finished
            // but were never reaped are in this list too, so done needs no pass of its own.
            for (Urb* u : n->inFlight) {
                g_object_unref(u->buffer);
                g_object_unref(u->data);
                delete u;
            }
            n->inFlight.clear();
            g_object_unref(n->handler);
        }
        g_object_unref(i.testbed);
        i.testbed = nullptr;
    });
    g_main_loop_quit(i.loop);
    i.thread.join();
    g_main_loop_unref(i.loop);
    g_main_context_unref(i.context);
}

bool UmockdevModuleServer::inMockEnvironment() {
    // The preload is what matters; umockdev's own check also wants a testbed to exist already.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

// The callback is set before the first attach, so that a detach right after it is not missed. The
// service thread starts last, when the module has been read and configured. By then the device has
// been announced, unless attach gave up.
int UmockdevModuleServer::addModule(emu::ModuleSettings settings) {
    Impl& i = *impl_;
    auto slot = std::make_unique<Slot>();
    Slot* s = slot.get();
    {
        std::lock_guard lock(i.mutex);
        s->index = static_cast<int>(i.slots.size());
        s->module = std::make_unique<EmulatedModule>(std::move(settings));
        i.slots.push_back(std::move(slot));
    }
    s->module->setBusEventCallback([&i, s](emu::BusEvent e) {
        if (s->stopping) return;
        if (e == emu::BusEvent::Attached) {
            // Posted rather than done here, because attach sends control transfers to the very
            // module that is reporting the event, and slot.node belongs to the loop thread.
            i.post([&i, s] { i.attach(*s); });
        } else {
            i.post([&i, s] { i.detach(*s); });
        }
    });
    i.onLoop([&i, s] { i.attach(*s); });
    s->service = std::thread([&i, s] { i.serve(*s); });
    return s->index;
}

// An index that addModule did not return makes at() throw std::out_of_range. Slots are never
// removed, so the reference stays valid as long as the server.
emu::EmulatedModule& UmockdevModuleServer::module(int index) {
    std::lock_guard lock(impl_->mutex);
    return *impl_->slots.at(static_cast<std::size_t>(index))->module;
}

void UmockdevModuleServer::unplug(int index) {
    Slot* s;
    {
        std::lock_guard lock(impl_->mutex);
        s = impl_->slots.at(static_cast<std::size_t>(index)).get();
    }
    // Cleared first, so that serve() begins no more than the step it has already decided on. The
    // Node is taken down later on the loop thread, when the module reports the detach.
    s->pluggedIn = false;
    s->module->unplug();
}

int UmockdevModuleServer::devicesAdded() {
    return impl_->added;
}
long UmockdevModuleServer::requestsAnswered() {
    return impl_->answered;
}

// Keeps the module's time moving when no transfer does. While the module is unplugged, the loop
// just looks at its flags every 5 ms, so the destructor's join is short.
void UmockdevModuleServer::Impl::serve(Slot& slot) {
    EmulatedModule& m = *slot.module;
    while (!slot.stopping) {
        if (!slot.pluggedIn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        m.freeRunningStep();
    }
}

// The hub's part: a new device at a new address, configured as the kernel configures a device
// before anyone in user space sees it, then announced.
void UmockdevModuleServer::Impl::attach(Slot& slot) {
    EmulatedModule& m = *slot.module;
    // The same appearance can be asked for twice, by the Attached event and by the end of detach;
    // the second request finds slot.node set and does nothing. A module that has left again in the
    // meantime is skipped as well.
    if (!m.attached() || slot.node) return;
    TransferResult device = m.getDescriptor(1, 0, 18);
    // The first 9 bytes of the configuration descriptor are enough to learn its full length, which
    // the second read then asks for.
    TransferResult head = m.getDescriptor(2, 0, 9);
    if (!device.ok() || device.data.size() != 18 || !head.ok() || head.data.size() < 4) return;
    // The total length is little-endian in bytes 2 and 3: 0x43, 0x01 gives 0x0143, or 323 bytes.
    const std::uint16_t total = static_cast<std::uint16_t>(head.data[2] | head.data[3] << 8);
    TransferResult config = m.getDescriptor(2, 0, total);
    if (!config.ok()) return;
    // SET_CONFIGURATION with the descriptor's own bConfigurationValue, which the sysfs attribute
    // below then reports as active.
    emu::SetupPacket setConfig{0x00, 9, head.data[5], 0, 0};
    m.controlTransfer(setConfig);

    auto node = std::make_shared<Node>();
    node->slot = &slot;
    node->address = nextAddress++;
    char devnode[64], syspath[64];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", node->address);
    std::snprintf(syspath, sizeof syspath, "/sys/devices/usb1/1-%d", node->address);
    node->devnode = devnode;
    node->syspath = syspath;
    // Captures a plain pointer: a shared_ptr stored inside the node would keep the node alive for
    // ever.
    node->handle = [this, n = node.get()](UMockdevIoctlClient* c) { return ioctl(*n, c); };
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect_after(node->handler, "handle-ioctl", G_CALLBACK(&Impl::handleIoctl),
                           node.get());
    GError* error = nullptr;
    // Attached before the device is announced, so that a client that opens the node on the "add"
    // event finds its ioctls answered.
    if (!umockdev_testbed_attach_ioctl(testbed, devnode, node->handler, &error)) {
        std::fprintf(stderr, "umockdev: %s: %s\n", devnode, error ? error->message : "?");
        g_clear_error(&error);
        return;
    }
    // The sysfs descriptors file is the device descriptor followed directly by the whole
    // configuration, and libusb parses it in that order.
    std::vector<std::uint8_t> descriptors = device.data;
    descriptors.insert(descriptors.end(), config.data.begin(), config.data.end());
    char text[4096];
    // "E:" lines are udev properties, "A:" lines text attributes and "H:" lines binary ones in
    // hex. The address has three digits in the node name but none added in devnum: address 2 gives
    // 002 and 2.
    std::snprintf(text, sizeof text,
                  "P: /devices/usb1/1-%d\n"
                  "N: bus/usb/001/%03d\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DRIVER=usb\n"
                  "E: BUSNUM=001\n"
                  "E: DEVNUM=%03d\n"
                  "E: DEVNAME=%s\n"
                  "E: DEVTYPE=usb_device\n"
                  "A: busnum=1\\n\n"
                  "A: devnum=%d\\n\n"
                  "A: speed=12\\n\n"
                  "A: bConfigurationValue=%d\\n\n"
                  "H: descriptors=%s\n",
                  node->address, node->address, node->address, devnode, node->address, head.data[5],
                  hex(descriptors).c_str());
    if (!umockdev_testbed_add_from_string(testbed, text, &error)) {
        std::fprintf(stderr, "umockdev: add device: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return;
    }
    umockdev_testbed_uevent(testbed, syspath, "add");
    // Recorded only on full success. After an early return the slot stays empty, so the next
    // Attached event tries again.
    slot.node = node;
    nodes.push_back(node);
    ++added;
}

void UmockdevModuleServer::Impl::detach(Slot& slot) {
    // Moving the pointer out empties the slot, without which the attach at the end would do
    // nothing. A second detach finds no node and returns.
    std::shared_ptr<Node> node = std::move(slot.node);
    if (!node) return;
    {
        std::lock_guard lock(node->mutex);
        node->gone = true;
        // The workers finish these as cancelled, and the client can still reap them from the old
        // node, which stays in nodes.
        for (Urb* u : node->inFlight) u->discarded = true;
    }
    node->changed.notify_all();
    // The event goes out while the sysfs directory it names still exists.
    umockdev_testbed_uevent(testbed, node->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, node->syspath.c_str());
    // A renumerating module may already be back.
    if (slot.module->attached()) attach(slot);
}

gboolean UmockdevModuleServer::Impl::handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                                 gpointer data) {
    auto* node = static_cast<Node*>(data);
    return node->handle(client);
}

// Each request handled here is completed exactly once, either in its case or in submit, and then
// returns TRUE. The gone flag is a snapshot taken at the start; submit checks it again under the
// lock.
gboolean UmockdevModuleServer::Impl::ioctl(Node& node, UMockdevIoctlClient* client) {
    ++answered;
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    EmulatedModule& m = *node.slot->module;
    auto fail = [&](int e) { umockdev_ioctl_client_complete(client, -1, e); };
    auto ok = [&](long result = 0) { umockdev_ioctl_client_complete(client, result, 0); };
    // Reads the unsigned that the argument points to, or gives 0 when that memory cannot be
    // resolved.
    auto value = [&]() -> unsigned {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        unsigned v = 0;
        if (d) {
            std::memcpy(&v, d->data, sizeof v);
            g_object_unref(d);
        }
        return v;
    };
    bool gone;
    {
        std::lock_guard lock(node.mutex);
        gone = node.gone;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            // The last of these promises that URBs can be collected after the device has left,
            // which the reap case keeps.
            const guint32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                 USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                 USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            g_object_unref(d);
            ok();
            return TRUE;
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            fail(ENODATA);  // no kernel driver is bound to the module
            return TRUE;
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_RESET:
        case USBDEVFS_RESETEP:
            // None of these requests reaches the module and no claims are recorded; they succeed
            // as long as the node is present.
            if (gone) {
                fail(ENODEV);
            } else {
                ok();
            }
            return TRUE;
        case USBDEVFS_GET_SPEED:
            ok(2);  // full speed
            return TRUE;
        case USBDEVFS_SETCONFIGURATION: {
            if (gone) {
                fail(ENODEV);
                return TRUE;
            }
            const unsigned v = value();
            // usbdevfs uses -1 for "unconfigured", which on the bus is SET_CONFIGURATION with
            // value 0.
            const std::uint16_t config = v == 0xFFFFFFFFu ? 0 : static_cast<std::uint16_t>(v);
            TransferResult r = m.controlTransfer(emu::SetupPacket{0x00, 9, config, 0, 0});
            if (!r.ok()) {
                fail(-errnoOf(r.status));
                return TRUE;
            }
            // Keeps sysfs in step with the module, since libusb can read the active configuration
            // there. The attribute is empty for an unconfigured device.
            umockdev_testbed_set_attribute(testbed, node.syspath.c_str(), "bConfigurationValue",
                                           config ? std::to_string(config).c_str() : "");
            ok();
            return TRUE;
        }
        case USBDEVFS_CLEAR_HALT: {
            if (gone) {
                fail(ENODEV);
                return TRUE;
            }
            const unsigned ep = value();
            // CLEAR_FEATURE(ENDPOINT_HALT) addressed to the endpoint, whose address goes into the
            // index field.
            TransferResult r = m.controlTransfer(
                emu::SetupPacket{0x02, 1, 0, static_cast<std::uint16_t>(ep & 0xFF), 0});
            if (r.ok()) {
                ok();
            } else {
                fail(-errnoOf(r.status));
            }
            return TRUE;
        }
        case USBDEVFS_SUBMITURB:
            submit(node, client, arg);
            return TRUE;
        case USBDEVFS_DISCARDURB: {
            gulong address;
            // The argument is itself the client's URB address, so it is compared as a number and
            // not followed.
            std::memcpy(&address, arg->data, sizeof address);
            std::uint8_t endpoint = 0;
            bool found = false;
            {
                std::lock_guard lock(node.mutex);
                for (Urb* u : node.inFlight)
                    if (u->address == address && !u->discarded) {
                        // Only marks the URB; it still has to come back through a reap. A second
                        // discard of the same URB finds nothing and gets EINVAL.
                        u->discarded = true;
                        endpoint = u->endpoint;
                        found = true;
                    }
            }
            if (!found) {
                fail(EINVAL);
                return TRUE;
            }
            node.changed.notify_all();
            // The flag is set before the abort, so a worker that comes back from the module sees
            // it before it would start another slice.
            m.abortTransfers(endpoint);
            ok();
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            Urb* urb = nullptr;
            {
                std::unique_lock lock(node.mutex);
                // The wait releases the mutex, so workers can finish URBs meanwhile. A node that
                // is gone is answered without waiting.
                if (node.done.empty() && node.lastReapEmpty && !node.gone)
                    node.changed.wait_for(lock, kEmptyReapWait, [&] { return !node.done.empty(); });
                if (!node.done.empty()) {
                    urb = node.done.front();
                    node.done.pop_front();
                    // The search always finds the URB, since submit puts it in inFlight before it
                    // can reach done.
                    node.inFlight.erase(std::find(node.inFlight.begin(), node.inFlight.end(), urb));
                }
                node.lastReapEmpty = urb == nullptr;
                // ENODEV is held back until the last accepted URB has been reaped. Until then an
                // empty reap gives EAGAIN, so the client goes on collecting its cancelled URBs.
                gone = node.gone && node.inFlight.empty();
            }
            if (!urb) {
                fail(gone ? ENODEV : EAGAIN);
                return TRUE;
            }
            auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
            u->status = urb->status;
            u->actual_length = urb->actual;
            // The argument points to a pointer variable of the client, which receives the client's
            // own address of the URB, not the address of the copy here.
            UMockdevIoctlData* pointer =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
            umockdev_ioctl_data_set_ptr(pointer, 0, urb->data);
            g_object_unref(pointer);
            g_object_unref(urb->buffer);
            g_object_unref(urb->data);
            delete urb;
            ok();
            return TRUE;
        }
    }
    // Not a request for this handler; FALSE leaves it to umockdev.
    return FALSE;
}

void UmockdevModuleServer::Impl::submit(Node& node, UMockdevIoctlClient* client,
                                        UMockdevIoctlData* arg) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* u = reinterpret_cast<usbdevfs_urb*>(data->data);
    UMockdevIoctlData* buffer =
        u->buffer_length > 0
            ? umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                          static_cast<gsize>(u->buffer_length), nullptr)
            : nullptr;
    // A control URB carries its 8-byte setup packet at the front of the buffer, so a shorter one
    // cannot be valid.
    if (!buffer ||
        (u->type != USBDEVFS_URB_TYPE_CONTROL && u->type != USBDEVFS_URB_TYPE_BULK &&
         u->type != USBDEVFS_URB_TYPE_INTERRUPT) ||
        (u->type == USBDEVFS_URB_TYPE_CONTROL && u->buffer_length < 8)) {
        if (buffer) g_object_unref(buffer);
        g_object_unref(data);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    auto* urb = new Urb;
    urb->data = data;
    urb->buffer = buffer;
    urb->type = u->type;
    urb->endpoint = u->endpoint;
    urb->address = data->client_addr;
    {
        // The check and the insertion share one lock with detach: either detach finds the URB in
        // inFlight and discards it, or submit sees gone and refuses it.
        std::lock_guard lock(node.mutex);
        if (node.gone) {
            delete urb;
            g_object_unref(buffer);
            g_object_unref(data);
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        node.inFlight.push_back(urb);
    }
    // The client's submit returns before any data moves; the result comes with the reap.
    umockdev_ioctl_client_complete(client, 0, 0);

    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // Control transfers end by themselves (the emulated module times them out); do them now.
        std::uint8_t* bytes = buffer->data;
        std::span<const std::uint8_t, 8> setup(bytes, 8);
        emu::SetupPacket s = emu::SetupPacket::fromBytes(setup);
        // What is left for data after the setup packet: a buffer of 26 bytes has room for 18.
        const std::size_t room = static_cast<std::size_t>(buffer->data_len) - 8;
        TransferResult r = s.deviceToHost()
                               ? node.slot->module->controlTransfer(s)
                               : node.slot->module->controlTransfer(
                                     s, std::span<const std::uint8_t>(
                                            bytes + 8, std::min<std::size_t>(room, s.length)));
        if (s.deviceToHost()) {
            // Cut to the client's buffer. The data goes behind the setup packet, and the actual
            // length counts the data alone.
            const std::size_t n = std::min(r.data.size(), room);
            if (n) std::memcpy(bytes + 8, r.data.data(), n);
            urb->actual = static_cast<int>(n);
        } else {
            urb->actual = static_cast<int>(r.length);
        }
        urb->status = errnoOf(r.status);
        finish(node, urb);
        return;
    }
    // Held while the thread is created. The worker's first step is to take this lock, so it starts
    // with the URB already in its queue.
    std::lock_guard lock(node.mutex);
    node.queues[urb->endpoint].push_back(urb);
    if (!node.workers.count(urb->endpoint)) {
        const std::uint8_t ep = urb->endpoint;
        node.workers[ep] = std::thread([this, &node, ep] { worker(node, ep); });
    }
    node.changed.notify_all();
}

// One thread per endpoint, so a read that waits never holds up a write.
void UmockdevModuleServer::Impl::worker(Node& node, std::uint8_t endpoint) {
    EmulatedModule& m = *node.slot->module;
    for (;;) {
        Urb* urb;
        {
            std::unique_lock lock(node.mutex);
            node.changed.wait(lock,
                              [&] { return node.stopping || !node.queues[endpoint].empty(); });
            // An empty queue here means the server is stopping. URBs still queued at that point
            // are served first, so each one reaches done.
            if (node.queues[endpoint].empty()) return;
            urb = node.queues[endpoint].front();
            node.queues[endpoint].pop_front();
        }
        std::uint8_t* bytes = urb->buffer->data;
        const std::size_t size = static_cast<std::size_t>(urb->buffer->data_len);
        std::size_t moved = 0;
        TransferStatus status = TransferStatus::Ok;
        for (;;) {
            if (urb->discarded) {
                status = TransferStatus::Cancelled;
                break;
            }
            TransferResult r;
            if (endpoint & 0x80) {
                // Asks only for what is missing: with 64 of 512 bytes moved, the next slice asks
                // for 448.
                r = m.bulkIn(endpoint, size - moved, kSliceMs);
                const std::size_t n = std::min(r.data.size(), size - moved);
                if (n) std::memcpy(bytes + moved, r.data.data(), n);
                moved += n;
            } else {
                r = m.bulkOut(endpoint, std::span<const std::uint8_t>(bytes + moved, size - moved),
                              kSliceMs);
                moved += r.length;
            }
            // A slice that ran out with room left is not the end of the transfer, as the client
            // set no time limit here. With everything moved it counts as Ok. A short read comes
            // back as Ok and ends the URB with fewer bytes than asked for.
            if (r.status == TransferStatus::Timeout && moved < size) continue;
            status = r.status == TransferStatus::Timeout ? TransferStatus::Ok : r.status;
            break;
        }
        urb->actual = static_cast<int>(moved);
        urb->status = errnoOf(status);
        finish(node, urb);
    }
}

// The lock makes status and actual visible to the thread that reaps. After this call the URB may
// be deleted at any moment, so the caller must not touch it again.
void UmockdevModuleServer::Impl::finish(Node& node, Urb* urb) {
    {
        std::lock_guard lock(node.mutex);
        node.done.push_back(urb);
    }
    node.changed.notify_all();
}

}  // namespace orvo::qmusb
