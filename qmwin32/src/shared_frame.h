// What every process that has the library loaded shares: the section with the ownership word and
// the exchange mutex. Attached when the library is loaded (or, if that failed, at the first call
// that needs them), detached when it is unloaded.
#pragma once

#include <cstdint>
#include <string>

namespace qmwin32 {

inline constexpr const char* kSectionName = "qmwin32memfilemap";
inline constexpr const char* kMutexName = "QM_Mutex";
inline constexpr std::size_t kSectionSize = 4096;
inline constexpr int kExchangeWaitMs = 10000;

// Tests run many library users side by side; each test gives its processes a namespace of their
// own with this variable (letters, digits, '-' and '_', at most 32), which is appended to both
// object names. Unset, the names are the plain ones above.
inline constexpr const char* kNamespaceEnv = "QMWIN32_NAMESPACE";

// Where one of the names above lives: a file in the device directory of qmusb_device.h
// ("<dir>/name" or "<dir>/name.namespace").
std::string objectPath(const char* name);

// Process attach and detach. attach() returns false, with a reason and the errno behind it,
// when the section cannot be opened, created or mapped; a missing mutex only makes the exchange
// calls fail. ensureAttached() attaches once, from any thread; later calls return at once.
bool attach(std::string& error, int& cause);
bool ensureAttached(std::string& error, int& cause);
// As ensureAttached(), but first lets go of a section whose name has gone or now names another
// file (its directory was removed and made anew, or moved), so that this process meets the
// others again, and looks again for a mutex that could not be had. Only for a caller that knows
// no exchange of this process is in progress.
bool reattachIfMoved(std::string& error, int& cause);
void detach();
bool attached();
// Whether the exchange mutex is there to be waited for.
bool exchangeReady();

// The ownership word's indivisible steps. Return the word as it was before the step.
std::uint32_t ownershipFetchOr(std::uint32_t bits);
std::uint32_t ownershipFetchXor(std::uint32_t bits);
std::uint32_t ownershipLoad();

// The exchange mutex. lockExchange() waits up to kExchangeWaitMs and returns true when the caller
// holds it. A mutex found abandoned by a holder that died is made consistent and taken: the
// driver daemon ends the dead holder's half-finished exchange (it cleans both pipes when the
// connection closes) before it serves the next one, so the caller's exchange starts clean.
bool lockExchange();
void unlockExchange();

}  // namespace qmwin32
