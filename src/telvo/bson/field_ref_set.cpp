#include "telvo/bson/field_ref_set.h"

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
    // Members that share a first part are adjacent, and that part alone
    // sorts at or before all of them.
    const StringData head = firstPart(toCheck);
    if (head.size() == 0)
        return _members.begin();
    if (head.find('.') == StringData::npos)
        return _members.lower_bound(SinglePart{head});
    // A part replaced by dotted text parses into several parts.
    const FieldRef parsed(head);
    return _members.lower_bound(&parsed);
}

FieldRefSet::const_iterator FieldRefSet::nextConflict(const_iterator position, const FieldRef& toCheck) const {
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
    _members.insert(start, toInsert);
    *conflict = nullptr;
    return true;
}

void FieldRefSet::insertAllUnchecked(const std::vector<FieldRef*>& fields) {
    _members.insert(fields.begin(), fields.end());
}

void FieldRefSet::insertKeepingShortest(const FieldRef* toInsert) {
    const FieldRef* conflict;
    while (!insert(toInsert, &conflict)) {
        if (conflict->numParts() <= toInsert->numParts())
            return;
        _members.erase(conflict);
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
        conflictsFound->_members.insert(*i);
        found = true;
    }
    return found;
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
