// TicketHolder: a counting semaphore of connection tickets. It holds a total
// and the count still available; the tickets in use are the total minus the
// available count. A caller takes a ticket before it serves a connection and
// returns it afterwards; resize changes the total while keeping the tickets
// in use.
//
// Safe from any thread: both counts change only under the holder's mutex,
// and every change that frees tickets wakes the waiters.
#pragma once

#include <condition_variable>

#include "telvo/foundation/mutex.h"

namespace telvo {

class TicketHolder {
public:
    explicit TicketHolder(int total) : _outof(total), _num(total) {}
    TicketHolder(const TicketHolder&) = delete;
    TicketHolder& operator=(const TicketHolder&) = delete;

    // Takes a ticket when one is available; false (nothing taken) otherwise.
    bool tryAcquire();

    // Blocks until a ticket is available, then takes it.
    void waitForTicket();

    // Returns a ticket taken by tryAcquire or waitForTicket.
    void release();

    // Sets the total to newSize, keeping the tickets in use. When more than
    // newSize tickets are in use it prints "can't resize since we're using
    // (<used>) more than newSize(<newSize>)" on standard output and changes
    // nothing (false).
    bool resize(int newSize);

    int available() const;
    int used() const;
    int outof() const;

private:
    mutable mutex _mutex{"TicketHolder"};
    std::condition_variable _newTicket;
    int _outof;
    int _num;
};

}  // namespace telvo
