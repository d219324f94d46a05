/*
 * Plays the part of the system's USB stack for the module driver: it gives an arriving device a
 * device object, has the driver attach to it, and turns the URBs that come down into UsbDevice
 * calls. Arrivals, departures and removals go into one queue that a single host thread works off
 * in order, so attaching and removing never overlap. URBs run on the thread that sends them and
 * are complete when the bus driver returns, so a bulk URB holds its caller until the transfer ends
 * or is cancelled.
 */
#include "usb_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "qmusb_driver.h"
#include "usb.h"

namespace orvo::qmusb {

using namespace orvo::kernel;

const char* usbResultName(UsbResult result) {
    switch (result) {
        case UsbResult::Ok:
            return "ok";
        case UsbResult::Stall:
            return "stall";
        case UsbResult::NoDevice:
            return "no device";
        case UsbResult::Cancelled:
            return "cancelled";
        case UsbResult::Overflow:
            return "overflow";
        case UsbResult::Error:
            return "error";
    }
    return "?";
}

namespace {

// --- The USB bus driver: one physical device object per attached device ----------------------

struct Pipe {
    std::uint8_t endpoint;
    USBD_PIPE_TYPE type;
};

struct PdoState {
    std::shared_ptr<UsbDevice> device;
    std::mutex mutex;  // guards pipes
    std::map<USBD_PIPE_HANDLE, Pipe> pipes;
};

// The device extension is raw memory requested by size, so it holds only a pointer. The C++ state
// with its mutex and map is created in arrive() and deleted right after the device object.
struct PdoExtension {
    PdoState* state;
};

// One counter serves the interface, pipe and configuration handles of all devices, so until it
// wraps a stale handle is simply not found and cannot name a newer pipe. A first configuration
// with one interface and two endpoints gets 0x100 for the interface, 0x101 and 0x102 for the pipes
// and 0x103 for itself.
std::atomic<ULONG> nextHandle{0x100};

PdoState* StateOf(DEVICE_OBJECT* pdo) {
    return static_cast<PdoExtension*>(pdo->DeviceExtension)->state;
}

USBD_STATUS UsbdStatusOf(UsbResult r) {
    switch (r) {
        case UsbResult::Ok:
            return USBD_STATUS_SUCCESS;
        case UsbResult::Stall:
            return USBD_STATUS_STALL_PID;
        case UsbResult::NoDevice:
            return USBD_STATUS_DEVICE_GONE;
        case UsbResult::Cancelled:
            return USBD_STATUS_CANCELED;
        case UsbResult::Overflow:
            return USBD_STATUS_BUFFER_OVERRUN;
        case UsbResult::Error:
            break;
    }
    return USBD_STATUS_DEV_NOT_RESPONDING;
}

NTSTATUS Finish(URB* urb, USBD_STATUS status) {
    urb->UrbHeader.Status = status;
    return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

UCHAR* TransferBytes(PVOID buffer, MDL* mdl) {
    return static_cast<UCHAR*>(buffer ? buffer : MmGetSystemAddressForMdlSafe(mdl));
}

// Configures the device, then walks the interface entries in the URB, fills each from the
// configuration descriptor and hands out pipe handles. The new pipe map is built aside and moved
// in under the lock at the end, so FindPipe() sees the old set or the new one, never a mixture.
NTSTATUS SelectConfiguration(PdoState* state, URB* urb) {
    auto& select = urb->UrbSelectConfiguration;
    USB_CONFIGURATION_DESCRIPTOR* config = select.ConfigurationDescriptor;
    // No descriptor means unconfigure. The pipes are dropped whatever the device answered, so old
    // handles stop working.
    if (!config) {
        UsbTransfer r = state->device->setConfiguration(0);
        std::lock_guard lock(state->mutex);
        state->pipes.clear();
        return Finish(urb, UsbdStatusOf(r.result));
    }
    UsbTransfer r = state->device->setConfiguration(config->bConfigurationValue);
    if (r.result != UsbResult::Ok) return Finish(urb, UsbdStatusOf(r.result));

    std::map<USBD_PIPE_HANDLE, Pipe> pipes;
    auto* at = reinterpret_cast<UCHAR*>(&select.Interface);
    auto* end = reinterpret_cast<UCHAR*>(urb) + select.Hdr.Length;
    auto* base = reinterpret_cast<UCHAR*>(config);
    while (at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= end) {
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(at);
        // Length comes from the caller. Requiring at least the fixed part keeps the walk moving,
        // as a zero would loop for ever, and an entry that runs past the URB ends the walk.
        if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || at + info->Length > end)
            break;
        USB_INTERFACE_DESCRIPTOR* iface = USBD_ParseConfigurationDescriptorEx(
            config, config, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
        if (!iface || info->NumberOfPipes != iface->bNumEndpoints ||
            info->Length < InterfaceInformationSize(info->NumberOfPipes))
            return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        info->Class = iface->bInterfaceClass;
        info->SubClass = iface->bInterfaceSubClass;
        info->Protocol = iface->bInterfaceProtocol;
        info->InterfaceHandle = nextHandle++;
        // The endpoint descriptors follow their interface descriptor, up to the next interface.
        std::size_t pos =
            static_cast<std::size_t>(reinterpret_cast<UCHAR*>(iface) - base) + iface->bLength;
        ULONG pipe = 0;
        USBD_PIPE_INFORMATION* out = info->Pipes;
        // With a 9-byte configuration descriptor, a 9-byte interface descriptor and two 7-byte
        // endpoint descriptors, pos runs 18, 25, 32. The + 2 makes sure that the length and type
        // bytes lie inside the descriptor before they are read.
        while (pipe < info->NumberOfPipes && pos + 2 <= config->wTotalLength) {
            const UCHAR length = base[pos];
            if (length < 2 || pos + length > config->wTotalLength) break;
            if (base[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
            if (base[pos + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
                auto* ep = reinterpret_cast<USB_ENDPOINT_DESCRIPTOR*>(base + pos);
                USBD_PIPE_INFORMATION& p = out[pipe++];
                p.MaximumPacketSize = ep->wMaxPacketSize;
                p.EndpointAddress = ep->bEndpointAddress;
                p.Interval = ep->bInterval;
                // The low two bits are the transfer type: 0 control, 1 isochronous, 2 bulk, 3
                // interrupt. USBD_PIPE_TYPE uses the same numbers.
                p.PipeType = static_cast<USBD_PIPE_TYPE>(ep->bmAttributes & 3);
                p.PipeHandle = nextHandle++;
                pipes[p.PipeHandle] = {p.EndpointAddress, p.PipeType};
            }
            pos += length;
        }
        if (pipe != info->NumberOfPipes) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
        at += info->Length;
    }
    select.ConfigurationHandle = nextHandle++;
    std::lock_guard lock(state->mutex);
    state->pipes = std::move(pipes);
    return Finish(urb, USBD_STATUS_SUCCESS);
}

// Copies the pipe out, so the lock is not held during the transfer: an abort has to look up the
// same pipe while a bulk call is still waiting on it.
bool FindPipe(PdoState* state, USBD_PIPE_HANDLE handle, Pipe* pipe) {
    std::lock_guard lock(state->mutex);
    auto it = state->pipes.find(handle);
    if (it == state->pipes.end()) return false;
    *pipe = it->second;
    return true;
}

NTSTATUS HandleUrb(PdoState* state, URB* urb) {
    UsbDevice& device = *state->device;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return SelectConfiguration(state, urb);

        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& r = urb->UrbControlDescriptorRequest;
            UCHAR* bytes = TransferBytes(r.TransferBuffer, r.TransferBufferMDL);
            if (!bytes && r.TransferBufferLength) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
            // The setup packet's length has 16 bits, so for a larger buffer 65535 bytes are asked
            // for; the vendor request below refuses such a size instead.
            const auto length =
                static_cast<std::uint16_t>(std::min<ULONG>(r.TransferBufferLength, 0xFFFF));
            // 0x80 is a standard read from the device and 6 is GET_DESCRIPTOR. The type goes into
            // the high byte of the value: type 3 with index 1 gives 0x0301.
            UsbSetup setup{0x80, 6, static_cast<std::uint16_t>(r.DescriptorType << 8 | r.Index),
                           r.LanguageId, length};
            UsbTransfer t = device.control(setup, {bytes, length});
            r.TransferBufferLength = static_cast<ULONG>(t.length);
            return Finish(urb, UsbdStatusOf(t.result));
        }

        case URB_FUNCTION_VENDOR_DEVICE: {
            auto& r = urb->UrbControlVendorClassRequest;
            UCHAR* bytes = TransferBytes(r.TransferBuffer, r.TransferBufferMDL);
            if ((!bytes && r.TransferBufferLength) || r.TransferBufferLength > 0xFFFF)
                return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
            const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            UsbSetup setup{
                static_cast<std::uint8_t>(0x40 | (in ? 0x80 : 0) | r.RequestTypeReservedBits),
                r.Request, r.Value, r.Index, static_cast<std::uint16_t>(r.TransferBufferLength)};
            UsbTransfer t = device.control(setup, {bytes, r.TransferBufferLength});
            r.TransferBufferLength = static_cast<ULONG>(t.length);
            return Finish(urb, UsbdStatusOf(t.result));
        }

        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            auto& r = urb->UrbBulkOrInterruptTransfer;
            Pipe pipe;
            if (!FindPipe(state, r.PipeHandle, &pipe))
                return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
            UCHAR* bytes = TransferBytes(r.TransferBuffer, r.TransferBufferMDL);
            if (!bytes && r.TransferBufferLength) return Finish(urb, USBD_STATUS_INVALID_PARAMETER);
            UsbTransfer t = device.bulk(pipe.endpoint, {bytes, r.TransferBufferLength});
            r.TransferBufferLength = static_cast<ULONG>(t.length);
            return Finish(urb, UsbdStatusOf(t.result));
        }

        case URB_FUNCTION_RESET_PIPE:
        case URB_FUNCTION_ABORT_PIPE: {
            Pipe pipe;
            if (!FindPipe(state, urb->UrbPipeRequest.PipeHandle, &pipe))
                return Finish(urb, USBD_STATUS_INVALID_PIPE_HANDLE);
            // An abort succeeds once the cancel is asked for; the cancelled transfers report
            // through their own URBs. A reset clears the endpoint's halt and returns that result.
            if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
                device.abortEndpoint(pipe.endpoint);
                return Finish(urb, USBD_STATUS_SUCCESS);
            }
            return Finish(urb, UsbdStatusOf(device.clearHalt(pipe.endpoint).result));
        }

        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            urb->UrbGetCurrentFrameNumber.FrameNumber = device.frameNumber();
            return Finish(urb, USBD_STATUS_SUCCESS);
    }
    return Finish(urb, USBD_STATUS_INVALID_URB_FUNCTION);
}

// The status is returned from the argument because the IRP may belong to its sender again, or be
// freed, once IoCompleteRequest() has run.
NTSTATUS Complete(IRP* irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS BusInternalDeviceControl(DEVICE_OBJECT* pdo, IRP* irp) {
    IO_STACK_LOCATION* sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    auto* urb = static_cast<URB*>(sl->Parameters.Others.Argument1);
    if (!urb) return Complete(irp, STATUS_INVALID_PARAMETER);
    return Complete(irp, HandleUrb(StateOf(pdo), urb));
}

NTSTATUS BusPnp(DEVICE_OBJECT* pdo, IRP* irp) {
    IO_STACK_LOCATION* sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_CAPABILITIES: {
            DEVICE_CAPABILITIES* caps = sl->Parameters.DeviceCapabilities.Capabilities;
            caps->Removable = 1;
            caps->UniqueID = 0;
            return Complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            // Like a hub port giving up its device: whatever is still in flight ends now.
            StateOf(pdo)->device->giveUp();
            return Complete(irp, STATUS_SUCCESS);
    }
    // Codes not handled above go back with the status they arrived with, which SendPnp() presets
    // to STATUS_NOT_SUPPORTED. It is read before completion because the IRP must not be touched
    // afterwards.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS BusPower(DEVICE_OBJECT*, IRP* irp) {
    return Complete(irp, STATUS_SUCCESS);
}

// Sends one PnP request to the top of the stack, so the module driver sees it before the bus
// driver does, and waits for its end. The IRP points at the event and status block in this stack
// frame, so returning earlier would leave it with dangling pointers.
NTSTATUS SendPnp(DEVICE_OBJECT* pdo, UCHAR minor, DEVICE_CAPABILITIES* caps = nullptr) {
    DEVICE_OBJECT* top = IoGetAttachedDevice(pdo);
    IRP* irp = IoAllocateIrp(top->StackSize);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, false);
    IO_STATUS_BLOCK iosb{};
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STACK_LOCATION* sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_PNP;
    sl->MinorFunction = minor;
    sl->Parameters.DeviceCapabilities.Capabilities = caps;
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done);
    IoFreeIrp(irp);
    return iosb.Status;
}

}  // namespace

// --- Plug and play -------------------------------------------------------------------------------

UsbHost::UsbHost() {
    IoInitializeDriverObject(&driver_, "kxqmusb");
    DriverEntry(&driver_, nullptr);
    IoInitializeDriverObject(&busDriver_, "usbbus");
    busDriver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusInternalDeviceControl;
    busDriver_.MajorFunction[IRP_MJ_PNP] = BusPnp;
    busDriver_.MajorFunction[IRP_MJ_POWER] = BusPower;
    thread_ = std::thread([this] { run(); });
}

// Removes the devices while the host thread still runs, since that thread does the removing. run()
// returns only with an empty queue, so events posted before the flag is set are still handled.
UsbHost::~UsbHost() {
    removeAll();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void UsbHost::post(Event event) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(event));
    }
    changed_.notify_all();
}

// Only queues the event. The libusb bus can report from its event thread, and attaching there
// could start a bulk transfer whose completion that same thread would have to deliver.
void UsbHost::deviceArrived(std::shared_ptr<UsbDevice> device) {
    post({Event::Arrive, std::move(device), nullptr});
}

// The pointer is a key that remove() looks up in nodes_ and follows only after a match.
void UsbHost::deviceLeft(UsbDevice* device) {
    post({Event::Leave, nullptr, device});
}

void UsbHost::requestRemoval(UsbDevice* device) {
    post({Event::Remove, nullptr, device});
}

void UsbHost::removeAll() {
    post({Event::RemoveAll, nullptr, nullptr});
    waitIdle();
}

// Must not be called on the host thread: busy_ stays true there until the current event is done,
// so the wait would never end. Events that other threads post meanwhile are waited for as well.
void UsbHost::waitIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

std::vector<std::string> UsbHost::deviceNames() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Node& n : nodes_)
        if (!n.removing) names.push_back(n.name);
    return names;
}

void UsbHost::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        Event e = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so waitIdle() cannot see an empty queue and an idle
        // host while this event is still to be handled.
        busy_ = true;
        lock.unlock();
        switch (e.kind) {
            case Event::Arrive:
                arrive(std::move(e.device));
                break;
            case Event::Leave:
                remove(e.raw, true);
                break;
            case Event::Remove:
                remove(e.raw, false);
                break;
            case Event::RemoveAll: {
                // The pointers are copied first, because remove() takes mutex_ itself and erases
                // from nodes_, which would break an iteration over it.
                std::vector<UsbDevice*> all;
                {
                    std::lock_guard l(mutex_);
                    for (const Node& n : nodes_) all.push_back(n.device.get());
                }
                for (UsbDevice* d : all) remove(d, true);
                break;
            }
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void UsbHost::arrive(std::shared_ptr<UsbDevice> device) {
    KdLog("attach: %s", device->location().c_str());
    DEVICE_OBJECT* pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(&busDriver_, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   0, false, &pdo))) {
        KdLog("attach: %s: no device object", device->location().c_str());
        return;
    }
    // WDM refuses to attach to a device object that is still marked as initializing, so the flag
    // is cleared before AddDevice.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    auto* state = new PdoState{device, {}, {}};
    static_cast<PdoExtension*>(pdo->DeviceExtension)->state = state;

    NTSTATUS status = driver_.DriverExtension->AddDevice(&driver_, pdo);
    // No node exists yet, so a later departure will find nothing to remove; what was made so far
    // has to be undone here.
    if (!NT_SUCCESS(status)) {
        KdLog("attach: %s: not served, status 0x%08X", device->location().c_str(),
              unsigned(status));
        device->giveUp();
        IoDeleteDevice(pdo);
        delete state;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        nodes_.push_back({device, pdo, QmusbDeviceName(pdo->AttachedDevice), false});
    }
    status = SendPnp(pdo, IRP_MN_START_DEVICE);
    // Started or not (a failed start leaves the device unconfigured), clients may open it now.
    IoSetStackStarted(pdo);
    if (NT_SUCCESS(status)) {
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        caps.Version = 1;
        SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES, &caps);
    }
}

void UsbHost::remove(UsbDevice* device, bool surprise) {
    DEVICE_OBJECT* pdo = nullptr;
    std::shared_ptr<UsbDevice> keep;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(nodes_.begin(), nodes_.end(),
                               [&](const Node& n) { return n.device.get() == device; });
        if (it == nodes_.end()) return;  // already removed (or never served)
        pdo = it->pdo;
        it->removing = true;
        keep = it->device;
    }
    KdLog("%s: %s", surprise ? "detach" : "removal", device->location().c_str());
    // After a surprise removal WDM still expects the remove request, on which the driver lets go
    // of the device. mutex_ is not held during either, so the node is looked up afresh afterwards.
    if (surprise) SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
    {
        std::lock_guard lock(mutex_);
        nodes_.erase(std::find_if(nodes_.begin(), nodes_.end(),
                                  [&](const Node& n) { return n.pdo == pdo; }));
    }
    // Fetched first, since the extension that holds the pointer goes away with the device object.
    PdoState* state = StateOf(pdo);
    IoDeleteDevice(pdo);
    delete state;
}

}  // namespace orvo::qmusb
