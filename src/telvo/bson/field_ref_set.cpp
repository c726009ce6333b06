#include "telvo/bson/field_ref_set.h"

#include <algorithm>

#include "telvo/bson/util/builder.h"

namespace telvo {

namespace {

StringData firstPart(const FieldRef& field) {
    return field.numParts() == 0 ? StringData() : field.getPart(0);
}

bool conflicts(const FieldRef& left, const FieldRef& right) {
    const std::size_t common = left.commonPrefixSize(right);
    return common == left.numParts() || common == right.numParts();
}

}  // namespace

FieldRefSet::const_iterator FieldRefSet::firstSharingFirstPart(const FieldRef& toCheck) const {
    // An update's first path, most often its only one, meets no member.
    if (_members.empty())
        return _members.begin();
    // Members that share a first part are adjacent, and that part alone
    // sorts at or before all of them.
    const StringData head = firstPart(toCheck);
    if (head.size() == 0)
        return _members.begin();
    if (head.find('.') == StringData::npos)
        return std::lower_bound(_members.begin(), _members.end(), SinglePart{head}, FieldRefPtrLess());
    // A part replaced by dotted text parses into several parts.
    const FieldRef parsed(head);
    return std::lower_bound(_members.begin(), _members.end(), &parsed, FieldRefPtrLess());
}

void FieldRefSet::insertMember(const FieldRef* member) {
    const FieldRefPtrLess less;
    const auto position = std::lower_bound(_members.begin(), _members.end(), member, less);
    if (position == _members.end() || less(member, *position))
        _members.insert(position, member);
}

FieldRefSet::const_iterator FieldRefSet::nextConflict(const_iterator position, const FieldRef& toCheck) const {
    if (position == _members.end())
        return position;
    const StringData prefix = firstPart(toCheck);
    for (; position != _members.end() && firstPart(**position) == prefix; ++position) {
        if (conflicts(**position, toCheck))
            return position;
    }
    return _members.end();
}

bool FieldRefSet::insert(const FieldRef* toInsert, const FieldRef** conflict) {
    const const_iterator start = firstSharingFirstPart(*toInsert);
    const const_iterator found = nextConflict(start, *toInsert);
    if (found != _members.end()) {
        *conflict = *found;
        return false;
    }
    // The members before start sort before toInsert's first part, so before
    // toInsert; none is equivalent to it, which would conflict.
    _members.insert(std::lower_bound(start, _members.cend(), toInsert, FieldRefPtrLess()), toInsert);
    *conflict = nullptr;
    return true;
}

void FieldRefSet::insertAllUnchecked(const std::vector<FieldRef*>& fields) {
    for (const FieldRef* field : fields)
        insertMember(field);
}

void FieldRefSet::insertKeepingShortest(const FieldRef* toInsert) {
    const FieldRef* conflict;
    while (!insert(toInsert, &conflict)) {
        if (conflict->numParts() <= toInsert->numParts())
            return;
        _members.erase(std::lower_bound(_members.begin(), _members.end(), conflict, FieldRefPtrLess()));
    }
}

bool FieldRefSet::findConflicts(const FieldRef* toCheck, FieldRefSet* conflictsFound) const {
    if (_members.empty())
        return false;
    bool found = false;
    for (const_iterator i = nextConflict(firstSharingFirstPart(*toCheck), *toCheck); i != _members.end();
         i = nextConflict(std::next(i), *toCheck)) {
        if (!conflictsFound)
            return true;
        conflictsFound->insertMember(*i);
        found = true;
    }
    return found;
}

bool FieldRefSet::conflictsWithTopLevelField(StringData name) const {
    // A path of one part conflicts with exactly the members whose first part
    // is that part.
    for (const FieldRef* member : _members)
        if (member->numParts() != 0 && member->getPart(0) == name)
            return true;
    return false;
}

std::string FieldRefSet::toString() const {
    StringBuilder s;
    s << "Fields:[ ";
    for (const FieldRef* member : _members)
        s << member->dottedField() << ",";
    s << "]";
    return s.str();
}

}  // namespace telvo
