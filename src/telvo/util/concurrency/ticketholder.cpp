/*
 * Each operation reads or changes the counts under the mutex, and those that free tickets notify
 * after unlocking, so a woken thread need not wait for the notifier's lock.
 */
#include "telvo/util/concurrency/ticketholder.h"

#include <iostream>

namespace telvo {

bool TicketHolder::tryAcquire() {
    mutex::Guard lk(_mutex);
    if (_num <= 0)
        return false;
    --_num;
    return true;
}

void TicketHolder::waitForTicket() {
    mutex::Guard lk(_mutex);
    // The count is tested again after each wake-up, because tryAcquire may have taken the ticket
    // first.
    _newTicket.wait(lk.underlying(), [this] { return _num > 0; });
    --_num;
}

void TicketHolder::release() {
    {
        mutex::Guard lk(_mutex);
        ++_num;
    }
    _newTicket.notify_one();
}

bool TicketHolder::resize(int newSize) {
    {
        mutex::Guard lk(_mutex);
        const int inUse = _outof - _num;
        if (inUse > newSize) {
            std::cout << "can't resize since we're using (" << inUse << ") more than newSize(" << newSize << ")"
                      << std::endl;
            return false;
        }
        _outof = newSize;
        // With 4 in use, a newSize of 6 leaves 2. The check above keeps this from going negative.
        _num = newSize - inUse;
    }
    _newTicket.notify_all();
    return true;
}

int TicketHolder::available() const {
    mutex::Guard lk(_mutex);
    return _num;
}

int TicketHolder::used() const {
    mutex::Guard lk(_mutex);
    return _outof - _num;
}

int TicketHolder::outof() const {
    mutex::Guard lk(_mutex);
    return _outof;
}

}  // namespace telvo
