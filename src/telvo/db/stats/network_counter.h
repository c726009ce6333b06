// NetworkCounter: bytes in, bytes out and requests handled by the process,
// reported by the serverStatus section "network". One process-wide
// instance, globalNetworkCounter; its three fields are guarded by one short
// spin lock, so a report's three values belong to one instant. Safe from
// any thread.
#pragma once

#include <mutex>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/concurrency/spin_lock.h"

namespace telvo {

class NetworkCounter {
public:
    void hit(long long bytesIn, long long bytesOut) {
        std::lock_guard<SpinLock> lk(_lock);
        _bytesIn += bytesIn;
        _bytesOut += bytesOut;
        ++_numRequests;
    }

    // "bytesIn", "bytesOut" and "numRequests", each a compact number.
    void append(BSONObjBuilder& b) {
        std::lock_guard<SpinLock> lk(_lock);
        b.appendFittingNumber("bytesIn", _bytesIn);
        b.appendFittingNumber("bytesOut", _bytesOut);
        b.appendFittingNumber("numRequests", _numRequests);
    }

private:
    SpinLock _lock;
    long long _bytesIn = 0;
    long long _bytesOut = 0;
    long long _numRequests = 0;
};

inline NetworkCounter globalNetworkCounter;

}  // namespace telvo
