#ifndef QM_FW_PROTOCOL_H
#define QM_FW_PROTOCOL_H

/* The EEPROM layout marker, read once at start. */
extern unsigned char layout_marker;

/* Serves the command packet waiting in OUT2BUF. Call only while IN2 is free. */
void protocol_serve_command(void);

#endif
