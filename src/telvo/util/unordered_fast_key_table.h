// UnorderedFastKeyTable: an open-addressing hash table for small maps whose
// keys the caller holds as a cheap view but the table stores as an owned copy
// (looked up by a StringData, stored as a std::string). Linear probing over
// one array of slots visits at most capacity * maxProbeRatio slots
// (truncated; 1 for the default 20 slots and ratio 0.05) from the key's hash
// modulo the capacity, and stops at the first slot that never held a key. A
// key that finds no free slot within that bound doubles the capacity and
// re-places every entry by its stored hash (no rehashing).
//
// Walking the table visits the entries in slot order, which depends on the
// keys' hashes, not on the order they were added in; callers that write
// entries out in walk order (projection $meta fields) rely on this exact
// placement, so the probe and growth rules are fixed.
//
// Erasing a key clears its slot's in-use flag but keeps its was-used flag,
// so that probes for keys placed further on continue past it; an insertion
// may reuse the slot. Any insertion may grow the table and invalidates
// iterators and value references; an erase invalidates those of its key.
//
// Not thread-safe: a table belongs to one owner, and concurrent readers are
// safe only while nobody inserts or erases. Copying copies every slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// Hashing, equality and the two key conversions of a table; specialised per
// (lookup key, stored key) pair.
template <class LookupKey, class StoredKey>
struct UnorderedFastKeyTableTraits;

template <>
struct UnorderedFastKeyTableTraits<StringData, std::string> {
    // MurmurHash3 x64/128 with seed 0, first 64 bits.
    static std::uint64_t hash(StringData key) {
        return StringData::Hasher()(key);
    }
    static bool equals(StringData a, StringData b) {
        return a.compare(b) == 0;
    }
    static std::string toStoredKey(StringData key) {
        return key.toString();
    }
    static StringData toLookupKey(const std::string& key) {
        return StringData(key.data(), key.size());
    }
};

template <class LookupKey, class StoredKey, class Value,
          class Traits = UnorderedFastKeyTableTraits<LookupKey, StoredKey>>
class UnorderedFastKeyTable {
public:
    using value_type = std::pair<StoredKey, Value>;

    static constexpr std::uint32_t kDefaultCapacity = 20;
    static constexpr double kDefaultMaxProbeRatio = 0.05;
    // Insertion attempts, and doublings within one growth, before giving up.
    static constexpr int kMaxGrowAttempts = 5;

private:
    struct Slot {
        bool inUse = false;
        // Has held a key since its array was made.
        bool wasUsed = false;
        // The full hash of the stored key.
        std::uint64_t hash = 0;
        value_type data{};
    };

    struct SlotArray {
        SlotArray(std::uint32_t capacity, double maxProbeRatio)
            : capacity(capacity),
              maxProbe(static_cast<std::int32_t>(static_cast<double>(capacity) * maxProbeRatio)),
              slots(capacity) {}

        // The position of key, or -1. When firstFree is given it receives the
        // first slot not in use met by the probe, or -1.
        int probe(const LookupKey& key, std::uint64_t hash, int* firstFree) const {
            if (firstFree)
                *firstFree = -1;
            for (std::int32_t i = 0; i < maxProbe; ++i) {
                const int pos = static_cast<int>((hash + static_cast<std::uint64_t>(i)) % capacity);
                const Slot& slot = slots[pos];
                if (slot.inUse) {
                    if (slot.hash == hash && Traits::equals(key, Traits::toLookupKey(slot.data.first)))
                        return pos;
                    continue;
                }
                if (firstFree && *firstFree < 0)
                    *firstFree = pos;
                if (!slot.wasUsed)
                    break;
            }
            return -1;
        }

        // Moves every entry in use into target by its stored hash, in slot
        // order. False when one finds no free slot within target's probe
        // bound; this array then still holds every entry.
        bool moveAllInto(SlotArray* target) {
            // Keys go first, so that later probes of target compare against
            // them; values follow only once every key has a place.
            std::vector<std::pair<int, int>> moves;  // (from, to)
            for (std::uint32_t from = 0; from < capacity; ++from) {
                Slot& slot = slots[from];
                if (!slot.inUse)
                    continue;
                int firstFree = -1;
                const int loc =
                    target->probe(Traits::toLookupKey(slot.data.first), slot.hash, &firstFree);
                verify(loc == -1);
                if (firstFree < 0) {
                    for (const auto& [back, placed] : moves)
                        slots[back].data.first = std::move(target->slots[placed].data.first);
                    return false;
                }
                Slot& placed = target->slots[firstFree];
                placed.inUse = true;
                placed.wasUsed = true;
                placed.hash = slot.hash;
                placed.data.first = std::move(slot.data.first);
                moves.emplace_back(static_cast<int>(from), firstFree);
            }
            for (const auto& [from, to] : moves)
                target->slots[to].data.second = std::move(slots[from].data.second);
            return true;
        }

        std::uint32_t capacity;
        std::int32_t maxProbe;
        std::vector<Slot> slots;
    };

public:
    // Visits the slots in use from a position up to a last position, in slot
    // order; the end iterator has position -1.
    class const_iterator {
    public:
        const_iterator() = default;

        const value_type& operator*() const {
            return _array->slots[_position].data;
        }
        const value_type* operator->() const {
            return &_array->slots[_position].data;
        }
        const_iterator& operator++() {
            ++_position;
            _skipUnused();
            return *this;
        }
        bool operator==(const const_iterator& other) const {
            return _position == other._position;
        }
        bool operator!=(const const_iterator& other) const {
            return _position != other._position;
        }

    private:
        friend class UnorderedFastKeyTable;

        const_iterator(const SlotArray* array, int position, int last)
            : _array(array), _position(position), _last(last) {
            _skipUnused();
        }

        void _skipUnused() {
            while (_position >= 0 && _position <= _last && !_array->slots[_position].inUse)
                ++_position;
            if (_position > _last)
                _position = -1;
        }

        const SlotArray* _array = nullptr;
        int _position = -1;
        int _last = -1;
    };

    explicit UnorderedFastKeyTable(std::uint32_t capacity = kDefaultCapacity,
                                   double maxProbeRatio = kDefaultMaxProbeRatio)
        : _maxProbeRatio(maxProbeRatio), _area(capacity, maxProbeRatio) {}

    // The number of keys present.
    std::size_t size() const {
        return _size;
    }
    bool empty() const {
        return _size == 0;
    }

    // The value stored for key; a missing key is added with a default
    // value. MsgAssertionException 16471 when the key finds no place after
    // five growths, 16845 when a growth cannot re-place the entries; the key
    // is then not added.
    Value& operator[](const LookupKey& key) {
        const std::uint64_t hash = Traits::hash(key);
        for (int attempt = 0; attempt < kMaxGrowAttempts; ++attempt) {
            int firstFree = -1;
            const int pos = _area.probe(key, hash, &firstFree);
            if (pos >= 0)
                return _area.slots[pos].data.second;
            if (firstFree >= 0) {
                Slot& slot = _area.slots[firstFree];
                slot.inUse = true;
                slot.wasUsed = true;
                slot.hash = hash;
                slot.data.first = Traits::toStoredKey(key);
                ++_size;
                return slot.data.second;
            }
            _grow();
        }
        massertFailed(16471, "UnorderedFastKeyTable couldn't add entry after growing many times");
    }

    Value& get(const LookupKey& key) {
        return (*this)[key];
    }

    // The entry of key alone, or end(). An empty table answers without
    // hashing.
    const_iterator find(const LookupKey& key) const {
        if (_size == 0)
            return end();
        const int pos = _area.probe(key, Traits::hash(key), nullptr);
        if (pos < 0)
            return end();
        return const_iterator(&_area, pos, pos);
    }

    // Removes key: 1 when it was present, else 0. The slot's value is reset
    // to a default value, releasing what it held.
    std::size_t erase(const LookupKey& key) {
        if (_size == 0)
            return 0;
        const int pos = _area.probe(key, Traits::hash(key), nullptr);
        if (pos < 0)
            return 0;
        Slot& slot = _area.slots[pos];
        slot.inUse = false;
        slot.data = value_type();
        --_size;
        return 1;
    }

    const_iterator begin() const {
        return const_iterator(&_area, 0, static_cast<int>(_area.capacity) - 1);
    }
    const_iterator end() const {
        return const_iterator();
    }

private:
    // Doubles the capacity until every entry finds a place, at most five
    // times; a failure keeps the current array.
    void _grow() {
        std::uint32_t capacity = _area.capacity;
        for (int doubling = 0; doubling < kMaxGrowAttempts; ++doubling) {
            capacity *= 2;
            SlotArray bigger(capacity, _maxProbeRatio);
            if (_area.moveAllInto(&bigger)) {
                _area = std::move(bigger);
                return;
            }
        }
        massertFailed(16845,
                      "UnorderedFastKeyTable::_grow couldn't add entry after growing many times");
    }

    std::size_t _size = 0;
    double _maxProbeRatio;
    SlotArray _area;
};

}  // namespace telvo
