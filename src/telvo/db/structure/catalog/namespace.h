// Namespace: a namespace name as the namespace file and extent headers
// store it, in a fixed buffer of 128 bytes: at most 127 bytes of name, NUL
// terminated and NUL padded. A plain value over stored bytes.
#pragma once

#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

#pragma pack(push, 1)
class Namespace {
public:
    static constexpr int MaxNsLen = 128;

    Namespace() {
        buf[0] = '\0';
    }
    Namespace(StringData ns) {
        *this = ns;
    }

    // Zero-fills the buffer, then copies the name; a name of 128 bytes or
    // more is user assertion 10080, one with a NUL byte 17380.
    Namespace& operator=(StringData ns);

    bool operator==(const Namespace& other) const;
    bool operator!=(const Namespace& other) const {
        return !(*this == other);
    }

    std::string toString() const {
        return std::string(buf);
    }
    StringData toStringData() const {
        return StringData(buf);
    }
    const char* c_str() const {
        return buf;
    }
    size_t size() const;

    // The namespace file's hash of the name: never 0 and never negative.
    int hash() const;

    // The name of extra block i (0 or 1) of this namespace's index slots:
    // the name and "$extra", or "$extrb"; message assertion 10348 when that
    // is 128 bytes or more.
    std::string extraName(int i) const;

private:
    char buf[MaxNsLen];
};
#pragma pack(pop)

static_assert(sizeof(Namespace) == Namespace::MaxNsLen);

}  // namespace telvo
