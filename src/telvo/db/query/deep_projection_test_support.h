// The projections of a document that nests arrays 100000 levels deep, for
// the tests of both projections of a query (Projection of the query layer,
// ProjectionExec of the execution stages): each spec with the document it
// must give. The arrays inside the array are filtered by the node of "a" but
// never sliced. For tests only.
#pragma once

#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo::unittest {

struct DeepArrayProjection {
    const char* spec;
    BSONObj out;
};

// {a: [[[ ... [<innermost>] ... ]]]}, 100000 arrays deep.
inline BSONObj deeplyNestedArraysAround(const BSONObj& innermost) {
    return bson_test::withNestedArrays("a", 100000, bson_test::elementBytes(innermost));
}

// The document the projections read: {a: [[[ ... [{b: 1, c: 2}, 3] ... ]]]}.
inline BSONObj deeplyNestedArraysToProject() {
    return deeplyNestedArraysAround(DOC("0" << DOC("b" << 1 << "c" << 2) << "1" << 3));
}

inline std::vector<DeepArrayProjection> deepArrayProjections() {
    return {
        {"{'a.b': 1}", deeplyNestedArraysAround(DOC("0" << DOC("b" << 1)))},
        {"{a: {$slice: 1}}", deeplyNestedArraysToProject()},
    };
}

}  // namespace telvo::unittest
