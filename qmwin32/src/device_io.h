// The device QMUSB-n as the library uses it: open (connect to the daemon's socket), one
// device-control request with its reply, close. Requests are synchronous; each waits at most
// kRequestWaitMs for the daemon to take it and answer, so a module, daemon or peer that stops
// answering fails the call instead of holding the caller (and the exchange mutex) for ever.
#pragma once

#include <cstdint>

namespace qmwin32 {

// Longer than any single transfer the module needs (programming a record into its EEPROM takes
// about 3 s) and than the daemon's wait for another connection's stalled exchange (5 s), and
// longer than the 10 s exchange-mutex wait, so that a caller waiting for the mutex behind an
// exchange in progress gives up first, as it always has.
inline constexpr int kRequestWaitMs = 15000;

// A connected device, or -1 with errno set when the device cannot be opened. `unit` is 1..4.
int openDevice(unsigned unit);
void closeDevice(int fd);

// Sends one request and waits for its reply. True when the driver completed it with success;
// `bytesReturned` then holds the request's information count (for a read, the bytes that
// arrived in `out`, never more than outLength). A reply that breaks the frame rules (wrong
// magic, more data than asked for, a connection that ends inside a frame) fails the request and
// shuts the connection, so that later requests fail rather than read the rest of it as a reply.
// A request that runs out of time fails too; its connection is then replaced by a new one to the
// same device under the same descriptor, so the unit's next call starts clean.
bool deviceIoControl(int fd, std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                     std::uint32_t outLength, std::uint32_t* bytesReturned);

}  // namespace qmwin32
