#include "telvo/util/concurrency/change_notifier.h"

namespace telvo {

void ChangeNotifier::notifyChange() {
    _version.fetch_add(1);
    if (_waiters.load() == 0)
        return;
    // Taken so that a waiter between its look at the version and its sleep
    // is either before the look (and sees the change) or asleep (and woken).
    mutex::Guard guard(_mutex);
    _changed.notify_all();
}

bool ChangeNotifier::waitForChange(Version seen, std::chrono::nanoseconds longest) {
    _waiters.fetch_add(1);
    bool changed;
    {
        mutex::Guard guard(_mutex);
        changed = _changed.wait_for(guard.underlying(), longest, [&] { return _version.load() != seen; });
    }
    _waiters.fetch_sub(1);
    return changed;
}

}  // namespace telvo
