#include "telvo/db/exec/working_set.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

// The elements of a key, with the check's name the log reports.
class KeyElements {
public:
    explicit KeyElements(const BSONObj& key) : _key(key), _iterator(key) {}
    bool more() const {
        return _iterator.hasMore();
    }
    BSONElement next() {
        return _iterator.next();
    }
    // The element the first next() gives, unmeasured, since nothing steps
    // past it.
    BSONElement first() const {
        return _key.firstElement();
    }

private:
    const BSONObj& _key;
    BSONObjIterator _iterator;
};

// Whether the name of patternField, an element that is not EOO, is exactly
// field. The name is read only up to its zero byte, and its length is not
// measured first, since most names differ from field early or are short.
bool patternFieldNamed(const BSONElement& patternField, StringData field) {
    const char* const name = patternField.rawdata() + 1;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (name[i] != field[i] || name[i] == '\0')
            return false;
    }
    return name[field.size()] == '\0';
}

// The key element under the pattern field named exactly field, found by
// walking the pattern and the key together.
[[gnu::noinline]] bool findPatternFieldByWalk(const IndexKeyDatum& datum, StringData field, BSONElement* out) {
    BSONObjIterator patternIt(datum.indexKeyPattern);
    KeyElements keyDataIt(datum.keyData);
    while (patternIt.hasMore()) {
        BSONElement patternField = patternIt.next();
        verify(keyDataIt.more());
        BSONElement keyElement = keyDataIt.next();
        if (field == patternField.fieldNameSlice()) {
            *out = keyElement;
            return true;
        }
    }
    return false;
}

}  // namespace

bool IndexKeyDatum::findField(std::span<const IndexKeyDatum> keyData, StringData field,
                              BSONElement* out) {
    for (const IndexKeyDatum& datum : keyData) {
        // The first field, which most lookups ask for, is found without
        // walking either object.
        const BSONElement firstPatternField = datum.indexKeyPattern.firstElement();
        if (!firstPatternField.eoo() && patternFieldNamed(firstPatternField, field)) {
            const KeyElements keyDataIt(datum.keyData);
            verify(keyDataIt.more());
            *out = keyDataIt.first();
            return true;
        }
        if (findPatternFieldByWalk(datum, field, out))
            return true;
    }
    return false;
}

void WorkingSetMember::clear() {
    // Most members never hold computed data; theirs is not looked at.
    if (_holdsComputed) {
        for (auto& datum : _computed)
            datum.reset();
        _holdsComputed = false;
    }
    keyData.clear();
    obj = BSONObj();
    state = INVALID;
}

const WorkingSetComputedData* WorkingSetMember::getComputed(
    WorkingSetComputedDataType type) const {
    verify(_computed[type]);
    return _computed[type].get();
}

void WorkingSetMember::addComputed(std::unique_ptr<WorkingSetComputedData> data) {
    verify(!hasComputed(data->type()));
    _computed[data->type()] = std::move(data);
    _holdsComputed = true;
}

bool WorkingSetMember::getFieldDotted(StringData field, BSONElement* out) const {
    if (hasObj()) {
        *out = obj.getFieldByDottedPath(field);
        return true;
    }
    return IndexKeyDatum::findField({keyData.data(), keyData.size()}, field, out);
}

WorkingSet::~WorkingSet() = default;

WorkingSetID WorkingSet::allocateNew() {
    const WorkingSetID id = _data.size();
    MemberHolder holder;
    holder.nextFreeOrSelf = id;
    if (id == 0) {
        holder.member = &_firstMember;
    } else {
        _laterMembers.push_back(std::make_unique<WorkingSetMember>());
        holder.member = _laterMembers.back().get();
    }
    _data.push_back(holder);
    return id;
}

// The member's clear is made in line: every member a plan hands on passes
// through here.
[[gnu::flatten]] void WorkingSet::free(WorkingSetID i) {
    verify(i < _data.size());
    MemberHolder& holder = _data[i];
    verify(holder.nextFreeOrSelf == i);
    holder.member->clear();
    // A flag is about the member that was invalidated; kept past free, it
    // would mark whatever member the id is handed to next.
    if (!_flagged.empty())
        _flagged.erase(i);
    holder.nextFreeOrSelf = _freeList;
    _freeList = i;
}

void WorkingSet::flagForReview(WorkingSetID id) {
    WorkingSetMember* member = get(id);
    verify(WorkingSetMember::OWNED_OBJ == member->state);
    _flagged.insert(id);
}

bool WorkingSet::isFlagged(WorkingSetID id) const {
    invariant(id < _data.size());
    return _flagged.count(id) != 0;
}

bool fetchAndInvalidate(WorkingSetMember* member) {
    if (member->hasOwnedObj())
        return true;
    if (!member->hasLoc())
        return false;
    member->obj = member->loc.obj().getOwned();
    member->state = WorkingSetMember::OWNED_OBJ;
    member->loc = DiskLoc();
    return true;
}

void copyMember(WorkingSetMember* destination, const WorkingSetMember& source) {
    destination->loc = source.loc;
    destination->obj = source.obj;
    destination->keyData = source.keyData;
    destination->state = source.state;
    for (int kind = 0; kind < WSM_COMPUTED_NUM_TYPES; ++kind) {
        auto type = static_cast<WorkingSetComputedDataType>(kind);
        if (source.hasComputed(type))
            destination->addComputed(source.getComputed(type)->clone());
    }
}

}  // namespace telvo
