// platform::Thread: one thread of the process running one function. Every
// thread the library starts is started here, so that the rest of the code
// never constructs an operating-system thread itself.
//
// A Thread is a handle: it owns its thread until join or detach gives it up,
// and it moves but does not copy. Destroying or move-assigning over a handle
// that still owns a thread ends the process (std::terminate), as for
// std::thread, so that a running thread is never silently forgotten. One
// handle is used by one thread at a time; the function runs on the new
// thread and may touch only what it shares under its own synchronization.
#pragma once

#include <functional>
#include <thread>

namespace telvo::platform {

class Thread {
public:
    // A handle that owns no thread.
    Thread() = default;

    // Starts a thread running body; the handle owns it. Throws
    // std::system_error when the system refuses to start a thread; body then
    // never runs.
    explicit Thread(std::function<void()> body);

    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&&) noexcept = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    ~Thread() = default;

    // True while the handle owns a thread (started, neither joined nor
    // detached).
    bool joinable() const {
        return _thread.joinable();
    }

    // Waits until the thread's function has returned; the handle then owns
    // no thread. Only for a joinable handle, and not from the thread itself.
    void join();

    // Lets the thread run on its own; the handle then owns no thread. Only
    // for a joinable handle.
    void detach();

private:
    std::thread _thread;
};

// Starts a thread running body and returns its joinable handle (the
// constructor above, by name).
Thread startThread(std::function<void()> body);

}  // namespace telvo::platform
