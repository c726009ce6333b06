// Namespace: a namespace name as the namespace file and extent headers
// store it: the fixed 128-byte buffer of NamespaceName, with what the
// namespace file derives from the name (its hash and the names of its extra
// index blocks). A plain value over stored bytes.
#pragma once

#include <string>

#include "telvo/db/namespace_name.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

#pragma pack(push, 1)
class Namespace : public NamespaceName {
public:
    Namespace() = default;
    Namespace(StringData ns) : NamespaceName(ns) {}

    // Zero-fills the buffer, then copies the name; a name of 128 bytes or
    // more is user assertion 10080, one with a NUL byte 17380.
    Namespace& operator=(StringData ns) {
        NamespaceName::operator=(ns);
        return *this;
    }

    // The namespace file's hash of the name: never 0 and never negative.
    int hash() const {
        return hashOf(toStringData());
    }
    // hash() of a Namespace holding name, which holds no NUL byte.
    static int hashOf(StringData name);

    // The name of extra block i (0 or 1) of this namespace's index slots:
    // the name and "$extra", or "$extrb"; message assertion 10348 when that
    // is 128 bytes or more.
    std::string extraName(int i) const;
};
#pragma pack(pop)

static_assert(sizeof(Namespace) == Namespace::MaxNsLen);

}  // namespace telvo
