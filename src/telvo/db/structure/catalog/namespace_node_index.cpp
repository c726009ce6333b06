#include "telvo/db/structure/catalog/namespace_node_index.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// What a name takes in the index, for its reservation: most names are short.
constexpr std::size_t kReservedBytesPerName = 32;

}  // namespace

void NamespaceNodeIndex::beginWalk(std::uint64_t tableStamp, int nodeCount) {
    _entries.clear();
    _storedHashes.clear();
    _names.clear();
    // The index lives across walks (one database after another) and keeps
    // what it reserved; a walk then fills its memory once, without moving it.
    const std::size_t nodes = nodeCount > 0 ? static_cast<std::size_t>(nodeCount) : 0;
    _entries.reserve(nodes);
    _storedHashes.reserve(nodes);
    _names.reserve(nodes * kReservedBytesPerName);
    _slots.clear();
    _slotMask = 0;
    _slotShift = 64;
    _tableStamp = tableStamp;
    _complete = false;
}

void NamespaceNodeIndex::addUsedNode(int nodeNumber, int storedHash, StringData storedName) {
    verify(!_complete && nodeNumber >= 0 && storedHash != 0);
    _entries.push_back(
        {nodeNumber, static_cast<std::uint32_t>(_names.size()), static_cast<std::uint32_t>(storedName.size())});
    _storedHashes.push_back(static_cast<std::uint32_t>(storedHash));
    _names.append(storedName.rawData(), storedName.size());
}

void NamespaceNodeIndex::endWalk() {
    verify(!_complete);
    int bits = 1;
    while ((std::size_t{1} << bits) < _entries.size() + _entries.size() / 2 + 1)
        ++bits;
    _slots.assign(std::size_t{1} << bits, 0);
    _slotMask = _slots.size() - 1;
    _slotShift = 64 - bits;
    for (std::size_t e = 0; e < _entries.size(); ++e) {
        std::size_t slot = slotOf(_storedHashes[e]);
        while (_slots[slot] != 0)
            slot = (slot + 1) & _slotMask;
        _slots[slot] = static_cast<std::uint64_t>(_storedHashes[e]) << 32 | (e + 1);
    }
    _storedHashes.clear();
    _complete = true;
}

}  // namespace telvo
