// ChunkMap: a collection's chunks, shared, keyed by each chunk's upper bound
// under BSON document order with field names compared (BSONObj::woCompare
// with no ordering), so that the chunk holding a key is the first entry
// whose key is greater than it (upper_bound).
//
// ChunkRouteTable: a chunk map's keys laid out in one array, each field's
// value prepared, so that the entry holding a shard key is found by a binary
// search that neither walks the map's nodes nor reads the keys' bytes for
// numbers and dates. It answers exactly as the map's own upper_bound.
//
// A table is built only for a map whose every key has the pattern's fields,
// under the pattern's names, in its order, and at most
// ShardKeyView::kMaxFields of them (as a loaded collection's keys have); for
// any other map it stays empty, usable() is false and the map itself must be
// searched. It points into the map's keys and nodes, so the map must outlive
// it unchanged. Immutable once built; any number of threads may search one
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "telvo/bson/bson_comparison.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/key_set.h"
#include "telvo/s/routing/shardkey.h"

namespace telvo {

class Chunk;

using ChunkPtr = std::shared_ptr<const Chunk>;
using ChunkMap = std::map<BSONObj, ChunkPtr, KeySetComparator>;

class ChunkRouteTable {
public:
    // Unusable: routes nothing.
    ChunkRouteTable() = default;
    ChunkRouteTable(const ShardKeyPattern& pattern, const ChunkMap& chunkMap);

    bool usable() const {
        return !_entries.empty();
    }

    // chunkMap.upper_bound of the key the view stands for: the first entry
    // whose key is greater, the map's end when there is none. The view must
    // come from the table's pattern.
    ChunkMap::const_iterator upperBound(const ShardKeyView& key) const {
        bool belowFound;
        const std::size_t i = upperBoundIndex(key, &belowFound);
        return i == _entries.size() ? _end : _entries[i];
    }

    // The entry upperBound finds when its chunk holds the key (min <= key <
    // max, as Chunk::containsPoint answers); the map's end when there is no
    // such entry or its chunk does not hold the key. The map's chunks must
    // be set.
    ChunkMap::const_iterator chunkHolding(const ShardKeyView& key) const;

private:
    // Whether a chunk's bounds are the map's keys around its entry, so that
    // the table compares with them in place of the chunk's own documents.
    enum BoundsAreKeys : unsigned char { kMaxIsKey = 1, kMinIsPreviousKey = 2 };

    // The position of the entry upperBound finds (the entries' count for
    // none). The search ends comparing the key with one entry: *belowFound
    // tells whether the key was found below the entry at the position (else
    // it was found not below the one before it).
    std::size_t upperBoundIndex(const ShardKeyView& key, bool* belowFound) const;

    // compare(key, entry) >= 0, out of line: what a search step asks when
    // the first prefixes are equal.
    [[gnu::noinline]] bool notBelow(const ShardKeyView& key, std::size_t entry) const;

    // The sign of the key's woCompare with the i-th key of the map, whose
    // names are the pattern's.
    [[gnu::always_inline]] int compare(const ShardKeyView& key, std::size_t entry) const {
        const PreparedValue* const bound = &_bounds[entry * static_cast<std::size_t>(_fieldCount)];
        for (int i = 0; i < key.size(); ++i) {
            const ShardKeyView::Field& field = key.field(i);
            if (field.nameOrder != 0) {
                if (field.value.order != bound[i].order)
                    return field.value.order - bound[i].order;
                return field.nameOrder;
            }
            if (field.value.prefix != bound[i].prefix)
                return field.value.prefix < bound[i].prefix ? -1 : 1;
            const int values = comparePreparedValues(field.value, bound[i]);
            if (values != 0)
                return values;
        }
        return key.size() < _fieldCount ? -1 : 0;
    }

    int _fieldCount = 0;
    // _fieldCount values for each key of the map, in the map's order, and
    // apart, each key's first prefix, which most steps of a search read
    // alone.
    std::vector<PreparedValue> _bounds;
    std::vector<std::uint64_t> _firstPrefixes;
    std::vector<ChunkMap::const_iterator> _entries;
    std::vector<unsigned char> _boundsAreKeys;
    ChunkMap::const_iterator _end;
};

}  // namespace telvo
