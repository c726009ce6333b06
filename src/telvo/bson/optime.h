// OpTime: the 8-byte operation time stamp: a wall-clock second and an
// increment that orders the events within that second. In memory and in
// BSON (the Timestamp type) the increment comes first, then the seconds,
// each little-endian, so the 64-bit reading is seconds * 2^32 + increment.
// Both fields 0 is the null time stamp.
//
// A plain value, copied freely.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace telvo {

class OpTime {
public:
    OpTime() = default;
    OpTime(std::uint32_t seconds, std::uint32_t increment) : _i(increment), _secs(seconds) {}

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
    // Seconds first, then the increment.
    bool operator<(const OpTime& other) const {
        return asULL() < other.asULL();
    }

    // Seconds and increment in lower-case hex: "5e1a:3".
    std::string toString() const {
        char text[2 * 8 + 2];
        std::snprintf(text, sizeof(text), "%x:%x", _secs, _i);
        return text;
    }

private:
    std::uint32_t _i = 0;
    std::uint32_t _secs = 0;
};

static_assert(sizeof(OpTime) == 8, "an operation time is stored as 8 bytes");

}  // namespace telvo
