// The JSON rendering of BSON in the three formats of JsonFormat (bsontypes.h):
// BSONObj::jsonString and BSONElement::jsonString, and the string escaping
// they use. Every text that goes into the output is escaped, so that the code
// that parses and evaluates it downstream reads back the same values. Nested
// documents are rendered without recursion. Pure functions of the bytes: any
// number of threads may render at once.
#pragma once

#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

// Backslash escapes for the quote, the backslash, the slash (only when
// escapeSlash) and the control characters; every other byte unchanged.
std::string escapeJsonString(StringData text, bool escapeSlash = false);

}  // namespace telvo
