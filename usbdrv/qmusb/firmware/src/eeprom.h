#ifndef QM_FW_EEPROM_H
#define QM_FW_EEPROM_H

/* The module's serial EEPROMs on the controller's two-wire master: the boot EEPROM (0x50) takes
 * one word-address byte, the second EEPROM (0x51) two.
 * Each call returns 1 on success, 0 when the part did not answer or the bus failed; a failed
 * call ends with a stop condition, so the bus is free for the next one. */
__bit eeprom_read(unsigned char device, unsigned char offset, __xdata unsigned char* buf,
                  unsigned char count);
__bit eeprom_write_byte(unsigned char device, unsigned char offset, unsigned char value);

#endif
