#include "telvo/s/routing/chunk_route_table.h"

#include "telvo/s/routing/chunk.h"

namespace telvo {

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
    _firstPrefixes.reserve(chunkMap.size());
    _entries.reserve(chunkMap.size());
    _boundsAreKeys.reserve(chunkMap.size());
    const BSONObj* previousKey = nullptr;
    for (auto it = chunkMap.begin(); it != chunkMap.end(); ++it) {
        _firstPrefixes.push_back(_bounds[_entries.size() * static_cast<std::size_t>(fieldCount)].prefix);
        _entries.push_back(it);
        unsigned char boundsAreKeys = 0;
        if (const Chunk* chunk = it->second.get()) {
            if (chunk->getMax().binaryEqual(it->first))
                boundsAreKeys |= kMaxIsKey;
            if (previousKey && chunk->getMin().binaryEqual(*previousKey))
                boundsAreKeys |= kMinIsPreviousKey;
        }
        _boundsAreKeys.push_back(boundsAreKeys);
        previousKey = &it->first;
    }
}

bool ChunkRouteTable::notBelow(const ShardKeyView& key, std::size_t entry) const {
    return compare(key, entry) >= 0;
}

std::size_t ChunkRouteTable::upperBoundIndex(const ShardKeyView& key, bool* belowFound) const {
    // The search narrows to a run of n entries from base in which the answer
    // lies or just past which it lies, without a branch on any comparison's
    // answer. While the key's first field is keyed under the pattern's first
    // name, a step reads the entries' first prefixes alone, the whole
    // comparison only where a prefix equals the key's, and quarters the run
    // with three reads that do not wait on each other.
    std::size_t base = 0;
    std::size_t n = _entries.size();
    if (key.size() > 0 && key.field(0).nameOrder == 0) {
        const std::uint64_t prefix = key.field(0).value.prefix;
        const std::uint64_t* const prefixes = _firstPrefixes.data();
        const auto atOrAbove = [&](std::size_t i) [[gnu::always_inline]] -> std::size_t {
            if (prefix == prefixes[i]) [[unlikely]]
                return notBelow(key, i) ? 1 : 0;
            return prefix > prefixes[i] ? 1 : 0;
        };
        while (n >= 4) {
            const std::size_t quarter = n / 4;
            const std::size_t above =
                atOrAbove(base + quarter) + atOrAbove(base + 2 * quarter) + atOrAbove(base + 3 * quarter);
            base += above * quarter;
            n = above == 3 ? n - 3 * quarter : quarter;
        }
        while (n > 1) {
            const std::size_t half = n / 2;
            base = atOrAbove(base + half) != 0 ? base + half : base;
            n -= half;
        }
    } else {
        while (n > 1) {
            const std::size_t half = n / 2;
            base = compare(key, base + half) >= 0 ? base + half : base;
            n -= half;
        }
    }
    if (n == 0) {
        *belowFound = false;
        return 0;
    }
    const bool atOrAboveBase = compare(key, base) >= 0;
    *belowFound = !atOrAboveBase;
    return atOrAboveBase ? base + 1 : base;
}

ChunkMap::const_iterator ChunkRouteTable::chunkHolding(const ShardKeyView& key) const {
    bool belowFound;
    const std::size_t i = upperBoundIndex(key, &belowFound);
    if (i == _entries.size())
        return _end;
    const unsigned char boundsAreKeys = _boundsAreKeys[i];
    const bool belowMax = (boundsAreKeys & kMaxIsKey) ? belowFound || compare(key, i) < 0
                                                      : key.compareTo(_entries[i]->second->getMax()) < 0;
    if (!belowMax)
        return _end;
    const bool atOrAboveMin = (boundsAreKeys & kMinIsPreviousKey)
        ? !belowFound || compare(key, i - 1) >= 0
        : key.compareTo(_entries[i]->second->getMin()) >= 0;
    return atOrAboveMin ? _entries[i] : _end;
}

}  // namespace telvo
