// ChangeNotifier: a count of changes that a thread may sleep on instead of
// polling. The changing side announces each change with notifyChange; a
// waiter reads version() before it looks at the state the changes concern,
// and, when what it looks for is not there yet, waitForChange(seen, longest)
// sleeps until a change was announced after that read or until longest has
// passed. Reading the version before looking keeps a change that lands
// between the look and the sleep from being slept through.
//
// A wait that no change ends lasts exactly longest, so a loop paced by a
// fixed sleep keeps its pace when nothing happens and goes on at once when
// something does.
//
// Safe from any number of threads. The mutex is a leaf: notifyChange may be
// called under any lock, and a waiter holds none of its own while it sleeps
// beyond this one. notifyChange takes the mutex only while someone waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "telvo/foundation/mutex.h"

namespace telvo {

class ChangeNotifier {
public:
    using Version = std::uint64_t;

    ChangeNotifier() = default;
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // The changes announced so far.
    Version version() const {
        return _version.load();
    }

    // Counts a change and wakes every waiter.
    void notifyChange();

    // Returns true once version() differs from seen, at once when it already
    // does; false when longest passed without a change.
    bool waitForChange(Version seen, std::chrono::nanoseconds longest);

private:
    mutex _mutex{"ChangeNotifier"};
    std::condition_variable _changed;
    // Both sequentially consistent: a waiter counts itself before it reads
    // the version, a notifier counts the change before it reads the
    // waiters, so one of the two always sees the other.
    std::atomic<Version> _version{0};
    std::atomic<std::uint32_t> _waiters{0};
};

}  // namespace telvo
