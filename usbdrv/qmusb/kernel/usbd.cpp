/*
 * Fills in USB request blocks and walks configuration descriptors for a function driver; nothing
 * here sends a request. To configure a device, a driver finds its interfaces with the parser, puts
 * them in a list that ends with a null descriptor, and has the last function turn the list into
 * one pool-allocated URB. The two control-request builders write into a URB that the caller owns.
 * No state is kept between calls.
 */
#include <cstring>

#include "usb.h"

namespace orvo::kernel {

// Status, UsbdFlags and the reserved fields are not written and keep what the caller's block held.
void UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptorType, UCHAR index,
                                  USHORT languageId, PVOID transferBuffer, MDL* transferMdl,
                                  ULONG transferLength, URB* link) {
    auto& r = urb->UrbControlDescriptorRequest;
    r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r.Hdr.Length = length;
    r.TransferBufferLength = transferLength;
    r.TransferBuffer = transferBuffer;
    r.TransferBufferMDL = transferMdl;
    r.DescriptorType = descriptorType;
    r.Index = index;
    r.LanguageId = languageId;
    r.UrbLink = link;
}

// The function code is a parameter because vendor and class requests share this layout. The data
// direction travels in transferFlags.
void UsbBuildVendorRequest(URB* urb, USHORT function, USHORT length, ULONG transferFlags,
                           UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                           PVOID transferBuffer, MDL* transferMdl, ULONG transferLength,
                           URB* link) {
    auto& r = urb->UrbControlVendorClassRequest;
    r.Hdr.Function = function;
    r.Hdr.Length = length;
    r.TransferFlags = transferFlags;
    r.RequestTypeReservedBits = reservedBits;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    r.TransferBuffer = transferBuffer;
    r.TransferBufferMDL = transferMdl;
    r.TransferBufferLength = transferLength;
    r.UrbLink = link;
}

// To find further matches, pass a `start` beyond the descriptor last returned; passing that one
// again returns it again.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(
    USB_CONFIGURATION_DESCRIPTOR* configuration, PVOID start, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol) {
    auto* base = reinterpret_cast<UCHAR*>(configuration);
    const std::size_t total = configuration->wTotalLength;
    // `start` must lie inside the configuration block, since it is turned into an offset from its
    // beginning.
    std::size_t at = static_cast<std::size_t>(static_cast<UCHAR*>(start) - base);
    // The criteria are wider than the fields, so -1 cannot be confused with a real value: class
    // 0xFF is asked for as 255.
    auto matches = [](LONG want, UCHAR have) { return want == -1 || want == have; };
    // Every descriptor must fit inside the total length; a zero length would loop forever.
    while (at + 2 <= total) {
        const UCHAR length = base[at];
        // A malformed descriptor ends the search, because the position of the next one is then
        // unknown.
        if (length < 2 || at + length > total) return nullptr;
        // Longer interface descriptors are accepted; one shorter than 9 bytes is stepped over.
        if (base[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
            length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(base + at);
            if (matches(interfaceNumber, i->bInterfaceNumber) &&
                matches(alternateSetting, i->bAlternateSetting) &&
                matches(interfaceClass, i->bInterfaceClass) &&
                matches(interfaceSubClass, i->bInterfaceSubClass) &&
                matches(interfaceProtocol, i->bInterfaceProtocol))
                return i;
        }
        at += length;
    }
    return nullptr;
}

URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                       USBD_INTERFACE_LIST_ENTRY* list) {
    std::size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (auto* e = list; e->InterfaceDescriptor; ++e)
        size += InterfaceInformationSize(e->InterfaceDescriptor->bNumEndpoints);
    // With 64-bit pointers the blocks start at 36, so an interface with three pipes needs 36 + 76
    // = 112 bytes. An empty list or one without endpoints is raised to the 72 bytes of the
    // declared struct.
    size = std::max(size, sizeof(_URB_SELECT_CONFIGURATION));
    auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdPoolTag));
    if (!urb) return nullptr;
    auto& select = urb->UrbSelectConfiguration;
    select.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    select.Hdr.Length = static_cast<USHORT>(size);
    select.ConfigurationDescriptor = configuration;
    auto* at = reinterpret_cast<UCHAR*>(&select.Interface);
    // Must visit the same entries as the sizing loop above, or the blocks would overrun the
    // allocation.
    for (auto* e = list; e->InterfaceDescriptor; ++e) {
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(at);
        const UCHAR pipes = e->InterfaceDescriptor->bNumEndpoints;
        info->Length = static_cast<USHORT>(InterfaceInformationSize(pipes));
        info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (UCHAR p = 0; p < pipes; ++p) {
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[p].PipeFlags = 0;
        }
        e->Interface = info;
        // The blocks lie back to back: after one with two pipes the next starts 56 bytes on.
        at += info->Length;
    }
    // The URB passes to the caller, and the Interface pointers in `list` last as long as it does.
    return urb;
}

}  // namespace orvo::kernel
