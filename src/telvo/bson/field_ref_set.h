// FieldRefSet: an ordered set of field references that refuses, or
// reports, paths that overlap: two paths conflict when one is the other or
// lies inside it by whole parts (a.b conflicts with a, a.b and a.b.c; not
// with a.c or ab).
//
// The set holds non-owning pointers: the references belong to the caller,
// must outlive the set and must not be changed while in it, since that
// would break its order. A set belongs to one thread at a time.
#pragma once

#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "telvo/bson/field_ref.h"

namespace telvo {

class FieldRefSet {
    // A path of one part, that part's text, looked up without building a
    // reference: lower_bound places it as FieldRef(part) when part holds no
    // '.'.
    struct SinglePart {
        StringData part;
    };
    struct FieldRefPtrLess {
        using is_transparent = void;
        bool operator()(const FieldRef* left, const FieldRef* right) const {
            return left->compare(*right) < 0;
        }
        bool operator()(const FieldRef* member, SinglePart key) const {
            return member->numParts() == 0 || member->getPart(0).compare(key.part) < 0;
        }
    };
    // Sorted by FieldRefPtrLess, no two members equivalent. An update names
    // few paths: sets of up to kInlineMembers keep them without an
    // allocation.
    static constexpr std::size_t kInlineMembers = 4;
    using Members = boost::container::small_vector<const FieldRef*, kInlineMembers>;

public:
    using const_iterator = Members::const_iterator;

    FieldRefSet() = default;

    // Adds toInsert unless it conflicts with a member; *conflict is then that
    // member, else null.
    bool insert(const FieldRef* toInsert, const FieldRef** conflict);

    // Adds every reference without a conflict check; one equal to a member
    // is dropped.
    void insertAllUnchecked(const std::vector<FieldRef*>& fields);

    // Adds toInsert after removing the longer members it conflicts with;
    // leaves the set as it was when a member with no more parts conflicts.
    void insertKeepingShortest(const FieldRef* toInsert);

    // Whether some member conflicts with toCheck; with an output set, every
    // conflicting member is added to it.
    bool findConflicts(const FieldRef* toCheck, FieldRefSet* conflicts) const;

    // Whether some member conflicts with the path of the one part name,
    // which is neither empty nor holds a '.': findConflicts of that path
    // without an output set, answered without parsing it.
    bool conflictsWithTopLevelField(StringData name) const;

    void clear() {
        _members.clear();
    }

    const_iterator begin() const {
        return _members.begin();
    }
    const_iterator end() const {
        return _members.end();
    }

    // "Fields:[ a,b.c,]": every member's path followed by a comma.
    std::string toString() const;

private:
    // Adds the member unless an equivalent one is there.
    void insertMember(const FieldRef* member);
    // The first conflicting member of those that share toCheck's first part,
    // from position on; end() when none.
    const_iterator nextConflict(const_iterator position, const FieldRef& toCheck) const;
    // The first member that does not sort before toCheck's first part alone.
    const_iterator firstSharingFirstPart(const FieldRef& toCheck) const;

    Members _members;
};

}  // namespace telvo
