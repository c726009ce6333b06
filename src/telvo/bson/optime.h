// OpTime: the 8-byte operation time stamp: a wall-clock second and an
// increment that orders the events within that second. In memory and in
// BSON (the Timestamp type) the increment comes first, then the seconds,
// each little-endian, so the 64-bit reading is seconds * 2^32 + increment.
// Both fields 0 is the null time stamp.
//
// A time stamp is a plain value, copied freely. The process issues them from
// one generator whose state (the last issued time stamp) is guarded by
// OpTime::generatorMutex(): now and lastIssued take the caller's guard on
// that mutex as proof that it is held; setLastIssued and waitForChange lock
// it themselves. Every issue is greater than the one before, also when the
// wall clock goes backwards.
#pragma once

#include <cstdint>
#include <string>

#include "telvo/foundation/mutex.h"

namespace telvo {

class OpTime {
public:
    OpTime() = default;
    OpTime(std::uint32_t seconds, std::uint32_t increment) : _i(increment), _secs(seconds) {}

    // Above every real time stamp: seconds 2^31 - 1 (the largest signed
    // 32-bit value, as stored times are read as signed elsewhere) and
    // increment 2^32 - 1.
    static OpTime maximum() {
        return OpTime(0x7fffffffU, 0xffffffffU);
    }

    // The generator's mutex, created during static initialization.
    static mutex& generatorMutex();

    // Issues the next time stamp from the wall clock and wakes every waiter.
    // While the clock is behind the last issued second the seconds stay and
    // the increment counts on; when that increment reaches 2^31 it throws
    // ClockSkewException (20001) on this and every later issue until the
    // clock catches up.
    static OpTime now(const mutex::Guard& generatorLock);

    // now with the clock reading given instead of read. The caller holds the
    // generator's mutex, or is the only thread that touches the generator
    // (the start-up self-test).
    static OpTime issueAt(std::uint32_t clockSeconds);

    static OpTime lastIssued(const mutex::Guard& generatorLock);

    // The replication layer continues from the newest time stamp of its log.
    // Its oplog writer's account of this call names it setLast; it is this
    // one operation.
    static void setLastIssued(const OpTime& t);

    // Returns when the last issued time stamp differs from this one, or when
    // one wait of timeoutMillis has passed without a change; the caller
    // reads lastIssued to learn which.
    void waitForChange(unsigned timeoutMillis) const;

    std::uint32_t getSecs() const {
        return _secs;
    }
    std::uint32_t getInc() const {
        return _i;
    }
    bool isNull() const {
        return _secs == 0;
    }

    // seconds * 2^32 + increment: the value a Timestamp element holds.
    unsigned long long asULL() const {
        return (static_cast<unsigned long long>(_secs) << 32) | _i;
    }

    bool operator==(const OpTime& other) const {
        return _i == other._i && _secs == other._secs;
    }
    bool operator!=(const OpTime& other) const {
        return !(*this == other);
    }
    // Seconds first, then the increment, both unsigned.
    bool operator<(const OpTime& other) const {
        return asULL() < other.asULL();
    }
    bool operator<=(const OpTime& other) const {
        return asULL() <= other.asULL();
    }
    bool operator>(const OpTime& other) const {
        return asULL() > other.asULL();
    }
    bool operator>=(const OpTime& other) const {
        return asULL() >= other.asULL();
    }

    // Seconds and increment in lower-case hex: "5e1a:3"; the null time
    // stamp is "0:0".
    std::string toString() const;
    // The short time text of the seconds, a blank, then toString.
    std::string toStringWithTime() const;
    // The short time text of the seconds, ':', the increment in hex.
    std::string toStringPretty() const;

private:
    std::uint32_t _i = 0;
    std::uint32_t _secs = 0;
};

static_assert(sizeof(OpTime) == 8, "an operation time is stored as 8 bytes");

}  // namespace telvo
