#ifndef QM_FW_DELAY_H
#define QM_FW_DELAY_H

/* Busy-waits about ms milliseconds (6012 machine cycles each at 24 MHz, 4 clocks a cycle). An
 * interrupt taken meanwhile lengthens the wait by its own run time. */
void delay_ms(unsigned int ms);

#endif
