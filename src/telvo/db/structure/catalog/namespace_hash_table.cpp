#include "telvo/db/structure/catalog/namespace_hash_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "telvo/db/dur/dur.h"
#include "telvo/platform/memory_map.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr double kMaxChainFraction = 0.05;
constexpr int kLongChainWarning = 200;
constexpr char kKilledMark = 0x7f;
constexpr int kWalkPrefetchNodes = 8;
// How far ahead the walk looks at a hash that has arrived to ask for the
// rest of a used node's name.
constexpr int kWalkNamePrefetchNodes = 4;

// The walk waits on memory for each node's hash: asking for the hash of a
// node some way ahead lets those reads overlap. A node on a page not yet
// mapped is not fetched early.
[[gnu::always_inline]] inline void prefetchWalkAhead(const NamespaceHashTableNode* nodes, int i, int prefetchEnd) {
    if (i < prefetchEnd) {
        __builtin_prefetch(&nodes[i + kWalkPrefetchNodes].hash);
        // A name runs on from its hash, often into the next line of memory,
        // which the hash's fetch does not bring: for a used node some way
        // ahead, whose hash has arrived by now, that line is asked for as
        // well, and free nodes cost no second fetch.
        const NamespaceHashTableNode& ahead = nodes[i + kWalkNamePrefetchNodes];
        if (ahead.hash != 0)
            __builtin_prefetch(reinterpret_cast<const char*>(&ahead) + 64);
    }
}

// Visits the used nodes from node from on, with their names, until visit
// returns false; returns the node after the last one visited.
template <typename Visit>
[[gnu::always_inline]] inline int walkUsedNodes(NamespaceHashTableNode* nodes, int count, int from, Visit visit) {
    static_assert(kWalkNamePrefetchNodes < kWalkPrefetchNodes);
    const int prefetchEnd = count - kWalkPrefetchNodes;
    for (int i = from; i < count; ++i) {
        prefetchWalkAhead(nodes, i, prefetchEnd);
        NamespaceHashTableNode& n = nodes[i];
        if (n.hash == 0)
            continue;
        if (!visit(i, n, n.key.toStringData()))
            return i + 1;
    }
    return count;
}

}  // namespace

void NamespaceKeys::FreeBlock::operator()(void* block) const {
    std::free(block);
}

void NamespaceKeys::allocateNodes(std::size_t count) {
    static_assert(alignof(Name) <= alignof(int));
    _block.reset();
    _hashes = nullptr;
    _nameRefs = nullptr;
    _nodeCount = 0;
    if (count == 0)
        return;
    _block.reset(std::calloc(count, sizeof(int) + sizeof(Name)));
    if (!_block)
        throw std::bad_alloc();
    _hashes = static_cast<int*>(_block.get());
    _nameRefs = reinterpret_cast<Name*>(_hashes + count);
    _nodeCount = count;
}

void NamespaceKeys::prefaultExpectedOutput(void* begin,
                                           std::size_t written,
                                           std::size_t capacity,
                                           std::size_t walked,
                                           std::size_t total) {
    if (walked == 0 || walked >= total)
        return;
    const std::size_t expected = std::min(capacity, written / walked * total + written % walked * total / walked);
    if (expected > written)
        platform::prefaultForWriting(static_cast<char*>(begin) + written, expected - written);
}

// Out of line and apart from the walk, which calls it at most once: the
// walk's loop stays as it is for the tables that never get here.
[[gnu::cold, gnu::noinline]] void NamespaceKeys::prefaultForDenseWalk(std::size_t walked) {
    platform::prefaultForWriting(_block.get(), _nodeCount * (sizeof(int) + sizeof(Name)));
    prefaultExpectedOutput(_names.data(), _names.size(), _names.capacity(), walked, _nodeCount);
}

NamespaceKeys::NamespaceKeys(const NamespaceKeys& other)
    : _names(other._names), _listedNodes(other._listedNodes), _nodeCopy(other._nodeCopy) {
    allocateNodes(other._nodeCount);
    if (_nodeCount > 0) {
        std::memcpy(_hashes, other._hashes, _nodeCount * sizeof(int));
        std::memcpy(_nameRefs, other._nameRefs, _nodeCount * sizeof(Name));
    }
}

NamespaceKeys& NamespaceKeys::operator=(const NamespaceKeys& other) {
    if (this != &other)
        *this = NamespaceKeys(other);
    return *this;
}

NamespaceKeys::NamespaceKeys(NamespaceKeys&& other) noexcept
    : _block(std::move(other._block)),
      _hashes(std::exchange(other._hashes, nullptr)),
      _nameRefs(std::exchange(other._nameRefs, nullptr)),
      _nodeCount(std::exchange(other._nodeCount, 0)),
      _names(std::move(other._names)),
      _listedNodes(std::move(other._listedNodes)),
      _nodeCopy(other._nodeCopy) {}

NamespaceKeys& NamespaceKeys::operator=(NamespaceKeys&& other) noexcept {
    _block = std::move(other._block);
    _hashes = std::exchange(other._hashes, nullptr);
    _nameRefs = std::exchange(other._nameRefs, nullptr);
    _nodeCount = std::exchange(other._nodeCount, 0);
    _names = std::move(other._names);
    _listedNodes = std::move(other._listedNodes);
    _nodeCopy = other._nodeCopy;
    return *this;
}

NamespaceHashTable::NamespaceHashTable(void* buf, int buflen, const char* name)
    : _nodes(static_cast<Node*>(buf)), _name(name) {
    _n = buflen / static_cast<int>(sizeof(Node));
    // An odd count: the home node h mod n then spreads better.
    if ((_n & 1) == 0)
        --_n;
    _maxChain = static_cast<int>(_n * kMaxChainFraction);
}

int NamespaceHashTable::find(const Namespace& key, bool& found) {
    return findWith(
        key.hash(), found, [](const Node* n, int) { return static_cast<int>(n->hash); },
        [&key](const Node* n, int) { return n->key == key; });
}

template <typename HashAt, typename Holds>
int NamespaceHashTable::findWith(int h, bool& found, HashAt hashAt, Holds holds) {
    found = false;
    if (_n <= 0)
        return -1;
    if (_n == 1) {
        // The one node is the whole chain; a search that passes it has met
        // every node.
        if (hashAt(_nodes, 0) == h && holds(_nodes, 0)) {
            found = true;
            return 0;
        }
        log() << "error: hashtable " << _name << " is full n:" << _n;
        return -1;
    }
    const int start = h % _n;
    // From the home node, maxChain probes (at least one), wrapping at the
    // end: fewer than the node count, so no probe meets the home node
    // again. A name's hash is never 0, so a free node never matches it.
    const int probes = _maxChain > 0 ? _maxChain : 1;
    const Node* const end = _nodes + _n;
    const Node* n = _nodes + start;
    int i = start;
    int firstFree = -1;
    for (int chain = 0; chain < probes; ++chain) {
        const int nodeHash = hashAt(n, i);
        if (nodeHash == h && holds(n, i)) {
            if (chain >= kLongChainWarning)
                log() << "warning: hashtable " << _name << " long chain ";
            found = true;
            return i;
        }
        if (nodeHash == 0 && firstFree < 0)
            firstFree = i;
        ++n;
        ++i;
        if (n == end) {
            n = _nodes;
            i = 0;
        }
    }
    if (firstFree >= 0)
        return firstFree;
    log() << "error: hashtable " << _name << " max chain reached:" << _maxChain;
    return -1;
}

NamespaceDetails* NamespaceHashTable::get(const Namespace& key) {
    bool found;
    const int i = find(key, found);
    return found ? &node(i).value : nullptr;
}

NamespaceDetails* NamespaceHashTable::get(const Namespace& key, const NamespaceKeys& keys) {
    return get(key.toStringData(), keys);
}

NamespaceDetails* NamespaceHashTable::get(StringData name, const NamespaceKeys& keys) {
    if (keys._nodeCount != static_cast<std::size_t>(_n > 0 ? _n : 0))
        return get(Namespace(name));
    const int* const hashes = keys._hashes;
    const NamespaceKeys::Name* const nameRefs = keys._nameRefs;
    const char* const names = keys._names.data();
    const char* const bytes = name.rawData();
    const std::size_t length = name.size();
    bool found;
    const int i = findWith(
        Namespace::hashOf(name), found, [hashes](const Node*, int at) { return hashes[at]; },
        [nameRefs, names, bytes, length](const Node*, int at) {
            // What comparing the stored name with the terminated key reads.
            const NamespaceKeys::Name& stored = nameRefs[at];
            return stored.length == length && (length == 0 || std::memcmp(names + stored.start, bytes, length) == 0);
        });
    return found ? &node(i).value : nullptr;
}

bool NamespaceHashTable::lookupStopsAt(int at, StringData name, const NamespaceKeys& keys) const {
    // A table of one node, or none, takes findWith's own road.
    if (_n < 2 || keys._nodeCount != static_cast<std::size_t>(_n) || at < 0 || at >= _n)
        return false;
    const NamespaceKeys::Name& stored = keys._nameRefs[at];
    const std::size_t length = name.size();
    if (length == 0 || length >= static_cast<std::size_t>(Namespace::MaxNsLen) || stored.length != length ||
        std::memcmp(keys._names.data() + stored.start, name.rawData(), length) != 0)
        return false;
    const int h = Namespace::hashOf(name);
    const int* const hashes = keys._hashes;
    if (hashes[at] != h)
        return false;
    const int start = h % _n;
    const int distance = at >= start ? at - start : at + _n - start;
    const int probes = _maxChain > 0 ? _maxChain : 1;
    if (distance >= probes || distance >= kLongChainWarning)
        return false;
    // The nodes the lookup passes before at: one of the same hash might
    // hold the name too, and would be found first.
    for (int i = start, passed = 0; passed < distance; ++passed) {
        if (hashes[i] == h)
            return false;
        if (++i == _n)
            i = 0;
    }
    return true;
}

void NamespaceHashTable::prefetchNode(int at, const NamespaceKeys& keys) const {
    if (at < 0 || at >= _n || keys._nodeCount != static_cast<std::size_t>(_n))
        return;
    _nodes[at].value.prefetchIndexCounts();
    __builtin_prefetch(&keys._nameRefs[at]);
    __builtin_prefetch(keys._names.data() + keys._nameRefs[at].start);
}

bool NamespaceHashTable::put(const Namespace& key, const NamespaceDetails& value) {
    bool found;
    const int i = find(key, found);
    if (i < 0)
        return false;
    Node* n = getDur().writing(&node(i));
    if (found) {
        if (n->hash != key.hash())
            verifyFailed("n->hash == k.hash()", TELVO_SOURCE_FILE, __LINE__);
    } else {
        std::memcpy(static_cast<void*>(&n->key), &key, sizeof(Namespace));
        n->hash = key.hash();
    }
    std::memcpy(static_cast<void*>(&n->value), &value, sizeof(NamespaceDetails));
    return true;
}

void NamespaceHashTable::kill(const Namespace& key) {
    bool found;
    const int i = find(key, found);
    if (!found)
        return;
    Node* n = getDur().writing(&node(i));
    reinterpret_cast<char*>(&n->key)[0] = kKilledMark;
    n->hash = 0;
}

void NamespaceHashTable::iterAll(IteratorCallback callback, void* context, NamespaceKeys* keys) {
    NamespaceKeys copy;
    const std::size_t nodes = _n > 0 ? static_cast<std::size_t>(_n) : 0;
    // The used nodes met before the copy's nodes are made: with
    // NodeCopy::kWhenDense they are made once the walk has met one used
    // node in kDenseFraction, and these go into them then.
    struct MetNode {
        int at;
        int hash;
        NamespaceKeys::Name name;
    };
    std::vector<MetNode> met;
    std::size_t denseFrom = 0;
    if (keys) {
        copy._nodeCopy = keys->_nodeCopy;
        if (copy._nodeCopy == NamespaceKeys::NodeCopy::kWhenDense)
            denseFrom = nodes / NamespaceKeys::kDenseFraction;
        if (denseFrom == 0)
            copy.allocateNodes(nodes);
        // Room for the longest name in every node: the names are then
        // written once, never moved at a doubling, and the room they do not
        // reach is never touched.
        copy._names.reserve(nodes * (Namespace::MaxNsLen - 1));
    }
    int next = 0;
    // Until the copy's nodes are made, the used nodes met wait in met.
    if (keys && copy._nodeCount == 0) {
        next = walkUsedNodes(_nodes, _n, 0, [&](int at, Node& n, StringData name) {
            met.push_back({at, n.hash, {static_cast<std::uint32_t>(copy._names.size()),
                                        static_cast<std::uint32_t>(name.size())}});
            copy._names.append(name.rawData(), name.size());
            if (met.size() >= denseFrom) {
                copy.allocateNodes(nodes);
                copy.prefaultForDenseWalk(static_cast<std::size_t>(at) + 1);
                for (const MetNode& m : met) {
                    copy._hashes[m.at] = m.hash;
                    copy._nameRefs[m.at] = m.name;
                }
            }
            callback(n.key, name, n.value, context);
            return copy._nodeCount == 0;
        });
    }
    walkUsedNodes(_nodes, _n, next, [&](int at, Node& n, StringData name) {
        if (keys) {
            copy._hashes[at] = n.hash;
            copy._nameRefs[at] = {static_cast<std::uint32_t>(copy._names.size()),
                                  static_cast<std::uint32_t>(name.size())};
            copy._names.append(name.rawData(), name.size());
        }
        callback(n.key, name, n.value, context);
        return true;
    });
    if (keys)
        *keys = std::move(copy);
}

long long NamespaceHashTable::nodeOffsetOf(const Namespace& key) const {
    const char* keyAddress = reinterpret_cast<const char*>(&key);
    return keyAddress - reinterpret_cast<const char*>(_nodes) - static_cast<long long>(offsetof(Node, key));
}

}  // namespace telvo
