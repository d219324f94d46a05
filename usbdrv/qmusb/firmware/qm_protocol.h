/*
 * The command protocol between the module API library (host, C++) and the module firmware
 * (8051, SDCC C). Both sides include this one file, so command codes, record selectors and
 * record sizes cannot drift apart. Plain C: no C++-only syntax, no host-only headers.
 *
 * The prose description of the protocol (endpoints, framing, who guarantees that a reply fits)
 * heads src/protocol.c, next to the code that serves it.
 */
#ifndef QM_PROTOCOL_H
#define QM_PROTOCOL_H

/* A size check that both compilers understand: static_assert in C++, _Static_assert in C11 and
 * SDCC. */
#if defined(__cplusplus)
#define QM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Bulk endpoints of the module's one interface, and their packet size (full-speed bulk). */
#define QM_EP_REPLY_IN 0x82    /* replies, module to host (the host's pipe 0) */
#define QM_EP_COMMAND_OUT 0x02 /* commands and their data, host to module (the host's pipe 1) */
#define QM_PACKET_SIZE 64

/* USB identity of the module once its firmware runs. The identifiers are placeholders until the
 * module maker's own are assigned; the device release is what the library reports as the base
 * unit's revision level. The boot code's own descriptor has manufacturer string index 0, the
 * firmware's has 1: that difference is how the driver tells whether to download. */
#define QM_USB_VENDOR_ID 0x1209
#define QM_USB_PRODUCT_ID 0x0001
#define QM_FIRMWARE_RELEASE 0x0001
#define QM_MANUFACTURER_STRING_INDEX 1
#define QM_SERIAL_STRING_INDEX 2

/* Command codes: the first byte of every command packet. */
#define QM_CMD_WRITE_WORD 0xC0
#define QM_CMD_WRITE_BLOCK 0xC1
#define QM_CMD_READ_WORD 0xC2
#define QM_CMD_READ_BLOCK 0xC3
#define QM_CMD_READ_STATUS 0xC4
#define QM_CMD_READ_RECORD 0xC5
#define QM_CMD_PROGRAM_RECORD 0xC6
#define QM_CMD_USR_CONFIG 0xC7
#define QM_CMD_USR_WRITE 0xC8
#define QM_CMD_USR_READ 0xC9
#define QM_CMD_FPGA_LOAD 0xCA
#define QM_CMD_FPGA_DONE 0xCB
#define QM_CMD_FIRST QM_CMD_WRITE_WORD
#define QM_CMD_LAST QM_CMD_FPGA_DONE

/* Length of each command packet (the first write of an exchange). */
#define QM_LEN_WRITE_WORD 4     /* code, module address, word low, word high */
#define QM_LEN_WRITE_BLOCK 5    /* code, module address, options, count low, count high */
#define QM_LEN_READ_WORD 2      /* code, module address */
#define QM_LEN_READ_BLOCK 5     /* code, module address, options, count low, count high */
#define QM_LEN_READ_STATUS 1    /* code */
#define QM_LEN_READ_RECORD 2    /* code, record selector */
#define QM_LEN_PROGRAM_RECORD 2 /* code, record selector; the record follows in later packets */
#define QM_LEN_USR_CONFIG 2     /* code, value */
#define QM_LEN_USR_WRITE 2      /* code, value */
#define QM_LEN_USR_READ 1       /* code */
#define QM_LEN_FPGA_LOAD 3      /* code, size low, size high; the data follow in later packets */
#define QM_LEN_FPGA_DONE 1      /* code */

/* Reply lengths of the commands with a fixed-size reply. */
#define QM_REPLY_READ_WORD 2
#define QM_REPLY_READ_STATUS 1
#define QM_REPLY_USR_READ 1
#define QM_REPLY_FPGA_DONE 1

/* Block transfers: the host library sends at most this many words per call. The firmware itself
 * streams packet by packet and accepts any 16-bit count. */
#define QM_MAX_BLOCK_WORDS 2048
/* Read-block options byte. */
#define QM_OPT_STOP_ON_NO_DATA 0x01  /* stop early when port C line 2 (data available) is low */
#define QM_OPT_CLEAR_HIGH_BYTES 0x02 /* host side only */
#define QM_OPT_CLEAR_LOW_BYTES 0x04  /* host side only */

/* Status byte of QM_CMD_READ_STATUS. */
#define QM_STATUS_PC0_LOW 0x01
#define QM_STATUS_PC1_LOW 0x02
#define QM_STATUS_NO_DATA 0x04 /* port C line 2 low: no data available */
#define QM_STATUS_PC3_LOW 0x08
#define QM_STATUS_PA0_LOW 0x10
#define QM_STATUS_PA1_HIGH 0x20
#define QM_STATUS_PA2_LOW 0x40
#define QM_STATUS_PA3_LOW 0x80

/* Stored records: the second byte of QM_CMD_READ_RECORD and QM_CMD_PROGRAM_RECORD. */
#define QM_RECORD_DEVICE_CODES 1
#define QM_RECORD_IDENTITY 2
#define QM_RECORD_CALIBRATION 3

#define QM_RECORD_SIZE_DEVICE_CODES 8
#define QM_RECORD_SIZE_IDENTITY 94
#define QM_RECORD_SIZE_CALIBRATION 128
#define QM_RECORD_SIZE_MAX QM_RECORD_SIZE_CALIBRATION

/* The device-code record's character is the module's EEPROM layout marker. With this value the
 * identity and calibration records live in the boot EEPROM (two-wire address 0x50) beside the
 * device codes; with any other value they live in a second EEPROM at 0x51. */
#define QM_LAYOUT_MARKER_SINGLE_EEPROM 'S'

/* The identity record's signature; a record without it was never programmed. */
#define QM_IDENTITY_SIGNATURE_0 'Q'
#define QM_IDENTITY_SIGNATURE_1 'M'

/* Record layouts, byte arrays only so that both compilers lay them out without padding. */
typedef struct qm_device_code_record {
    unsigned char code1[2]; /* USB vendor identifier at power-up, low byte first */
    unsigned char code2[2]; /* USB product identifier at power-up, low byte first */
    unsigned char code3[2]; /* USB device release at power-up, low byte first */
    char marker;            /* EEPROM layout marker */
    unsigned char zero;
} qm_device_code_record;

typedef struct qm_identity_record {
    char signature[2]; /* "QM" once programmed */
    unsigned char zero;
    char field1[9];  /* up to 8 characters and a zero byte */
    char field2[25]; /* up to 24 characters and a zero byte */
    char field3[6];  /* up to 5 characters and a zero byte */
    char field4[51]; /* up to 50 characters and a zero byte */
} qm_identity_record;

typedef struct qm_calibration_record {
    unsigned char bytes[QM_RECORD_SIZE_CALIBRATION]; /* opaque to library and firmware */
} qm_calibration_record;

QM_STATIC_ASSERT(sizeof(qm_device_code_record) == QM_RECORD_SIZE_DEVICE_CODES,
                 "device-code record is 8 bytes");
QM_STATIC_ASSERT(sizeof(qm_identity_record) == QM_RECORD_SIZE_IDENTITY,
                 "identity record is 94 bytes");
QM_STATIC_ASSERT(sizeof(qm_calibration_record) == QM_RECORD_SIZE_CALIBRATION,
                 "calibration record is 128 bytes");
/* Every record fits the firmware's one record buffer. */
QM_STATIC_ASSERT(QM_RECORD_SIZE_DEVICE_CODES <= QM_RECORD_SIZE_MAX &&
                     QM_RECORD_SIZE_IDENTITY <= QM_RECORD_SIZE_MAX,
                 "record buffer holds every record");
/* Every command packet fits in one bulk packet, so a command never spans two packets. */
QM_STATIC_ASSERT(QM_LEN_WRITE_BLOCK <= QM_PACKET_SIZE && QM_LEN_READ_BLOCK <= QM_PACKET_SIZE,
                 "command packets fit one bulk packet");
/* The library's largest block read (2 bytes a word) stays within one 16-bit byte count. */
QM_STATIC_ASSERT(2L * QM_MAX_BLOCK_WORDS <= 65535L, "block byte count fits 16 bits");

#endif /* QM_PROTOCOL_H */
