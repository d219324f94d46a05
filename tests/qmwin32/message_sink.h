// Collects what the library would show in its message boxes, for as long as it lives.
#pragma once

#include <string>
#include <vector>

#include "qmwin32.h"

namespace qmtest {

struct Message {
    std::string title, text;
    int icon;
};

struct Sink {
    Sink() { qmwin32_set_message_sink(&Sink::take, this); }
    ~Sink() { qmwin32_set_message_sink(nullptr, nullptr); }
    static void take(void* self, const char* title, const char* text, int icon) {
        static_cast<Sink*>(self)->messages.push_back({title, text, icon});
    }
    std::vector<Message> messages;
};

}  // namespace qmtest
