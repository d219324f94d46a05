#include "delay.h"

/* Counted in machine cycles of the AN21xx core (4 clocks each, 6000 per millisecond):
 *   per millisecond: test 5 + load 2 + 12 x (load 2 + 165 x DJNZ 3 + DJNZ 3) + count-down 5..10
 *   = 6012..6017 cycles, 1.002 ms.
 * Written in assembler so that the compiler cannot change the count. */
void delay_ms(unsigned int ms) __naked {
    (void)ms;
    // clang-format off
    __asm
        mov  r6, dpl
        mov  r7, dph
    00001$:
        mov  a, r6              ; 1
        orl  a, r7              ; 1
        jz   00004$             ; 3
        mov  r5, #12            ; 2
    00002$:
        mov  r4, #165           ; 2
    00003$:
        djnz r4, 00003$         ; 3
        djnz r5, 00002$         ; 3
        dec  r6                 ; 1
        cjne r6, #0xFF, 00001$  ; 4
        dec  r7                 ; 1
        sjmp 00001$             ; 3
    00004$:
        ret
    __endasm;
    // clang-format on
}
