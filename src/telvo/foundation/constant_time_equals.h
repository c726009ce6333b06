// Comparison of secrets (authentication keys, digests) in time that does not
// depend on where they differ: every byte is read and folded into one
// difference before the answer is given, so the time a refusal takes tells
// a prober nothing about how many leading bytes were right. Only the
// lengths may end the comparison early; they are not secret. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>

#include "telvo/foundation/string_data.h"

namespace telvo {

// Whether the two byte sequences of the given length are equal, reading
// byte i of each through expectedAt(i) and receivedAt(i) for every i,
// whatever the earlier bytes were. Differing lengths are unequal and read
// nothing.
template <typename ExpectedAt, typename ReceivedAt>
bool constantTimeEqualsBy(std::size_t expectedLength,
                          std::size_t receivedLength,
                          ExpectedAt expectedAt,
                          ReceivedAt receivedAt) {
    if (expectedLength != receivedLength)
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expectedLength; ++i)
        difference |= static_cast<unsigned char>(expectedAt(i) ^ receivedAt(i));
    // The volatile read keeps the compiler from turning the fold back into
    // a loop that stops at the first difference.
    volatile unsigned char folded = difference;
    return folded == 0;
}

inline bool constantTimeEquals(StringData expected, StringData received) {
    return constantTimeEqualsBy(
        expected.size(), received.size(),
        [&](std::size_t i) { return static_cast<unsigned char>(expected.rawData()[i]); },
        [&](std::size_t i) { return static_cast<unsigned char>(received.rawData()[i]); });
}

}  // namespace telvo
