/*
 * Polled two-wire master transfers. The I2C interrupt stays disabled: the firmware has nothing
 * else to do while it waits for a byte, and polling keeps the sequence in one place.
 *
 * Every wait is bounded. A stuck bus or an absent part then costs a failed call instead of a
 * module that no longer answers on USB.
 */
#include "eeprom.h"

#include "board.h"
#include "ezusb.h"
#include "usb_control.h"

/* A byte takes about 99 us (600 machine cycles); a poll pass takes about 15 cycles, so 0xFFFF
 * passes allow some 1600 byte times. */
#define POLL_LIMIT 0xFFFFu
/* Write-cycle polling: each attempt costs a start, one address byte and a stop (~120 us), so 200
 * attempts wait some 24 ms, several times a serial EEPROM's longest write cycle. */
#define WRITE_POLL_ATTEMPTS 200

static __bit wait_done(void) {
    unsigned int n = POLL_LIMIT;
    while (!(I2CS & I2CS_DONE)) {
        if (--n == 0) return 0;
    }
    return (I2CS & I2CS_BERR) ? 0 : 1;
}

static __bit wait_ack(void) {
    if (!wait_done()) return 0;
    return (I2CS & I2CS_ACK) ? 1 : 0;
}

/* The controller keeps STOP set until the stop condition is on the bus; I2CS and I2DAT must not
 * be touched before that. */
static __bit wait_stop_sent(void) {
    unsigned int n = POLL_LIMIT;
    while (I2CS & I2CS_STOP) {
        if (--n == 0) return 0;
    }
    return 1;
}

static void stop(void) {
    I2CS |= I2CS_STOP;
    (void)wait_stop_sent();
}

/* Start condition and address byte; 1 when the part acknowledged. */
static __bit start(unsigned char control) {
    if (!wait_stop_sent()) return 0;
    I2CS = I2CS_START;
    I2DAT = control;
    return wait_ack();
}

/* Start, device address for writing, word address: sets the part's address pointer. The
 * second EEPROM is a larger part with two address bytes, high byte first; our records all lie
 * in its first 256 bytes. */
static __bit select_offset(unsigned char device, unsigned char offset) {
    if (!start((unsigned char)(device << 1))) return 0;
    if (device == EEPROM_RECORDS) {
        I2DAT = 0;
        if (!wait_ack()) return 0;
    }
    I2DAT = offset;
    return wait_ack();
}

__bit eeprom_read(unsigned char device, unsigned char offset, __xdata unsigned char* buf,
                  unsigned char count) {
    unsigned char i;
    if (count == 0) return 1;
    if (!select_offset(device, offset)) goto fail;
    /* Repeated start for reading. */
    I2CS = I2CS_START;
    I2DAT = (unsigned char)((device << 1) | 1);
    if (!wait_ack()) goto fail;
    /* The master acknowledges every byte but the last, which LASTRD marks. */
    if (count == 1) I2CS |= I2CS_LASTRD;
    (void)I2DAT; /* clocks in the first byte */
    for (i = 0; i < count; ++i) {
        if (!wait_done()) goto fail_reading;
        if ((unsigned char)(i + 2) == count) I2CS |= I2CS_LASTRD;
        if ((unsigned char)(i + 1) == count) I2CS |= I2CS_STOP;
        buf[i] = I2DAT; /* fetches this byte and, before STOP, starts the next one */
    }
    return wait_stop_sent();
fail_reading:
    /* In a read the controller sends STOP only after a byte the master has not acknowledged
     * has been fetched from I2DAT; STOP alone would stay pending, and every later transfer
     * would wait for it in vain. So end the read as a read ends: LASTRD, STOP, one last fetch
     * (its byte is thrown away). */
    I2CS |= I2CS_LASTRD | I2CS_STOP;
    (void)I2DAT;
    (void)wait_stop_sent();
    return 0;
fail:
    stop();
    return 0;
}

__bit eeprom_write_byte(unsigned char device, unsigned char offset, unsigned char value) {
    unsigned char attempts;
    __bit acked;
    if (!select_offset(device, offset)) goto fail;
    I2DAT = value;
    if (!wait_ack()) goto fail;
    stop();
    /* The part ignores its address while its write cycle runs; poll until it answers again. The
     * control endpoint is served meanwhile, since a write cycle lasts milliseconds. */
    for (attempts = WRITE_POLL_ATTEMPTS; attempts != 0; --attempts) {
        acked = start((unsigned char)(device << 1));
        stop();
        if (acked) return 1;
        usb_service();
    }
    return 0;
fail:
    stop();
    return 0;
}
