/*
 * The module board as the firmware drives it: the external-bus registers, the port lines and
 * the serial EEPROMs.
 */
#ifndef QM_FW_BOARD_H
#define QM_FW_BOARD_H

/* External bus, reached with MOVX through the RD#/WR# strobes on port C lines 6 and 7. Port B
 * selects the module address that the word registers belong to. */
volatile __xdata __at(0x8000) unsigned char BUS_WORD_LOW;   /* write; FPGA configuration data */
volatile __xdata __at(0x8001) unsigned char BUS_WORD_HIGH;  /* write */
volatile __xdata __at(0x8002) unsigned char BUS_READ_LOW;   /* read */
volatile __xdata __at(0x8003) unsigned char BUS_READ_HIGH;  /* read */
volatile __xdata __at(0x8004) unsigned char BUS_USR_READ;   /* read: user port */
volatile __xdata __at(0x8005) unsigned char BUS_USR_CONFIG; /* write: user port configuration */
volatile __xdata __at(0x8006) unsigned char BUS_USR_WRITE;  /* write: user port output */

/* Port lines. */
#define PA_FPGA_PROGRAM 0x80   /* output, low starts an FPGA configuration */
#define PA_FPGA_DONE 0x40      /* input, high once the FPGA is configured */
#define PC_DATA_AVAILABLE 0x04 /* input, low: no more data */
#define PC_PULSE_LINES 0x30    /* outputs, pulsed low at start */
#define PC_BUS_STROBES 0xC0    /* WR# (line 6) and RD# (line 7) */

/* Serial EEPROMs on the two-wire bus (7-bit addresses). */
#define EEPROM_BOOT                                                                         \
    0x50                    /* 256 bytes, one address byte: boot byte, device codes, layout \
                               marker; identity and calibration in layout 'S' */
#define EEPROM_RECORDS 0x51 /* two address bytes: identity and calibration in other layouts */

/* Places of the stored data. */
#define EE_BOOT_BYTE 0x00       /* 0xB0: the boot code takes its USB identifiers from here */
#define EE_DEVICE_CODES 0x01    /* 8 bytes, the device-code record */
#define EE_LAYOUT_MARKER 0x07   /* the device-code record's character */
#define EE_IDENTITY_SINGLE 0x10 /* identity in the boot EEPROM, layout 'S' */
#define EE_CALIBRATION_SINGLE 0x80
#define EE_IDENTITY_SECOND 0x00 /* identity in the second EEPROM, other layouts */
#define EE_CALIBRATION_SECOND 0x80
#define EE_BOOT_BYTE_VALUE 0xB0

#endif
