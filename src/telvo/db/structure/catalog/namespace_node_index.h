// NamespaceNodeIndex: what a walk over a namespace file's table saw of its
// used nodes (each node's number, stored hash and name), kept by stored
// hash, so that a lookup goes straight to the nodes that can hold a name
// instead of probing its chain node by node, and reads none of them
// (NamespaceHashTable::get with an index). Filled by the walk that lists the
// file (NamespaceIndex::getNamespaces), which reads every node anyway.
//
// It describes one table as one walk saw it: it is valid for that table
// while the table's stamp is the one the walk began with, which every change
// of a node's name or hash renews, and only once the walk reached its end. A
// plain value owned by its caller, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telvo/foundation/string_data.h"

namespace telvo {

class NamespaceNodeIndex {
public:
    // Forgets what an earlier walk saw and starts one over the table whose
    // stamp is tableStamp and which has nodeCount nodes.
    void beginWalk(std::uint64_t tableStamp, int nodeCount);
    // The walk saw node nodeNumber (from 0) used, with storedHash (not 0)
    // and the stored name (up to its NUL, or the whole buffer without one).
    void addUsedNode(int nodeNumber, int storedHash, StringData storedName);
    // The walk saw every used node: the index becomes valid.
    void endWalk();

    // Whether a completed walk described the table of this stamp.
    bool describes(std::uint64_t tableStamp) const {
        return _complete && _tableStamp == tableStamp;
    }

    // Calls visit(nodeNumber) for each used node whose stored hash is
    // storedHash and whose stored name is name, in no particular order.
    template <typename Visit>
    void forEachNodeHolding(int storedHash, StringData name, Visit&& visit) const {
        if (_slots.empty())
            return;
        const std::uint32_t hashBits = static_cast<std::uint32_t>(storedHash);
        for (std::size_t slot = slotOf(hashBits);; slot = (slot + 1) & _slotMask) {
            const std::uint64_t taken = _slots[slot];
            if (taken == 0)
                return;
            if (static_cast<std::uint32_t>(taken >> 32) != hashBits)
                continue;
            const Entry& entry = _entries[static_cast<std::uint32_t>(taken) - 1];
            if (StringData(_names.data() + entry.nameOffset, entry.nameLength) == name)
                visit(entry.nodeNumber);
        }
    }

private:
    struct Entry {
        int nodeNumber;
        std::uint32_t nameOffset;  // in _names
        std::uint32_t nameLength;
    };

    std::size_t slotOf(std::uint32_t hashBits) const {
        return static_cast<std::size_t>((hashBits * 0x9e3779b97f4a7c15ULL) >> _slotShift);
    }

    // The entries in node order with their stored hashes, their names end
    // to end, and, once the walk is complete, an open-addressing table over
    // them, at most two thirds full: a taken slot holds the stored hash in
    // its high half and the entry's number plus one in its low half, an
    // empty slot 0.
    std::vector<Entry> _entries;
    std::vector<std::uint32_t> _storedHashes;
    std::string _names;
    std::vector<std::uint64_t> _slots;
    std::size_t _slotMask = 0;
    int _slotShift = 64;
    std::uint64_t _tableStamp = 0;
    bool _complete = false;
};

}  // namespace telvo
