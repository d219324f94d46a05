// Benchmark load for the 8051 emulators: a bit-wise CRC-16 over a buffer in external data and a
// sieve, repeated. At the end it stores the CRC at xdata 0xFFF0 and writes 's' to xdata 0xFFFF,
// which stops the reference simulator, then jumps to itself, which stops ours.
#include <8051.h>

#ifndef ROUNDS
#define ROUNDS 8
#endif

static __xdata unsigned char buffer[2048];
static __xdata unsigned char sieve[2048];

void main(void) {
    unsigned int crc = 0xFFFF;
    unsigned int round, i, j;
    unsigned char k;
    unsigned int primes = 0;
    for (round = 0; round < ROUNDS; round++) {
        for (i = 0; i < sizeof buffer; i++) buffer[i] = (unsigned char)(i + round);
        for (i = 0; i < sizeof buffer; i++) {
            crc ^= (unsigned int)buffer[i] << 8;
            for (k = 0; k < 8; k++) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        }
        for (i = 0; i < sizeof sieve; i++) sieve[i] = 1;
        for (i = 2; i < sizeof sieve; i++) {
            if (!sieve[i]) continue;
            primes++;
            for (j = i + i; j < sizeof sieve; j += i) sieve[j] = 0;
        }
    }
    *(volatile __xdata unsigned char*)0xFFF0 = crc >> 8;
    *(volatile __xdata unsigned char*)0xFFF1 = crc;
    *(volatile __xdata unsigned char*)0xFFF2 = primes >> 8;
    *(volatile __xdata unsigned char*)0xFFF3 = primes;
    *(volatile __xdata unsigned char*)0xFFFF = 's';
    while (1) {
    }
}
