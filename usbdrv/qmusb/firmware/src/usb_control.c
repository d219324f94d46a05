/*
 * Endpoint 0 once the firmware owns it (RENUM = 1): the standard device requests, answered from
 * the main loop. The controller itself still answers SET_ADDRESS and the firmware-load request
 * 0xA0; every other request reaches us through SUDAV. Anything we do not serve is stalled.
 *
 * Every descriptor fits one 64-byte packet, so data stages are sent by hand through IN0BUF in a
 * single packet, cut to the host's wLength.
 */
#include "usb_control.h"

#include "../qm_protocol.h"
#include "delay.h"
#include "descriptors.h"
#include "ezusb.h"

volatile __bit usb_setup_pending;
volatile __bit usb_bus_reset_pending;
volatile __bit usb_suspend_pending;
volatile __bit ep2_out_pending;
volatile __bit command_aborted;

/* Set by the resume interrupt, cleared when the bus goes quiet. */
static volatile __bit usb_resumed;
/* OUT2BUF holds a packet we have taken and not yet handed back. */
static __bit ep2_out_held;

static unsigned char configuration; /* 0: not configured, 1: configured */
static __bit remote_wakeup_enabled;

/* The host must see the module gone long enough to forget the boot code's device. */
#define RENUMERATION_DELAY_MS 1500
/* Remote wake-up signalling: the K state for 1 to 15 ms. */
#define REMOTE_WAKEUP_SIGNAL_MS 10

/* Standard requests (bRequest) and descriptor types. */
#define REQ_GET_STATUS 0
#define REQ_CLEAR_FEATURE 1
#define REQ_SET_FEATURE 3
#define REQ_GET_DESCRIPTOR 6
#define REQ_GET_CONFIGURATION 8
#define REQ_SET_CONFIGURATION 9
#define REQ_GET_INTERFACE 10
#define REQ_SET_INTERFACE 11
#define DESC_TYPE_DEVICE 1
#define DESC_TYPE_CONFIGURATION 2
#define DESC_TYPE_STRING 3
#define FEATURE_ENDPOINT_HALT 0
#define FEATURE_REMOTE_WAKEUP 1
#define RECIPIENT_MASK 0x1F
#define RECIPIENT_DEVICE 0
#define RECIPIENT_INTERFACE 1
#define RECIPIENT_ENDPOINT 2
#define REQUEST_TYPE_MASK 0x60 /* 0: standard */

void usb_isr(void) __interrupt(8) {
    /* The INT2 flag first, then each source by writing 1 to its request bit. */
    EXIF &= ~EXIF_USBINT;
    if (USBIRQ & USBIRQ_SUDAV) {
        USBIRQ = USBIRQ_SUDAV;
        usb_setup_pending = 1;
    }
    if (USBIRQ & USBIRQ_URES) {
        USBIRQ = USBIRQ_URES;
        usb_bus_reset_pending = 1;
    }
    if (USBIRQ & USBIRQ_SUSP) {
        USBIRQ = USBIRQ_SUSP;
        usb_resumed = 0;
        usb_suspend_pending = 1;
    }
    if (OUT07IRQ & EP2_BIT) {
        OUT07IRQ = EP2_BIT;
        ep2_out_pending = 1;
    }
}

/* The resume interrupt (host resume or the WAKEUP# pin): it only has to end the idle state. */
void resume_isr(void) __interrupt(6) {
    RESI = 0;
    usb_resumed = 1;
}

void ep2_take_out(void) {
    ep2_out_pending = 0;
    ep2_out_held = 1;
}

void ep2_release_out(void) {
    if (ep2_out_held) {
        ep2_out_held = 0;
        OUT2BC = 0; /* any write re-arms the endpoint for the next packet */
    }
}

/* Selects an endpoint's data toggle, then resets it to DATA0 (two writes, as TOGCTL requires). */
static void reset_toggle(unsigned char select) {
    TOGCTL = select;
    TOGCTL = select | TOGCTL_R;
}

/* A reset of one command endpoint (the host's pipe reset, or clearing its halt) touches that
 * endpoint only: the host resets the toggle of the pipe it cleared and no other, so resetting
 * the other one as well would make the host's next packet on it a "duplicate" that the
 * controller drops. Either reset ends a command in progress. */
static void ep2_reset_in(void) {
    command_aborted = 1;
    IN2CS = EPCS_BSY; /* writing BSY un-arms a reply the host never took; clears STALL */
    reset_toggle(TOGCTL_IO | 2);
}

static void ep2_reset_out(void) {
    command_aborted = 1;
    OUT2CS = 0; /* clears STALL */
    reset_toggle(2);
    /* A packet the host sent before the reset is dropped with it. */
    ep2_out_pending = 0;
    ep2_out_held = 0;
    OUT2BC = 0;
}

/* Configuration, interface and bus reset start both endpoints afresh. */
static void ep2_reset(void) {
    ep2_reset_in();
    ep2_reset_out();
}

void usb_renumerate(void) {
    /* DISCOE = 0 floats the pull-up and DISCON = 1 drives it off: the host sees a detach.
     * RENUM = 1 hands endpoint 0 from the boot code to us. */
    USBCS = USBCS_DISCON | USBCS_RENUM;

    IN07VAL = EP0_BIT | EP2_BIT;  /* endpoints that answer IN tokens: 0 and 2 */
    OUT07VAL = EP0_BIT | EP2_BIT; /* endpoints that answer OUT tokens: 0 and 2 */
    USBPAIR = 0;                  /* no double-buffered pairs */
    USBBAV = 0;                   /* AVEN = 0: one INT2 handler looks at the request bits */
    IN07IEN = 0;                  /* replies are polled through IN2CS.BSY */
    OUT07IEN = EP2_BIT;           /* a command packet on endpoint 2 interrupts */
    USBIEN = USBIRQ_SUDAV | USBIRQ_URES | USBIRQ_SUSP; /* setup data, bus reset, suspend */

    delay_ms(RENUMERATION_DELAY_MS);

    /* Forget anything raised while detached, then listen. */
    USBIRQ = 0xFF;
    IN07IRQ = 0xFF;
    OUT07IRQ = 0xFF;
    EXIF &= ~EXIF_USBINT;
    usb_setup_pending = 0;
    usb_bus_reset_pending = 0;
    configuration = 0;
    ep2_reset();
    command_aborted = 0;
    EUSB = 1;  /* EIE.0: USB interrupt (INT2) on */
    ERESI = 1; /* EICON.5: resume interrupt on */
    EA = 1;    /* IE.7: interrupts on */

    /* DISCOE = 1, DISCON = 0: the pull-up is driven, the host sees a new device. */
    USBCS = USBCS_DISCOE | USBCS_RENUM;
}

static void ep0_ack(void) {
    EP0CS = EP0CS_HSNAK; /* writing 1 clears HSNAK: the status stage completes */
}

static void ep0_stall(void) {
    EP0CS = EP0CS_STALL | EP0CS_HSNAK;
}

/* Sends the first bytes of src (at most the host's wLength) as the one packet of the data stage. */
static void ep0_send_code(__code const unsigned char* src, unsigned char length) {
    unsigned char i;
    if (SETUPDAT[7] == 0 && SETUPDAT[6] < length) length = SETUPDAT[6];
    for (i = 0; i < length; ++i) IN0BUF[i] = src[i];
    IN0BC = length;
    ep0_ack();
}

static void ep0_send_two(unsigned char b0, unsigned char b1, unsigned char length) {
    IN0BUF[0] = b0;
    IN0BUF[1] = b1;
    if (SETUPDAT[7] == 0 && SETUPDAT[6] < length) length = SETUPDAT[6];
    IN0BC = length;
    ep0_ack();
}

/* The control/status register of an endpoint address, or 0 for one we do not have. Endpoint 0
 * has no halt state of its own here. */
static volatile __xdata unsigned char* endpoint_cs(unsigned char address) {
    if (address == QM_EP_REPLY_IN) return &IN2CS;
    if (address == QM_EP_COMMAND_OUT) return &OUT2CS;
    return 0;
}

static void get_descriptor(void) {
    unsigned char type = SETUPDAT[3];
    unsigned char index = SETUPDAT[2];
    __code const unsigned char* d;
    if (type == DESC_TYPE_DEVICE) {
        ep0_send_code(device_descriptor, DESC_DEVICE_LENGTH);
    } else if (type == DESC_TYPE_CONFIGURATION && index == 0) {
        ep0_send_code(configuration_descriptor, DESC_CONFIGURATION_TOTAL);
    } else if (type == DESC_TYPE_STRING && index < DESC_STRING_COUNT) {
        d = string_descriptors[index];
        ep0_send_code(d, d[0]);
    } else {
        ep0_stall();
    }
}

static void get_status(unsigned char recipient) {
    volatile __xdata unsigned char* cs;
    if (recipient == RECIPIENT_DEVICE) {
        /* bit 0 self-powered: no (bus-powered); bit 1: remote wake-up enabled */
        ep0_send_two(remote_wakeup_enabled ? 0x02 : 0x00, 0, 2);
    } else if (recipient == RECIPIENT_INTERFACE && SETUPDAT[4] == 0) {
        ep0_send_two(0, 0, 2);
    } else if (recipient == RECIPIENT_ENDPOINT) {
        if ((SETUPDAT[4] & 0x7F) == 0) {
            ep0_send_two(0, 0, 2);
        } else if ((cs = endpoint_cs(SETUPDAT[4])) != 0) {
            ep0_send_two((*cs & EPCS_STALL) ? 1 : 0, 0, 2);
        } else {
            ep0_stall();
        }
    } else {
        ep0_stall();
    }
}

static void set_feature(unsigned char recipient, __bit set) {
    volatile __xdata unsigned char* cs;
    unsigned char feature = SETUPDAT[2];
    if (recipient == RECIPIENT_DEVICE && feature == FEATURE_REMOTE_WAKEUP) {
        remote_wakeup_enabled = set;
        ep0_ack();
    } else if (recipient == RECIPIENT_ENDPOINT && feature == FEATURE_ENDPOINT_HALT) {
        if ((SETUPDAT[4] & 0x7F) == 0) {
            ep0_ack();
        } else if ((cs = endpoint_cs(SETUPDAT[4])) == 0) {
            ep0_stall();
        } else if (set) {
            *cs |= EPCS_STALL;
            ep0_ack();
        } else {
            /* Clearing a halt is the host's reset of that one pipe. */
            if (SETUPDAT[4] & 0x80) {
                ep2_reset_in();
            } else {
                ep2_reset_out();
            }
            ep0_ack();
        }
    } else {
        ep0_stall();
    }
}

static void handle_setup(void) {
    unsigned char request_type = SETUPDAT[0];
    unsigned char recipient = request_type & RECIPIENT_MASK;
    if ((request_type & REQUEST_TYPE_MASK) != 0) {
        ep0_stall(); /* no class requests; the only vendor request, 0xA0, is the controller's */
        return;
    }
    switch (SETUPDAT[1]) {
        case REQ_GET_DESCRIPTOR:
            get_descriptor();
            break;
        case REQ_GET_STATUS:
            get_status(recipient);
            break;
        case REQ_CLEAR_FEATURE:
            set_feature(recipient, 0);
            break;
        case REQ_SET_FEATURE:
            set_feature(recipient, 1);
            break;
        case REQ_GET_CONFIGURATION:
            ep0_send_two(configuration, 0, 1);
            break;
        case REQ_SET_CONFIGURATION:
            if (SETUPDAT[2] > 1) {
                ep0_stall();
            } else {
                configuration = SETUPDAT[2];
                ep2_reset();
                ep0_ack();
            }
            break;
        case REQ_GET_INTERFACE:
            if (SETUPDAT[4] == 0) {
                ep0_send_two(0, 0, 1);
            } else {
                ep0_stall();
            }
            break;
        case REQ_SET_INTERFACE:
            if (SETUPDAT[4] == 0 && SETUPDAT[2] == 0) {
                ep2_reset();
                ep0_ack();
            } else {
                ep0_stall();
            }
            break;
        default:
            ep0_stall();
            break;
    }
}

/* The bus went quiet: idle the core until the host resumes the bus or resets it. The WAKEUP#
 * pin wakes the core too; the host is then woken by remote wake-up signalling only if it has
 * enabled that feature, else the core idles again. Nothing else runs meanwhile: no external bus
 * cycles, no two-wire traffic, the port lines keep their levels. */
static void suspend(void) {
    usb_suspend_pending = 0;
    /* Writing 1 clears a wake-up source left from before, unless a wake-up already came
     * between the suspend request and now. */
    if (!usb_resumed) USBCS |= USBCS_WAKESRC;
    for (;;) {
        /* With interrupts off the resume cannot slip in between the test and the idle; the
         * instruction after setting EA runs before any interrupt is taken. */
        EA = 0;
        if (!usb_resumed && !usb_bus_reset_pending) {
            EA = 1;
            PCON |= PCON_IDLE;
        }
        EA = 1;
        if (usb_bus_reset_pending) return;
        if (!usb_resumed) continue;
        if (!(USBCS & USBCS_WAKESRC)) return; /* the host resumed the bus */
        if (remote_wakeup_enabled) {
            USBCS |= USBCS_SIGRSUME;
            delay_ms(REMOTE_WAKEUP_SIGNAL_MS);
            USBCS &= ~USBCS_SIGRSUME;
            return;
        }
        usb_resumed = 0;
        USBCS |= USBCS_WAKESRC;
    }
}

void usb_service(void) {
    if (usb_suspend_pending) suspend();
    if (usb_bus_reset_pending) {
        usb_bus_reset_pending = 0;
        configuration = 0;
        remote_wakeup_enabled = 0;
        ep2_reset();
    }
    if (usb_setup_pending) {
        usb_setup_pending = 0;
        handle_setup();
    }
}
