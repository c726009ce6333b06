/*
 * Keeps each thread's name in a slot that thread owns, filled by naming the thread or by its first
 * read.
 */
#include "telvo/foundation/thread_name.h"

#include "telvo/platform/os_thread_name.h"
#include "telvo/foundation/thread_owned_slot.h"

namespace telvo {

namespace {

struct ThreadNameTag {};
using ThreadNameSlot = ThreadOwnedSlot<std::string, ThreadNameTag>;

// What a thread reads once its own name has been freed at its end.
const std::string& retiredThreadName() {
    // Never deleted, so references to it stay valid during static destruction at exit.
    static const std::string* const empty = new std::string();
    return *empty;
}

}  // namespace

void setThreadName(StringData name) {
    ThreadNameSlot::reset(std::make_unique<std::string>(name.toString()));
}

const std::string& getThreadName() {
    if (!ThreadNameSlot::get()) {
        // A retired slot drops what reset is given, so the dereference below would meet null.
        if (ThreadNameSlot::retired()) {
            return retiredThreadName();
        }
        ThreadNameSlot::reset(std::make_unique<std::string>());
    }
    return *ThreadNameSlot::get();
}

void setDebuggerThreadName(const char* name) {
    platform::setOsThreadName(name ? name : "");
}

}  // namespace telvo
