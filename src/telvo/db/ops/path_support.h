// Path support: the operations on dotted target paths that every update
// modifier shares. They check that a path may be the target of an update,
// find its positional ("$") part, find how much of the path already exists in
// an editable document, and create the missing rest, padding arrays with nulls
// where a numeric part points past their end.
//
// Free functions without state; a failure is returned as a Status and never
// thrown. A failed createPathAt may leave padding nulls or empty objects
// behind: the caller abandons that document. Safe from any thread as long as
// each document is used by one thread at a time.
#pragma once

#include <cstddef>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/field_ref.h"
#include "telvo/bson/mutable/element.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {
namespace pathsupport {

// An array may be padded up to this many elements, the limit included.
constexpr std::size_t kMaxPaddingAllowed = 1500000;

// EmptyFieldName for a path without parts or with an empty part.
Status isUpdatable(const FieldRef& path);

// True when some part is exactly "$"; *firstIndex gets the index of the first
// such part (left alone when there is none) and *count, when given, how many.
bool isPositional(const FieldRef& path, std::size_t* firstIndex, std::size_t* count = nullptr);

// True when text is made only of the digits 0 to 9 and its value fits into 64
// bits; the value goes to *value. The empty text is numeric with value 0. A
// digit string beyond 2^64 - 1 is not numeric: it never names an array
// position.
bool isNumeric(StringData text, std::size_t* value);

// Finds the deepest element along path under root. *idxFound gets the index
// of the last part that exists and *elemFound its element. NonExistentPath
// when root or path is empty or the first part is missing; PathNotViable when
// an element met cannot hold the next part (then *elemFound is that element).
Status findLongestPrefix(const FieldRef& path, Element root, std::size_t* idxFound,
                         Element* elemFound);

// Creates the parts of path from idxFirst on under elemFound and attaches
// elemToSet, a detached element named by the last part, at the end.
Status createPathAt(const FieldRef& path, std::size_t idxFirst, Element elemFound,
                    Element elemToSet);

// Appends nulls to the array toPad until it holds minSize elements;
// CannotBackfillArray above kMaxPaddingAllowed.
Status padArrayTo(Element toPad, std::size_t minSize);

// The start every path modifier's init shares: parses modExpr's field name
// into *path, checks it with isUpdatable and records the index of its "$" part
// in *posDollar (0: none). *positional, when given, tells whether there is one;
// a second "$" part is BadValue.
Status parseModifierPath(const BSONElement& modExpr, FieldRef* path, std::size_t* posDollar,
                         bool* positional);

// The positional step every path modifier's prepare shares: part posDollar
// (when not 0) becomes matchedField; BadValue when the query matched none.
Status substitutePositional(FieldRef* path, std::size_t posDollar, StringData matchedField);

// The search every path modifier's prepare starts with: substitutes the
// matched position into *path, then finds the longest existing prefix of it
// under root. A path whose first part is missing is no failure: *elemFound
// is then no element and *idxFound 0. Other failures of the search are
// returned.
Status findTarget(FieldRef* path, std::size_t posDollar, StringData matchedField, Element root,
                  std::size_t* idxFound, Element* elemFound);

// The whole path exists: elemFound is an element at the path's last part.
bool wholePathExists(const FieldRef& path, std::size_t idxFound, Element elemFound);

}  // namespace pathsupport
}  // namespace telvo
