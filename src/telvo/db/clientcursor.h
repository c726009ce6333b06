// The yield primitive of long operations, and the scopes that give up the
// thread's lock for a while. ClientCursor::staticYield lets a runner or an
// index build release its database or global lock so that waiting
// operations get in, then takes it back; the thread's context is told, so
// that it finds its database again afterwards.
//
// The parked client cursors themselves (the server side of a cursor that
// outlives a request, with their pins and counters) belong to this class
// too and come with the query and get-more paths.
//
// Everything here runs on the yielding thread, which holds the lock it
// gives up; while it is away other operations may change the collection,
// which is why a runner saves its state before and restores it after.
#pragma once

#include <memory>
#include <optional>

#include "telvo/db/client.h"
#include "telvo/db/d_concurrency.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class Record;

class ClientCursor {
public:
    // How long a yielding runner should pause, in microseconds: the
    // client's suggestion, or 0 when no writer waits and the thread holds
    // the global read lock (readers gain nothing from the release).
    static int suggestYieldMicros();

    // Checks for interruption first (it throws before anything is
    // released), then releases the lock unless it is nested, pauses, touches
    // the record's page while unlocked when one is given, and relocks.
    // micros -1: the client's suggested pause; 0: give up the time slice.
    static void staticYield(int micros, StringData ns, const Record* rec);
};

// Gives up the thread's lock for its lifetime. The thread must hold a lock
// (verify "Lock::isLocked()") that is not nested (message assertion 10298
// "can't temprelease nested lock").
class TempReleaseLock {
public:
    TempReleaseLock();
    ~TempReleaseLock();
    TempReleaseLock(const TempReleaseLock&) = delete;
    TempReleaseLock& operator=(const TempReleaseLock&) = delete;

private:
    Client::Context* const _context;
    std::optional<Lock::TempRelease> _release;
};

// A TempReleaseLock when the thread holds a lock that is not nested,
// otherwise nothing.
class ConditionalTempReleaseLock {
public:
    ConditionalTempReleaseLock();
    ConditionalTempReleaseLock(const ConditionalTempReleaseLock&) = delete;
    ConditionalTempReleaseLock& operator=(const ConditionalTempReleaseLock&) = delete;

    bool released() const {
        return _release != nullptr;
    }

private:
    std::unique_ptr<TempReleaseLock> _release;
};

}  // namespace telvo
