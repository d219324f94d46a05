/*
 * Module firmware for the AN21xx-based USB acquisition module: start-up and the main loop.
 *
 * The USB interrupt only raises flags (usb_control.c); everything else runs here, one thing at
 * a time: endpoint 0 requests first, then a command packet once the previous reply has gone.
 */
#include "../qm_protocol.h"
#include "board.h"
#include "delay.h"
#include "eeprom.h"
#include "ezusb.h"
#include "protocol.h"
#include "usb_control.h"

/* Long enough for the lines on port C to be seen low by whatever listens to them. */
#define START_PULSE_MS 10

static void ports_init(void) {
    /* CKCON keeps its reset value: MOVX stretch 1. The two-wire controller can fail with
     * stretch 0 while USB is active. */

    /* Port A: all lines plain I/O (PORTACFG = 0). Line 7, the FPGA program line, is an output
     * driven high (idle); lines 0-3 and 6 are inputs for the status byte and FPGA done. */
    PORTACFG = 0x00;
    OUTA = PA_FPGA_PROGRAM;
    OEA = PA_FPGA_PROGRAM;

    /* Port B: plain I/O, all eight lines outputs: the module address. */
    PORTBCFG = 0x00;
    OUTB = 0x00;
    OEB = 0xFF;

    /* Port C: lines 6 and 7 switch to their alternate functions WR# and RD#, the strobes of the
     * external bus; lines 4 and 5 are outputs; lines 0-3 stay inputs. */
    PORTCCFG = PC_BUS_STROBES;
    OUTC = 0xFF;
    OEC = PC_PULSE_LINES;
}

static __xdata unsigned char marker;

void main(void) {
    ports_init();

    OUTC = 0x00; /* lines 4 and 5 low... */
    delay_ms(START_PULSE_MS);
    OUTC = 0xFF; /* ...and high again */

    /* Chooses where the identity and calibration records live; an unreadable EEPROM leaves a
     * marker other than the single-EEPROM value, which points at the second EEPROM. */
    if (!eeprom_read(EEPROM_BOOT, EE_LAYOUT_MARKER, &marker, 1)) marker = 0xFF;
    layout_marker = marker;

    usb_renumerate();

    for (;;) {
        usb_service();
        if (ep2_out_pending && !(IN2CS & EPCS_BSY)) protocol_serve_command();
    }
}
