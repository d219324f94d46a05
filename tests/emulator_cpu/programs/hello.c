// Built with SDCC for the plain 8051: formatted output through the serial port, a sieve in
// external data and long arithmetic from the SDCC runtime.
#include <8051.h>
#include <stdio.h>

int putchar(int c) {
    while (!TI) {
    }
    TI = 0;
    SBUF = c;
    return c;
}

static __xdata unsigned char sieve[1000];

void main(void) {
    unsigned int i, j, count = 0;
    SCON = 0x50;  // mode 1, receiver on
    TMOD = 0x20;  // timer 1 mode 2: baud clock
    TH1 = 0xFD;
    TR1 = 1;
    TI = 1;
    for (i = 2; i < 1000; i++) sieve[i] = 1;
    for (i = 2; i < 1000; i++) {
        if (!sieve[i]) continue;
        count++;
        for (j = i + i; j < 1000; j += i) sieve[j] = 0;
    }
    printf("primes below 1000: %u\n", count);
    printf("%ld %d %s\n", 123456789L / 1234, -42, "done");
    while (1) {
    }
}
