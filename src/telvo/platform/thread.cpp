/*
 * Forwards to std::thread, moving the body along so that what it captured is not copied again.
 */
#include "telvo/platform/thread.h"

#include <utility>

namespace telvo::platform {

Thread::Thread(std::function<void()> body) : _thread(std::move(body)) {}

void Thread::join() {
    _thread.join();
}

void Thread::detach() {
    _thread.detach();
}

Thread startThread(std::function<void()> body) {
    return Thread(std::move(body));
}

}  // namespace telvo::platform
