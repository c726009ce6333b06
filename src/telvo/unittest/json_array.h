// jsonArray: a top-level array written as JSON in a test ("[1, 2]"), which
// fromjson reads only inside a document. The result owns its bytes. For tests
// only.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"

namespace telvo::unittest {

inline BSONObj jsonArray(const std::string& json) {
    return fromjson("{a: " + json + "}").getObjectField("a").getOwned();
}

}  // namespace telvo::unittest
