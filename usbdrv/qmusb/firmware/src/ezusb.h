/*
 * Registers of the EZ-USB AN21xx controller (AN2131 class) as the firmware uses them. The
 * family has no P0-P3 ports, so SDCC's <8051.h> does not apply; SFRs and the 0x7Fxx register
 * block are declared here.
 */
#ifndef QM_FW_EZUSB_H
#define QM_FW_EZUSB_H

/* ---- SFRs ---- */

/* High address byte of MOVX @Ri. SDCC's start-up code and pdata use it under this name; without
 * it SDCC would write the absent classic P2. */
__sfr __at(0x92) _XPAGE;
__sfr __at(0x87) PCON;
__sfr __at(0x8E) CKCON;
__sfr __at(0x91) EXIF;
__sfr __at(0xA8) IE;
__sfr __at(0xE8) EIE;

__sbit __at(0xAF) EA;   /* IE.7: global interrupt enable */
__sbit __at(0xE8) EUSB; /* EIE.0: INT2, the USB interrupt */
__sfr __at(0xD8) EICON;
__sbit __at(0xDC) RESI;  /* EICON.4: resume interrupt request, cleared by software */
__sbit __at(0xDD) ERESI; /* EICON.5: resume interrupt enable */

#define PCON_IDLE 0x01 /* the core stops until an interrupt */

#define EXIF_USBINT 0x10 /* INT2 request flag, cleared by software */
#define EXIF_I2CINT 0x20 /* INT3 request flag, cleared by software */

/* ---- xdata registers ---- */
#define QM_XREG(addr, name)     \
    volatile __xdata __at(addr) \
    unsigned char name

QM_XREG(0x7F92, CPUCS);
QM_XREG(0x7F93, PORTACFG);
QM_XREG(0x7F94, PORTBCFG);
QM_XREG(0x7F95, PORTCCFG);
QM_XREG(0x7F96, OUTA);
QM_XREG(0x7F97, OUTB);
QM_XREG(0x7F98, OUTC);
QM_XREG(0x7F99, PINSA);
QM_XREG(0x7F9A, PINSB);
QM_XREG(0x7F9B, PINSC);
QM_XREG(0x7F9C, OEA);
QM_XREG(0x7F9D, OEB);
QM_XREG(0x7F9E, OEC);
QM_XREG(0x7FA1, ISOCTL);
QM_XREG(0x7FA5, I2CS);
QM_XREG(0x7FA6, I2DAT);
QM_XREG(0x7FA9, IN07IRQ);
QM_XREG(0x7FAA, OUT07IRQ);
QM_XREG(0x7FAB, USBIRQ);
QM_XREG(0x7FAC, IN07IEN);
QM_XREG(0x7FAD, OUT07IEN);
QM_XREG(0x7FAE, USBIEN);
QM_XREG(0x7FAF, USBBAV);
QM_XREG(0x7FB4, EP0CS);
QM_XREG(0x7FB5, IN0BC);
QM_XREG(0x7FB6, IN1CS);
QM_XREG(0x7FB8, IN2CS);
QM_XREG(0x7FB9, IN2BC);
QM_XREG(0x7FC5, OUT0BC);
QM_XREG(0x7FC8, OUT2CS);
QM_XREG(0x7FC9, OUT2BC);
QM_XREG(0x7FD6, USBCS);
QM_XREG(0x7FD7, TOGCTL);
QM_XREG(0x7FD8, USBFRAMEL);
QM_XREG(0x7FD9, USBFRAMEH);
QM_XREG(0x7FDB, FNADDR);
QM_XREG(0x7FDD, USBPAIR);
QM_XREG(0x7FDE, IN07VAL);
QM_XREG(0x7FDF, OUT07VAL);

volatile __xdata __at(0x7FE8) unsigned char SETUPDAT[8];
volatile __xdata __at(0x7F00) unsigned char IN0BUF[64];
volatile __xdata __at(0x7EC0) unsigned char OUT0BUF[64];
volatile __xdata __at(0x7E00) unsigned char IN2BUF[64];
volatile __xdata __at(0x7DC0) unsigned char OUT2BUF[64];

/* ---- bits ---- */

/* USBIRQ / USBIEN */
#define USBIRQ_SUDAV 0x01 /* setup data available */
#define USBIRQ_SOF 0x02
#define USBIRQ_SUTOK 0x04
#define USBIRQ_SUSP 0x08
#define USBIRQ_URES 0x10 /* USB bus reset */

/* EP0CS */
#define EP0CS_STALL 0x01
#define EP0CS_HSNAK 0x02 /* write 1 to finish the status stage */
#define EP0CS_IN0BSY 0x04
#define EP0CS_OUT0BSY 0x08

/* INnCS / OUTnCS */
#define EPCS_STALL 0x01
#define EPCS_BSY 0x02

/* USBCS */
#define USBCS_WAKESRC 0x80
#define USBCS_DISCON 0x08 /* drive the D+ pull-up line off */
#define USBCS_DISCOE 0x04 /* enable the pull-up line driver */
#define USBCS_RENUM 0x02  /* firmware, not the boot code, answers endpoint 0 */
#define USBCS_SIGRSUME 0x01

/* TOGCTL */
#define TOGCTL_R 0x20  /* reset the selected toggle to DATA0 */
#define TOGCTL_IO 0x10 /* 1: IN endpoint */

/* I2CS */
#define I2CS_START 0x80
#define I2CS_STOP 0x40
#define I2CS_LASTRD 0x20
#define I2CS_BERR 0x04
#define I2CS_ACK 0x02
#define I2CS_DONE 0x01

/* Endpoint bit masks for IN07*, OUT07* */
#define EP0_BIT 0x01
#define EP2_BIT 0x04

#endif
