// Runs a test body in a child process (unittest/expect_in_child.h) and lists
// a document's elements: for commands that exist only in a process started
// with a switch, whose registration must not leak into the other tests of
// the binary. For tests only.
#pragma once

#include <cstdlib>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/initializer.h"
#include "telvo/unittest/expect_in_child.h"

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
