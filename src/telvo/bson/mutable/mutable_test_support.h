// Small helpers shared by the mutable document tests: documents built in one
// expression and their bytes. Test code only.
#pragma once

#include <functional>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo::mutable_test {

inline BSONObj doc(const std::function<void(BSONObjBuilder&)>& fill) {
    BSONObjBuilder b;
    fill(b);
    return b.obj();
}

inline std::string bytesOf(const BSONObj& obj) {
    return std::string(obj.bytes(), obj.objsize());
}

}  // namespace telvo::mutable_test
