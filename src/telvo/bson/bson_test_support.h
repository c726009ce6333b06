// Small helpers shared by the BSON tests: raw document bytes written by hand
// (for the corrupt and edge-case layouts no builder makes) and the code and
// message of the assertion a call raises. Test code only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo::bson_test {

// The bytes of a value in memory order, little-endian.
template <class T>
std::string le(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A document around the given element bytes, its size word computed.
inline std::string rawDocument(const std::string& elements) {
    return le(static_cast<std::int32_t>(elements.size() + 5)) + elements + std::string(1, '\0');
}

// One element: type byte, name and its zero byte, value bytes.
inline std::string rawElement(char type, const std::string& name, const std::string& value) {
    return std::string(1, type) + name + std::string(1, '\0') + value;
}

// A document nested depth levels deep, each level holding only the next one
// as the Object field "a"; the innermost is empty. Written directly rather
// than level by level, so that deep documents cost linear time.
inline std::string deeplyNested(int depth) {
    std::string doc;
    doc.reserve(static_cast<std::size_t>(depth) * 8 + 5);
    for (int level = depth; level > 0; --level)
        doc += le(static_cast<std::int32_t>(5 + 8 * level)) + std::string("\x03" "a\0", 3);
    doc += std::string("\x05\x00\x00\x00\x00", 5);
    doc.append(static_cast<std::size_t>(depth), '\0');
    return doc;
}

// The code of the DBException the call raises, 0 when it raises none (or a
// verify failure, whose code is 0 too; see messageOf).
inline int codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DBException& e) {
        return e.getCode();
    }
    return 0;
}

// The message of the DBException the call raises, empty when none.
inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DBException& e) {
        return e.what();
    }
    return "";
}

}  // namespace telvo::bson_test
