// A broad instruction mix (CRC bit loop, code-memory table, switch jump table, 8-bit MUL and
// DIV, long arithmetic from the runtime library, external data) for comparing cycle counts
// with ucsim. Results go to xdata 0xFFF0..0xFFF5; writing 's' to 0xFFFF stops ucsim, the final
// loop stops our core.
#include <stdint.h>

static __xdata uint8_t buffer[512];
static __code const uint8_t table[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

void main(void) {
    uint16_t crc = 0xFFFF;
    uint32_t acc = 1;
    uint16_t j;
    uint8_t i;
    for (j = 0; j < sizeof buffer; j++) buffer[j] = table[j & 15] ^ (uint8_t)j;
    for (j = 0; j < sizeof buffer; j++) {
        crc ^= buffer[j];
        for (i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    for (j = 1; j < 200; j++) {
        acc = acc * 3 + j;
        acc %= 100003;
        switch ((uint8_t)j & 7) {
            case 0: acc += 1; break;
            case 1: acc ^= 0x55; break;
            case 2: acc <<= 1; break;
            case 3: acc -= j; break;
            case 4: acc |= 0x100; break;
            case 5: acc &= 0xFFFF7; break;
            default: break;
        }
    }
    for (i = 1; i < 100; i++) {
        uint8_t q = 200 / i, r = 200 % i;
        crc += (uint8_t)(q * r);
    }
    *(volatile __xdata uint8_t*)0xFFF0 = crc >> 8;
    *(volatile __xdata uint8_t*)0xFFF1 = crc;
    *(volatile __xdata uint8_t*)0xFFF2 = acc >> 24;
    *(volatile __xdata uint8_t*)0xFFF3 = acc >> 16;
    *(volatile __xdata uint8_t*)0xFFF4 = acc >> 8;
    *(volatile __xdata uint8_t*)0xFFF5 = acc;
    *(volatile __xdata uint8_t*)0xFFFF = 's';
    while (1) {
    }
}
