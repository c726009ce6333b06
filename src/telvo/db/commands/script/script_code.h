// The code text of a command field that holds a script function: what
// group and map-reduce compile from their "$reduce", "map", "finalize" and
// like fields.
#pragma once

#include <string>

#include "telvo/bson/bsonelement.h"

namespace telvo {

// The string of a String or Code element, the code of a CodeWScope
// element; any other type (a missing element too) logs "can't convert
// type: <n> to code" and is user error 10062 "not code".
std::string codeAsString(const BSONElement& element);

}  // namespace telvo
