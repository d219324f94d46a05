; Decimal arithmetic with DA: counts to 150 in two BCD bytes, then adds 4789 + 5316 = 10105
; with the carry rippling through three bytes.
; Results: 0x30/0x31 = 01 50, 0x32/0x33/0x34 = 01 01 05.
        .area CSEG (ABS,CODE)
        .org 0x0000
        mov     r2,#0
        mov     r3,#0
        mov     r4,#150
count:  mov     a,r2
        add     a,#1
        da      a
        mov     r2,a
        mov     a,r3
        addc    a,#0
        da      a
        mov     r3,a
        djnz    r4,count
        mov     0x30,r3
        mov     0x31,r2
        mov     a,#0x89
        add     a,#0x16
        da      a
        mov     0x34,a
        mov     a,#0x47
        addc    a,#0x53
        da      a
        mov     0x33,a
        clr     a
        addc    a,#0
        mov     0x32,a
        sjmp    .
