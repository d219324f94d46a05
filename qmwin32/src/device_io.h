// The device QMUSB-n as the library uses it: open (connect to the daemon's socket), one
// device-control request with its reply, close. Requests are synchronous and carry no time limit,
// as the driver's own requests do not.
#pragma once

#include <cstdint>

namespace qmwin32 {

// A connected device, or -1 with errno set when the device cannot be opened. `unit` is 1..4.
int openDevice(unsigned unit);
void closeDevice(int fd);

// Sends one request and waits for its reply. True when the driver completed it with success;
// `bytesReturned` then holds the request's information count (for a read, the bytes that
// arrived in `out`, never more than outLength). A reply that breaks the frame rules (wrong
// magic, more data than asked for, a connection that ends inside a frame) fails the request and
// shuts the connection, so that later requests fail rather than read the rest of it as a reply.
bool deviceIoControl(int fd, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                     std::uint32_t outLength, std::uint32_t* bytesReturned);

}  // namespace qmwin32
