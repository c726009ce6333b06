// Documents nested deeper than any recursive walk could follow, written as
// bytes so that no recursive builder is needed for any depth. For tests only.
#pragma once

#include <cstdint>
#include <string>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"

namespace telvo::unittest {

// {a: {a: ... innermost ...}} with depth documents below the top one, or
// {a: [[ ... innermost ... ]]} with depth arrays; the innermost level holds
// the fields of innermost.
inline std::string nestedAround(int depth, BSONType type, const BSONObj& innermost = BSONObj()) {
    const int innermostSize = innermost.objsize();
    std::string doc;
    doc.reserve(static_cast<std::size_t>(depth) * 8 + static_cast<std::size_t>(innermostSize));
    for (int level = depth; level > 0; --level) {
        doc += bson_test::le(static_cast<std::int32_t>(innermostSize + 8 * level));
        doc += static_cast<char>(type);
        doc += std::string(level == depth || type == Object ? "a" : "0", 1) + '\0';
    }
    doc.append(innermost.bytes(), static_cast<std::size_t>(innermostSize));
    doc.append(static_cast<std::size_t>(depth), '\0');
    return doc;
}

// {$ref: "c", $id: {$ref: "c", $id: ... {$ref: "c", $id: 1}}}: depth
// references below the top one, each the "$id" of the one above.
inline std::string nestedReferences(int depth) {
    const std::string refElement = std::string("\x02$ref\0", 6) + bson_test::le(std::int32_t(2)) + std::string("c\0", 2);
    const std::string innermost = refElement + std::string("\x10$id\0", 5) + bson_test::le(std::int32_t(1));
    const int innermostSize = static_cast<int>(innermost.size()) + 5;
    const int levelSize = static_cast<int>(refElement.size()) + 5 + 5;
    std::string doc;
    for (int level = depth; level > 0; --level)
        doc += bson_test::le(static_cast<std::int32_t>(innermostSize + levelSize * level)) + refElement +
               std::string("\x03$id\0", 5);
    doc += bson_test::le(static_cast<std::int32_t>(innermostSize)) + innermost + '\0';
    doc.append(static_cast<std::size_t>(depth), '\0');
    return doc;
}

// {_id: id, a: [[ ... ]]} with depth arrays under "a", as a stored document.
inline BSONObj storedWithNestedArrays(int id, int depth) {
    const std::string arrays = nestedAround(depth, Array);
    BSONObjBuilder doc;
    doc.append("_id", id);
    doc.appendArray("a", BSONObj(arrays.data()).firstElement().embeddedObject());
    return doc.obj();
}

}  // namespace telvo::unittest
