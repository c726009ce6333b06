// For the tests of commands that exist only in a process started with a
// switch, whose registration must not leak into the other tests of the
// binary: expectInChild (unittest/in_child.h) to run the body in a child
// process, start-up initializers run there, and a document's elements
// listed. For tests only.
#pragma once

#include <cstdlib>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/initializer.h"
#include "telvo/unittest/in_child.h"

namespace telvo::unittest {

// The elements of a document or array, in order.
inline std::vector<BSONElement> elementsOf(const BSONObj& obj) {
    std::vector<BSONElement> out;
    for (BSONObjIterator it(obj); it.hasMore();)
        out.push_back(it.next());
    return out;
}

// Runs the start-up initializers, after the caller has set its switches.
inline void runStartUpInitializers() {
    if (!runGlobalInitializers(InitializerContext::ArgumentVector{"prog"}, {}).isOK())
        std::_Exit(100);
}

}  // namespace telvo::unittest
