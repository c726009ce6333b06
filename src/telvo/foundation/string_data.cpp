/*
 * Implements the ordering, slicing, searching, copying and hashing of StringData. Each operation
 * takes the length through size(), which measures a C-string slice on its first call, before it
 * touches the bytes. Empty slices may carry a null pointer, so the paths that hand bytes to a
 * memory function first rule out zero length or substitute a valid address.
 */
#include "telvo/foundation/string_data.h"

#include <murmurhash.h>

#include <ostream>
#include <stdexcept>

namespace telvo {

int StringData::compare(StringData other) const {
    const size_type mySize = size();
    const size_type otherSize = other.size();
    const size_type common = mySize < otherSize ? mySize : otherSize;
    if (common > 0) {
        // Only the sign of memcmp is defined, so it is reduced to -1 or 1; "ab" against "abc" ties
        // on two bytes and the lengths decide.
        const int res = std::memcmp(_data, other._data, common);
        if (res != 0)
            return res < 0 ? -1 : 1;
    }
    if (mySize == otherSize)
        return 0;
    return mySize < otherSize ? -1 : 1;
}

StringData StringData::substr(size_type pos, size_type count) const {
    const size_type mySize = size();
    if (pos > mySize)
        throw std::out_of_range("out of range");
    // Compared with what is left rather than as pos + count, which would wrap around for the
    // default count npos.
    if (count > mySize - pos)
        count = mySize - pos;
    return StringData(_data + pos, count);
}

StringData::size_type StringData::find(char c, size_type start) const {
    const size_type mySize = size();
    if (start >= mySize)
        return npos;
    const void* found = std::memchr(_data + start, c, mySize - start);
    if (!found)
        return npos;
    return static_cast<const char*>(found) - _data;
}

StringData::size_type StringData::find(StringData needle) const {
    const size_type mySize = size();
    const size_type needleSize = needle.size();
    if (needleSize == 0)
        return 0;
    if (needleSize > mySize)
        return npos;
    // Only the places that start with the needle's first byte are compared.
    const char first = needle._data[0];
    const size_type lastStart = mySize - needleSize;
    for (size_type pos = 0; pos <= lastStart; ++pos) {
        // The search covers just the starts that leave room for the whole needle, so the
        // comparison below stays inside the slice. For "ca" in "abcabc" lastStart is 4, the first
        // 'c' is found at 2, and the one remaining byte matches.
        const void* found = std::memchr(_data + pos, first, lastStart - pos + 1);
        if (!found)
            return npos;
        pos = static_cast<size_type>(static_cast<const char*>(found) - _data);
        if (std::memcmp(_data + pos + 1, needle._data + 1, needleSize - 1) == 0)
            return pos;
    }
    return npos;
}

void StringData::copyTo(char* dest, bool includeEndingNull) const {
    const size_type mySize = size();
    if (mySize > 0)
        std::memcpy(dest, _data, mySize);
    if (includeEndingNull)
        dest[mySize] = '\0';
}

std::uint64_t StringData::Hasher::operator()(StringData s) const {
    std::uint64_t out[2];
    // An empty slice may have a null data pointer; hand the library a valid
    // address all the same.
    static const char emptyKey = 0;
    const void* key = s.size() ? s.rawData() : &emptyKey;
    lmmh_x64_128(key, static_cast<unsigned int>(s.size()), 0, out);
    return out[0];
}

std::ostream& operator<<(std::ostream& stream, StringData value) {
    stream.write(value.rawData(), static_cast<std::streamsize>(value.size()));
    return stream;
}

}  // namespace telvo
