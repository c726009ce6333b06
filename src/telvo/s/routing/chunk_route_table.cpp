/*
 * Finds the chunk holding a shard key through flat arrays built once from a chunk map. The
 * constructor prepares the map's keys as comparable values and lays the prefixes of their first
 * fields out as a tree; chunkHolding gets an index from upperBoundIndex, then checks that chunk's
 * bounds. The table keeps iterators into the map, so the map must outlive it and keep those
 * entries.
 */
#include "telvo/s/routing/chunk_route_table.h"

#include "telvo/s/routing/chunk.h"

namespace telvo {

// The first pass only checks and collects. Members are filled once every key has fitted the
// pattern, so an early return leaves an empty table, for which chunkHolding answers _end.
ChunkRouteTable::ChunkRouteTable(const ShardKeyPattern& pattern, const ChunkMap& chunkMap) : _end(chunkMap.end()) {
    const std::vector<StringData>& names = pattern.keyFieldNames();
    const int fieldCount = static_cast<int>(names.size());
    if (fieldCount == 0 || fieldCount > ShardKeyView::kMaxFields)
        return;
    std::vector<PreparedValue> bounds;
    bounds.reserve(chunkMap.size() * static_cast<std::size_t>(fieldCount));
    for (const auto& entry : chunkMap) {
        int fields = 0;
        for (BSONObjIterator it(entry.first); it.hasMore(); ++fields) {
            const BSONElement element = it.next();
            if (element.eoo())
                break;
            PreparedValue value;
            // The count is tested first: it keeps names[fields] in range when a key has more
            // fields than the pattern.
            if (fields == fieldCount || element.fieldNameSlice() != names[fields] ||
                !PreparedValue::prepare(element, &value))
                return;
            bounds.push_back(value);
        }
        if (fields != fieldCount)
            return;
    }
    _fieldCount = fieldCount;
    _bounds = std::move(bounds);
    _entries.reserve(chunkMap.size());
    _boundsAreKeys.reserve(chunkMap.size());
    const BSONObj* previousKey = nullptr;
    for (auto it = chunkMap.begin(); it != chunkMap.end(); ++it) {
        _entries.push_back(it);
        unsigned char boundsAreKeys = 0;
        if (const Chunk* chunk = it->second.get()) {
            // Equality of bytes, stricter than equality of order: a bound that sorts equal but is
            // stored differently gets no flag and is compared in chunkHolding.
            if (chunk->getMax().binaryEqual(it->first))
                boundsAreKeys |= kMaxIsKey;
            if (previousKey && chunk->getMin().binaryEqual(*previousKey))
                boundsAreKeys |= kMinIsPreviousKey;
        }
        _boundsAreKeys.push_back(boundsAreKeys);
        previousKey = &it->first;
    }
    buildTree();
}

// Suppose kNodeSlots were 4, with 20 entries: the bottom layer has 5 nodes and the layer above (5
// + 4) / 5 = 1, the root. Its slots hold the prefixes of entries 4, 8, 12 and 16, the first entry
// of each child but the leftmost. Slots past the last entry get kPastEveryEntry.
void ChunkRouteTable::buildTree() {
    const std::size_t entries = _entries.size();
    const auto prefixOf = [&](std::size_t entry) {
        return entry < entries ? _bounds[entry * static_cast<std::size_t>(_fieldCount)].prefix : kPastEveryEntry;
    };
    // The nodes of each layer from the bottom up, and the entries under one
    // node of each.
    std::vector<std::size_t> nodes = {(entries + kNodeSlots - 1) / kNodeSlots};
    std::vector<std::size_t> nodeEntries = {kNodeSlots};
    while (nodes.back() > 1) {
        nodes.push_back((nodes.back() + kNodeSlots) / (kNodeSlots + 1));
        nodeEntries.push_back(nodeEntries.back() * (kNodeSlots + 1));
    }
    std::size_t treeNodes = 0;
    for (const std::size_t count : nodes)
        treeNodes += count;
    _tree.reserve(treeNodes);
    // Upper layers are stored root first, the order in which a search visits them; layer 0, the
    // bottom, is left to the code after the loop.
    for (std::size_t layer = nodes.size(); layer-- > 1;) {
        const std::size_t childEntries = nodeEntries[layer - 1];
        _layers.push_back(Layer{_tree.size(), childEntries});
        for (std::size_t node = 0; node < nodes[layer]; ++node) {
            Node& slots = _tree.emplace_back();
            for (std::size_t t = 0; t < kNodeSlots; ++t)
                slots.slots[t] = prefixOf((node * (kNodeSlots + 1) + t + 1) * childEntries);
        }
    }
    _layers.push_back(Layer{_tree.size(), 0});
    for (std::size_t node = 0; node < nodes.front(); ++node) {
        Node& slots = _tree.emplace_back();
        for (std::size_t t = 0; t < kNodeSlots; ++t)
            slots.slots[t] = prefixOf(node * kNodeSlots + t);
    }
}

bool ChunkRouteTable::notBelow(const ShardKeyView& key, std::size_t entry) const {
    return compare(key, entry) >= 0;
}

// Counts the entries whose key is not above the given one, which is also the index of the first
// entry above it. With keys 10, 20 and 30, key 20 gives 2 and key 30 gives 3, the size.
std::size_t ChunkRouteTable::upperBoundIndex(const ShardKeyView& key) const {
    if (_entries.empty())
        return 0;
    if (key.size() > 0 && key.field(0).nameOrder == 0) {
        const std::uint64_t prefix = key.field(0).value.prefix;
        const Node* const tree = _tree.data();
        const Layer* const bottom = &_layers.back();
        std::size_t node = 0;
        for (const Layer* layer = _layers.data(); layer != bottom; ++layer) {
            const std::size_t childEntries = layer->childEntries;
            const std::size_t firstChild = node * (kNodeSlots + 1);
            // The number of slots not above the key is the number of children to skip. The lambda
            // maps a slot to the entry its prefix came from, so it must match the formula in
            // buildTree.
            node = firstChild + slotsNotAbove(key, prefix, tree[layer->firstNode + node].slots, [&](std::size_t t) {
                       return (firstChild + t + 1) * childEntries;
                   });
        }
        const std::size_t first = node * kNodeSlots;
        return first + slotsNotAbove(key, prefix, tree[bottom->firstNode + node].slots, [&](std::size_t t) {
                   return first + t;
               });
    }
    // A key whose first field is not keyed under the pattern's first name
    // orders by the names, which the prefixes do not hold: a plain binary
    // search of whole comparisons.
    std::size_t base = 0;
    std::size_t n = _entries.size();
    // The answer stays within [base, base + n]. Half is at most n / 2, so dropping that many is
    // right whichever way the comparison goes; the last entry left is decided after the loop.
    while (n > 1) {
        const std::size_t half = n / 2;
        base = compare(key, base + half) >= 0 ? base + half : base;
        n -= half;
    }
    return compare(key, base) >= 0 ? base + 1 : base;
}

// Ranges include their min and exclude their max. If the entries at 10 and 20 hold [0, 10) and
// [15, 20), key 12 reaches the second, whose min is not the previous key; comparing it with 15
// gives _end.
ChunkMap::const_iterator ChunkRouteTable::chunkHolding(const ShardKeyView& key) const {
    const std::size_t i = upperBoundIndex(key);
    if (i == _entries.size())
        return _end;
    // The search found the key below the entry at i and not below the one
    // before it, so where the chunk's bounds are those keys it holds the key;
    // other bounds are compared.
    const unsigned char boundsAreKeys = _boundsAreKeys[i];
    const bool belowMax = (boundsAreKeys & kMaxIsKey) || key.compareTo(_entries[i]->second->getMax()) < 0;
    if (!belowMax)
        return _end;
    const bool atOrAboveMin =
        (boundsAreKeys & kMinIsPreviousKey) || key.compareTo(_entries[i]->second->getMin()) >= 0;
    return atOrAboveMin ? _entries[i] : _end;
}

}  // namespace telvo
