// WorkingSet: the members that the stages of one plan-stage tree hand each
// other by id (WorkingSetID). A member carries any of a record location, the
// index keys read for it, a document (borrowed from the mapped data file or
// owned) and data computed by stages. Ids are dense indexes into one table;
// freed ids are reused last-freed first and members are recycled, never
// deleted before the working set. A member keeps its address from its first
// allocation until the working set dies.
//
// The working set also keeps the ids flagged for review: members whose record
// was invalidated while a stage held them (made OWNED_OBJ first). A flag
// concerns one member only: free drops it, so a reused id is never flagged.
//
// One instance is shared by every stage of a tree and destroyed by whoever
// owns the tree, after the tree. Used by the one thread that runs the tree.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

// One index key of a member: the index's key pattern and a key of that index
// (its elements in pattern order, with empty field names). Both share the
// buffers they were given.
struct IndexKeyDatum {
    IndexKeyDatum(const BSONObj& keyPattern, BSONObj key) : indexKeyPattern(keyPattern), keyData(std::move(key)) {}

    // The key element under the first pattern field, of any entry in order,
    // whose name is exactly field; false when none is. A key shorter than its
    // pattern is an internal assertion.
    static bool findField(std::span<const IndexKeyDatum> keyData, StringData field,
                          BSONElement* out);

    BSONObj indexKeyPattern;
    BSONObj keyData;
};

// The kinds of data a stage computes for a member; one slot per kind.
enum WorkingSetComputedDataType {
    COMPUTED_TEXT_SCORE = 0,
    COMPUTED_GEO_DISTANCE = 1,
    COMPUTED_INDEX_KEY = 2,
    COMPUTED_GEO_NEAR_POINT = 3,
    WSM_COMPUTED_NUM_TYPES = 4,
};

class WorkingSetComputedData {
public:
    explicit WorkingSetComputedData(WorkingSetComputedDataType type) : _type(type) {}
    virtual ~WorkingSetComputedData() = default;

    WorkingSetComputedDataType type() const {
        return _type;
    }

    // A new equal datum, owned by the caller.
    virtual std::unique_ptr<WorkingSetComputedData> clone() const = 0;

private:
    WorkingSetComputedDataType _type;
};

// A relevance score.
class TextScoreComputedData : public WorkingSetComputedData {
public:
    explicit TextScoreComputedData(double score)
        : WorkingSetComputedData(COMPUTED_TEXT_SCORE), _score(score) {}
    double getScore() const {
        return _score;
    }
    std::unique_ptr<WorkingSetComputedData> clone() const override {
        return std::make_unique<TextScoreComputedData>(_score);
    }

private:
    double _score;
};

// The distance to a query point.
class GeoDistanceComputedData : public WorkingSetComputedData {
public:
    explicit GeoDistanceComputedData(double distance)
        : WorkingSetComputedData(COMPUTED_GEO_DISTANCE), _distance(distance) {}
    double getDist() const {
        return _distance;
    }
    std::unique_ptr<WorkingSetComputedData> clone() const override {
        return std::make_unique<GeoDistanceComputedData>(_distance);
    }

private:
    double _distance;
};

// The index key with the key pattern's field names; always owned.
class IndexKeyComputedData : public WorkingSetComputedData {
public:
    explicit IndexKeyComputedData(const BSONObj& key)
        : WorkingSetComputedData(COMPUTED_INDEX_KEY), _key(key.getOwned()) {}
    const BSONObj& getKey() const {
        return _key;
    }
    std::unique_ptr<WorkingSetComputedData> clone() const override {
        return std::make_unique<IndexKeyComputedData>(_key);
    }

private:
    BSONObj _key;
};

// The point of a document that a near search matched; always owned.
class GeoNearPointComputedData : public WorkingSetComputedData {
public:
    explicit GeoNearPointComputedData(const BSONObj& point)
        : WorkingSetComputedData(COMPUTED_GEO_NEAR_POINT), _point(point.getOwned()) {}
    const BSONObj& getPoint() const {
        return _point;
    }
    std::unique_ptr<WorkingSetComputedData> clone() const override {
        return std::make_unique<GeoNearPointComputedData>(_point);
    }

private:
    BSONObj _point;
};

class WorkingSetMember {
public:
    enum State {
        // Nothing is valid: freshly allocated or cleared.
        INVALID = 0,
        // loc and keyData; no document.
        LOC_AND_IDX = 1,
        // loc and a borrowed obj; keyData may be present.
        LOC_AND_UNOWNED_OBJ = 2,
        // An owned obj; loc is not to be read.
        OWNED_OBJ = 3,
    };

    WorkingSetMember() = default;
    WorkingSetMember(const WorkingSetMember&) = delete;
    WorkingSetMember& operator=(const WorkingSetMember&) = delete;

    // Destroys the computed data, empties keyData, sets obj to the empty
    // object and the state to INVALID; loc is left as it was.
    void clear();

    bool hasLoc() const {
        return state == LOC_AND_IDX || state == LOC_AND_UNOWNED_OBJ;
    }
    bool hasObj() const {
        return hasOwnedObj() || hasUnownedObj();
    }
    bool hasOwnedObj() const {
        return state == OWNED_OBJ;
    }
    bool hasUnownedObj() const {
        return state == LOC_AND_UNOWNED_OBJ;
    }

    bool hasComputed(WorkingSetComputedDataType type) const {
        return _computed[type] != nullptr;
    }
    // The datum of a kind the member has (internal assertion otherwise); the
    // member keeps it.
    const WorkingSetComputedData* getComputed(WorkingSetComputedDataType type) const;
    // Takes the datum into its kind's slot, which must be empty (internal
    // assertion otherwise, and the datum is destroyed).
    void addComputed(std::unique_ptr<WorkingSetComputedData> data);

    // The value of a field: with a document, the element at the dotted path
    // (EOO when absent) and true; otherwise the key element under the first
    // key-pattern field named exactly field, and true; false when none is.
    bool getFieldDotted(StringData field, BSONElement* out) const;

    DiskLoc loc;
    BSONObj obj;
    // Most members carry the key of one index: it is held in place, so that
    // a member's first key costs no allocation. Unlike a std::vector, the
    // list reads an entry appended from itself only after moving its entries
    // to grow: such an entry is copied out first.
    boost::container::small_vector<IndexKeyDatum, 1> keyData;
    State state = INVALID;

private:
    std::array<std::unique_ptr<WorkingSetComputedData>, WSM_COMPUTED_NUM_TYPES> _computed;
    // Whether a slot of _computed may be filled: set by addComputed,
    // cleared with the slots by clear.
    bool _holdsComputed = false;
};

class WorkingSet {
public:
    // Names no member.
    static constexpr WorkingSetID INVALID_ID = ~WorkingSetID(0);

    WorkingSet() = default;
    WorkingSet(const WorkingSet&) = delete;
    WorkingSet& operator=(const WorkingSet&) = delete;
    ~WorkingSet();

    // An id whose member is INVALID, with no key data, the empty object and
    // no computed data.
    WorkingSetID allocate() {
        if (_freeList == INVALID_ID)
            return allocateNew();
        const WorkingSetID id = _freeList;
        MemberHolder& holder = _data[id];
        _freeList = holder.nextFreeOrSelf;
        holder.nextFreeOrSelf = id;
        return id;
    }

    // The member of an allocated id; the id is not checked.
    WorkingSetMember* get(WorkingSetID id) const {
        return _data[id].member;
    }

    // Clears the member of an allocated id, drops its flag and returns the id
    // to the pool. An id outside the table or not allocated is an internal
    // assertion that changes nothing.
    void free(WorkingSetID id);

    // Flags an allocated id whose member is OWNED_OBJ (internal assertion
    // otherwise).
    void flagForReview(WorkingSetID id);
    // The id must lie inside the table; the process ends otherwise.
    bool isFlagged(WorkingSetID id) const;
    const std::unordered_set<WorkingSetID>& getFlagged() const {
        return _flagged;
    }

    // The number of members in the table, allocated or free: the most that
    // were ever allocated at once, since freed ids are reused first.
    size_t tableSize() const {
        return _data.size();
    }

private:
    struct MemberHolder {
        // An allocated id: the id itself; a free one: the next free id, or
        // INVALID_ID at the end of the free list.
        WorkingSetID nextFreeOrSelf = INVALID_ID;
        // _firstMember or one of _laterMembers.
        WorkingSetMember* member = nullptr;
    };

    // allocate with the free list empty: a new member at the table's end.
    WorkingSetID allocateNew();

    // The first member and its slot of the table live in the working set
    // itself: a plan that holds one member at a time (a point lookup, most
    // scans) allocates nothing for its members.
    boost::container::small_vector<MemberHolder, 1> _data;
    WorkingSetMember _firstMember;
    std::vector<std::unique_ptr<WorkingSetMember>> _laterMembers;
    WorkingSetID _freeList = INVALID_ID;
    std::unordered_set<WorkingSetID> _flagged;
};

// Makes a member independent of its record: an OWNED_OBJ member is left as
// it is (true); a member without a location cannot be (false); otherwise the
// document at loc is copied into the member, which becomes OWNED_OBJ with a
// null loc (true). Key data and computed data stay.
bool fetchAndInvalidate(WorkingSetMember* member);

// Copies loc, obj (sharing its buffer), keyData and state from source, and a
// clone of each computed datum source has into destination's empty slots.
void copyMember(WorkingSetMember* destination, const WorkingSetMember& source);

}  // namespace telvo
