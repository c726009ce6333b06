// The steps that the array modifiers ($addToSet, $push, $pushAll, $pop,
// $pull, $pullAll) share beyond the path handling of every path modifier
// (path_support's findTarget and wholePathExists): creating a missing base
// array, wrapping members as documents for matching and sorting, naming a
// document by its "_id" in error texts, removing members and writing the
// whole array to the oplog entry. Free functions without state; failures are
// returned.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/field_ref.h"
#include "telvo/bson/mutable/element.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class LogBuilder;

namespace array_modifier {

// The member's value as the only field of a document, under the empty name.
BSONObj wrapWithEmptyName(Element member);

// The member as a document: an embedded document's own value (an owned copy),
// any other member as {"": value}.
BSONObj memberAsDocument(Element member);

// The text form of the document's first top-level "_id" element, or
// "INVALID-MUTABLE-ELEMENT" when it has none.
std::string idElementText(Element root);

// Creates an empty array named by the path's last part where the path ends,
// creating the missing parts from idxFound (or the root); *elemFound becomes
// the array.
Status createBaseArray(const FieldRef& path, std::size_t idxFound, Element root,
                       Element* elemFound);

// Logs {$set: {path: array}} with a copy of the array as it now is, or
// {$unset: {path: true}} when the whole path does not exist. opName names the
// operator in the error text.
Status logArrayOrUnset(LogBuilder* logBuilder, const FieldRef& path, std::size_t idxFound,
                       Element elemFound, StringData opName);

// Removes each member from its array; a member that cannot be removed stays.
void removeMembers(const std::vector<Element>& members);

// Logs {$set: {path: [...]}} with a copy of each member of array, built
// member by member. cannotCreateMessage is the InternalError text when the
// logged array cannot be made; appendFailure turns a failed append into the
// operator's own status.
Status logArrayMembers(LogBuilder* logBuilder, const FieldRef& path, Element array,
                       const char* cannotCreateMessage,
                       const std::function<Status(const Status&)>& appendFailure);

}  // namespace array_modifier
}  // namespace telvo
