// Structural validation of untrusted bytes as one BSON document, nested
// documents included, before anything reads them through the trusting views:
// types, lengths, terminators and nesting. Text inside strings, field-name
// rules, duplicate names and bytes after the document's end are not examined.
//
// The walk is iterative with an explicit stack, so nesting depth costs no
// call stack. A pure function: any number of threads may run it at once.
#pragma once

#include <cstdint>

#include "telvo/foundation/status.h"

namespace telvo {

// OK, or InvalidBSON with a reason that names the document's top-level _id
// once it is known ("... in object with _id: 1", "... in object with unknown
// _id"). maxLength is the number of bytes that may be read from bytes.
Status validateBSON(const char* bytes, std::uint64_t maxLength);

}  // namespace telvo
