// StringData: a non-owning view of a run of bytes (pointer and length) over
// characters that live elsewhere: a literal, a std::string, a field name
// inside a document buffer. The slice never owns or frees its bytes; whoever
// made it keeps them alive while it is used. A slice made from a C string
// measures its length lazily on the first size() call, which writes the
// size field: one slice object is measured by one thread at a time, copies
// are free to travel between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <type_traits>

namespace telvo {

class StringData {
public:
    using size_type = std::uint64_t;

    // The not-found position of the searches, equal to std::string::npos.
    static constexpr size_type npos = static_cast<size_type>(-1);

    constexpr StringData() : _data(nullptr), _size(0) {}

    // The length is measured on first use; a null pointer is the empty slice.
    // Template so that string literals take the overload below instead.
    template <typename CharPtr,
              typename = std::enable_if_t<std::is_same_v<CharPtr, const char*> ||
                                          std::is_same_v<CharPtr, char*>>>
    StringData(CharPtr cstr) : _data(cstr), _size(cstr ? npos : 0) {}

    constexpr StringData(const char* data, size_type length) : _data(data), _size(length) {}

    // A literal's length is known at compile time: its bytes up to the
    // terminating zero. The length ends at the first zero byte rather than at
    // N - 1 because a fixed-size char field (a name buffer in a struct) binds
    // to this overload as well; text with embedded zeros takes an explicit
    // length.
    template <std::size_t N>
    constexpr StringData(const char (&literal)[N]) : _data(literal), _size(boundedLength(literal, N)) {}

    StringData(const std::string& s) : _data(s.data()), _size(s.size()) {}

    const char* rawData() const {
        return _data;
    }

    char operator[](size_type i) const {
        return _data[i];
    }

    size_type size() const {
        if (_size == npos)
            _size = std::strlen(_data);
        return _size;
    }

    bool empty() const {
        return size() == 0;
    }

    // -1, 0 or 1; bytes compare unsigned and a prefix sorts first.
    int compare(StringData other) const;

    // The same bytes: the lengths are compared first, so that names of
    // other lengths never reach the byte comparison. Always in line, as
    // field lookups compare names for every value they read.
    [[gnu::always_inline]] bool equals(StringData other) const {
        const size_type mySize = size();
        return mySize == other.size() && (mySize == 0 || std::memcmp(_data, other._data, mySize) == 0);
    }

    // Throws std::out_of_range "out of range" when pos is beyond the end.
    StringData substr(size_type pos, size_type count = npos) const;

    bool startsWith(StringData prefix) const {
        const size_type prefixSize = prefix.size();
        return prefixSize <= size() && (prefixSize == 0 || std::memcmp(_data, prefix._data, prefixSize) == 0);
    }
    bool endsWith(StringData suffix) const {
        const size_type mySize = size();
        const size_type suffixSize = suffix.size();
        return suffixSize <= mySize &&
               (suffixSize == 0 || std::memcmp(_data + (mySize - suffixSize), suffix._data, suffixSize) == 0);
    }

    size_type find(char c, size_type start = 0) const;
    size_type find(StringData needle) const;

    std::string toString() const {
        return std::string(_data, size());
    }

    // The caller provides size() bytes, plus one when includeEndingNull.
    void copyTo(char* dest, bool includeEndingNull) const;

    // MurmurHash3 x64/128 with seed 0, first result word: the hash functor of
    // the in-memory tables keyed by names.
    struct Hasher {
        std::uint64_t operator()(StringData s) const;
    };

private:
    static constexpr size_type boundedLength(const char* text, std::size_t capacity) {
        size_type length = 0;
        while (length < capacity && text[length] != '\0')
            ++length;
        return length;
    }

    const char* _data;
    mutable size_type _size;  // npos until a C-string slice is measured
};

inline bool operator==(StringData a, StringData b) {
    return a.equals(b);
}
inline bool operator!=(StringData a, StringData b) {
    return !a.equals(b);
}
inline bool operator<(StringData a, StringData b) {
    return a.compare(b) < 0;
}

// Writes exactly the slice's bytes (no width or fill applied).
std::ostream& operator<<(std::ostream& stream, StringData value);

}  // namespace telvo
