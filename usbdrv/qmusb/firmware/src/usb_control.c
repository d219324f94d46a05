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
volatile __bit ep2_out_pending;
volatile __bit command_aborted;

static unsigned char configuration; /* 0: not configured, 1: configured */
static __bit remote_wakeup_enabled;

/* The host must see the module gone long enough to forget the boot code's device. */
#define RENUMERATION_DELAY_MS 1500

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
    if (OUT07IRQ & EP2_BIT) {
        OUT07IRQ = EP2_BIT;
        ep2_out_pending = 1;
    }
}

void ep2_consume_out(void) {
    ep2_out_pending = 0;
    OUT2BC = 0; /* any write re-arms the endpoint for the next packet */
}

/* Selects an endpoint's data toggle, then resets it to DATA0 (two writes, as TOGCTL requires). */
static void reset_toggle(unsigned char select) {
    TOGCTL = select;
    TOGCTL = select | TOGCTL_R;
}

/* Puts both command endpoints back to their start: no stall, DATA0, no reply waiting, OUT armed;
 * a command in progress gives up. This is what the host's pipe reset means to us. */
static void ep2_reset(void) {
    command_aborted = 1;
    IN2CS = EPCS_BSY; /* writing BSY un-arms a reply the host never took; clears STALL */
    OUT2CS = 0;       /* clears STALL */
    reset_toggle(TOGCTL_IO | 2);
    reset_toggle(2);
    ep2_consume_out();
}

void usb_renumerate(void) {
    /* DISCOE = 0 floats the pull-up and DISCON = 1 drives it off: the host sees a detach.
     * RENUM = 1 hands endpoint 0 from the boot code to us. */
    USBCS = USBCS_DISCON | USBCS_RENUM;

    IN07VAL = EP0_BIT | EP2_BIT;         /* endpoints that answer IN tokens: 0 and 2 */
    OUT07VAL = EP0_BIT | EP2_BIT;        /* endpoints that answer OUT tokens: 0 and 2 */
    USBPAIR = 0;                         /* no double-buffered pairs */
    USBBAV = 0;                          /* AVEN = 0: one INT2 handler looks at the request bits */
    IN07IEN = 0;                         /* replies are polled through IN2CS.BSY */
    OUT07IEN = EP2_BIT;                  /* a command packet on endpoint 2 interrupts */
    USBIEN = USBIRQ_SUDAV | USBIRQ_URES; /* setup data and bus reset interrupt */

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
    EUSB = 1; /* EIE.0: USB interrupt (INT2) on */
    EA = 1;   /* IE.7: interrupts on */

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
            /* Clearing a halt is the host's pipe reset: both endpoints start afresh. */
            ep2_reset();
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

void usb_service(void) {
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
