// ChunkMap: a collection's chunks, shared, keyed by each chunk's upper bound
// under BSON document order with field names compared (BSONObj::woCompare
// with no ordering), so that the chunk holding a key is the first entry
// whose key is greater than it (upper_bound).
//
// ChunkRouteTable: a chunk map's keys laid out in one array, each field's
// value prepared, so that the entry holding a shard key is found by a search
// that neither walks the map's nodes nor reads the keys' bytes for numbers
// and dates. It answers exactly as the map's own upper_bound.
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
        const std::size_t i = upperBoundIndex(key);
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

    // The first prefixes of the keys are searched as a tree of nodes of
    // kNodeSlots slots, a cache line each, stored layer by layer from the
    // root: a node is read whole, its slots counted without a branch on
    // any of them, and the count picks the child. The bottom layer holds
    // every entry's prefix in the map's order; a slot of a layer above
    // holds the prefix of the first entry under the next child. Slots past
    // the last entry hold kPastEveryEntry, above every prefix (whose top
    // byte is a canonical order plus one, at most 0x80).
    static constexpr std::size_t kNodeSlots = 8;
    static constexpr std::uint64_t kPastEveryEntry = ~std::uint64_t{0};
    struct alignas(64) Node {
        std::uint64_t slots[kNodeSlots];
    };
    struct Layer {
        std::size_t firstNode;  // in _tree
        // Above the bottom: the entries under one child of a node, whole
        // nodes of the bottom layer counted; slot t of node k holds entry
        // (k * (kNodeSlots + 1) + t + 1) * childEntries.
        std::size_t childEntries;
    };

    // Lays out _tree and _layers over the entries' first prefixes.
    void buildTree();

    // The position of the entry upperBound finds, the entries' count for
    // none (0 for an unusable table).
    std::size_t upperBoundIndex(const ShardKeyView& key) const;

    // How many of a node's slots the key is not below: those whose prefix is
    // below the key's first prefix, then, of those equal to it, the ones
    // notBelow finds; entryOf(t) is the entry slot t holds.
    template <typename EntryOf>
    [[gnu::always_inline]] std::size_t slotsNotAbove(const ShardKeyView& key, std::uint64_t prefix,
                                                     const std::uint64_t* slots, const EntryOf& entryOf) const {
        // Four counts side by side, so that no count waits on every slot.
        std::size_t counts[4] = {0, 0, 0, 0};
        for (std::size_t t = 0; t < kNodeSlots; t += 4) {
            for (std::size_t j = 0; j < 4; ++j)
                counts[j] += slots[t + j] < prefix ? 1 : 0;
        }
        std::size_t below = (counts[0] + counts[1]) + (counts[2] + counts[3]);
        if (below < kNodeSlots && slots[below] == prefix) [[unlikely]]
            below = equalSlotsNotAbove(key, prefix, slots, below, entryOf);
        return below;
    }
    template <typename EntryOf>
    [[gnu::noinline]] std::size_t equalSlotsNotAbove(const ShardKeyView& key, std::uint64_t prefix,
                                                     const std::uint64_t* slots, std::size_t first,
                                                     const EntryOf& entryOf) const {
        // The node's slots are in the map's order, so the ones the key is
        // not below come first among those of its prefix.
        std::size_t t = first;
        while (t < kNodeSlots && slots[t] == prefix && entryOf(t) < _entries.size() && notBelow(key, entryOf(t)))
            ++t;
        return t;
    }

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
    // apart, the tree of the keys' first prefixes.
    std::vector<PreparedValue> _bounds;
    std::vector<Node> _tree;
    std::vector<Layer> _layers;
    std::vector<ChunkMap::const_iterator> _entries;
    std::vector<unsigned char> _boundsAreKeys;
    ChunkMap::const_iterator _end;
};

}  // namespace telvo
