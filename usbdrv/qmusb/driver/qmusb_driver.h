// KXQMUSB, the function driver of the acquisition module, on the daemon's kernel layer: device
// creation and naming (QMUSB-1 to QMUSB-4), open and close, plug and play and power, the count
// of requests in progress, the USB configuration, the firmware download into the module's
// controller and the seven device-control requests of the module library.
#pragma once

#include <span>

#include "firmware_image.h"
#include "kernel.h"
#include "usb.h"

namespace orvo::qmusb {

using namespace orvo::kernel;

// Every block the driver allocates carries this tag: "Wdm " (the last character a blank).
inline constexpr ULONG kQmusbPoolTag = PoolTag('W', 'd', 'm', ' ');

inline constexpr int kQmusbMaxDevices = 4;
inline constexpr ULONG kQmusbMaxTransferSize = 65535;
inline constexpr USHORT kCpucsAddress = 0x7F92;      // the controller's CPU control register
inline constexpr UCHAR kFirmwareLoadRequest = 0xA0;  // the controller's own RAM-write request

struct DEVICE_EXTENSION {
    DEVICE_OBJECT* PhysicalDeviceObject;
    DEVICE_OBJECT* LowerDeviceObject;
    BOOLEAN LinkCreated;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USB_DEVICE_DESCRIPTOR* DeviceDescriptor;
    // Written by start and removal, read by every control request on other threads.
    USBD_INTERFACE_INFORMATION* InterfaceInfo;
    LONG OpenCount;
    WCHAR LinkName[20];
    USBD_STATUS LastUrbStatus;
    LONG IoCount;
    KSPIN_LOCK IoCountLock;
    KEVENT NoIoEvent;
    BOOLEAN Removing;
};

// Fills in the dispatch table and the add-device routine.
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);

// The image the driver downloads: the firmware built into it, unless a test has put another in
// its place (an empty span restores the built-in one).
void QmusbSetFirmwareImage(std::span<const FirmwareRecord> image);

// "QMUSB-n" of a device object of this driver, for logs.
std::string QmusbDeviceName(DEVICE_OBJECT* device);

}  // namespace orvo::qmusb
