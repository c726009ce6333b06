// NamespaceName: a namespace name in a fixed buffer of 128 bytes: at most 127
// bytes of name, NUL terminated and NUL padded. A plain value over its bytes;
// the namespace file and extent headers store names in this form
// (Namespace), and an operation's statistics keep its namespace so.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

#pragma pack(push, 1)
class NamespaceName {
public:
    static constexpr int MaxNsLen = 128;

    NamespaceName() {
        buf[0] = '\0';
    }
    NamespaceName(StringData ns) {
        *this = ns;
    }

    // Zero-fills the buffer, then copies the name; a name of 128 bytes or
    // more is user assertion 10080, one with a NUL byte 17380.
    NamespaceName& operator=(StringData ns);
    // The empty name, as assigning an empty one leaves it, without the
    // checks an empty name always passes.
    void clear() {
        std::memset(buf, 0, sizeof(buf));
    }

    // The refusals of operator=, in its order, for a reader that looks a
    // name up by its bytes without copying it into a buffer.
    static void checkStorable(StringData ns);

    bool operator==(const NamespaceName& other) const;
    bool operator!=(const NamespaceName& other) const {
        return !(*this == other);
    }

    // Both stop at the end of the buffer: a header read from a damaged file
    // may hold no NUL.
    std::string toString() const {
        return std::string(buf, size());
    }
    StringData toStringData() const {
        return StringData(buf, size());
    }
    const char* c_str() const {
        return buf;
    }
    std::size_t size() const;

private:
    char buf[MaxNsLen];
};
#pragma pack(pop)

static_assert(sizeof(NamespaceName) == NamespaceName::MaxNsLen);

}  // namespace telvo
