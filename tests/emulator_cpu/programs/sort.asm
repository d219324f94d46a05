; Bubble sort of eight bytes in the upper (indirect-only) internal RAM at 0x90, comparing with
; CJNE's carry. Sorted result: 00 02 11 35 35 7F 80 F0.
        .area CSEG (ABS,CODE)
        .org 0x0000
        mov     dptr,#values
        mov     r0,#0x90
        mov     r2,#8
copy:   clr     a
        movc    a,@a+dptr
        mov     @r0,a
        inc     dptr
        inc     r0
        djnz    r2,copy
        mov     r3,#7
pass:   mov     r0,#0x90
        mov     r2,#7
compare:
        mov     a,r0
        inc     a
        mov     r1,a
        mov     a,@r1
        mov     b,a
        mov     a,@r0
        cjne    a,b,differ
        sjmp    keep
differ: jc      keep
        mov     @r1,a
        mov     @r0,b
keep:   inc     r0
        djnz    r2,compare
        djnz    r3,pass
        sjmp    .
values: .db     0x35, 0x02, 0xF0, 0x80, 0x7F, 0x00, 0x35, 0x11
