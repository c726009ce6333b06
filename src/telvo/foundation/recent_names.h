// RecentNames: the last few names a table was asked for and the values it
// gave, kept beside the table so that work naming a handful of namespaces,
// in runs or by turns, looks each up once. It holds copies of the names and
// borrowed pointers to the values; its owner forgets a name (or all of them)
// before the table erases that entry or moves its entries. Not thread-safe:
// it is guarded by whatever guards its table.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "telvo/foundation/same_bytes.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

template <class Value, unsigned kSlots>
class RecentNames {
    static_assert(kSlots >= 2);

public:
    // The value remembered for name, or null. The slot hit last is asked
    // first and the ones after it in turn: a run of one name hits at once,
    // and names asked by turns, which were remembered in turn, hit at the
    // next slot.
    Value* find(StringData name) {
        const std::size_t size = name.size();
        for (unsigned turn = 0; turn < kSlots; ++turn) {
            const unsigned slot = (_lastSlot + turn) % kSlots;
            Slot& cached = _slots[slot];
            if (cached.value && cached.name.size() == size && sameBytes(name.rawData(), cached.name.data(), size)) {
                _lastSlot = slot;
                return cached.value;
            }
        }
        return nullptr;
    }

    // Remembers name's value in the slot after the one hit last, in place of
    // what that slot held, and makes it the one hit last. name is not
    // remembered already.
    void remember(StringData name, Value* value) {
        _lastSlot = (_lastSlot + 1) % kSlots;
        Slot& replaced = _slots[_lastSlot];
        replaced.name.assign(name.rawData(), name.size());
        replaced.value = value;
    }

    // Forgets name, when remembered.
    void forget(StringData name) {
        for (Slot& cached : _slots) {
            if (cached.value && StringData(cached.name) == name)
                cached.value = nullptr;
        }
    }

    void forgetAll() {
        for (Slot& cached : _slots)
            cached.value = nullptr;
    }

private:
    struct Slot {
        std::string name;
        Value* value = nullptr;
    };
    std::array<Slot, kSlots> _slots;
    unsigned _lastSlot = 0;
};

}  // namespace telvo
