; A small module program for the emulator's USB tests: it renumerates, answers endpoint 0
; (its own descriptors through SUDPTR, SET_CONFIGURATION, a vendor IN request 0x51 that returns
; 11 22 33, a vendor OUT request 0x52 whose data it stores at 0x1000, a stall for anything
; else) and echoes every packet that arrives on endpoint 2 OUT back on endpoint 2 IN, short and
; zero-length packets included. SUDAV comes in through the USB interrupt (INT2); everything
; else is polled.

        .area   CSEG    (ABS,CODE)

EXIF    = 0x91
EIE     = 0xE8
IE      = 0xA8
DPL     = 0x82
DPH     = 0x83
ACC     = 0xE0
SETUP_FLAG = 0x00               ; bit 0 of internal RAM 0x20

        .org    0x0000
        ljmp    main

        .org    0x0043
        ljmp    usb_isr

        .org    0x0080
main:
        mov     sp,#0x40
        ; Detach and take endpoint 0 over from the chip (DISCON | RENUM).
        mov     dptr,#0x7FD6
        mov     a,#0x0A
        movx    @dptr,a
        ; About 2.5 ms off the bus (20 x 250 x 3 cycles).
        mov     r7,#20
wait1:  mov     r6,#250
wait2:  djnz    r6,wait2
        djnz    r7,wait1
        ; Endpoints 0 and 2 valid in both directions.
        mov     dptr,#0x7FDE
        mov     a,#0x05
        movx    @dptr,a
        inc     dptr
        movx    @dptr,a
        ; SUDAV interrupt on: USBIEN.SUDAV, EIE.EUSB, IE.EA.
        mov     dptr,#0x7FAE
        mov     a,#0x01
        movx    @dptr,a
        orl     EIE,#0x01
        setb    IE+7
        ; Arm endpoint 2 OUT.
        mov     dptr,#0x7FC9
        movx    @dptr,a
        ; Attach again (DISCOE | RENUM).
        mov     dptr,#0x7FD6
        mov     a,#0x06
        movx    @dptr,a

loop:
        jbc     SETUP_FLAG,setup_jump
        mov     dptr,#0x7FC8            ; OUT2CS: busy while armed
        movx    a,@dptr
        jb      ACC+1,loop
wait_in:
        mov     dptr,#0x7FB8            ; IN2CS: wait until the last reply has gone
        movx    a,@dptr
        jb      ACC+1,wait_in
        mov     dptr,#0x7FC9            ; OUT2BC
        movx    a,@dptr
        mov     r7,a
        mov     r6,a
        mov     r5,#0
copy:
        mov     a,r7
        jz      copied
        mov     DPH,#0x7D               ; OUT2BUF 0x7DC0
        mov     a,#0xC0
        add     a,r5
        mov     DPL,a
        movx    a,@dptr
        mov     DPH,#0x7E               ; IN2BUF 0x7E00
        mov     DPL,r5
        movx    @dptr,a
        inc     r5
        dec     r7
        sjmp    copy
copied:
        mov     dptr,#0x7FB9            ; IN2BC: send
        mov     a,r6
        movx    @dptr,a
        mov     dptr,#0x7FC9            ; OUT2BC: re-arm
        movx    @dptr,a
        sjmp    loop
setup_jump:
        ljmp    setup

usb_isr:
        push    ACC
        push    DPL
        push    DPH
        anl     EXIF,#0xEF              ; clear USBINT first
        mov     dptr,#0x7FAB            ; then SUDAV (write 1)
        mov     a,#0x01
        movx    @dptr,a
        setb    SETUP_FLAG
        pop     DPH
        pop     DPL
        pop     ACC
        reti

setup:
        mov     dptr,#0x7FE8
        movx    a,@dptr
        mov     r2,a                    ; bmRequestType
        inc     dptr
        movx    a,@dptr
        mov     r3,a                    ; bRequest
        inc     dptr
        inc     dptr
        movx    a,@dptr
        mov     r4,a                    ; wValueH
        cjne    r2,#0x80,not_std_in
        cjne    r3,#0x06,stall
        mov     r0,#0x02
        mov     r1,#0x00
        cjne    r4,#0x01,not_device
        sjmp    send_descriptor
not_device:
        mov     r1,#0x20
        cjne    r4,#0x02,stall
send_descriptor:
        mov     dptr,#0x7FB4            ; HSNAK first, then SUDPTRH:L
        mov     a,#0x02
        movx    @dptr,a
        mov     dptr,#0x7FD4
        mov     a,r0
        movx    @dptr,a
        inc     dptr
        mov     a,r1
        movx    @dptr,a
        ljmp    loop
not_std_in:
        cjne    r2,#0x00,not_std_out
        cjne    r3,#0x09,stall
        sjmp    ack
not_std_out:
        cjne    r2,#0xC0,not_vendor_in
        cjne    r3,#0x51,stall
        mov     dptr,#0x7F00
        mov     a,#0x11
        movx    @dptr,a
        inc     dptr
        mov     a,#0x22
        movx    @dptr,a
        inc     dptr
        mov     a,#0x33
        movx    @dptr,a
        mov     dptr,#0x7FB5            ; IN0BC = 3
        mov     a,#3
        movx    @dptr,a
        sjmp    ack
stall:
        mov     dptr,#0x7FB4            ; EP0STALL | HSNAK
        mov     a,#0x03
        movx    @dptr,a
        ljmp    loop
not_vendor_in:
        cjne    r2,#0x40,stall
        cjne    r3,#0x52,stall
        mov     dptr,#0x7FC5            ; arm OUT0
        movx    @dptr,a
wait_out0:
        mov     dptr,#0x7FB4
        movx    a,@dptr
        jb      ACC+3,wait_out0         ; OUT0BSY
        mov     dptr,#0x7FC5
        movx    a,@dptr
        mov     r7,a
        mov     r5,#0
copy0:
        mov     a,r7
        jz      ack
        mov     DPH,#0x7E               ; OUT0BUF 0x7EC0
        mov     a,#0xC0
        add     a,r5
        mov     DPL,a
        movx    a,@dptr
        mov     DPH,#0x10               ; to 0x1000
        mov     DPL,r5
        movx    @dptr,a
        inc     r5
        dec     r7
        sjmp    copy0
ack:
        mov     dptr,#0x7FB4            ; clear HSNAK: the status stage completes
        mov     a,#0x02
        movx    @dptr,a
        ljmp    loop

        .org    0x0200
device_descriptor:
        .db     18, 1, 0x00, 0x01, 0, 0, 0, 64
        .db     0x34, 0x12, 0x78, 0x56, 0x01, 0x00
        .db     1, 0, 2, 1

        .org    0x0220
configuration_descriptor:
        .db     9, 2, 32, 0, 1, 1, 0, 0xA0, 0x30
        .db     9, 4, 0, 0, 2, 0xFF, 0, 0, 0
        .db     7, 5, 0x82, 2, 64, 0, 0
        .db     7, 5, 0x02, 2, 64, 0, 0
