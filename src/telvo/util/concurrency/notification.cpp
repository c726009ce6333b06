/*
 * Both classes record events as numbers compared under the mutex, so a signal given before its
 * wait is found by the predicate, not lost.
 */
#include "telvo/util/concurrency/notification.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

void Notification::notifyOne() {
    mutex::Guard guard(_mutex);
    // Equal counters mean one is pending: from 0 and 1, the first notify makes both 1, and a
    // second fails here before changing anything.
    verify(_cur != _lookFor);
    ++_cur;
    _condition.notify_one();
}

void Notification::waitForNotification() {
    mutex::Guard guard(_mutex);
    _condition.wait(guard.underlying(), [this] { return _cur == _lookFor; });
    ++_lookFor;
}

NotifyAll::Token NotifyAll::nextToken() {
    mutex::Guard guard(_mutex);
    _workToken = ++_issuedToken;
    return _workToken;
}

void NotifyAll::notifyAll(Token token) {
    mutex::Guard guard(_mutex);
    _doneToken = token;
    _waiterCount.store(0, std::memory_order_relaxed);
    _condition.notify_all();
}

void NotifyAll::waitForToken(Token token) {
    mutex::Guard guard(_mutex);
    _waiterCount.fetch_add(1, std::memory_order_relaxed);
    _condition.wait(guard.underlying(), [&] { return _doneToken >= token; });
}

void NotifyAll::waitForNext() {
    mutex::Guard guard(_mutex);
    _waiterCount.fetch_add(1, std::memory_order_relaxed);
    // Waits and work draw from one counter: with work 4 under way this wait takes 5, so announcing
    // 4 leaves it blocked and announcing 6 releases it.
    const Token fresh = ++_issuedToken;
    _newestWaitToken = fresh;
    _waitBegun.notify_all();
    _condition.wait(guard.underlying(), [&] { return _doneToken > fresh; });
}

bool NotifyAll::waitForUnreleasedWaiter(std::chrono::milliseconds longest) {
    mutex::Guard guard(_mutex);
    // A waiter is released by the first token issued after its own, so the
    // newest one is unreleased exactly while no work token followed it.
    return _waitBegun.wait_for(guard.underlying(), longest, [&] { return _newestWaitToken > _workToken; });
}

}  // namespace telvo
