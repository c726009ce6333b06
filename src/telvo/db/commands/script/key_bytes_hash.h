// The hash of the bytes of a short key (a BSON element or a small
// document), and the index that finds a value by a key's bytes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "telvo/foundation/same_bytes.h"

namespace telvo {

// A key's bytes are mostly a few words (type, name, a short value): they are
// mixed in eight at a time, the last word overlapping the one before it, and
// fewer than eight one at a time.
struct KeyBytesHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bytes) const;
};

// Pointers by the bytes of keys, in one open-addressed table: each slot
// holds a key's hash, its bytes and its pointer, and a lookup probes the
// slots from its hash's own on until it meets its key or an empty slot. The
// table doubles before it is half full. The index owns copies of the keys,
// not what the pointers point to. One thread at a time.
template <class Pointee>
class KeyBytesIndex {
public:
    // The pointer of bytes, null when the index holds none.
    Pointee* find(std::string_view bytes) const {
        if (_slots.empty())
            return nullptr;
        const std::size_t hash = KeyBytesHash()(bytes);
        for (std::size_t at = home(hash);; at = (at + 1) & _mask) {
            const Slot& slot = _slots[at];
            if (!slot.pointer)
                return nullptr;
            if (slot.hash == hash && slot.size == bytes.size() &&
                sameBytes(slot.bytes(), bytes.data(), bytes.size()))
                return slot.pointer;
        }
    }
    // Adds bytes, which the index does not hold, with pointer (not null).
    void insert(std::string_view bytes, Pointee* pointer) {
        if ((_size + 1) * 2 > _slots.size())
            grow();
        Slot slot;
        slot.hash = KeyBytesHash()(bytes);
        slot.pointer = pointer;
        slot.size = static_cast<std::uint32_t>(bytes.size());
        char* kept = slot.inlineBytes;
        if (bytes.size() > kInlineKeyBytes) {
            slot.heapBytes = std::make_unique<char[]>(bytes.size());
            kept = slot.heapBytes.get();
        }
        std::memcpy(kept, bytes.data(), bytes.size());
        place(std::move(slot));
        ++_size;
    }
    std::size_t size() const {
        return _size;
    }
    void clear() {
        _slots.clear();
        _mask = 0;
        _shift = 64;
        _size = 0;
    }

private:
    // The bytes of a key of up to this many are kept in its slot, the slot
    // one cache line: a lookup that finds its key reads that line alone.
    static constexpr std::size_t kInlineKeyBytes = 36;
    static constexpr std::size_t kCacheLineBytes = 64;
    struct alignas(kCacheLineBytes) Slot {
        std::size_t hash = 0;
        Pointee* pointer = nullptr;
        std::uint32_t size = 0;
        char inlineBytes[kInlineKeyBytes] = {};
        // A longer key's bytes.
        std::unique_ptr<char[]> heapBytes;

        const char* bytes() const {
            return heapBytes ? heapBytes.get() : inlineBytes;
        }
    };
    static_assert(sizeof(Slot) == kCacheLineBytes);
    static constexpr std::size_t kFirstSlots = 16;

    void place(Slot&& slot) {
        std::size_t at = home(slot.hash);
        while (_slots[at].pointer)
            at = (at + 1) & _mask;
        _slots[at] = std::move(slot);
    }
    // The slot a hash starts at: its top bits, spread by a multiply, since
    // the low bits of the hash's own last multiply mix few of the key's.
    std::size_t home(std::size_t hash) const {
        constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * kSpread) >> _shift);
    }
    void grow() {
        std::vector<Slot> old(_slots.empty() ? kFirstSlots : _slots.size() * 2);
        old.swap(_slots);
        _mask = _slots.size() - 1;
        _shift = 64;
        for (std::size_t slots = _slots.size(); slots > 1; slots /= 2)
            --_shift;
        for (Slot& slot : old)
            if (slot.pointer)
                place(std::move(slot));
    }

    std::vector<Slot> _slots;
    std::size_t _mask = 0;
    unsigned _shift = 64;
    std::size_t _size = 0;
};

}  // namespace telvo
