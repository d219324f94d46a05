#include "descriptors.h"

#include "../qm_protocol.h"

#define LO(x) ((unsigned char)((x)&0xFF))
#define HI(x) ((unsigned char)(((x) >> 8) & 0xFF))

// clang-format off
__code const unsigned char device_descriptor[DESC_DEVICE_LENGTH] = {
    DESC_DEVICE_LENGTH, 0x01,                       /* device */
    0x00, 0x01,                                     /* USB 1.00 */
    0x00, 0x00, 0x00,                               /* class etc. given per interface */
    64,                                             /* endpoint 0 packet size */
    LO(QM_USB_VENDOR_ID), HI(QM_USB_VENDOR_ID),
    LO(QM_USB_PRODUCT_ID), HI(QM_USB_PRODUCT_ID),
    LO(QM_FIRMWARE_RELEASE), HI(QM_FIRMWARE_RELEASE),
    QM_MANUFACTURER_STRING_INDEX,                   /* not 0: the driver downloads nothing */
    0,                                              /* no product string */
    QM_SERIAL_STRING_INDEX,
    1,                                              /* one configuration */
};

/* Configuration, interface and endpoints in one piece, as GET_DESCRIPTOR returns them. */
__code const unsigned char configuration_descriptor[DESC_CONFIGURATION_TOTAL] = {
    9, 0x02, LO(DESC_CONFIGURATION_TOTAL), HI(DESC_CONFIGURATION_TOTAL),
    1,                                              /* one interface */
    1,                                              /* configuration value */
    0,                                              /* no string */
    0xA0,                                           /* bus-powered, remote wake-up */
    0x30,                                           /* 96 mA */

    9, 0x04, 0, 0,                                  /* interface 0, alternate setting 0 */
    2,                                              /* two endpoints */
    0xFF, 0x00, 0x00,                               /* vendor-specific */
    0,                                              /* no string */

    7, 0x05, QM_EP_REPLY_IN, 0x02,                  /* bulk IN: replies */
    LO(QM_PACKET_SIZE), HI(QM_PACKET_SIZE), 0,

    7, 0x05, QM_EP_COMMAND_OUT, 0x02,               /* bulk OUT: commands */
    LO(QM_PACKET_SIZE), HI(QM_PACKET_SIZE), 0,
};

static __code const unsigned char string_languages[] = {4, 0x03, 0x09, 0x04}; /* US English */
static __code const unsigned char string_manufacturer[] = {
    10, 0x03, 'O', 0, 'r', 0, 'v', 0, 'o', 0,
};
static __code const unsigned char string_serial[] = {
    18, 0x03, 'Q', 0, 'M', 0, '4', 0, '2', 0, '0', 0, '0', 0, '-', 0, '1', 0,
};
// clang-format on

__code const unsigned char* __code const string_descriptors[DESC_STRING_COUNT] = {
    string_languages,
    string_manufacturer,
    string_serial,
};
