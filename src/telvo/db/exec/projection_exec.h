// ProjectionExec: applies a query's projection (the document that says which
// fields of each result are returned) to documents and working-set members.
// It is parsed once from the projection document, which the query layer has
// already checked; shapes it still refuses are internal assertions. What
// depends on the data projected is answered as a Status.
//
// A projection is a tree of nodes: the root stands for the projection as a
// whole, each child for one component of a field path ("a.b" gives a child
// "a" of the root and a child "b" of "a"). Each node owns its children; the
// root owns its $elemMatch matchers and the documents they were parsed from.
// The query's match expression is not owned: the caller keeps it alive as
// long as the ProjectionExec.
//
// Immutable after construction; every transform is const, so one instance
// serves any number of documents, from the one thread that drives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/matcher/match_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// An open-addressing table from a field name (stored as its own copy) to a
// value, looked up by a string slice. A name's slot is its hash (the first
// 64 bits of MurmurHash3 x64/128, seed 0) modulo the capacity, probed
// forward over capacity * maxProbeRatio slots (truncated); a name that finds
// no free slot doubles the capacity and re-places every entry. Walking the
// table visits the entries in slot order, which depends on the names'
// hashes, not on the order they were added in: the order of the $meta
// fields of a projection is this order, so it is kept exactly.
template <class V>
class FieldNameTable {
public:
    static constexpr std::size_t kDefaultCapacity = 20;
    static constexpr double kDefaultMaxProbeRatio = 0.05;

    explicit FieldNameTable(std::size_t capacity = kDefaultCapacity,
                            double maxProbeRatio = kDefaultMaxProbeRatio)
        : _maxProbeRatio(maxProbeRatio) {
        _reset(capacity);
    }

    std::size_t size() const {
        return _size;
    }
    bool empty() const {
        return _size == 0;
    }

    // The value under name, or null.
    const V* find(StringData name) const {
        const std::uint64_t hash = StringData::Hasher()(name);
        const int slot = _locate(_slots, _probeLength, name, hash).first;
        return slot < 0 ? nullptr : &_slots[slot].value;
    }

    // The value under name; a missing name is added with a value-initialised
    // value. Message assertion 16471 when the name finds no place after five
    // growths.
    V& operator[](StringData name) {
        const std::uint64_t hash = StringData::Hasher()(name);
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto [found, firstFree] = _locate(_slots, _probeLength, name, hash);
            if (found >= 0)
                return _slots[found].value;
            if (firstFree >= 0) {
                Slot& slot = _slots[firstFree];
                slot.used = true;
                slot.everUsed = true;
                slot.hash = hash;
                slot.key = name.toString();
                slot.value = V();
                ++_size;
                return slot.value;
            }
            _grow();
        }
        massertFailed(16471, "UnorderedFastKeyTable couldn't add entry after growing many times");
    }

    // Calls visit(name, value) for every entry, in slot order.
    template <class F>
    void forEach(F&& visit) const {
        for (const Slot& slot : _slots) {
            if (slot.used)
                visit(StringData(slot.key), slot.value);
        }
    }

private:
    struct Slot {
        bool used = false;
        bool everUsed = false;
        std::uint64_t hash = 0;
        std::string key;
        V value{};
    };

    std::size_t _probeLengthFor(std::size_t capacity) const {
        return static_cast<std::size_t>(static_cast<double>(capacity) * _maxProbeRatio);
    }

    void _reset(std::size_t capacity) {
        _slots = std::vector<Slot>(capacity);
        _probeLength = _probeLengthFor(capacity);
        _size = 0;
    }

    // The slot holding name (or -1), and the first free slot met on the
    // probe (or -1).
    static std::pair<int, int> _locate(const std::vector<Slot>& slots, std::size_t probeLength,
                                       StringData name, std::uint64_t hash) {
        int firstFree = -1;
        for (std::size_t i = 0; i < probeLength; ++i) {
            const std::size_t pos = (hash + i) % slots.size();
            const Slot& slot = slots[pos];
            if (!slot.used) {
                if (firstFree < 0)
                    firstFree = static_cast<int>(pos);
                if (!slot.everUsed)
                    break;
                continue;
            }
            if (slot.hash == hash && name.equals(StringData(slot.key)))
                return {static_cast<int>(pos), firstFree};
        }
        return {-1, firstFree};
    }

    // Doubles the capacity until every entry finds a place, at most five
    // times; message assertion 16845 otherwise.
    void _grow() {
        std::size_t capacity = _slots.size();
        for (int doubling = 0; doubling < 5; ++doubling) {
            capacity *= 2;
            std::vector<Slot> slots(capacity);
            const std::size_t probeLength = _probeLengthFor(capacity);
            bool placedAll = true;
            for (Slot& old : _slots) {
                if (!old.used)
                    continue;
                const int pos = _locate(slots, probeLength, StringData(old.key), old.hash).second;
                if (pos < 0) {
                    placedAll = false;
                    break;
                }
                // Claims the slot; the value moves only once all are placed.
                slots[pos].used = true;
                slots[pos].everUsed = true;
                slots[pos].hash = old.hash;
                slots[pos].key = old.key;
            }
            if (!placedAll)
                continue;
            for (Slot& old : _slots) {
                if (!old.used)
                    continue;
                const int pos = _locate(slots, probeLength, StringData(old.key), old.hash).first;
                slots[pos].value = std::move(old.value);
            }
            _slots = std::move(slots);
            _probeLength = probeLength;
            return;
        }
        massertFailed(16845, "UnorderedFastKeyTable::_grow couldn't add entry after growing many times");
    }

    double _maxProbeRatio;
    std::vector<Slot> _slots;
    std::size_t _probeLength = 0;
    std::size_t _size = 0;
};

class ProjectionExec {
public:
    // Which array operator the projection holds.
    enum ArrayOpType {
        ARRAY_OP_NORMAL = 0,
        ARRAY_OP_ELEM_MATCH = 1,
        // A field name holds ".$".
        ARRAY_OP_POSITIONAL = 2,
    };

    // What a {$meta: ...} field receives.
    enum MetaProjection {
        META_TEXT = 0,
        META_GEONEAR_DIST = 1,
        META_GEONEAR_POINT = 2,
        META_DISKLOC = 3,
    };

    // Parses spec; queryExpression may be null unless the projection holds
    // the positional operator.
    ProjectionExec(const BSONObj& spec, const MatchExpression* queryExpression);
    ~ProjectionExec();

    ProjectionExec(const ProjectionExec&) = delete;
    ProjectionExec& operator=(const ProjectionExec&) = delete;

    // Projects a member in place: on success it holds the projected document
    // as an owned object, no key data and a null record location; on failure
    // it is left as it was. The $meta fields come last, in the order of the
    // table that holds them, and each replaces a projected field of the same
    // name.
    Status transform(WorkingSetMember* member) const;

    // Projects one document without match details (so the positional
    // operator is not resolved); *out is written only on success.
    Status transform(const BSONObj& in, BSONObj* out) const;

    // The common core: appends the projected fields of in to bob. details,
    // which may be null, holds the array position the query matched at.
    Status transform(const BSONObj& in, BSONObjBuilder* bob, const MatchDetails* details) const;

private:
    // A node below the root.
    ProjectionExec();

    void add(StringData field, bool include);
    void add(StringData field, int skip, int limit);

    // The node under the first component of field, made when absent; rest
    // receives what follows the first '.' (empty when there is none).
    ProjectionExec* childFor(StringData field, StringData* rest);

    Status append(BSONObjBuilder* bob, const BSONElement& elt, const MatchDetails* details,
                  ArrayOpType arrayOpType) const;
    void appendArray(BSONObjBuilder* bob, const BSONObj& array, bool nested) const;

    // Appends the $meta fields for member; an error leaves bob unusable.
    Status appendMeta(const WorkingSetMember& member, BSONObjBuilder* bob) const;

    bool _include = true;
    bool _special = false;
    FieldNameTable<std::unique_ptr<ProjectionExec>> _fields;
    BSONObj _source;
    bool _includeID = true;
    int _skip = 0;
    // -1: no limit.
    int _limit = -1;
    FieldNameTable<std::unique_ptr<MatchExpression>> _matchers;
    // The documents the matchers were parsed from and point into.
    std::vector<BSONObj> _elemMatchObjs;
    ArrayOpType _arrayOpType = ARRAY_OP_NORMAL;
    bool _hasNonSimple = false;
    bool _hasDottedField = false;
    const MatchExpression* _queryExpression = nullptr;
    FieldNameTable<MetaProjection> _meta;
    bool _hasReturnKey = false;
};

}  // namespace telvo
