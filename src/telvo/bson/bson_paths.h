// The conversions between nested documents and documents with dotted field
// names, and the name map they use. The dotted-path lookups and the
// reshaping operations of a single document are members of BSONObj and
// BSONElement (bsonobj.h, bsonelement.h) and live in bson_paths.cpp too.
//
// Everything here works on the caller's values; a NestedObjectAssembler
// belongs to one conversion on one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

// The top-level fields by name; a later field of a name replaces an earlier.
std::map<std::string, BSONElement> mapFieldsByName(const BSONObj& document);

// Appends every non-document value of document under its dotted path with
// base in front; arrays are values. Empty sub-documents leave nothing.
void flattenToDottedNames(BSONObjBuilder& builder, const BSONObj& document, const std::string& base = "");

// Appends document with its dotted names turned into nested documents:
// { a.b: 1, a.c: 2, d: 3 } becomes { a: { b: 1, c: 2 }, d: 3 }.
void expandDottedNames(BSONObjBuilder& builder, const BSONObj& document);

// The text before the first '.', with path left holding the text after it;
// the empty string, path unchanged, when there is no '.'.
std::string splitFirstComponent(std::string& path);

// Builds a nested document from (dotted name, element) pairs that arrive in
// ascending byte order of the names; a name equal to the full path of an
// open level is not supported. finishAll must run before the caller
// finishes its own builder.
class NestedObjectAssembler {
public:
    explicit NestedObjectAssembler(BSONObjBuilder* builder);

    NestedObjectAssembler(const NestedObjectAssembler&) = delete;
    NestedObjectAssembler& operator=(const NestedObjectAssembler&) = delete;

    // Closes the levels name is not under and opens the ones it needs; name
    // is left holding its last component.
    void openPathFor(std::string& name);
    // An empty sub-document becomes a level of its own; any other element is
    // appended at the path.
    void appendAtPath(const BSONElement& element, std::string name);
    void finishAll();

private:
    void closeLevelsFrom(std::size_t level);

    // The open levels, the caller's builder (empty name) first.
    std::vector<std::pair<std::string, BSONObjBuilder*>> _levels;
    // The builders of the levels above the first, in the same order.
    std::vector<std::shared_ptr<BSONObjBuilder>> _ownedBuilders;
};

}  // namespace telvo
