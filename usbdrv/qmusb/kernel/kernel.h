// The small kernel of the driver daemon: just enough of a layered driver model for the driver
// to be written as a function driver sitting on a USB bus driver. Device objects with
// extensions, named devices and symbolic links, request packets with stack locations and
// completion routines, events, spin locks, tagged pool with per-tag counters.
//
// It runs inside one process: a "dispatch routine" is a plain call on the caller's thread, a
// wait blocks that thread. Names follow the kernel interfaces the driver was designed against,
// so that the driver reads the way its design describes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace orvo::kernel {

using NTSTATUS = std::int32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;
using CHAR = std::int8_t;
using BOOLEAN = bool;
using PVOID = void*;
using WCHAR = wchar_t;
using KIRQL = UCHAR;
using ULONG_PTR = std::uintptr_t;

constexpr NTSTATUS NtStatus(std::uint32_t v) {
    return static_cast<NTSTATUS>(v);
}
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NtStatus(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatus(0xC0000010);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = NtStatus(0xC0000016);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC0000017);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatus(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatus(0xC0000035);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = NtStatus(0xC0000056);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatus(0xC00000BB);

inline bool NT_SUCCESS(NTSTATUS s) {
    return s >= 0;
}
inline bool NT_ERROR(NTSTATUS s) {
    return (static_cast<ULONG>(s) >> 30) == 3;
}

// --- Diagnostics ---------------------------------------------------------------------------
// One line per call; the daemon sends it to standard error (the journal), tests may capture it.
void KdLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void KdSetLogSink(std::function<void(const std::string&)> sink);

// --- Strings ---------------------------------------------------------------------------------
struct UNICODE_STRING {
    USHORT Length;  // bytes, without a terminator
    USHORT MaximumLength;
    WCHAR* Buffer;
};
void RtlInitUnicodeString(UNICODE_STRING* s, const WCHAR* text);
std::string ToNarrow(const UNICODE_STRING* s);

// --- Events and spin locks -------------------------------------------------------------------
// Plain data, so that they live in zero-filled device extensions and stack frames.
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
struct KEVENT {
    LONG Type;
    LONG SignalState;
};
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
void KeClearEvent(KEVENT* event);
// Waits without time-out (the only kind of wait the driver makes).
NTSTATUS KeWaitForSingleObject(KEVENT* event);
// Waits at most `milliseconds`; false on time-out. For tests and the daemon's own threads.
bool KeWaitForSingleObjectMs(KEVENT* event, int milliseconds);

using KSPIN_LOCK = ULONG_PTR;
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);

LONG InterlockedIncrement(LONG* value);
LONG InterlockedDecrement(LONG* value);

// --- Pool --------------------------------------------------------------------------------------
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };
constexpr ULONG PoolTag(char a, char b, char c, char d) {
    return ULONG(UCHAR(a)) | ULONG(UCHAR(b)) << 8 | ULONG(UCHAR(c)) << 16 | ULONG(UCHAR(d)) << 24;
}
PVOID ExAllocatePoolWithTag(POOL_TYPE type, std::size_t bytes, ULONG tag);
void ExFreePool(PVOID block);
void ExFreePoolWithTag(PVOID block, ULONG tag);

struct PoolUsage {
    long blocks = 0;  // allocated and not yet freed
    long long bytes = 0;
    long allocations = 0;  // since start
};
PoolUsage ExQueryPoolUsage(ULONG tag);
// Makes allocations fail while `fail(tag, bytes)` answers true (tests of exhausted pool).
void ExSetPoolFailureHook(std::function<bool(ULONG tag, std::size_t bytes)> fail);

// --- Objects -----------------------------------------------------------------------------------
struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct FILE_OBJECT;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT*, IRP*);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT*, DEVICE_OBJECT*);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT*);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT*, IRP*, PVOID);

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr ULONG DO_BUFFERED_IO = 0x4;
inline constexpr ULONG DO_EXCLUSIVE = 0x8;
inline constexpr ULONG DO_DIRECT_IO = 0x10;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x80;
inline constexpr ULONG DO_POWER_PAGABLE = 0x2000;

inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG CTL_CODE(ULONG type, ULONG function, ULONG method, ULONG access) {
    return type << 16 | access << 14 | function << 2 | method;
}

struct DRIVER_EXTENSION {
    PDRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PDRIVER_UNLOAD DriverUnload;
    DRIVER_EXTENSION* DriverExtension;
    DRIVER_EXTENSION ExtensionStorage;
    const char* Name;
};
// A driver object whose every entry fails the request as not supported until the driver's entry
// routine fills in its own.
void IoInitializeDriverObject(DRIVER_OBJECT* driver, const char* name);

struct DEVICE_OBJECT {
    DRIVER_OBJECT* DriverObject;
    DEVICE_OBJECT* AttachedDevice;  // the device above this one in its stack
    DEVICE_OBJECT* LowerDevice;     // the one below (set by attach)
    PVOID DeviceExtension;
    ULONG Flags;
    ULONG Characteristics;
    ULONG DeviceType;
    CHAR StackSize;
    BOOLEAN Exclusive;
};

struct MDL {
    PVOID StartVa;
    ULONG ByteCount;
};
PVOID MmGetSystemAddressForMdlSafe(MDL* mdl);
ULONG MmGetMdlByteCount(MDL* mdl);

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

enum DEVICE_POWER_STATE { PowerDeviceUnspecified = 0, PowerDeviceD0, PowerDeviceD3 = 4 };
struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG Address;
    ULONG UINumber;
};

inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        // Pointer-aligned fields, so that Argument3 shares its place with IoControlCode and
        // Argument1 (a URB) leaves the code alone.
        struct {
            alignas(8) ULONG OutputBufferLength;
            alignas(8) ULONG InputBufferLength;
            alignas(8) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_CAPABILITIES* Capabilities;
        } DeviceCapabilities;
        struct {
            ULONG SystemContext;
            ULONG Type;
            ULONG State;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    DEVICE_OBJECT* DeviceObject;
    FILE_OBJECT* FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

struct IRP {
    MDL* MdlAddress;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    IO_STATUS_BLOCK* UserIosb;
    KEVENT* UserEvent;
    PVOID UserBuffer;
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    BOOLEAN FreeOnCompletion;  // built by IoBuildDeviceIoControlRequest: the I/O manager frees it
    CHAR StackCount;
    CHAR CurrentLocation;  // 1-based index of the current stack location; StackCount + 1 fresh
    IO_STACK_LOCATION Stack[1];  // StackCount entries follow
};

IRP* IoAllocateIrp(CHAR stackSize);
void IoFreeIrp(IRP* irp);
IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp);
void IoSkipCurrentIrpStackLocation(IRP* irp);
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel);
void IoMarkIrpPending(IRP* irp);
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
inline constexpr CHAR IO_NO_INCREMENT = 0;
void IoCompleteRequest(IRP* irp, CHAR priorityBoost);
IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, PVOID input,
                                   ULONG inputLength, PVOID output, ULONG outputLength,
                                   BOOLEAN internal, KEVENT* event, IO_STATUS_BLOCK* status);

// Power requests travel like any other here; the two calls keep the driver's shape.
NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp);
void PoStartNextPowerIrp(IRP* irp);

// Device objects: named ones are unique; a deleted device lives on (without name) until the
// last open file lets go of it, and every new request on such a file gets STATUS_DELETE_PENDING.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, UNICODE_STRING* name,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
void IoDetachDevice(DEVICE_OBJECT* target);
DEVICE_OBJECT* IoGetAttachedDevice(DEVICE_OBJECT* device);

// Symbolic links name devices for user mode: "\DosDevices\QMUSB-1" is what a client opens as
// "QMUSB-1". The link observer (the daemon's socket publisher) hears of each link; it may refuse
// one (the endpoint cannot be made), which fails the link's creation with its status.
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link, UNICODE_STRING* target);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link);
struct LinkObserver {
    std::function<NTSTATUS(const std::string& userName)> created;
    std::function<void(const std::string& userName)> deleted;
};
void IoSetLinkObserver(LinkObserver observer);
// The plug-and-play manager's mark that the stack above a physical device has had its start
// request. Until then nobody may open the devices of that stack, so that no client request can
// meet a driver that is still filling in its device extension.
void IoSetStackStarted(DEVICE_OBJECT* physicalDevice);
// Device objects that exist (named or not, not yet deleted): tests prove none is left behind.
int IoCountDeviceObjects();

// --- User-mode side of the I/O manager (what open, device control and close do) ---------------
struct FILE_OBJECT {
    std::shared_ptr<DEVICE_OBJECT> Device;
};
using FileHandle = std::shared_ptr<FILE_OBJECT>;
// Opens the device behind the link `userName` ("QMUSB-1"): sends the create request down.
// STATUS_OBJECT_NAME_NOT_FOUND without such a link, STATUS_NO_SUCH_DEVICE before its start.
NTSTATUS IoOpenFile(const std::string& userName, FileHandle* file);
// One device-control request on the file, synchronously, with the buffer handling that the
// code's transfer method asks for.
NTSTATUS IoDeviceControlFile(FILE_OBJECT* file, ULONG code, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output, ULONG* information);
// Sends the close request (once) and lets go of the file.
void IoCloseFile(FileHandle& file);

}  // namespace orvo::kernel
