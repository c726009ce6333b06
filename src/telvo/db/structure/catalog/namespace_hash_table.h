// NamespaceHashTable: the open-addressing hash table that fills a namespace
// file, laid over the mapped view. Nodes of 628 bytes (hash, 128-byte name,
// 496-byte value) follow each other from offset 0 with no header; the node
// count is odd. A free node does not end a search: a lookup probes up to
// maxChain nodes from the name's home node.
//
// The table owns nothing in the file; the view belongs to the mapped file.
// It has no lock: changes happen under the database's write lock and are
// declared to the journal node by node, reads under at least its read lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telvo/db/structure/catalog/namespace.h"
#include "telvo/db/structure/catalog/namespace_details.h"

namespace telvo {

#pragma pack(push, 1)
struct NamespaceHashTableNode {
    // 0: the node is free (never used, or killed).
    int hash;
    Namespace key;
    NamespaceDetails value;

    bool inUse() const {
        return hash != 0;
    }
};
#pragma pack(pop)

static_assert(sizeof(NamespaceHashTableNode) == 628);

// The hash and name of every node of a table, copied by a reader that
// looks many names up while the table does not change (under one hold of
// the database's read lock): NamespaceHashTable::get through the copy reads
// no node but the one it returns. A plain value; it never sees later
// changes. One made by no walk holds no node, and lookups through it read
// the table itself.
class NamespaceKeys {
public:
    // Which walks fill the copy's nodes. kWhenDense: only a walk that finds
    // at least one used node in kDenseFraction of the table's; the copy of
    // a sparser table holds the names and the listing but no node, and
    // lookups through it read the table itself, whose nodes the walk has
    // just brought in, rather than fault in a page of the copy for nearly
    // every used node.
    enum class NodeCopy { kAlways, kWhenDense };
    static constexpr std::size_t kDenseFraction = 16;

    NamespaceKeys() = default;
    explicit NamespaceKeys(NodeCopy nodeCopy) : _nodeCopy(nodeCopy) {}
    NamespaceKeys(const NamespaceKeys& other);
    NamespaceKeys& operator=(const NamespaceKeys& other);
    // The copy moved from holds no node.
    NamespaceKeys(NamespaceKeys&& other) noexcept;
    NamespaceKeys& operator=(NamespaceKeys&& other) noexcept;

    // For a walk that has walked of total nodes and filled the first written
    // bytes of the room at begin, capacity bytes long, with output it makes
    // at a steady rate per node (a copy's names, a listing's entries): makes
    // the room the whole walk is expected to fill present for writing at
    // once (platform::prefaultForWriting), rather than by a fault at each
    // page's first write. For a walk that has found the table dense, whose
    // nodes' output then spreads over the whole walk. A hint only.
    static void prefaultExpectedOutput(void* begin,
                                       std::size_t written,
                                       std::size_t capacity,
                                       std::size_t walked,
                                       std::size_t total);

    // The node of the name at position listed of the listing that made the
    // copy (NamespaceIndex::getNamespaces, its first name at 0), or -1 for
    // a copy made by another walk or a position past the listing.
    int listedNode(std::size_t listed) const {
        return listed < _listedNodes.size() ? _listedNodes[listed] : -1;
    }

private:
    friend class NamespaceHashTable;
    friend class NamespaceIndex;
    // Where a node's name (the stored bytes before the first NUL) begins in
    // _names and how long it is.
    struct Name {
        std::uint32_t start;
        std::uint32_t length;
    };
    struct FreeBlock {
        void operator()(void* block) const;
    };
    // Makes room for count nodes, every one free; throws std::bad_alloc.
    void allocateNodes(std::size_t count);
    // For a walk that has found the table dense after walked of its nodes,
    // once the nodes are made: it writes nearly every page of them, and
    // names at the rate it has met them so far (prefaultExpectedOutput).
    void prefaultForDenseWalk(std::size_t walked);
    // The stored hashes (0 for a free node) apart from the names: a probe
    // reads hashes only, and the fewer bytes they fill, the more of them
    // stay in the cache between lookups that start at random nodes.
    // _nodeCount entries each, both in one block allocated zeroed (every
    // node free) rather than written: a block that large comes zeroed from
    // the system, so the pages of the free nodes that no walk fills and no
    // lookup probes are never touched, and a large file that names few
    // collections costs the pages of its names only.
    std::unique_ptr<void, FreeBlock> _block;
    int* _hashes = nullptr;
    Name* _nameRefs = nullptr;
    std::size_t _nodeCount = 0;
    std::string _names;
    std::vector<int> _listedNodes;
    NodeCopy _nodeCopy = NodeCopy::kAlways;
};

class NamespaceHashTable {
public:
    using Node = NamespaceHashTableNode;
    // name: the key's stored bytes before its first NUL (all 128 when it
    // has none).
    using IteratorCallback = void (*)(const Namespace& key, StringData name, NamespaceDetails& value, void* context);

    // Over a view of buflen bytes; name appears in the table's log lines.
    NamespaceHashTable(void* buf, int buflen, const char* name);

    // The value stored under key, or null.
    NamespaceDetails* get(const Namespace& key);
    // get, probing keys (a copy made by iterAll since the table last
    // changed) instead of the nodes: the same value. A copy of another node
    // count is not used.
    NamespaceDetails* get(const Namespace& key, const NamespaceKeys& keys);
    // get(Namespace(name), keys) for a name that a Namespace holds as it is
    // (NamespaceName::checkStorable passes), hashed from its bytes.
    NamespaceDetails* get(StringData name, const NamespaceKeys& keys);
    // Whether get(name, keys) stops at node at and returns its value, told
    // from the copy's hashes alone: at holds the name under its own hash,
    // within the chain's reach and short of the long-chain warning, and no
    // node before it in the chain holds that hash. True only when the
    // lookup would stop there; false also when this cannot be told so (a
    // caller then looks the name up). A name this answers for is one that a
    // Namespace holds as it is: the copy's names end before any NUL and are
    // shorter than MaxNsLen here.
    bool lookupStopsAt(int at, StringData name, const NamespaceKeys& keys) const;
    // Asks for the bytes that lookupStopsAt and a check of node at's
    // indexes read, so that they arrive while the caller works on an
    // earlier node: a hint, which changes nothing; nothing for a node past
    // the table or a copy of another node count.
    void prefetchNode(int at, const NamespaceKeys& keys) const;
    NamespaceDetails& valueAt(int at) {
        return _nodes[at].value;
    }
    // Stores a copy of value under key (overwriting a present key); false
    // when no node is free within maxChain probes.
    bool put(const Namespace& key, const NamespaceDetails& value);
    // Frees key's node: the hash becomes 0 and the name's first byte 0x7F.
    void kill(const Namespace& key);
    // Calls back for every used node, in node order. With keys, the hash
    // and name of every node, as the walk read them, are copied there once
    // the walk has visited the last node (a walk that throws leaves keys as
    // they were); keys of NodeCopy::kWhenDense get the nodes of a dense
    // table only.
    void iterAll(IteratorCallback callback, void* context, NamespaceKeys* keys = nullptr);

    // The byte offset in the file of the node that holds key, a key passed
    // by iterAll.
    long long nodeOffsetOf(const Namespace& key) const;

    int nodeCount() const {
        return _n;
    }
    int maxChain() const {
        return _maxChain;
    }

private:
    // The node holding key (found) or the first free node of its chain;
    // -1 when there is neither.
    int find(const Namespace& key, bool& found);
    // find of a key whose hash is h, reading the hash of node i (at n)
    // through hashAt(n, i) and comparing a node of that hash with the key
    // through holds(n, i).
    template <typename HashAt, typename Holds>
    int findWith(int h, bool& found, HashAt hashAt, Holds holds);
    Node& node(int i) {
        return _nodes[i];
    }

    Node* const _nodes;
    int _n;
    int _maxChain;
    const char* const _name;
};

}  // namespace telvo
