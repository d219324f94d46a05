// USB request blocks (URBs) and the USB descriptor layouts, as a function driver hands them to the
// USB bus driver below it with IOCTL_INTERNAL_USB_SUBMIT_URB, plus the two configuration helpers
// (descriptor parser, configuration-request builder).
//
// Handles (configuration, interface, pipe) are 32-bit values here, so that the interface
// information block keeps its compact layout: a 16-byte head and 20 bytes per pipe, which is
// also what a client receives for QMUSB_IOCTL_GET_INTERFACE_INFO.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"

namespace orvo::kernel {

// Equals CTL_CODE(FILE_DEVICE_UNKNOWN, 0, METHOD_NEITHER, 0), that is 0x22 << 16 | 3. The URB
// pointer goes in Parameters.Others.Argument1, which does not overlap IoControlCode, so one stack
// location can hold both.
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;

using USBD_STATUS = LONG;
// Keeps the bit pattern, so codes from 0x80000000 up become negative, which is what USBD_SUCCESS
// tests. 0xC0000004 becomes -1073741820.
constexpr USBD_STATUS UsbdStatus(std::uint32_t v) {
    return static_cast<USBD_STATUS>(v);
}
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = UsbdStatus(0xC0000004);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = UsbdStatus(0xC0000005);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = UsbdStatus(0xC000000C);
inline constexpr USBD_STATUS USBD_STATUS_TIMEOUT = UsbdStatus(0xC0006000);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = UsbdStatus(0xC0007000);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = UsbdStatus(0xC0010000);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = UsbdStatus(0x80000200);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = UsbdStatus(0x80000300);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = UsbdStatus(0x80000600);
// USBD_STATUS and NTSTATUS are the same signed 32-bit type, so the compiler does not notice when a
// URB status and a request status are mixed up.
inline bool USBD_SUCCESS(USBD_STATUS s) {
    return s >= 0;
}

// The function code tells which member of the URB union is in use. This one is zero, so a
// zero-filled URB already reads as a select-configuration request without a descriptor, which
// means deconfigure; set Function before submitting.
inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
inline constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
inline constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
inline constexpr USHORT URB_FUNCTION_RESET_PIPE = 0x001E;

inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
// A flag bit to be combined with the direction: an IN transfer that may end with fewer bytes than
// asked for carries 1 | 2 = 3.
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

// Descriptor types stand in the second byte of each descriptor, where the parser reads them before
// it picks a layout.
inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 4;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

#pragma pack(push, 1)
// The descriptor structs are packed because they are laid directly over the bytes a device
// returns.
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Covers this descriptor and all interface and endpoint descriptors behind it. The parser
    // takes it as the end of the readable block, so the buffer must really hold that many bytes.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Bit 7 is the direction: 0x81 is IN endpoint 1, 0x01 is OUT endpoint 1.
    UCHAR bEndpointAddress;
    // The low two bits are the transfer type, numbered as in USBD_PIPE_TYPE: 2 is bulk, 3 is
    // interrupt.
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
#pragma pack(pop)
// Catches lost packing at compile time: the endpoint descriptor would grow from 7 to 8 bytes and
// the configuration descriptor from 9 to 10.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18 && sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9 &&
                  sizeof(USB_INTERFACE_DESCRIPTOR) == 9 && sizeof(USB_ENDPOINT_DESCRIPTOR) == 7,
              "USB descriptor sizes");

using USBD_CONFIGURATION_HANDLE = ULONG;
using USBD_INTERFACE_HANDLE = ULONG;
using USBD_PIPE_HANDLE = ULONG;

// The fixed underlying type keeps PipeType at four bytes, which the 20-byte pipe layout depends
// on.
enum USBD_PIPE_TYPE : ULONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};

// A block of variable length: Pipes has NumberOfPipes entries, although one is declared. Step from
// one block to the next by Length, not by sizeof, which is 36 and right for a single pipe alone.
struct USBD_INTERFACE_INFORMATION {
    USHORT Length;  // of the whole block, pipes included
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20, "pipe information is 20 bytes");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 16, "interface head is 16 bytes");
// Three pipes take 16 + 20 * 3 = 76 bytes; an interface without endpoints still takes its 16-byte
// head.
inline constexpr std::size_t InterfaceInformationSize(std::size_t pipes) {
    return 16 + 20 * pipes;
}

// The caller fills InterfaceDescriptor and ends the list with an entry where it is null. Interface
// is an output that points into the request URB, so it must not be used after that URB is freed.
struct USBD_INTERFACE_LIST_ENTRY {
    USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;
    USBD_INTERFACE_INFORMATION* Interface;
};

// Each request layout begins with this header, so Function and Status can be reached through
// UrbHeader whichever request the URB holds.
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;  // none: deconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Starts the run of interface blocks. The second block begins Interface.Length bytes after
    // this one, beyond the declared struct if need be, so the allocation must be sized from the
    // interfaces.
    USBD_INTERFACE_INFORMATION Interface;  // one block per interface follows
};

struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// The buffer length sits at a different offset here than in the control requests (32 against 36
// with 64-bit pointers), so read it through the member that fits Function.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    _URB_HCD_AREA hca;
};

// Matches the vendor request field for field up to hca, except that Reserved0 stands where that
// one has TransferFlags. LanguageId matters for string descriptors.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    MDL* TransferBufferMDL;
    struct _URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// With 64-bit pointers this is 136 bytes, set by the control requests. A select-configuration URB
// from pool can be smaller (72 bytes for one interface with one pipe) or larger, so do not copy or
// clear one by sizeof(URB).
struct _URB {
    union {
        _URB_HEADER UrbHeader;
        _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        _URB_PIPE_REQUEST UrbPipeRequest;
        _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
};
using URB = _URB;

// Request builders, as the function driver fills its URBs.
void UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptorType, UCHAR index,
                                  USHORT languageId, PVOID transferBuffer, MDL* transferMdl,
                                  ULONG transferLength, URB* link);
void UsbBuildVendorRequest(URB* urb, USHORT function, USHORT length, ULONG transferFlags,
                           UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                           PVOID transferBuffer, MDL* transferMdl, ULONG transferLength, URB* link);

// The first interface descriptor at or after `start` that matches every criterion given (-1:
// any value), or none.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(
    USB_CONFIGURATION_DESCRIPTOR* configuration, PVOID start, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol);
// A select-configuration URB for the interfaces of `list` (ended by an entry without a
// descriptor), from pool; each entry's Interface then points into the URB. None when out of pool.
URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                       USBD_INTERFACE_LIST_ENTRY* list);
// PoolTag puts the first letter in the lowest byte, giving 0x44425355. Configuration URBs are
// counted under this tag until they are freed.
inline constexpr ULONG kUsbdPoolTag = PoolTag('U', 'S', 'B', 'D');

}  // namespace orvo::kernel
