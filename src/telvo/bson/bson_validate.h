// Structural validation of untrusted bytes as one BSON document, nested
// documents included, before anything reads them through the trusting views:
// types, lengths, terminators and nesting. Text inside strings, field-name
// rules, duplicate names and bytes after the document's end are not examined.
//
// The walks are iterative with an explicit stack, so nesting depth costs no
// call stack. A pure function: any number of threads may run it at once.
#pragma once

#include <cstdint>

#include "telvo/foundation/status.h"

namespace telvo {

// OK, or InvalidBSON with a reason that names the document's top-level _id
// once it is known ("... in object with _id: 1", "... in object with unknown
// _id"). maxLength is the number of bytes that may be read from bytes.
Status validateBSON(const char* bytes, std::uint64_t maxLength);

// Whether validateBSON(bytes, size) answers OK, for a size that is not
// negative: the verdict alone, for roads that check every document they hand
// out and ask validateBSON for the reason only of one refused here. Cheapest
// when size is what the caller has read from the document's size word.
bool isValidBSONDocument(const char* bytes, std::int32_t size);
// isValidBSONDocument(bytes, size) for a size of at least kEmptyBSONObjSize
// that bytes' size word holds, as a caller that has read and checked the
// size word knows: the same verdict, without the checks of the size.
bool isValidBSONDocumentOfItsSize(const char* bytes, std::int32_t size);

// The two walks behind validateBSON, apart for the test that holds them
// against each other. isValidBSON gives the verdict alone, in the pass every
// document takes; validateBSONWithReason walks again, keeping the _id, to
// name the reason, and validateBSON takes it only for bytes the first walk
// refused. The two accept exactly the same bytes.
namespace bson_validate_internal {
bool isValidBSON(const char* bytes, std::uint64_t maxLength);
Status validateBSONWithReason(const char* bytes, std::uint64_t maxLength);
}  // namespace bson_validate_internal

}  // namespace telvo
