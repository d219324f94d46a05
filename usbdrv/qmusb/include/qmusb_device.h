/*
 * The device interface of the driver daemon kxqmusb, as its clients (the module API library,
 * qmtool, tests) see it. One file for both sides, so the control codes, the statuses, the place
 * of the device endpoints and the frames on the socket cannot drift apart. Plain C, so the C
 * header of the library can include it.
 *
 * A device QMUSB-n is a Unix stream socket <device dir>/QMUSB-n. Connecting opens the device,
 * closing the connection closes it. The socket appears as the daemon adds the device; a connection
 * made before the device has been started is closed at once without a reply (connect again). Each
 * device-control call is one request frame from the client followed by one reply frame from the
 * daemon, in order, on that connection.
 *
 * A device serves at most QMUSB_MAX_CONNECTIONS connections at once. One more is answered at
 * once, before it has sent anything, with a single reply frame of status
 * QMUSB_STATUS_INSUFFICIENT_RESOURCES, and closed; the daemon logs the refusal.
 *
 * A connection that ends (or whose transfer fails) between a command packet and the end of its
 * data or reply leaves the module out of step; the daemon then cleans both pipes (abort and reset,
 * pipe 0 then pipe 1) before it lets any other connection's bulk transfer reach the module.
 *
 * Request frame (all fields little-endian):
 *   struct QmusbRequestHead, then inputLength bytes of input, then, for the two bulk codes only,
 *   outputLength bytes: the current contents of the caller's output buffer (the data a transfer on
 *   an OUT pipe sends; the direction follows the pipe, not the code).
 * Reply frame:
 *   struct QmusbReplyHead, then dataLength bytes that the client copies to the start of its
 *   output buffer (dataLength never exceeds the request's outputLength). dataLength is the
 *   request's information count, or 0 when the status is a failure (0xC0000000 and up); for a
 *   transfer on an OUT pipe the bytes are the ones sent, so copying them changes nothing.
 *   An unknown control code is answered (QMUSB_STATUS_INVALID_PARAMETER) like any request and
 *   the connection stays open.
 *
 * The daemon checks every length against the limits below before it trusts it; a frame that
 * breaks them is answered with QMUSB_STATUS_INVALID_PARAMETER and the connection is closed.
 */
#ifndef QMUSB_DEVICE_H
#define QMUSB_DEVICE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Device-control codes, shared by the library and the driver. */
#define QMUSB_IOCTL_RESET_PIPE 0x222001u
#define QMUSB_IOCTL_ABORT_PIPE 0x222005u
#define QMUSB_IOCTL_GET_FRAME_NUMBER 0x222008u
#define QMUSB_IOCTL_GET_INTERFACE_INFO 0x22200Cu
#define QMUSB_IOCTL_GET_DEVICE_DESCRIPTOR 0x222010u
#define QMUSB_IOCTL_BULK_READ 0x222016u
#define QMUSB_IOCTL_BULK_WRITE 0x222019u

/* Request statuses, as the driver completes them. */
#define QMUSB_STATUS_SUCCESS 0x00000000u
#define QMUSB_STATUS_PENDING 0x00000103u
#define QMUSB_STATUS_UNSUCCESSFUL 0xC0000001u
#define QMUSB_STATUS_INVALID_PARAMETER 0xC000000Du
#define QMUSB_STATUS_INSUFFICIENT_RESOURCES 0xC0000017u
#define QMUSB_STATUS_DELETE_PENDING 0xC0000056u

/* Units 1 to 4 are the devices QMUSB-1 to QMUSB-4. */
#define QMUSB_MAX_UNITS 4

/* Where the device endpoints live: $QMUSB_DEVICE_DIR when it is set and not empty, else this. */
#define QMUSB_DEVICE_DIR_ENV "QMUSB_DEVICE_DIR"
#define QMUSB_DEFAULT_DEVICE_DIR "/run/qmusb"

/* Connections one device serves at once (each client process holds one per unit it opens). */
#define QMUSB_MAX_CONNECTIONS 64

/* Frame magic: "QMU1" read as a little-endian word; anything else on the socket is not ours. */
#define QMUSB_FRAME_MAGIC 0x31554D51u

/* Limits the daemon enforces before it allocates or reads anything. The input of every code is
 * at most a pipe index; outputs are at most one maximum transfer (65535 bytes) plus one byte, so
 * that the driver itself, not the frame check, refuses a transfer that is one byte too long, and
 * a request never makes the daemon hold more than that for one connection. */
#define QMUSB_MAX_INPUT_LENGTH 256u
#define QMUSB_MAX_OUTPUT_LENGTH 65536u

struct QmusbRequestHead {
    uint32_t magic;         /* QMUSB_FRAME_MAGIC */
    uint32_t ioControlCode; /* one of QMUSB_IOCTL_*, anything else gets INVALID_PARAMETER */
    uint32_t inputLength;   /* bytes of input that follow, at most QMUSB_MAX_INPUT_LENGTH */
    uint32_t outputLength;  /* the caller's output buffer, at most QMUSB_MAX_OUTPUT_LENGTH */
};

struct QmusbReplyHead {
    uint32_t magic;       /* QMUSB_FRAME_MAGIC */
    uint32_t status;      /* QMUSB_STATUS_* */
    uint32_t information; /* the request's information count */
    uint32_t dataLength;  /* bytes of output that follow */
};

#ifdef __cplusplus
static_assert(sizeof(struct QmusbRequestHead) == 16, "request head is four words");
static_assert(sizeof(struct QmusbReplyHead) == 16, "reply head is four words");
#endif

/* Writes the socket path of unit 1..4 into buf; returns 0, or -1 for another unit or a path that
 * does not fit (a Unix socket path holds at most 107 bytes). */
static inline int qmusb_device_path(unsigned unit, char *buf, size_t size)
{
    if (unit < 1 || unit > QMUSB_MAX_UNITS || size == 0)
        return -1;
    const char *dir = getenv(QMUSB_DEVICE_DIR_ENV);
    if (dir == NULL || dir[0] == '\0')
        dir = QMUSB_DEFAULT_DEVICE_DIR;
    int n = snprintf(buf, size, "%s/QMUSB-%u", dir, unit);
    if (n < 0 || (size_t)n >= size || n > 107)
        return -1;
    return 0;
}

#endif
