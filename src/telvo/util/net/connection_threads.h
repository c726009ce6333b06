// ConnectionThreads: serves each accepted connection on a thread that serves
// that one connection until its service returns. A thread whose connection
// has ended stays, up to maxSpare of them, to serve a later connection, so a
// server that accepts one connection after another does not start and end a
// thread for each; no thread ever serves two connections at once, and a
// connection handed over while no spare thread waits gets a new thread. Of
// the spare threads, the one that began waiting last serves the next
// connection, so that one connection after another runs on the threads
// whose stacks and caches the last connections left warm.
//
// A service must leave nothing of its connection on the thread (its client
// record detached, its thread name given back) since the next connection may
// run there. Any thread may call serve. Destroying the object ends the spare
// threads; threads still serving end when their service returns. A service
// that throws ends the process, as on a thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace telvo {

class ConnectionThreads {
public:
    static constexpr std::size_t kDefaultMaxSpare = 4;

    explicit ConnectionThreads(std::size_t maxSpare = kDefaultMaxSpare);
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Runs service on a spare thread, or on a new one when none waits.
    // Throws std::system_error when a thread is needed and the system
    // refuses to start one; service then never runs.
    void serve(std::function<void()> service);

    // How many threads wait for a connection now.
    std::size_t spareThreads() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

}  // namespace telvo
