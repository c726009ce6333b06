// PairBuffer: the pairs that the no-limit sorter holds in memory, and
// ChunkMergeIterator, which hands them back in order.
//
// The buffer keeps its pairs in chunks that never regrow once they are past
// their first size, so that adding never copies the pairs already held and
// never holds an old and a new copy of them side by side. Its held count is
// every byte it holds or will need to sort what it holds: each pair's charge
// (at least the size of its slot), the chunks' unused slots, and room for the
// scratch that the stable sort of one chunk takes. Sorting sorts each chunk
// on its own; the iterator merges the sorted chunks, ties going to the
// earlier chunk, so that equal pairs keep the order of adding.
//
// Ownership: the buffer owns its pairs; sortedIterator hands them over to
// the iterator, which depends on nothing else. Thread-safety: one thread at
// a time; no locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "telvo/db/sorter/sorter.h"

namespace telvo {
namespace sorter {

// A pair's charge: the key's estimate plus the value's.
template <typename Key, typename Value>
std::uint64_t pairCharge(const Key& key, const Value& value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(SorterTraits<Key>::memUsageForSorter(key)) +
                                      SorterTraits<Value>::memUsageForSorter(value));
}

// What a buffered pair holds: its charge, and never less than the pair
// object itself.
template <typename Key, typename Value>
std::uint64_t heldPairBytes(const Key& key, const Value& value) {
    return std::max<std::uint64_t>(pairCharge(key, value), sizeof(std::pair<Key, Value>));
}

template <typename Key, typename Value, typename Comparator>
class ChunkMergeIterator final : public SortIteratorInterface<Key, Value> {
public:
    using Data = std::pair<Key, Value>;
    using Chunk = std::vector<Data>;

    // Each chunk must be sorted under comp; empty chunks are skipped.
    ChunkMergeIterator(std::vector<Chunk> chunks, const Comparator& comp)
        : _chunks(std::move(chunks)), _positions(_chunks.size(), 0), _comp(comp) {
        for (std::size_t i = 0; i < _chunks.size(); ++i) {
            if (!_chunks[i].empty())
                _heap.push_back(i);
        }
        for (std::size_t i = _heap.size() / 2; i-- > 0;)
            siftDown(i);
    }

    bool more() override {
        return !_heap.empty();
    }

    Data next() override {
        const std::size_t chunk = _heap.front();
        Data out = std::move(_chunks[chunk][_positions[chunk]]);
        if (++_positions[chunk] == _chunks[chunk].size()) {
            // Let go of an exhausted chunk's storage at once.
            Chunk().swap(_chunks[chunk]);
            _heap.front() = _heap.back();
            _heap.pop_back();
        }
        if (!_heap.empty())
            siftDown(0);
        return out;
    }

private:
    // Whether chunk a's current pair comes out before chunk b's.
    bool before(std::size_t a, std::size_t b) const {
        const int result = _comp(_chunks[a][_positions[a]], _chunks[b][_positions[b]]);
        return result < 0 || (result == 0 && a < b);
    }

    void siftDown(std::size_t slot) {
        const std::size_t size = _heap.size();
        const std::size_t moving = _heap[slot];
        for (;;) {
            std::size_t child = 2 * slot + 1;
            if (child >= size)
                break;
            if (child + 1 < size && before(_heap[child + 1], _heap[child]))
                ++child;
            if (!before(_heap[child], moving))
                break;
            _heap[slot] = _heap[child];
            slot = child;
        }
        _heap[slot] = moving;
    }

    std::vector<Chunk> _chunks;
    std::vector<std::size_t> _positions;
    // Indexes of the chunks with pairs left, a heap whose front comes out next.
    std::vector<std::size_t> _heap;
    Comparator _comp;
};

template <typename Key, typename Value>
class PairBuffer {
public:
    using Data = std::pair<Key, Value>;
    using Chunk = std::vector<Data>;

    static constexpr std::uint64_t kSlotBytes = sizeof(Data);
    // A full chunk is at most this share of the budget, so that the last
    // chunk's unused slots and the sort's scratch stay a small part of it.
    static constexpr std::uint64_t kChunksPerBudget = 16;
    // Nor larger than this, whatever the budget: one huge chunk's stable
    // sort runs out of the caches and is slower than sorting chunks of this
    // size and merging them.
    static constexpr std::uint64_t kMaxChunkBytes = 4 << 20;
    // The first chunk starts at this many slots and doubles up to a full
    // chunk while it fits the budget beside its own copy.
    static constexpr std::uint64_t kFirstChunkSlots = 1024;

    explicit PairBuffer(std::uint64_t budgetBytes)
        : _budgetBytes(budgetBytes),
          _fullChunkSlots(std::max<std::uint64_t>(
              1, std::min(budgetBytes / kChunksPerBudget, kMaxChunkBytes) / kSlotBytes)) {}

    // Appends a copy of the pair.
    void add(const Key& key, const Value& value) {
        if (_chunks.empty() || _chunks.back().size() == _chunks.back().capacity())
            makeRoom();
        _chunks.back().emplace_back(key, value);
        // The slot was counted when its chunk was made.
        _heldBytes += heldPairBytes(key, value) - kSlotBytes;
        ++_pairs;
    }

    bool empty() const {
        return _pairs == 0;
    }
    std::uint64_t heldBytes() const {
        return _heldBytes;
    }

    // Stable-sorts each chunk under the less-than test of comp.
    template <typename Comparator>
    void sortChunks(const Comparator& comp) {
        for (Chunk& chunk : _chunks) {
            if (chunk.size() > 1)
                std::stable_sort(chunk.begin(), chunk.end(), [&comp](const Data& a, const Data& b) {
                    return comp(a, b) < 0;
                });
        }
    }

    // Hands the pairs, sorted by sortChunks, to an iterator and empties the
    // buffer.
    template <typename Comparator>
    ChunkMergeIterator<Key, Value, Comparator> takeSorted(const Comparator& comp) {
        std::vector<Chunk> chunks = std::move(_chunks);
        clear();
        return ChunkMergeIterator<Key, Value, Comparator>(std::move(chunks), comp);
    }

    // Drops every pair and all storage.
    void clear() {
        std::vector<Chunk>().swap(_chunks);
        _heldBytes = 0;
        _scratchBytes = 0;
        _pairs = 0;
    }

private:
    // std::stable_sort of n pairs takes a buffer of (n + 1) / 2 of them; a
    // single pair needs none, and is not sorted.
    static std::uint64_t scratchBytesFor(std::uint64_t slots) {
        return slots > 1 ? (slots + 1) / 2 * kSlotBytes : 0;
    }

    std::uint64_t roomBytes() const {
        return _heldBytes < _budgetBytes ? _budgetBytes - _heldBytes : 0;
    }

    // Gives the last chunk a free slot: the only chunk doubles while it is
    // below a full chunk and its copy fits the budget beside it; otherwise a
    // new chunk of a full chunk's size, or of what room is left (at least one
    // slot: the pair that goes over the budget is held until the caller
    // spills or fails).
    void makeRoom() {
        if (_chunks.size() == 1 && _chunks.front().capacity() < _fullChunkSlots) {
            Chunk& only = _chunks.front();
            const std::uint64_t oldSlots = only.capacity();
            const std::uint64_t newSlots = std::min<std::uint64_t>(2 * oldSlots, _fullChunkSlots);
            const std::uint64_t scratchGrowth = scratchBytesFor(newSlots) - std::min(scratchBytesFor(newSlots), _scratchBytes);
            if (newSlots * kSlotBytes + scratchGrowth <= roomBytes()) {
                only.reserve(newSlots);
                account(oldSlots, newSlots);
                return;
            }
        }
        const std::uint64_t wanted = _chunks.empty() ? std::min(kFirstChunkSlots, _fullChunkSlots) : _fullChunkSlots;
        std::uint64_t slots = std::clamp<std::uint64_t>(roomBytes() / kSlotBytes, 1, wanted);
        // Room for the scratch of a larger chunk comes out of the same room.
        while (slots > 1 && slots * kSlotBytes + scratchBytesFor(slots) - std::min(scratchBytesFor(slots), _scratchBytes) >
                   roomBytes())
            slots /= 2;
        _chunks.emplace_back();
        _chunks.back().reserve(slots);
        account(0, slots);
    }

    void account(std::uint64_t oldSlots, std::uint64_t newSlots) {
        _heldBytes += (newSlots - oldSlots) * kSlotBytes;
        const std::uint64_t scratch = scratchBytesFor(newSlots);
        if (scratch > _scratchBytes) {
            _heldBytes += scratch - _scratchBytes;
            _scratchBytes = scratch;
        }
    }

    const std::uint64_t _budgetBytes;
    const std::uint64_t _fullChunkSlots;
    std::vector<Chunk> _chunks;
    std::uint64_t _heldBytes = 0;
    // The part of _heldBytes kept for sorting the largest chunk.
    std::uint64_t _scratchBytes = 0;
    std::uint64_t _pairs = 0;
};

}  // namespace sorter
}  // namespace telvo
