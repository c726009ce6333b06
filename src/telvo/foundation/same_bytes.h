// Equality of short byte runs compared in place, for the names asked on
// every operation (a database's lock, a namespace's usage entry), where a
// call to the library's comparison costs more than the comparison itself.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace telvo {

// Up to eight bytes from p, in the processor's order; size 4 or 8.
template <class Word>
inline Word loadWord(const char* p) {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Whether the size bytes at a and at b are the same. From eight bytes on
// they are compared a word at a time, the last word ending at the last byte
// and so overlapping the one before it unless size is a multiple of eight,
// so that no name compares single bytes; a shorter one is compared as two
// four-byte words that overlap in the same way, or byte by byte below four.
inline bool sameBytes(const char* a, const char* b, std::size_t size) {
    if (size >= 8) {
        for (std::size_t i = 0; i + 8 < size; i += 8) {
            if (loadWord<std::uint64_t>(a + i) != loadWord<std::uint64_t>(b + i))
                return false;
        }
        return loadWord<std::uint64_t>(a + size - 8) == loadWord<std::uint64_t>(b + size - 8);
    }
    if (size >= 4)
        return loadWord<std::uint32_t>(a) == loadWord<std::uint32_t>(b) &&
            loadWord<std::uint32_t>(a + size - 4) == loadWord<std::uint32_t>(b + size - 4);
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

}  // namespace telvo
