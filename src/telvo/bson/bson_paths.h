// The conversions between nested documents and documents with dotted field
// names, and the name map they use. The dotted-path lookups and the
// reshaping operations of a single document are members of BSONObj and
// BSONElement (bsonobj.h, bsonelement.h) and live in bson_paths.cpp too.
//
// Everything here works on the caller's values; a NestedObjectAssembler
// belongs to one conversion on one thread.
#pragma once

#include <deque>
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

// Appends to builder, under "0", "1", ... in order, the members of array
// that are kept: each array nested in it becomes an array of its own kept
// members, and any other member is kept when appendMember(target, member,
// name) appends it to target under name and answers true. The first skip
// members of array are passed over, and after limit more (-1: no limit) the
// rest; nested arrays are neither skipped nor limited. The nested arrays are
// levels of a stack of its own rather than of the call stack, since arrays
// nest as deep as a document's size allows.
template <class AppendMember>
void appendNestedArrayMembers(BSONObjBuilder& builder, const BSONObj& array, int skip, int limit,
                              AppendMember&& appendMember) {
    struct Level {
        BSONObjIterator members;
        BSONObjBuilder* builder;
        int skip;
        int limit;
        int index;
    };
    std::vector<Level> levels{Level{BSONObjIterator(array), &builder, skip, limit, 0}};
    // The builders of the nested arrays being filled, innermost last.
    std::deque<BSONObjBuilder> nestedBuilders;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (!level.members.hasMore() || level.limit == 0) {
            levels.pop_back();
            if (!levels.empty()) {
                nestedBuilders.back().done();
                nestedBuilders.pop_back();
            }
            continue;
        }
        const BSONElement member = level.members.next();
        if (level.skip > 0) {
            --level.skip;
            continue;
        }
        if (level.limit != -1)
            --level.limit;
        const std::string name = std::to_string(level.index);
        if (member.type() == Array) {
            nestedBuilders.emplace_back(level.builder->subarrayStart(name));
            ++level.index;
            levels.push_back(Level{BSONObjIterator(member.embeddedObject()), &nestedBuilders.back(), 0, -1, 0});
        } else if (appendMember(*level.builder, member, name)) {
            ++level.index;
        }
    }
}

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
