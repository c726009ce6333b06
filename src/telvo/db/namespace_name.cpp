#include "telvo/db/namespace_name.h"

#include <cstring>

#include "telvo/foundation/assert_util.h"

namespace telvo {

NamespaceName& NamespaceName::operator=(StringData ns) {
    std::memset(buf, 0, sizeof(buf));
    checkStorable(ns);
    // An empty StringData may hold a null pointer, which memcpy must never get.
    if (!ns.empty())
        std::memcpy(buf, ns.rawData(), ns.size());
    return *this;
}

void NamespaceName::checkStorable(StringData ns) {
    uassert(10080, "ns name too long, max size is 127 bytes", ns.size() < static_cast<size_t>(MaxNsLen));
    // Searched by memchr itself: every name looked up passes this check.
    uassert(17380, "ns name can't contain embedded '", ns.empty() || !std::memchr(ns.rawData(), '\0', ns.size()));
}

bool NamespaceName::operator==(const NamespaceName& other) const {
    return std::strcmp(buf, other.buf) == 0;
}

std::size_t NamespaceName::size() const {
    return strnlen(buf, sizeof(buf));
}

}  // namespace telvo
