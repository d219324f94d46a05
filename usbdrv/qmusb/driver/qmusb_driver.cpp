/*
 * Drives the acquisition modules over a lower USB device, in the shape of a Windows driver.
 * DriverEntry fills the dispatch table; AddDevice creates a numbered device with its link and
 * attaches it to the stack; the start request reads descriptors, selects a configuration and,
 * where the manufacturer string index is zero, downloads firmware. Control requests become USB
 * request blocks that SubmitUrb sends down and waits for. The device extension holds the shared
 * state: the interface information control requests depend on, and a request count that removal
 * drains before freeing anything.
 */
#include "qmusb_driver.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "qmusb_device.h"

namespace orvo::qmusb {

namespace {

// Guards imageOverride, which may be replaced by one thread while another starts a device.
std::mutex imageMutex;
std::span<const FirmwareRecord> imageOverride;

// Returns a copy of the span and drops the lock at once, so a long download does not block a
// caller that changes the image. An image chosen later does not affect a download already under
// way.
std::span<const FirmwareRecord> CurrentFirmwareImage() {
    std::lock_guard lock(imageMutex);
    return imageOverride.empty() ? firmwareImage() : imageOverride;
}

DEVICE_EXTENSION* Ext(DEVICE_OBJECT* device) {
    return static_cast<DEVICE_EXTENSION*>(device->DeviceExtension);
}

// InterfaceInfo is published by the start and withdrawn by removal while control requests on
// other threads look at it.
USBD_INTERFACE_INFORMATION* LoadInterfaceInfo(DEVICE_EXTENSION* ext) {
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // contents of the block behind it.
    return std::atomic_ref(ext->InterfaceInfo).load(std::memory_order_acquire);
}
void StoreInterfaceInfo(DEVICE_EXTENSION* ext, USBD_INTERFACE_INFORMATION* info) {
    // The block must be completely filled before it is stored here, because other threads may use
    // it from that moment on.
    std::atomic_ref(ext->InterfaceInfo).store(info, std::memory_order_release);
}

// The caller owns the block and gives it back with ExFreePool, unless it hands it to the device
// extension, where removal frees it.
PVOID Allocate(std::size_t bytes) {
    return ExAllocatePoolWithTag(NonPagedPool, bytes, kQmusbPoolTag);
}

// --- Request count -----------------------------------------------------------------------------

bool IncrementIo(DEVICE_OBJECT* device) {
    DEVICE_EXTENSION* ext = Ext(device);
    KIRQL irql;
    // Removal sets Removing under this same lock. A request is therefore either counted before the
    // flag goes up, and removal waits for it, or it sees the flag and is turned away.
    KeAcquireSpinLock(&ext->IoCountLock, &irql);
    InterlockedIncrement(&ext->IoCount);
    bool goOn = true;
    if (ext->Removing) {
        // A refused request gives its count back, and must wake removal if that happened to bring
        // the count to zero. The caller must not call DecrementIo after a false result.
        if (InterlockedDecrement(&ext->IoCount) == 0) KeSetEvent(&ext->NoIoEvent, 0, false);
        goOn = false;
    }
    KeReleaseSpinLock(&ext->IoCountLock, irql);
    return goOn;
}

// Ends what a successful IncrementIo began. The count starts at 1 for the device itself, so it
// reaches zero only once removal has given up that 1 and the last request is done.
void DecrementIo(DEVICE_OBJECT* device) {
    DEVICE_EXTENSION* ext = Ext(device);
    KIRQL irql;
    KeAcquireSpinLock(&ext->IoCountLock, &irql);
    if (InterlockedDecrement(&ext->IoCount) == 0) KeSetEvent(&ext->NoIoEvent, 0, false);
    KeReleaseSpinLock(&ext->IoCountLock, irql);
}

// --- Calling the lower driver ----------------------------------------------------------------

NTSTATUS SubmitUrb(DEVICE_OBJECT* device, URB* urb) {
    // Sends one request block down and returns when it is finished, so callers may free or reuse
    // the block straight away. The block stays the caller's in every outcome.
    DEVICE_EXTENSION* ext = Ext(device);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IO_STATUS_BLOCK ioStatus{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->LowerDeviceObject,
                                             nullptr, 0, nullptr, 0, true, &event, &ioStatus);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // The request block travels in the next stack location, the one the lower driver will read as
    // its own.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, irp);
    // The event and the status block live on this stack frame, so a pending request has to be
    // waited out before returning. Its final status is then in ioStatus, not in the value
    // IoCallDriver returned.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event);
        status = ioStatus.Status;
    }
    // The call can succeed while the USB transfer inside it failed. Such a success is turned into
    // STATUS_UNSUCCESSFUL, so callers need to test just the returned status; the USB code itself
    // is kept in LastUrbStatus.
    if (!USBD_SUCCESS(urb->UrbHeader.Status)) {
        ext->LastUrbStatus = urb->UrbHeader.Status;
        if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

// Wakes ForwardAndWait, whose event is the context, and halts completion at this driver so that
// the request can still be changed.
NTSTATUS OnForwardedRequestDone(DEVICE_OBJECT*, IRP*, PVOID context) {
    KeSetEvent(static_cast<KEVENT*>(context), 0, false);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the request comes back to us
}

// For requests that need work after the lower driver has finished with them. The request comes
// back uncompleted, so the caller must set its status and call IoCompleteRequest.
NTSTATUS ForwardAndWait(DEVICE_OBJECT* device, IRP* irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnForwardedRequestDone, &event, true, true, true);
    NTSTATUS status = IoCallDriver(Ext(device)->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event);
        status = irp->IoStatus.Status;
    }
    return status;
}

// Hands the request over for good: the lower driver sees the same parameters and completes it, so
// the caller must not complete it again.
NTSTATUS PassDown(DEVICE_OBJECT* device, IRP* irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Ext(device)->LowerDeviceObject, irp);
}

// --- Firmware download ---------------------------------------------------------------------

NTSTATUS WriteControllerRam(DEVICE_OBJECT* device, URB* urb, USHORT address, const UCHAR* data,
                            ULONG length) {
    // One block serves many writes in a row, so whatever the previous transfer left in it is
    // cleared first.
    std::memset(urb, 0, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    // The target address travels as the request's value and the index is 0. The transfer flags are
    // 0, meaning host to device, so the data is only read and the const_cast does not lead to a
    // write.
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, kFirmwareLoadRequest,
                          address, 0, const_cast<UCHAR*>(data), nullptr, length, nullptr);
    return SubmitUrb(device, urb);
}

// Holds the core in reset, writes the data records, then releases it. `requests` counts what was
// sent: an image with three data records gives 1 + 3 + 1 = 5, and a failure on the second record
// gives 3. The result is the status of the records.
NTSTATUS DownloadFirmware(DEVICE_OBJECT* device, std::span<const FirmwareRecord> image,
                          int* requests) {
    *requests = 0;
    auto* urb = static_cast<URB*>(Allocate(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    const UCHAR hold = 1, run = 0;
    // The hold's own outcome does not matter: a module that missed it fails the first record.
    WriteControllerRam(device, urb, kCpucsAddress, &hold, 1);
    ++*requests;
    NTSTATUS status = STATUS_SUCCESS;
    for (const FirmwareRecord& record : image) {
        // The first record of another type ends the image; nothing after it is sent.
        if (record.Type != kFirmwareRecordData) break;
        status = WriteControllerRam(device, urb, record.Address, record.Data, record.Length);
        ++*requests;
        if (!NT_SUCCESS(status)) {
            // The core stays held in reset: half a program must never run.
            ExFreePool(urb);
            return status;
        }
    }
    // The release reuses the request block before it goes back to the pool.
    WriteControllerRam(device, urb, kCpucsAddress, &run, 1);
    ++*requests;
    ExFreePool(urb);
    return status;
}

// --- Start --------------------------------------------------------------------------------------

NTSTATUS ReadDescriptor(DEVICE_OBJECT* device, UCHAR type, PVOID buffer, ULONG length,
                        ULONG* received) {
    // Reads the descriptor with index 0 and language 0. `received` may be null; otherwise it gets
    // the length the lower driver reported, or 0 on failure.
    auto* urb = static_cast<URB*>(Allocate(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer,
                                 nullptr, length, nullptr);
    NTSTATUS status = SubmitUrb(device, urb);
    if (received)
        *received = NT_SUCCESS(status) ? urb->UrbControlDescriptorRequest.TransferBufferLength : 0;
    ExFreePool(urb);
    return status;
}

// Reads the configuration descriptor, selects its first interface setting and publishes a copy of
// the resulting pipe information. Until that copy is stored, DispatchDeviceControl refuses
// requests.
NTSTATUS ConfigureDevice(DEVICE_OBJECT* device) {
    DEVICE_EXTENSION* ext = Ext(device);
    const ULONG headLength = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    auto* head = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(Allocate(headLength + 16));
    if (!head) return STATUS_INSUFFICIENT_RESOURCES;
    // The full size is known only to the device, so the fixed head is read first for its
    // wTotalLength and the whole set is read in a second request.
    NTSTATUS status =
        ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, head, headLength, nullptr);
    if (!NT_SUCCESS(status)) {
        ExFreePool(head);
        return status;
    }
    const ULONG total = head->wTotalLength;
    ExFreePool(head);

    auto* config = static_cast<USB_CONFIGURATION_DESCRIPTOR*>(Allocate(total + 16));
    if (!config) return STATUS_INSUFFICIENT_RESOURCES;
    status = ReadDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, config, total, nullptr);
    if (!NT_SUCCESS(status)) {
        ExFreePool(config);
        return status;
    }
    // What came back may disagree with the first read; the parser must stay inside the block.
    if (config->wTotalLength > total) config->wTotalLength = static_cast<USHORT>(total);

    // Looks for interface 0 with alternate setting 0; the -1 values accept whatever class,
    // subclass and protocol it has.
    USB_INTERFACE_DESCRIPTOR* interface =
        USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1);
    if (!interface) {
        ExFreePool(config);
        return STATUS_UNSUCCESSFUL;
    }
    // The empty second entry marks the end of the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{interface, nullptr}, {nullptr, nullptr}};
    URB* urb = USBD_CreateConfigurationRequestEx(config, list);
    if (!urb) {
        ExFreePool(config);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This points into the request block, so it is valid only until `urb` is freed. That is why
    // the result is copied further down.
    USBD_INTERFACE_INFORMATION* info = list[0].Interface;
    USBD_PIPE_INFORMATION* pipes = info->Pipes;
    // The limit has to be in place before the request is sent. BulkTransfer later checks each
    // length against the limit in the published copy.
    for (UCHAR i = 0; i < interface->bNumEndpoints; ++i)
        pipes[i].MaximumTransferSize = kQmusbMaxTransferSize;
    status = SubmitUrb(device, urb);
    if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
        ext->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        // Length covers the pipe entries that follow the fixed part, so one copy takes them all.
        // The extension owns the copy until removal.
        auto* copy = static_cast<USBD_INTERFACE_INFORMATION*>(Allocate(info->Length));
        if (copy) {
            std::memcpy(copy, info, info->Length);
            StoreInterfaceInfo(ext, copy);
        } else {
            KdLog("%s: no memory for the interface information; requests will fail",
                  QmusbDeviceName(device).c_str());
        }
    }
    ExFreePool(urb);
    ExFreePool(config);
    return status;
}

// Runs after the lower driver has started the device, since the descriptor reads already need it
// to answer.
NTSTATUS StartDevice(DEVICE_OBJECT* device) {
    DEVICE_EXTENSION* ext = Ext(device);
    const std::string name = QmusbDeviceName(device);
    auto* descriptor = static_cast<USB_DEVICE_DESCRIPTOR*>(Allocate(sizeof(USB_DEVICE_DESCRIPTOR)));
    if (!descriptor) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ReadDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, descriptor,
                                     sizeof(USB_DEVICE_DESCRIPTOR), nullptr);
    if (!NT_SUCCESS(status)) {
        ExFreePool(descriptor);
        KdLog("%s: start failed: device descriptor not read, status 0x%08X", name.c_str(),
              unsigned(status));
        return status;
    }
    // From here the extension owns the descriptor. The failure path below therefore leaves it in
    // place for removal to free.
    ext->DeviceDescriptor = descriptor;

    status = ConfigureDevice(device);
    if (!NT_SUCCESS(status)) {
        KdLog("%s: start failed: configuration, status 0x%08X", name.c_str(), unsigned(status));
        return status;
    }
    USBD_INTERFACE_INFORMATION* info = LoadInterfaceInfo(ext);
    KdLog("%s: started: %04x:%04x release %04x, manufacturer string %u, %u pipes", name.c_str(),
          descriptor->idVendor, descriptor->idProduct, descriptor->bcdDevice,
          descriptor->iManufacturer, info ? unsigned(info->NumberOfPipes) : 0u);

    // A module without a manufacturer string index is taken to be lacking its firmware. The
    // download's outcome is logged but does not change the result: the start succeeds once the
    // configuration does.
    if (descriptor->iManufacturer == 0) {
        int requests = 0;
        NTSTATUS download = DownloadFirmware(device, CurrentFirmwareImage(), &requests);
        if (NT_SUCCESS(download)) {
            KdLog("%s: firmware download: %d requests sent", name.c_str(), requests);
        } else {
            KdLog(
                "%s: firmware download failed after %d requests, status 0x%08X; the core stays "
                "held in reset",
                name.c_str(), requests, unsigned(download));
        }
    }
    return status;
}

// --- Dispatch routines -----------------------------------------------------------------------

NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp) {
    // Opens are merely counted, not limited. They take no part in IoCount, so an open handle by
    // itself does not hold up removal.
    InterlockedIncrement(&Ext(device)->OpenCount);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp) {
    InterlockedDecrement(&Ext(device)->OpenCount);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Each request is counted for as long as it is handled here. After the switch the count is given
// back, except for a removal, which has already done so and returns from inside its case.
NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
    DEVICE_EXTENSION* ext = Ext(device);
    IO_STACK_LOCATION* sl = IoGetCurrentIrpStackLocation(irp);
    if (!IncrementIo(device)) {
        irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    NTSTATUS status;
    switch (sl->MinorFunction) {
        case IRP_MN_START_DEVICE:
            // The lower driver has to start first, because StartDevice sends USB requests through
            // it. The request is completed after that work, so its status reports the outcome of
            // both.
            status = ForwardAndWait(device, irp);
            if (NT_SUCCESS(status)) status = StartDevice(device);
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            break;

        case IRP_MN_QUERY_CAPABILITIES: {
            DEVICE_CAPABILITIES* caps = sl->Parameters.DeviceCapabilities.Capabilities;
            if (caps->Version >= 1) {
                // The lower driver fills in the capabilities, so the flag is set on the way back
                // up, where it cannot be overwritten by that.
                status = ForwardAndWait(device, irp);
                if (NT_SUCCESS(status)) caps->SurpriseRemovalOK = 1;
                irp->IoStatus.Status = status;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            } else {
                status = PassDown(device, irp);
            }
            break;
        }

        case IRP_MN_STOP_DEVICE: {
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(device, irp);
            auto* urb = static_cast<URB*>(Allocate(sizeof(_URB_SELECT_CONFIGURATION)));
            if (urb) {
                urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
                urb->UrbSelectConfiguration.Hdr.Length = sizeof(_URB_SELECT_CONFIGURATION);
                // A null descriptor asks for no configuration at all, which leaves the device
                // unconfigured.
                urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
                SubmitUrb(device, urb);
                ExFreePool(urb);
            }
            break;
        }

        case IRP_MN_REMOVE_DEVICE: {
            // Taken now because the log line at the end comes after the extension, and the link
            // name in it, are gone.
            const std::string name = QmusbDeviceName(device);
            KIRQL irql;
            KeAcquireSpinLock(&ext->IoCountLock, &irql);
            ext->Removing = true;
            KeReleaseSpinLock(&ext->IoCountLock, irql);
            // With nothing else running the count is 2 here, the initial 1 plus this request, and
            // drops to 0. With one transfer still under way it is 3 and stops at 1; that
            // transfer's own DecrementIo then sets the event.
            DecrementIo(device);  // this request
            DecrementIo(device);  // the count's initial 1
            // Past this point no counted request is left, so the memory and the device object
            // below can be taken apart.
            KeWaitForSingleObject(&ext->NoIoEvent);

            irp->IoStatus.Status = STATUS_SUCCESS;
            DEVICE_OBJECT* lower = ext->LowerDeviceObject;
            status = PassDown(device, irp);

            ExFreePool(ext->DeviceDescriptor);
            ext->DeviceDescriptor = nullptr;
            USBD_INTERFACE_INFORMATION* info = LoadInterfaceInfo(ext);
            // The pointer is withdrawn before the block is freed, so a control request arriving
            // late finds null and is refused.
            StoreInterfaceInfo(ext, nullptr);
            ExFreePool(info);
            if (ext->LinkCreated) {
                UNICODE_STRING link;
                RtlInitUnicodeString(&link, ext->LinkName);
                IoDeleteSymbolicLink(&link);
                ext->LinkCreated = false;
            }
            IoDetachDevice(lower);
            IoDeleteDevice(device);
            KdLog("%s: removed", name.c_str());
            return status;  // the one request not followed by a decrement
        }

        default:
            status = PassDown(device, irp);
            break;
    }
    DecrementIo(device);
    return status;
}

NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp) {
    if (!IncrementIo(device)) {
        // Called while the request is still this driver's, before it is completed or passed on. It
        // lets the next power request through, so the refusal path needs it as well.
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    PoStartNextPowerIrp(irp);
    NTSTATUS status = PoCallDriver(Ext(device)->LowerDeviceObject, irp);
    DecrementIo(device);
    return status;
}

// --- Control requests ---------------------------------------------------------------------------

NTSTATUS PipeRequest(DEVICE_OBJECT* device, USHORT function, USBD_PIPE_HANDLE pipe) {
    auto* urb = static_cast<URB*>(Allocate(sizeof(_URB_PIPE_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbPipeRequest.Hdr.Function = function;
    urb->UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbPipeRequest.PipeHandle = pipe;
    NTSTATUS status = SubmitUrb(device, urb);
    ExFreePool(urb);
    return status;
}

// Returns the bytes moved, with 0 for every refusal and failure. A zero-length request is refused
// too, so the caller can treat 0 as an error.
ULONG BulkTransfer(DEVICE_OBJECT* device, USBD_INTERFACE_INFORMATION* info, UCHAR pipeIndex,
                   MDL* mdl, ULONG length) {
    if (pipeIndex >= info->NumberOfPipes) return 0;
    USBD_PIPE_INFORMATION& pipe = info->Pipes[pipeIndex];
    // Control and isochronous pipes need other kinds of request blocks and are turned away.
    if (pipe.PipeType != UsbdPipeTypeBulk && pipe.PipeType != UsbdPipeTypeInterrupt) return 0;
    // A zero handle means the pipe was not opened. A length equal to the limit still passes.
    if (pipe.PipeHandle == 0 || length > pipe.MaximumTransferSize) return 0;
    // Without a buffer there is nothing to move, and a bare zero-length packet would reach the
    // module for a request that then reports failure.
    if (!mdl || length == 0) return 0;
    auto* urb = static_cast<URB*>(Allocate(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
    if (!urb) return 0;
    auto& t = urb->UrbBulkOrInterruptTransfer;
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    t.PipeHandle = pipe.PipeHandle;
    // A module may send less than was asked for: a read of 512 bytes that brings 64 succeeds and
    // returns 64.
    t.TransferFlags = USBD_SHORT_TRANSFER_OK;
    // The direction comes from the endpoint, not from the control code. Bit 7 of the address marks
    // an input: 0x82 reads, 0x02 writes.
    if (pipe.EndpointAddress & 0x80) t.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    t.TransferBufferLength = length;
    t.TransferBuffer = nullptr;
    t.TransferBufferMDL = mdl;
    t.UrbLink = nullptr;
    NTSTATUS status = SubmitUrb(device, urb);
    ULONG moved = NT_SUCCESS(status) ? t.TransferBufferLength : 0;
    ExFreePool(urb);
    return moved;
}

NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
    DEVICE_EXTENSION* ext = Ext(device);
    IO_STACK_LOCATION* sl = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // A device that has not been configured, or has been removed, is turned away here without
    // touching the count.
    if (!LoadInterfaceInfo(ext)) {
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    if (!IncrementIo(device)) {
        irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    // Removal cannot free it now that this request is counted; but it may have done so between
    // the first look and the count.
    USBD_INTERFACE_INFORMATION* info = LoadInterfaceInfo(ext);
    const ULONG inLength = sl->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = sl->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;

    if (!info) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        switch (sl->Parameters.DeviceIoControl.IoControlCode) {
            case QMUSB_IOCTL_RESET_PIPE:
            case QMUSB_IOCTL_ABORT_PIPE:
                // The order of the tests matters: the buffer's first byte, the pipe index, is read
                // only once a byte is known to be there. With four pipes, 0 to 3 are accepted.
                if (inLength < 1 || !buffer || buffer[0] >= info->NumberOfPipes) {
                    status = STATUS_INVALID_PARAMETER;
                } else {
                    const bool reset =
                        sl->Parameters.DeviceIoControl.IoControlCode == QMUSB_IOCTL_RESET_PIPE;
                    status = PipeRequest(device,
                                         reset ? URB_FUNCTION_RESET_PIPE : URB_FUNCTION_ABORT_PIPE,
                                         info->Pipes[buffer[0]].PipeHandle);
                }
                break;

            case QMUSB_IOCTL_GET_FRAME_NUMBER: {
                if (outLength < 4 || !buffer) {
                    status = STATUS_INVALID_PARAMETER;
                    break;
                }
                ULONG frame = 0;
                auto* urb = static_cast<URB*>(Allocate(sizeof(_URB_GET_CURRENT_FRAME_NUMBER)));
                if (urb) {
                    urb->UrbGetCurrentFrameNumber.Hdr.Function =
                        URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
                    urb->UrbGetCurrentFrameNumber.Hdr.Length =
                        sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
                    if (NT_SUCCESS(SubmitUrb(device, urb)))
                        frame = urb->UrbGetCurrentFrameNumber.FrameNumber;
                    ExFreePool(urb);
                }
                std::memcpy(buffer, &frame, 4);
                // The number stays 0 when the block could not be allocated or the request failed;
                // the caller then gets STATUS_UNSUCCESSFUL and no bytes.
                if (frame == 0) {
                    status = STATUS_UNSUCCESSFUL;
                } else {
                    information = 4;
                }
                break;
            }

            case QMUSB_IOCTL_GET_INTERFACE_INFO: {
                // A shorter output buffer gets the start of the block, never more than it holds.
                ULONG n = std::min<ULONG>(info->Length, buffer ? outLength : 0);
                if (n) std::memcpy(buffer, info, n);
                information = n;
                break;
            }

            case QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR: {
                ULONG n = std::min<ULONG>(sizeof(USB_DEVICE_DESCRIPTOR), buffer ? outLength : 0);
                ULONG received = 0;
                // Asks the module again instead of copying the descriptor kept at the start. A
                // failed read shows as zero bytes returned, with the status still a success.
                if (n) ReadDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, buffer, n, &received);
                information = received;
                break;
            }

            case QMUSB_IOCTL_BULK_READ:
            case QMUSB_IOCTL_BULK_WRITE:
                if (inLength < 1 || !buffer) {
                    status = STATUS_INVALID_PARAMETER;
                } else {
                    // The input buffer carries just the pipe index. The data lies in the caller's
                    // output buffer, described by the MDL, for both directions, which is why
                    // outLength is the transfer length even for a write.
                    information = BulkTransfer(device, info, buffer[0], irp->MdlAddress, outLength);
                    if (information == 0) status = STATUS_UNSUCCESSFUL;
                }
                break;

            default:
                status = STATUS_INVALID_PARAMETER;
                break;
        }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    DecrementIo(device);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// --- Add device ------------------------------------------------------------------------------

void Unload(DRIVER_OBJECT*) {}

// Tries the numbers from 1 upwards and takes the first for which both the device and its link can
// be created, so a number freed by a removal is used again.
NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* physical) {
    WCHAR deviceName[] = L"\\Device\\QMUSB-0";
    WCHAR linkName[] = L"\\DosDevices\\QMUSB-0";
    // The link name is 19 characters plus the terminator, exactly 20, so the copy into the
    // extension below just fits.
    static_assert(sizeof(linkName) / sizeof(WCHAR) <= 20, "the link name fits LinkName");
    DEVICE_OBJECT* device = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (int n = 1; n <= kQmusbMaxDevices; ++n) {
        // The terminator is the last element, so size - 2 is the digit. There is room for a single
        // digit, which limits the numbers to 9.
        deviceName[std::size(deviceName) - 2] = static_cast<WCHAR>(L'0' + n);
        linkName[std::size(linkName) - 2] = static_cast<WCHAR>(L'0' + n);
        UNICODE_STRING name, link;
        RtlInitUnicodeString(&name, deviceName);
        RtlInitUnicodeString(&link, linkName);
        status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0,
                                false, &device);
        if (!NT_SUCCESS(status)) continue;
        status = IoCreateSymbolicLink(&link, &name);
        if (NT_SUCCESS(status)) break;
        // Without its link nobody could reach or remove the device: the number counts as taken.
        IoDeleteDevice(device);
        device = nullptr;
    }
    // The status here is that of the last number tried.
    if (!device) {
        KdLog("add device: no free device number (QMUSB-1 to QMUSB-%d), status 0x%08X",
              kQmusbMaxDevices, unsigned(status));
        return status;
    }

    DEVICE_EXTENSION* ext = Ext(device);
    std::memcpy(ext->LinkName, linkName, sizeof(linkName));
    ext->LinkCreated = true;
    ext->OpenCount = 0;
    ext->ConfigurationHandle = 0;
    ext->DeviceDescriptor = nullptr;
    StoreInterfaceInfo(ext, nullptr);
    KeInitializeSpinLock(&ext->IoCountLock);

    device->Flags &= ~DO_DEVICE_INITIALIZING;
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;

    ext->PhysicalDeviceObject = physical;
    // SubmitUrb, PassDown and the power path send their requests to this device.
    ext->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, physical);

    ext->LastUrbStatus = 0;
    // The initial 1 stands for the device itself and keeps the count above zero between requests;
    // removal gives it up.
    ext->IoCount = 1;
    KeInitializeEvent(&ext->NoIoEvent, NotificationEvent, false);
    return STATUS_SUCCESS;
}

}  // namespace

// Just registers the entry points. Work on a device begins when AddDevice is called for it.
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING*) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

// The span is stored, not the records, so their memory must stay valid while downloads may use it.
// An empty span brings back the built-in image. The change takes effect at the next download.
void QmusbSetFirmwareImage(std::span<const FirmwareRecord> image) {
    std::lock_guard lock(imageMutex);
    imageOverride = image;
}

// Gives the part of the link name after the last backslash: "\DosDevices\QMUSB-2" becomes
// "QMUSB-2". The narrowing cast is fine because AddDevice builds the name from plain ASCII.
std::string QmusbDeviceName(DEVICE_OBJECT* device) {
    const WCHAR* link = Ext(device)->LinkName;
    std::string name;
    const WCHAR* last = std::wcsrchr(link, L'\\');
    for (const WCHAR* c = last ? last + 1 : link; *c; ++c) name.push_back(static_cast<char>(*c));
    return name;
}

}  // namespace orvo::qmusb
