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
    ChunkMergeIterator(std::vector<Chunk> chunks, const Comparator& comp) : _comp(comp) {
        for (Chunk& chunk : chunks) {
            if (!chunk.empty())
                _chunks.push_back(std::move(chunk));
        }
        _leaves = _chunks.size();
        for (Chunk& chunk : _chunks) {
            _cursors.push_back({chunk.data(), chunk.data() + chunk.size()});
            _remaining += chunk.size();
        }
        _tree.assign(std::max<std::size_t>(_leaves, 1), 0);
        if (_leaves != 0)
            _tree[0] = playFrom(1);
    }

    bool more() override {
        return _remaining != 0;
    }

    Data next() override {
        std::size_t winner = _tree[0];
        Cursor& cursor = _cursors[winner];
        Data out = std::move(*cursor.next);
        if (++cursor.next == cursor.end) {
            // Let go of an exhausted chunk's storage at once.
            Chunk().swap(_chunks[winner]);
            cursor = Cursor();
        }
        --_remaining;
        // The winner's way up the tree is replayed against the losers kept
        // on it: one comparison per level, its outcome applied by a mask
        // rather than a branch, since it is as likely one way as the other.
        for (std::size_t node = (winner + _leaves) / 2; node != 0; node /= 2) {
            const std::size_t kept = _tree[node];
            const std::size_t swapped = (kept ^ winner) & (std::size_t(0) - std::size_t(before(kept, winner)));
            _tree[node] = kept ^ swapped;
            winner ^= swapped;
        }
        _tree[0] = winner;
        return out;
    }

private:
    // The next pair of one chunk; both null once the chunk is exhausted.
    struct Cursor {
        Data* next = nullptr;
        Data* end = nullptr;
    };

    // Whether chunk a's current pair comes out before chunk b's; an
    // exhausted chunk comes out after every other.
    bool before(std::size_t a, std::size_t b) const {
        const Cursor& left = _cursors[a];
        const Cursor& right = _cursors[b];
        if (left.next == left.end)
            return false;
        if (right.next == right.end)
            return true;
        // Below 0, or 0 with a the earlier chunk: computed from the order's
        // sign rather than tested, since it is as likely one way as the
        // other. The comparator may answer any int.
        const int order = _comp(*left.next, *right.next);
        const int sign = static_cast<int>(order > 0) - static_cast<int>(order < 0);
        return static_cast<unsigned>(sign - static_cast<int>(a < b)) >> 31;
    }

    // The winner of the subtree at node, keeping each match's loser at its
    // node. Node i >= _leaves is the leaf of chunk i - _leaves.
    std::size_t playFrom(std::size_t node) {
        if (node >= _leaves)
            return node - _leaves;
        const std::size_t left = playFrom(2 * node);
        const std::size_t right = playFrom(2 * node + 1);
        if (before(right, left)) {
            _tree[node] = left;
            return right;
        }
        _tree[node] = right;
        return left;
    }

    // The chunks that were not empty, in their order, which breaks ties.
    std::vector<Chunk> _chunks;
    std::vector<Cursor> _cursors;
    // A tournament over the chunks' current pairs: the winner, which comes
    // out next, at [0]; the loser of the match played at node i at [i], for
    // the internal nodes 1 .. _leaves - 1 of a tree whose leaves are the
    // nodes _leaves .. 2 * _leaves - 1, node i's children 2i and 2i + 1.
    std::vector<std::size_t> _tree;
    std::size_t _leaves = 0;
    std::uint64_t _remaining = 0;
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
