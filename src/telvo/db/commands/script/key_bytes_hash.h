// The hash of the bytes of a short key (a BSON element or a small
// document), and the index that finds a value by a key's bytes with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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
            if (slot.hash == hash && slot.key.size() == bytes.size() &&
                sameBytes(slot.key.data(), bytes.data(), bytes.size()))
                return slot.pointer;
        }
    }
    // Adds bytes, which the index does not hold, with pointer (not null).
    void insert(std::string_view bytes, Pointee* pointer) {
        if ((_size + 1) * 2 > _slots.size())
            grow();
        place(Slot{KeyBytesHash()(bytes), pointer, std::string(bytes)});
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
    struct Slot {
        std::size_t hash = 0;
        Pointee* pointer = nullptr;
        std::string key;
    };
    static constexpr std::size_t kFirstSlots = 16;

    // Most keys are eight to sixteen bytes: two words each, the second
    // overlapping the first.
    static bool sameBytes(const char* left, const char* right, std::size_t size) {
        constexpr std::size_t kWord = sizeof(std::uint64_t);
        if (size < kWord || size > 2 * kWord)
            return std::memcmp(left, right, size) == 0;
        std::uint64_t leftWords[2];
        std::uint64_t rightWords[2];
        std::memcpy(&leftWords[0], left, kWord);
        std::memcpy(&leftWords[1], left + size - kWord, kWord);
        std::memcpy(&rightWords[0], right, kWord);
        std::memcpy(&rightWords[1], right + size - kWord, kWord);
        return ((leftWords[0] ^ rightWords[0]) | (leftWords[1] ^ rightWords[1])) == 0;
    }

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
