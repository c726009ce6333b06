// Values of plain types at addresses of any alignment: the fields of the
// packed structures that overlay mapped data and journal files, and numbers
// inside byte buffers. Every access copies bytes with std::memcpy, which
// compilers turn into one move where the machine allows an unaligned one.
// Nothing here is synchronized.
#pragma once

#include <cstring>
#include <type_traits>

namespace telvo {

template <typename T>
T loadUnaligned(const void* from) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, from, sizeof(T));
    return value;
}

template <typename T>
void storeUnaligned(void* to, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(to, &value, sizeof(T));
}

// A number kept as its sizeof(T) bytes at alignment 1: a field of a packed
// structure, read and assigned as if it were a T. A pointer or reference to
// it is valid wherever the structure lies, so it can be handed to the
// journal's declarations and written through.
template <typename T>
class Unaligned {
    static_assert(std::is_arithmetic_v<T>);

public:
    operator T() const {
        return loadUnaligned<T>(_bytes);
    }
    Unaligned& operator=(T value) {
        storeUnaligned(_bytes, value);
        return *this;
    }
    Unaligned& operator+=(T value) {
        return *this = static_cast<T>(T(*this) + value);
    }
    Unaligned& operator-=(T value) {
        return *this = static_cast<T>(T(*this) - value);
    }
    Unaligned& operator|=(T value) {
        return *this = static_cast<T>(T(*this) | value);
    }
    Unaligned& operator&=(T value) {
        return *this = static_cast<T>(T(*this) & value);
    }
    Unaligned& operator++() {
        return *this += 1;
    }
    Unaligned& operator--() {
        return *this -= 1;
    }

private:
    unsigned char _bytes[sizeof(T)];
};

}  // namespace telvo
