; CRC-16 (polynomial 0x1021, start 0xFFFF) of "123456789", bit by bit: the known check value
; is 0x29B1. Result in internal RAM 0x30 (high) and 0x31 (low).
        .area CSEG (ABS,CODE)
        .org 0x0000
        mov     dptr,#msg
        mov     r6,#0xFF
        mov     r7,#0xFF
        mov     r5,#9
next:   clr     a
        movc    a,@a+dptr
        inc     dptr
        xrl     a,r6
        mov     r6,a
        mov     r4,#8
shift:  clr     c
        mov     a,r7
        rlc     a
        mov     r7,a
        mov     a,r6
        rlc     a
        mov     r6,a
        jnc     noxor
        xrl     a,#0x10
        mov     r6,a
        mov     a,r7
        xrl     a,#0x21
        mov     r7,a
noxor:  djnz    r4,shift
        djnz    r5,next
        mov     0x30,r6
        mov     0x31,r7
        sjmp    .
msg:    .ascii  "123456789"
