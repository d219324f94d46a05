/*
 * Delivers each message to the installed sink, or to standard error when none is set; one mutex
 * guards the sink and its context as a pair.
 */
#include "messages.h"

#include <cstdio>
#include <mutex>

#include "qmwin32.h"

namespace qmwin32 {
namespace {

std::mutex sinkMutex;
qmwin32_message_sink sink = nullptr;
void* sinkContext = nullptr;

}  // namespace

void showMessage(const char* title, const char* text, int icon) {
    qmwin32_message_sink current;
    void* context;
    {
        // Copying both under one lock keeps a sink from being called with another sink's context.
        std::lock_guard<std::mutex> lock(sinkMutex);
        current = sink;
        context = sinkContext;
    }
    // The sink runs outside the lock: a real dialog waits for a person.
    if (current != nullptr) {
        current(context, title, text, icon);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", title, text);
    std::fflush(stderr);
}

}  // namespace qmwin32

// A showMessage that has already copied the old pair may still call it after this returns, so the
// old context must stay valid until then.
extern "C" QMWIN32_API void qmwin32_set_message_sink(qmwin32_message_sink newSink, void* context) {
    std::lock_guard<std::mutex> lock(qmwin32::sinkMutex);
    qmwin32::sink = newSink;
    qmwin32::sinkContext = newSink != nullptr ? context : nullptr;
}
