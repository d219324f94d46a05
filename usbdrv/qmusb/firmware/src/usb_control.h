#ifndef QM_FW_USB_CONTROL_H
#define QM_FW_USB_CONTROL_H

/* Flags raised by the USB interrupt and consumed by the main loop. */
extern volatile __bit usb_setup_pending;     /* a setup packet waits in SETUPDAT */
extern volatile __bit usb_bus_reset_pending; /* the host reset the bus */
extern volatile __bit usb_suspend_pending;   /* the bus has gone quiet */
extern volatile __bit ep2_out_pending;       /* a command packet waits in OUT2BUF */
/* Set when the host resets the command endpoints (configuration, interface, clearing a halt, bus
 * reset): a command waiting for more data or for the host to take a reply gives up. */
extern volatile __bit command_aborted;

/* INT2. Its prototype must be seen by the file that holds main(), so that the vector is placed. */
void usb_isr(void) __interrupt(8);
/* The resume interrupt; the same rule. */
void resume_isr(void) __interrupt(6);

/* Detaches, takes endpoint 0 over from the boot code, waits and attaches again. */
void usb_renumerate(void);
/* Serves whatever the interrupt flagged on endpoint 0 and the bus. Called from the main loop and
 * from every loop that waits on the host. */
void usb_service(void);
/* The packet waiting in OUT2BUF is now ours (clears ep2_out_pending). */
void ep2_take_out(void);
/* Hands OUT2BUF back to the controller for the next packet, if we hold one. */
void ep2_release_out(void);

#endif
