/*
 * Lets Windows-style driver code run inside an ordinary process, building its events, spin locks,
 * pool, device objects and requests from standard C++ threads, atomics and heap memory. A driver
 * creates devices, stacks them and links names to them. A caller then opens a link name, sends
 * control requests and closes the file again. Each such call builds a request with one stack
 * location per device, passes it down from the top of the stack, and sleeps on an event until
 * completion has climbed back up. Device tables, events, pool counts and the log sink each have
 * their own mutex, and link observers are called with the object lock released.
 */
#include "kernel.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo::kernel {

// --- Diagnostics ---------------------------------------------------------------------------

namespace {
// Held while the sink runs, so a sink must not call KdLog or KdSetLogSink itself: the mutex is not
// recursive and the thread would wait for itself.
std::mutex logMutex;
std::function<void(const std::string&)> logSink;
}  // namespace

void KdLog(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // Formatting happens before the lock is taken. Text beyond 511 characters is cut off, and the
    // line is still terminated.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard lock(logMutex);
    if (logSink) {
        logSink(line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

// An empty function sends later lines back to stderr. The swap waits for a sink call in progress,
// so the old sink is no longer running once this returns.
void KdSetLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(logMutex);
    logSink = std::move(sink);
}

// --- Strings ---------------------------------------------------------------------------------

void RtlInitUnicodeString(UNICODE_STRING* s, const WCHAR* text) {
    // The text is not copied and must outlive the string. Lengths count bytes, not characters:
    // three characters of a 4-byte WCHAR give Length 12 and MaximumLength 16, the latter including
    // the terminator. Null text gives 0 for both.
    std::size_t n = text ? std::wcslen(text) : 0;
    s->Buffer = const_cast<WCHAR*>(text);
    s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    s->MaximumLength = static_cast<USHORT>(s->Length + (text ? sizeof(WCHAR) : 0));
}

std::string ToNarrow(const UNICODE_STRING* s) {
    std::string out;
    if (!s || !s->Buffer) return out;
    // Length bounds the loop, so the buffer needs no terminator. Characters outside printable
    // ASCII become '?', which keeps one output character per input character.
    for (std::size_t i = 0; i < s->Length / sizeof(WCHAR); ++i) {
        WCHAR c = s->Buffer[i];
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return out;
}

// --- Events, spin locks, interlocked counts ---------------------------------------------------

// Every event shares one mutex and condition: a setter holds the mutex while it signals, so a
// waiter whose event lives in its own stack frame cannot return before the setter is done.
namespace {
std::mutex eventMutex;
std::condition_variable eventChanged;
}  // namespace

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard lock(eventMutex);
    event->Type = type;
    event->SignalState = state ? 1 : 0;
}

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN) {
    std::lock_guard lock(eventMutex);
    LONG previous = event->SignalState;
    event->SignalState = 1;
    // Waiters on different events sleep on the same condition, so waking just one could pick a
    // thread whose event is still clear and leave the right one asleep.
    eventChanged.notify_all();
    return previous;
}

void KeClearEvent(KEVENT* event) {
    std::lock_guard lock(eventMutex);
    event->SignalState = 0;
}

NTSTATUS KeWaitForSingleObject(KEVENT* event) {
    std::unique_lock lock(eventMutex);
    eventChanged.wait(lock, [&] { return event->SignalState != 0; });
    // Cleared under the same lock that saw it set, so one KeSetEvent lets a single waiter through.
    // A notification event stays set until KeClearEvent, releasing later waiters too.
    if (event->Type == SynchronizationEvent) event->SignalState = 0;
    return STATUS_SUCCESS;
}

bool KeWaitForSingleObjectMs(KEVENT* event, int milliseconds) {
    std::unique_lock lock(eventMutex);
    // The predicate is checked again at the deadline, so an event set just in time still counts.
    // On a timeout the event is left as it was.
    if (!eventChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [&] { return event->SignalState != 0; }))
        return false;
    if (event->Type == SynchronizationEvent) event->SignalState = 0;
    return true;
}

void KeInitializeSpinLock(KSPIN_LOCK* lock) {
    std::atomic_ref<KSPIN_LOCK>(*lock).store(0);
}

// Not recursive: a thread that acquires a lock it already holds spins forever. The acquire order
// here pairs with the release store in KeReleaseSpinLock, so the new owner sees what the last one
// wrote.
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    KSPIN_LOCK expected = 0;
    while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        // A failed exchange stores the value it found in expected. Without this reset the next try
        // would compare against 1 and "take" a lock that another thread holds.
        expected = 0;
        std::this_thread::yield();
    }
    // There are no interrupt levels here, so the old level is reported as 0 and KeReleaseSpinLock
    // ignores what it is given.
    if (oldIrql) *oldIrql = 0;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL) {
    std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
}

LONG InterlockedIncrement(LONG* value) {
    // fetch_add returns the value before the change, while callers expect the one after it: a
    // count of 4 becomes 5 and 5 is returned.
    return std::atomic_ref<LONG>(*value).fetch_add(1) + 1;
}
LONG InterlockedDecrement(LONG* value) {
    return std::atomic_ref<LONG>(*value).fetch_sub(1) - 1;
}

// --- Pool ----------------------------------------------------------------------------------------

namespace {
// Sits directly in front of the memory handed out, so a free can find the tag and size from the
// pointer alone. The alignment makes its size a multiple of 16, which keeps the block behind it
// aligned as well.
struct alignas(16) PoolHeader {
    ULONG magic;
    ULONG tag;
    std::size_t bytes;
};
constexpr ULONG kPoolMagic = 0x4C4F4F50;  // "POOL"
std::mutex poolMutex;
std::map<ULONG, PoolUsage> poolUsage;
// Asked before each allocation; returning true makes that allocation fail. It runs under
// poolMutex, so it must not call the pool functions.
std::function<bool(ULONG, std::size_t)> poolFailure;
}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE, std::size_t bytes, ULONG tag) {
    {
        std::lock_guard lock(poolMutex);
        if (poolFailure && poolFailure(tag, bytes)) return nullptr;
    }
    // Memory comes back zeroed. A refused or failed allocation returns null before any count
    // changes.
    auto* h = static_cast<PoolHeader*>(std::calloc(1, sizeof(PoolHeader) + bytes));
    if (!h) return nullptr;
    h->magic = kPoolMagic;
    h->tag = tag;
    h->bytes = bytes;
    std::lock_guard lock(poolMutex);
    PoolUsage& u = poolUsage[tag];
    ++u.blocks;
    u.bytes += static_cast<long long>(bytes);
    // Counts up for good, whereas blocks and bytes drop again on free. A driver that released
    // everything has blocks 0 and bytes 0 but keeps its allocations total.
    ++u.allocations;
    return h + 1;
}

void ExFreePool(PVOID block) {
    if (!block) return;
    PoolHeader* h = static_cast<PoolHeader*>(block) - 1;
    // A block that is not ours, or freed twice, is a driver bug worth stopping at once.
    if (h->magic != kPoolMagic) std::abort();
    h->magic = 0;
    {
        std::lock_guard lock(poolMutex);
        PoolUsage& u = poolUsage[h->tag];
        --u.blocks;
        u.bytes -= static_cast<long long>(h->bytes);
    }
    std::free(h);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    // The tag must be the one given at allocation; a mismatch stops the process. A null block is
    // passed on and ignored.
    if (block && (static_cast<PoolHeader*>(block) - 1)->tag != tag) std::abort();
    ExFreePool(block);
}

PoolUsage ExQueryPoolUsage(ULONG tag) {
    std::lock_guard lock(poolMutex);
    // Looked up with find because operator[] would add an entry for a tag that was merely asked
    // about. An unknown tag reports zeros.
    auto it = poolUsage.find(tag);
    return it == poolUsage.end() ? PoolUsage{} : it->second;
}

void ExSetPoolFailureHook(std::function<bool(ULONG, std::size_t)> fail) {
    std::lock_guard lock(poolMutex);
    poolFailure = std::move(fail);
}

// --- Driver and device objects -------------------------------------------------------------------

namespace {

NTSTATUS UnsupportedRequest(DEVICE_OBJECT*, IRP* irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returned as a constant, not read back from the request, because completion may already have
    // freed it.
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Owns a device object together with its extension. The devices table holds one reference and each
// open file another, so the memory outlives IoDeleteDevice while a file is still open.
struct DeviceBox {
    DEVICE_OBJECT object{};
    // Units of max_align_t rather than bytes, so the driver can lay a structure of any ordinary
    // alignment over it.
    std::vector<std::max_align_t> extension;
    std::string name;
    // Both flags are atomic because the file functions read them without objectMutex.
    std::atomic<bool> deleted{false};
    std::atomic<bool> started{false};
};

std::mutex objectMutex;  // guards the tables below and every device's stack links
std::map<DEVICE_OBJECT*, std::shared_ptr<DeviceBox>> devices;
std::map<std::string, DEVICE_OBJECT*> deviceNames;
// Links refer to devices by name, so one may remain after its device is deleted; opening it then
// finds nothing.
std::map<std::string, std::string> links;  // link name -> device name
LinkObserver linkObserver;

const std::string kDosDevices = "\\DosDevices\\";

DeviceBox* boxOf(DEVICE_OBJECT* device) {
    // Steps back from the embedded object to its box. Valid just for objects made by
    // IoCreateDevice; any other pointer would yield a bogus box.
    return reinterpret_cast<DeviceBox*>(reinterpret_cast<char*>(device) -
                                        offsetof(DeviceBox, object));
}

}  // namespace

void IoInitializeDriverObject(DRIVER_OBJECT* driver, const char* name) {
    *driver = DRIVER_OBJECT{};
    // Fills each slot, so IoCallDriver never jumps through a null pointer. The driver must set its
    // own handlers after this call, since the whole object is reset first.
    for (auto& f : driver->MajorFunction) f = UnsupportedRequest;
    driver->DriverExtension = &driver->ExtensionStorage;
    driver->Name = name;
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        DEVICE_OBJECT** device) {
    *device = nullptr;
    auto box = std::make_shared<DeviceBox>();
    // Rounds up to whole units: with a 32-byte max_align_t, an extension of 100 bytes takes (100 +
    // 31) / 32 = 4 units, or 128 bytes.
    box->extension.resize((extensionSize + sizeof(std::max_align_t) - 1) /
                          sizeof(std::max_align_t));
    if (!box->extension.empty()) std::memset(box->extension.data(), 0, extensionSize);
    box->name = ToNarrow(name);
    DEVICE_OBJECT& d = box->object;
    d.DriverObject = driver;
    d.DeviceExtension = extensionSize ? box->extension.data() : nullptr;
    d.Flags = DO_DEVICE_INITIALIZING;
    d.Characteristics = characteristics;
    d.DeviceType = deviceType;
    // A device alone needs one stack location per request; attaching it above another raises this.
    d.StackSize = 1;
    d.Exclusive = exclusive;
    std::lock_guard lock(objectMutex);
    if (!box->name.empty()) {
        // Checked before either table changes, so a collision leaves nothing behind and the new
        // box is freed on return. Unnamed devices skip this and can't be reached through a link.
        if (deviceNames.count(box->name)) return STATUS_OBJECT_NAME_COLLISION;
        deviceNames[box->name] = &d;
    }
    devices[&d] = box;
    *device = &d;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
    std::shared_ptr<DeviceBox> keep;  // let go of it outside the lock
    std::lock_guard lock(objectMutex);
    auto it = devices.find(device);
    // Deleting an unknown device, or the same one twice, stops the process.
    if (it == devices.end()) std::abort();
    keep = it->second;
    // Files still open on the device see this flag, and their control requests then get
    // STATUS_DELETE_PENDING.
    keep->deleted = true;
    if (!keep->name.empty()) deviceNames.erase(keep->name);
    devices.erase(it);
}

DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target) {
    std::lock_guard lock(objectMutex);
    DEVICE_OBJECT* top = target;
    while (top->AttachedDevice) top = top->AttachedDevice;
    // The new device goes above the current top, which need not be target itself. That former top
    // is returned: it is where source forwards requests and what IoDetachDevice must be given.
    top->AttachedDevice = source;
    source->LowerDevice = top;
    // One location more than the device below: stacking three devices gives sizes 1, 2 and 3.
    source->StackSize = static_cast<CHAR>(top->StackSize + 1);
    return top;
}

// Takes the lower device, not the one that is leaving; whatever was attached above it is cut
// loose.
void IoDetachDevice(DEVICE_OBJECT* target) {
    std::lock_guard lock(objectMutex);
    if (target->AttachedDevice) target->AttachedDevice->LowerDevice = nullptr;
    target->AttachedDevice = nullptr;
}

DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device) {
    std::lock_guard lock(objectMutex);
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target) {
    const std::string linkName = ToNarrow(link);
    const std::string targetName = ToNarrow(target);
    std::function<NTSTATUS(const std::string&)> created;
    {
        std::lock_guard lock(objectMutex);
        if (links.count(linkName)) return STATUS_OBJECT_NAME_COLLISION;
        if (!deviceNames.count(targetName)) return STATUS_OBJECT_NAME_NOT_FOUND;
        links[linkName] = targetName;
        // Copied under the lock and called after it is released, so the observer can open the new
        // name, which needs objectMutex, without deadlock.
        created = linkObserver.created;
    }
    if (created && linkName.rfind(kDosDevices, 0) == 0) {
        // The observer gets the name without its prefix: "\DosDevices\QMUSB-1" arrives as
        // "QMUSB-1", the form IoOpenFile takes. Links outside that prefix are not reported.
        NTSTATUS s = created(linkName.substr(kDosDevices.size()));
        if (!NT_SUCCESS(s)) {
            std::lock_guard lock(objectMutex);
            // A failing observer undoes the link, so the driver sees the error and the name is
            // free again.
            links.erase(linkName);
            return s;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link) {
    const std::string linkName = ToNarrow(link);
    std::function<void(const std::string&)> deleted;
    {
        std::lock_guard lock(objectMutex);
        // The name is gone before the observer hears of it, so no new open can succeed by the time
        // it reacts.
        if (!links.erase(linkName)) return STATUS_OBJECT_NAME_NOT_FOUND;
        deleted = linkObserver.deleted;
    }
    if (deleted && linkName.rfind(kDosDevices, 0) == 0)
        deleted(linkName.substr(kDosDevices.size()));
    return STATUS_SUCCESS;
}

void IoSetLinkObserver(LinkObserver observer) {
    std::lock_guard lock(objectMutex);
    linkObserver = std::move(observer);
}

void IoSetStackStarted(DEVICE_OBJECT* physicalDevice) {
    std::lock_guard lock(objectMutex);
    // Marks the devices attached at this moment, from the bottom up. Until then IoOpenFile answers
    // STATUS_NO_SUCH_DEVICE, even if the link already exists.
    for (DEVICE_OBJECT* d = physicalDevice; d; d = d->AttachedDevice)
        boxOf(d)->started.store(true, std::memory_order_release);
}

int IoCountDeviceObjects() {
    std::lock_guard lock(objectMutex);
    // Deleted devices are not counted, even while an open file keeps their memory.
    return static_cast<int>(devices.size());
}

// --- Requests ------------------------------------------------------------------------------------

PVOID MmGetSystemAddressForMdlSafe(MDL* mdl) {
    return mdl ? mdl->StartVa : nullptr;
}
ULONG MmGetMdlByteCount(MDL* mdl) {
    return mdl ? mdl->ByteCount : 0;
}

IRP* IoAllocateIrp(CHAR stackSize) {
    if (stackSize < 1) stackSize = 1;
    // IRP already contains one location, so three need room for two more.
    std::size_t bytes = sizeof(IRP) + (stackSize - 1) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<IRP*>(std::calloc(1, bytes));
    if (!irp) return nullptr;
    irp->StackCount = stackSize;
    // One past the top: nobody owns the request yet. With two locations it starts at 3, the first
    // IoCallDriver makes it 2 and the second 1.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    return irp;
}

void IoFreeIrp(IRP* irp) {
    std::free(irp);
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
    // Locations are numbered from 1 but stored from 0. A freshly allocated request has no current
    // location, so this must wait until it has been sent.
    return &irp->Stack[irp->CurrentLocation - 1];
}

IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
    return &irp->Stack[irp->CurrentLocation - 2];
}

void IoSkipCurrentIrpStackLocation(IRP* irp) {
    // Cancels the decrement in IoCallDriver, so the next driver reuses this location. Don't set a
    // completion routine after this: it would overwrite the one set by the driver above.
    ++irp->CurrentLocation;
}

void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    *next = *IoGetCurrentIrpStackLocation(irp);
    // The copied routine belongs to the driver above; left in place it would run twice, once for
    // each location. Set a routine of your own after this call, not before.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel) {
    // Stored in the lower driver's location, since it is that driver's completion that triggers
    // it.
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = static_cast<UCHAR>((onSuccess ? SL_INVOKE_ON_SUCCESS : 0) |
                                       (onError ? SL_INVOKE_ON_ERROR : 0) |
                                       (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}

void IoMarkIrpPending(IRP* irp) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
    // Running out of stack locations means a driver forwarded past the bottom of its stack.
    if (irp->CurrentLocation <= 1) std::abort();
    --irp->CurrentLocation;
    IO_STACK_LOCATION* sl = IoGetCurrentIrpStackLocation(irp);
    // Remembered so that completion can hand each routine its own driver's device.
    sl->DeviceObject = device;
    // The handler may complete and free the request before it returns, so nothing here touches it
    // afterwards.
    return device->DriverObject->MajorFunction[sl->MajorFunction](device, irp);
}

NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) {
    return IoCallDriver(device, irp);
}
void PoStartNextPowerIrp(IRP*) {}

void IoCompleteRequest(IRP* irp, CHAR) {
    // Walk up the stack: each location's completion routine was set by the driver above it.
    while (irp->CurrentLocation <= irp->StackCount) {
        IO_STACK_LOCATION* sl = IoGetCurrentIrpStackLocation(irp);
        PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
        PVOID context = sl->Context;
        UCHAR control = sl->Control;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        // Moved up before the routine is called, so the routine finds its own driver's location as
        // the current one.
        ++irp->CurrentLocation;
        // Null when the routine was set by whoever created the request, as the creator has no
        // location of its own.
        DEVICE_OBJECT* upper = irp->CurrentLocation <= irp->StackCount
                                   ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                   : nullptr;
        NTSTATUS s = irp->IoStatus.Status;
        bool invoke = routine && ((irp->Cancel && (control & SL_INVOKE_ON_CANCEL)) ||
                                  (NT_SUCCESS(s) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(s) && (control & SL_INVOKE_ON_ERROR)));
        if (invoke) {
            // The routine has kept the request: no status is copied, nothing is freed and no event
            // is set. Calling IoCompleteRequest again later resumes from the location above.
            if (routine(upper, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine to do it, the pending mark is carried up here. A routine that does
            // run must call IoMarkIrpPending itself.
            IoMarkIrpPending(irp);
        }
    }
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    // Read before the request can be freed and signalled last, because a woken waiter may at once
    // release the request and the status block.
    KEVENT* event = irp->UserEvent;
    if (irp->FreeOnCompletion) IoFreeIrp(irp);
    if (event) KeSetEvent(event, 0, false);
}

IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, PVOID input,
                                   ULONG inputLength, PVOID output, ULONG outputLength,
                                   BOOLEAN internal, KEVENT* event, IO_STATUS_BLOCK* status) {
    IRP* irp = IoAllocateIrp(device->StackSize);
    if (!irp) return nullptr;
    // Completion frees the request, so the caller must not. The event and status block must stay
    // valid until then.
    irp->FreeOnCompletion = true;
    irp->UserEvent = event;
    irp->UserIosb = status;
    irp->UserBuffer = output;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    // Both buffers are passed as plain pointers whatever the code's transfer method; no system
    // buffer or MDL is set up.
    next->Parameters.DeviceIoControl.Type3InputBuffer = input;
    return irp;
}

// --- User-mode side ------------------------------------------------------------------------------

namespace {

// Sends one request built by `fill` to the top of the device's stack and waits for it.
template <class Fill>
NTSTATUS SendAndWait(DEVICE_OBJECT* device, FILE_OBJECT* file, Fill&& fill, IO_STATUS_BLOCK* iosb) {
    DEVICE_OBJECT* top = IoGetAttachedDevice(device);
    // Sized for the top device, which leaves one location for each driver down the stack.
    IRP* irp = IoAllocateIrp(top->StackSize);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, false);
    irp->UserEvent = &done;
    irp->UserIosb = iosb;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->FileObject = file;
    fill(irp, next);
    NTSTATUS s = IoCallDriver(top, irp);
    // Waits whatever IoCallDriver returned, since the request may still be pending. The result is
    // the final status in iosb; a driver that never completes the request blocks the caller for
    // good.
    KeWaitForSingleObject(&done);
    (void)s;
    IoFreeIrp(irp);
    return iosb->Status;
}

std::shared_ptr<DEVICE_OBJECT> sharedDevice(const std::string& name) {
    std::lock_guard lock(objectMutex);
    auto link = links.find(kDosDevices + name);
    if (link == links.end()) return nullptr;
    auto dev = deviceNames.find(link->second);
    if (dev == deviceNames.end()) return nullptr;
    std::shared_ptr<DeviceBox> box = devices.at(dev->second);
    // Points at the object but shares ownership of the whole box, so the device's memory stays
    // while the caller holds it.
    return std::shared_ptr<DEVICE_OBJECT>(box, &box->object);
}

}  // namespace

NTSTATUS IoOpenFile(const std::string& userName, FileHandle* file) {
    file->reset();
    std::shared_ptr<DEVICE_OBJECT> device = sharedDevice(userName);
    if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Pairs with the release store in IoSetStackStarted, so setup done before the start is visible
    // here.
    if (!boxOf(device.get())->started.load(std::memory_order_acquire)) return STATUS_NO_SUCH_DEVICE;
    auto f = std::make_shared<FILE_OBJECT>();
    f->Device = device;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = SendAndWait(
        device.get(), f.get(),
        [](IRP*, IO_STACK_LOCATION* sl) { sl->MajorFunction = IRP_MJ_CREATE; }, &iosb);
    // A refused create leaves the caller's handle empty, and no close request follows.
    if (!NT_SUCCESS(s)) return s;
    *file = std::move(f);
    return STATUS_SUCCESS;
}

NTSTATUS IoDeviceControlFile(FILE_OBJECT* file, ULONG code, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output, ULONG* information) {
    *information = 0;
    DEVICE_OBJECT* device = file->Device.get();
    if (boxOf(device)->deleted) return STATUS_DELETE_PENDING;
    const ULONG inLen = static_cast<ULONG>(input.size());
    const ULONG outLen = static_cast<ULONG>(output.size());
    // The low two bits pick the buffer layout: 0x222008 gives 0 (buffered), 0x222019 gives 1 and
    // 0x222016 gives 2 (both direct).
    const ULONG method = code & 3;

    // The buffers the driver sees, as the transfer method lays them out.
    std::vector<std::uint8_t> system;
    // Describes the caller's own output memory, so direct transfers need no copy back.
    MDL mdl{output.data(), outLen};
    std::vector<std::uint8_t> type3(input.begin(), input.end());
    if (method == METHOD_BUFFERED) {
        // One buffer serves both directions: 4 bytes of input and 64 of output give 64 bytes, with
        // the input in front and zeros behind.
        system.assign(std::max(inLen, outLen), 0);
        if (inLen) std::memcpy(system.data(), input.data(), inLen);
    } else if (method != METHOD_NEITHER) {
        system.assign(input.begin(), input.end());
    }

    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = SendAndWait(
        device, file,
        [&](IRP* irp, IO_STACK_LOCATION* sl) {
            sl->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            sl->Parameters.DeviceIoControl.IoControlCode = code;
            sl->Parameters.DeviceIoControl.InputBufferLength = inLen;
            sl->Parameters.DeviceIoControl.OutputBufferLength = outLen;
            irp->AssociatedIrp.SystemBuffer = system.empty() ? nullptr : system.data();
            if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT)
                irp->MdlAddress = outLen ? &mdl : nullptr;
            if (method == METHOD_NEITHER) {
                sl->Parameters.DeviceIoControl.Type3InputBuffer =
                    type3.empty() ? nullptr : type3.data();
                irp->UserBuffer = output.data();
            }
        },
        &iosb);
    // Limits the driver's count to the caller's buffer: 100 reported for 64 bytes becomes 64.
    ULONG info = static_cast<ULONG>(std::min<ULONG_PTR>(iosb.Information, outLen));
    // Tests for an error rather than for success, so a warning status still delivers its data.
    if (method == METHOD_BUFFERED && !NT_ERROR(s) && info)
        std::memcpy(output.data(), system.data(), info);
    *information = NT_ERROR(s) ? 0 : info;
    return s;
}

void IoCloseFile(FileHandle& file) {
    if (!file) return;
    IO_STATUS_BLOCK iosb{};
    SendAndWait(
        file->Device.get(), file.get(),
        [](IRP*, IO_STACK_LOCATION* sl) { sl->MajorFunction = IRP_MJ_CLOSE; }, &iosb);
    // Dropped after the close request has finished; this may be the last reference to a device
    // deleted meanwhile.
    file.reset();
}

}  // namespace orvo::kernel
