// Ordering: the per-position directions of a compound key as a 32-bit mask,
// bit i set when position i sorts descending. Made from a key pattern; index
// keys are compared with it (BSONObj::woCompare). A plain value, safe to copy
// and share between threads.
#pragma once

#include <cstdint>

namespace telvo {

class BSONObj;

class Ordering {
public:
    // At most this many positions carry a direction.
    static constexpr int kMaxFields = 32;

    // Bit i set when the i-th field's numberDouble is below 0 (so -1 is
    // descending; 1, a string such as an index type or NaN are ascending).
    // More than 32 fields fail with uassert 13103 "too many compound keys".
    static Ordering fromKeyPattern(const BSONObj& keyPattern);

    // True when a position whose bit is in mask sorts descending.
    bool isDescending(std::uint32_t mask) const {
        return (_bits & mask) != 0;
    }

private:
    explicit Ordering(std::uint32_t bits) : _bits(bits) {}

    std::uint32_t _bits;
};

}  // namespace telvo
