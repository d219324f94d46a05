/*
 * The module's command protocol.
 *
 * Endpoints. One vendor-specific interface with two bulk endpoints of 64-byte packets: 0x02
 * (OUT) carries command packets and their data from the host, 0x82 (IN) carries replies.
 * Endpoint 0 serves only the standard device requests.
 *
 * Framing. Each exchange begins with a command packet whose first byte is the command code
 * (0xC0-0xCB, qm_protocol.h) followed by its fixed arguments; counts are 16 bits, low byte
 * first. Commands with data (write block, program record, FPGA load) take it from the packets
 * that follow, as many as the count in the command packet asks for, cut anywhere the host likes:
 * a word may even be split between two packets. The rest of the packet that completes the
 * count is ignored; a further packet would be read as the next command, so the host sends no
 * more than the count (the library always sends exactly that much). A command packet shorter than
 * its command's fixed length, an unknown code and a record selector other than 1, 2 or 3 are
 * dropped without a reply.
 *
 * Replies. A reply is sent in packets of at most 64 bytes; a packet shorter than 64 bytes ends
 * it. A reply that ends exactly on a packet boundary and has the length the host asked for
 * (2 x count for a block read, the record size for a record) needs no ending packet: the host's
 * read is already complete. The only reply that can end early is a block read stopped by the
 * data-available line; when that stop falls exactly at the end of a full packet, a zero-length
 * packet follows so the host's read ends at once instead of waiting for data that will not come.
 *
 * Who guarantees that a reply fits. The host reads each reply with one request for its whole
 * length (2 x count bytes, a record size, or 1 or 2 bytes); the firmware never sends more than
 * that. Replies are built in the endpoint buffer one packet at a time and streamed, so the
 * module needs no buffer for a whole block and any 16-bit count works. The one buffered reply,
 * a stored record, is at most QM_RECORD_SIZE_MAX bytes, checked at compile time. Record data
 * sent by the host is taken only up to the record's size.
 *
 * Flow. The firmware looks at a new command packet only while endpoint 0x82 is free, that is
 * once the host has taken the previous reply, and re-arms endpoint 0x02 for the next packet
 * once the command has been handled, so the host cannot queue a packet behind one the module
 * is still working on. A command with data hands the endpoint back each time it needs the next
 * data packet. A host that resets either bulk endpoint (clear halt), sets the configuration or
 * interface, or resets the bus ends any command that is still waiting for data or for the host
 * to take a reply; a reset of 0x02 also drops a packet the module has not yet looked at.
 */
#include "protocol.h"

#include "../qm_protocol.h"
#include "board.h"
#include "delay.h"
#include "eeprom.h"
#include "ezusb.h"
#include "usb_control.h"

unsigned char layout_marker;

/* The configuration pulse on the FPGA's program line. */
#define FPGA_PROGRAM_PULSE_MS 10

static __xdata unsigned char record_buffer[QM_RECORD_SIZE_MAX];

/* Fixed length of each command's packet, by code - 0xC0. */
static __code const unsigned char command_length[QM_CMD_LAST - QM_CMD_FIRST + 1] = {
    QM_LEN_WRITE_WORD,  QM_LEN_WRITE_BLOCK, QM_LEN_READ_WORD,      QM_LEN_READ_BLOCK,
    QM_LEN_READ_STATUS, QM_LEN_READ_RECORD, QM_LEN_PROGRAM_RECORD, QM_LEN_USR_CONFIG,
    QM_LEN_USR_WRITE,   QM_LEN_USR_READ,    QM_LEN_FPGA_LOAD,      QM_LEN_FPGA_DONE,
};

/* Hands back the packet in hand (the command or the previous data packet) and waits for the
 * next data packet on endpoint 2; 0 when the host reset the endpoints first. */
static __bit wait_out_packet(void) {
    ep2_release_out();
    while (!ep2_out_pending) {
        usb_service();
        if (command_aborted) return 0;
    }
    ep2_take_out();
    return 1;
}

/* Waits until the host has taken the packet in IN2BUF; 0 when the host reset the endpoints. */
static __bit wait_in_free(void) {
    while (IN2CS & EPCS_BSY) {
        usb_service();
        if (command_aborted) return 0;
    }
    return 1;
}

/* Sends the first length bytes of record_buffer as one reply. */
static void send_record(unsigned char length) {
    unsigned char sent = 0;
    unsigned char n, i;
    while (sent < length) {
        if (!wait_in_free()) return;
        n = length - sent;
        if (n > QM_PACKET_SIZE) n = QM_PACKET_SIZE;
        for (i = 0; i < n; ++i) IN2BUF[i] = record_buffer[sent + i];
        IN2BC = n;
        sent += n;
    }
}

static void reply_byte(unsigned char value) {
    IN2BUF[0] = value;
    IN2BC = 1;
}

static void write_block(unsigned int words) {
    unsigned char i, length, low = 0;
    __bit have_low = 0;
    while (words != 0) {
        if (!wait_out_packet()) return;
        length = OUT2BC;
        for (i = 0; i < length && words != 0; ++i) {
            if (!have_low) {
                low = OUT2BUF[i];
                have_low = 1;
            } else {
                BUS_WORD_LOW = low;
                BUS_WORD_HIGH = OUT2BUF[i];
                have_low = 0;
                --words;
            }
        }
    }
}

/* Reads count (1-32) words from the bus registers into IN2BUF from its start. The low byte of
 * the argument is the count, the high byte a mask for port C: when not 0, the read stops after
 * the first word that finds the masked line low. Returns the words stored, with bit 7 set when
 * the read stopped early.
 *
 * This is the recorder's path on every tick, so it is hand-coded: 27 machine cycles a word
 * (35 with the line check) instead of the compiler's 76. IN2BUF starts on a page boundary, so
 * MOVX @R0 with _XPAGE holding its page walks it while DPTR stays on the bus registers. */
static unsigned char fill_packet(unsigned int count_and_mask) __naked {
    (void)count_and_mask;
    // clang-format off
    __asm
        mov  r7, dpl                    ; words to read
        mov  r6, dph                    ; port C mask, 0: no early stop
        mov  r5, #0x00                  ; becomes 0x80 on an early stop
        push __XPAGE
        mov  __XPAGE, #(_IN2BUF >> 8)
        mov  r0, #(_IN2BUF & 0xFF)
        mov  dptr, #_BUS_READ_LOW
    00001$:
        movx a, @dptr                   ; 3  low byte
        movx @r0, a                     ; 3
        inc  r0                         ; 1
        inc  dptr                       ; 3  -> high byte register
        movx a, @dptr                   ; 3  high byte; the board moves to the next address
        movx @r0, a                     ; 3
        inc  r0                         ; 1
        mov  dpl, #(_BUS_READ_LOW & 0xFF) ; 3
        mov  a, r6                      ; 1
        jz   00002$                     ; 3
        mov  dptr, #_PINSC
        movx a, @dptr
        mov  dptr, #_BUS_READ_LOW
        anl  a, r6
        jnz  00002$
        mov  r5, #0x80
        sjmp 00003$
    00002$:
        djnz r7, 00001$                 ; 3
    00003$:
        pop  __XPAGE
        mov  a, r0                      ; bytes stored
        clr  c
        rrc  a                          ; words stored
        orl  a, r5
        mov  dpl, a
        ret
    __endasm;
    // clang-format on
}

#define FILL_STOPPED 0x80
#define WORDS_PER_PACKET (QM_PACKET_SIZE / 2)

/* Streams words from the module's read registers, a packet at a time. */
static void read_block(unsigned char options, unsigned int words) {
    unsigned char mask = (options & QM_OPT_STOP_ON_NO_DATA) ? PC_DATA_AVAILABLE : 0;
    unsigned char n, result, got;
    while (words != 0) {
        if (!wait_in_free()) return;
        n = words > WORDS_PER_PACKET ? WORDS_PER_PACKET : (unsigned char)words;
        result = fill_packet(n | ((unsigned int)mask << 8));
        got = result & ~FILL_STOPPED;
        words -= got;
        IN2BC = got << 1;
        if (result & FILL_STOPPED) {
            /* A full last packet would leave the host waiting for more: end with a zero-length
             * packet, unless the count is complete anyway. */
            if (got == WORDS_PER_PACKET && words != 0 && wait_in_free()) IN2BC = 0;
            return;
        }
    }
}

static unsigned char status_byte(void) {
    unsigned char c = PINSC;
    unsigned char a = PINSA;
    /* bits 0-3: port C lines 0-3 low; bits 4, 6, 7: port A lines 0, 2, 3 low; bit 5: port A
     * line 1 high */
    return (unsigned char)((~c & 0x0F) | ((~a & 0x0D) << 4) | ((a & 0x02) << 4));
}

/* Where a record lives in the EEPROMs for the layout read at start. */
static unsigned char record_device;
static unsigned char record_offset;
static unsigned char record_size;

static __bit locate_record(unsigned char selector) {
    __bit single = (layout_marker == QM_LAYOUT_MARKER_SINGLE_EEPROM) ? 1 : 0;
    if (selector == QM_RECORD_DEVICE_CODES) {
        record_device = EEPROM_BOOT;
        record_offset = EE_DEVICE_CODES;
        record_size = QM_RECORD_SIZE_DEVICE_CODES;
    } else if (selector == QM_RECORD_IDENTITY) {
        record_device = single ? EEPROM_BOOT : EEPROM_RECORDS;
        record_offset = single ? EE_IDENTITY_SINGLE : EE_IDENTITY_SECOND;
        record_size = QM_RECORD_SIZE_IDENTITY;
    } else if (selector == QM_RECORD_CALIBRATION) {
        record_device = single ? EEPROM_BOOT : EEPROM_RECORDS;
        record_offset = single ? EE_CALIBRATION_SINGLE : EE_CALIBRATION_SECOND;
        record_size = QM_RECORD_SIZE_CALIBRATION;
    } else {
        return 0;
    }
    return 1;
}

static void read_record(void) {
    unsigned char i;
    /* An absent or silent EEPROM reads as erased. */
    for (i = 0; i < record_size; ++i) record_buffer[i] = 0xFF;
    if (!eeprom_read(record_device, record_offset, record_buffer, record_size)) {
        for (i = 0; i < record_size; ++i) record_buffer[i] = 0xFF;
    }
    send_record(record_size);
}

static void program_record(__bit device_codes) {
    unsigned char received = 0;
    unsigned char i, length;
    while (received < record_size) {
        if (!wait_out_packet()) return;
        length = OUT2BC;
        for (i = 0; i < length && received < record_size; ++i) {
            record_buffer[received++] = OUT2BUF[i];
        }
    }
    /* The boot code reads its USB identifiers from the device codes only behind this byte. */
    if (device_codes && !eeprom_write_byte(EEPROM_BOOT, EE_BOOT_BYTE, EE_BOOT_BYTE_VALUE)) return;
    for (i = 0; i < record_size; ++i) {
        if (!eeprom_write_byte(record_device, record_offset + i, record_buffer[i])) return;
    }
}

static void fpga_load(unsigned int size) {
    unsigned char i, length;
    OUTA &= ~PA_FPGA_PROGRAM;
    delay_ms(FPGA_PROGRAM_PULSE_MS);
    OUTA |= PA_FPGA_PROGRAM;
    while (size != 0) {
        if (!wait_out_packet()) return;
        length = OUT2BC;
        for (i = 0; i < length && size != 0; ++i) {
            BUS_WORD_LOW = OUT2BUF[i];
            --size;
        }
    }
}

void protocol_serve_command(void) {
    unsigned char length = OUT2BC;
    unsigned char code = OUT2BUF[0];
    unsigned char arg1, arg2, arg3, arg4;

    ep2_take_out();
    command_aborted = 0;
    if (length == 0 || code < QM_CMD_FIRST || code > QM_CMD_LAST ||
        length < command_length[code - QM_CMD_FIRST]) {
        ep2_release_out();
        return;
    }
    arg1 = OUT2BUF[1];
    arg2 = OUT2BUF[2];
    arg3 = OUT2BUF[3];
    arg4 = OUT2BUF[4];

    switch (code) {
        case QM_CMD_WRITE_WORD:
            OUTB = arg1;
            BUS_WORD_LOW = arg2;
            BUS_WORD_HIGH = arg3;
            break;
        case QM_CMD_WRITE_BLOCK:
            OUTB = arg1;
            write_block(arg3 | ((unsigned int)arg4 << 8));
            break;
        case QM_CMD_READ_WORD:
            OUTB = arg1;
            IN2BUF[0] = BUS_READ_LOW;
            IN2BUF[1] = BUS_READ_HIGH;
            IN2BC = QM_REPLY_READ_WORD;
            break;
        case QM_CMD_READ_BLOCK:
            OUTB = arg1;
            read_block(arg2, arg3 | ((unsigned int)arg4 << 8));
            break;
        case QM_CMD_READ_STATUS:
            reply_byte(status_byte());
            break;
        case QM_CMD_READ_RECORD:
            if (locate_record(arg1)) read_record();
            break;
        case QM_CMD_PROGRAM_RECORD:
            if (locate_record(arg1)) program_record(arg1 == QM_RECORD_DEVICE_CODES);
            break;
        case QM_CMD_USR_CONFIG:
            BUS_USR_CONFIG = arg1;
            break;
        case QM_CMD_USR_WRITE:
            BUS_USR_WRITE = arg1;
            break;
        case QM_CMD_USR_READ:
            reply_byte(BUS_USR_READ);
            break;
        case QM_CMD_FPGA_LOAD:
            fpga_load(arg1 | ((unsigned int)arg2 << 8));
            break;
        case QM_CMD_FPGA_DONE:
            reply_byte((PINSA & PA_FPGA_DONE) ? 1 : 0);
            break;
    }
    ep2_release_out();
}
