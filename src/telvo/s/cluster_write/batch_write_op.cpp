#include "telvo/s/cluster_write/batch_write_op.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

// The client's write concern with an unacknowledged "w" raised to 1, at the
// same position: the router needs every shard's answer to build its own.
BSONObj shardWriteConcern(const BSONObj& clientWriteConcern, bool acknowledged) {
    if (acknowledged)
        return clientWriteConcern;
    BSONObjBuilder builder;
    BSONObjIterator it(clientWriteConcern);
    while (it.hasMore()) {
        const BSONElement element = it.next();
        if (element.fieldNameSlice() == "w")
            builder.append("w", 1);
        else
            builder.append(element);
    }
    return builder.obj();
}

// How many writes ahead of the one being noted its write op is fetched.
constexpr std::size_t kNotePrefetchDistance = 8;

// Calls note with each position of a batch's writes, in order. The write
// ops of a batch lie spread over the whole command: prefetch is given the
// index of the write op a few writes ahead while this one is noted, and the
// last few are noted without looking ahead.
template <typename Prefetch, typename Note>
void forEachNoted(std::span<const WriteOpRef> refs, const Prefetch& prefetch, const Note& note) {
    const std::size_t numAhead = refs.size() > kNotePrefetchDistance ? refs.size() - kNotePrefetchDistance : 0;
    std::size_t position = 0;
    for (; position < numAhead; position++) {
        prefetch(static_cast<std::size_t>(refs[position + kNotePrefetchDistance].writeOpIndex));
        note(position);
    }
    for (; position < refs.size(); position++)
        note(position);
}

// The message of one collected write-concern error.
std::string wcErrorEntry(const ShardWCError& error) {
    return error.error.getErrMessage() + " at " + error.endpoint.shardName;
}

// The eight, four or one bytes at bytes as a number, read without a call.
std::uint64_t wordAt(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}
std::uint32_t halfWordAt(const char* bytes) {
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}
std::uint64_t byteAt(const char* bytes) {
    return static_cast<unsigned char>(*bytes);
}

// An endpoint as words that are compared and hashed without a call: its
// combined version, its epoch's twelve bytes, and its shard name's length
// with two words of the name. A name of up to kWordNameSize bytes is read
// whole into the words (its first and last eight bytes, four bytes or
// single bytes, overlapping), so that two endpoints with such names are
// equal exactly when their keys are; a longer name gives its first eight
// bytes and its hash, and equal keys still need its bytes compared.
struct EndpointKey {
    static constexpr std::size_t kWordNameSize = 16;

    explicit EndpointKey(const ShardEndpoint& endpoint)
        : combined(endpoint.shardVersion.combined()), nameSize(endpoint.shardName.size()) {
        static_assert(OID::kOIDSize == 12);
        const char* const epoch = reinterpret_cast<const char*>(endpoint.shardVersion.epoch().data());
        epochHigh = wordAt(epoch);
        epochLow = halfWordAt(epoch + 8);
        const std::string& name = endpoint.shardName;
        const char* const bytes = name.data();
        const std::size_t size = name.size();
        if (size > kWordNameSize) {
            nameHead = wordAt(bytes);
            nameTail = std::hash<std::string_view>()(name);
        } else if (size >= 8) {
            nameHead = wordAt(bytes);
            nameTail = wordAt(bytes + size - 8);
        } else if (size >= 4) {
            nameHead = halfWordAt(bytes);
            nameTail = halfWordAt(bytes + size - 4);
        } else if (size > 0) {
            nameHead = byteAt(bytes) | byteAt(bytes + size / 2) << 8 | byteAt(bytes + size - 1) << 16;
            nameTail = 0;
        } else {
            nameHead = 0;
            nameTail = 0;
        }
    }

    bool operator==(const EndpointKey&) const = default;

    bool nameInWords() const {
        return nameSize <= kWordNameSize;
    }

    // Whether the name has at most eight bytes and does not end in a zero
    // byte; if so, *word is the name zero-padded to eight bytes, read as a
    // big-endian number. It is rebuilt from the name's words: a name of
    // eight bytes is its head, one of four to seven its first four bytes
    // and its last four, one of fewer its bytes in the head's low bytes.
    bool shortName(std::uint64_t* word) const {
        std::uint64_t padded;
        if (nameSize == 0) {
            *word = 0;
            return true;
        }
        if (nameSize > 8)
            return false;
        if (nameSize == 8)
            padded = nameHead;
        else if (nameSize >= 4)
            padded = nameHead | nameTail << (8 * (nameSize - 4));
        else
            padded = nameHead & ((std::uint64_t{1} << (8 * nameSize)) - 1);
        if ((padded >> (8 * (nameSize - 1))) == 0)
            return false;
        *word = __builtin_bswap64(padded);
        return true;
    }

    // From every word of the key; its low bits as good as its high ones.
    std::uint64_t hash() const {
        constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
        std::uint64_t mixed = (combined ^ std::rotl(nameHead, 32)) * kMultiplier;
        mixed = (mixed ^ nameTail ^ epochHigh ^ (epochLow << 32 | nameSize)) * kMultiplier;
        return mixed ^ (mixed >> 32);
    }

    // EndpointComp's order of two endpoints of one shard name: by combined
    // version, then by the epoch's bytes as unsigned values.
    bool versionBefore(const EndpointKey& other) const {
        if (combined != other.combined)
            return combined < other.combined;
        if (epochHigh != other.epochHigh)
            return __builtin_bswap64(epochHigh) < __builtin_bswap64(other.epochHigh);
        return __builtin_bswap32(static_cast<std::uint32_t>(epochLow)) <
               __builtin_bswap32(static_cast<std::uint32_t>(other.epochLow));
    }

    std::uint64_t combined;
    std::uint64_t epochHigh;
    // The epoch's last four bytes; words all, so that no part of the key is
    // read back from memory narrower or wider than it was written.
    std::uint64_t epochLow;
    std::uint64_t nameSize;
    std::uint64_t nameHead;
    std::uint64_t nameTail;
};

// A batch's position with its endpoint's shard name as a number and its
// combined version, the high and low words of one 128-bit key.
struct KeyedPosition {
    std::uint64_t name;
    std::uint64_t combined;
    std::uint32_t index;

    unsigned __int128 key() const {
        return static_cast<unsigned __int128>(name) << 64 | combined;
    }
};

// From this many positions on, sortByKey sorts by the keys' bytes.
constexpr std::size_t kRadixSortPositions = 64;

// Sorts positions by key; equal keys may end in any order. Few are sorted
// by comparison. Many are sorted by one stable counting pass per byte of
// the key, from the lowest, over only the bytes in which some key differs
// from the first: the batches of a round mostly share most bytes of their
// names and versions.
void sortByKey(std::vector<KeyedPosition>* positions) {
    if (positions->size() < kRadixSortPositions) {
        std::sort(positions->begin(), positions->end(),
                  [](const KeyedPosition& a, const KeyedPosition& b) { return a.key() < b.key(); });
        return;
    }
    std::uint64_t combinedDiffers = 0;
    std::uint64_t nameDiffers = 0;
    const KeyedPosition first = positions->front();
    for (const KeyedPosition& position : *positions) {
        combinedDiffers |= position.combined ^ first.combined;
        nameDiffers |= position.name ^ first.name;
    }
    std::vector<KeyedPosition> sorted(positions->size());
    const auto passes = [&](std::uint64_t KeyedPosition::*word, std::uint64_t differs) {
        for (unsigned shift = 0; shift < 64; shift += 8) {
            if (((differs >> shift) & 0xff) == 0)
                continue;
            std::array<std::uint32_t, 256> offsets{};
            for (const KeyedPosition& position : *positions)
                offsets[(position.*word >> shift) & 0xff]++;
            std::uint32_t start = 0;
            for (std::uint32_t& offset : offsets)
                start += std::exchange(offset, start);
            for (const KeyedPosition& position : *positions)
                sorted[offsets[(position.*word >> shift) & 0xff]++] = position;
            positions->swap(sorted);
        }
    };
    passes(&KeyedPosition::combined, combinedDiffers);
    passes(&KeyedPosition::name, nameDiffers);
}

// The batches of one round, one per endpoint, each with the endpoint its
// writes' children share, appended to the batch operation's list of them.
// A round of one batch (as an ordered batch's rounds mostly are) compares
// each endpoint with that batch's; from the second batch on an
// open-addressed table of batch positions by the hash of their endpoint
// keys finds them, kept at most half full. An endpoint the targeter keeps
// and numbers is looked up first by its number, in the batch operation's
// table of numbered endpoints, which the round starts.
class RoundBatches {
public:
    static constexpr std::size_t kFirstTableSize = 32;
    // Numbers at or past it are looked up as unnumbered endpoints are, so
    // that a targeter's numbers cannot make the table of them large.
    static constexpr std::uint32_t kMaxNumberedEndpoints = 1 << 20;

    RoundBatches(SharedEndpoints* sharedEndpoints, WriteBatchStore* store, NumberedEndpointBatches* numbered)
        : _sharedEndpoints(sharedEndpoints), _store(store), _numbered(numbered) {
        _numbered->startRound();
    }

    bool empty() const {
        return _batches.empty();
    }
    std::size_t size() const {
        return _batches.size();
    }

    // The position of endpoint's batch, made empty when there was none.
    std::size_t indexFor(const ShardEndpoint& endpoint) {
        const EndpointKey key(endpoint);
        if (_table.empty()) {
            if (!_batches.empty() && holds(0, key, endpoint))
                return 0;
            return addBatch(endpoint, key, 0);
        }
        const std::size_t mask = _table.size() - 1;
        std::size_t slot = key.hash() & mask;
        for (; _table[slot] != 0; slot = (slot + 1) & mask) {
            if (holds(_table[slot] - 1, key, endpoint))
                return _table[slot] - 1;
        }
        return addBatch(endpoint, key, slot);
    }
    // The table of numbered endpoints as a caller's loop holds it, in
    // locals that stores to write ops and batches cannot alias; valid until
    // the table next changes, which only a miss of batchForNumbered does.
    struct NumberedView {
        const NumberedEndpointBatches::Entry* entries;
        std::size_t size;
        std::uint32_t round;
    };
    NumberedView numberedView() const {
        return {_numbered->entries.data(), _numbered->entries.size(), _numbered->round};
    }
    // The batch the round met under number, read through view; null when
    // it met none (kUnnumberedEndpoint included, which no table reaches).
    static TargetedWriteBatch* metNumbered(std::uint32_t number, const NumberedView& view) {
        if (number < view.size) {
            const NumberedEndpointBatches::Entry& entry = view.entries[number];
            if (entry.round == view.round)
                return entry.batch;
        }
        return nullptr;
    }
    // The batch of the endpoint the targeter keeps under number: found by
    // that number through view once the round met it, else as indexFor
    // finds it, the number noted and view read again. Two numbers may name
    // equal endpoints; they share one batch.
    TargetedWriteBatch& batchForNumbered(const ShardEndpoint& endpoint, std::uint32_t number, NumberedView* view) {
        if (TargetedWriteBatch* const met = metNumbered(number, *view))
            return *met;
        TargetedWriteBatch& batch = noteNumbered(endpoint, number);
        *view = numberedView();
        return batch;
    }
    TargetedWriteBatch& batchFor(const ShardEndpoint& endpoint) {
        return *_batches[indexFor(endpoint)];
    }
    TargetedWriteBatch& at(std::size_t index) {
        return *_batches[index];
    }
    // The endpoint of the batch at index, which the batch operation keeps.
    const ShardEndpoint& sharedEndpoint(std::size_t index) const {
        return _batches[index]->getEndpoint();
    }

    const OwnedWriteBatches& all() const {
        return _batches;
    }

    // Appends the batches to taken sorted by EndpointComp, leaving none.
    void takeInEndpointOrder(OwnedWriteBatches* taken) {
        std::vector<std::uint32_t> order;
        if (!orderByShortNames(&order))
            orderByNames(&order);
        taken->reserve(taken->size() + order.size());
        for (const std::uint32_t index : order)
            taken->push_back(std::move(_batches[index]));
        _batches.clear();
        _keys.clear();
        _table.clear();
    }

private:
    // The positions of the batches in EndpointComp's order of their
    // endpoints, when every shard name of the round has at most eight bytes
    // and ends in none of zero (as shard names do), else false. Such a name
    // is its eight bytes zero-padded, and two of them order as those bytes
    // read as a big-endian number: the positions are sorted by that number
    // and the combined version as one 128-bit key, and then each run alike
    // in both by the epoch.
    bool orderByShortNames(std::vector<std::uint32_t>* order) const {
        const EndpointKey* const keys = _keys.data();
        const std::size_t numBatches = _keys.size();
        std::vector<KeyedPosition> positions(numBatches);
        for (std::size_t i = 0; i < numBatches; i++) {
            std::uint64_t name;
            if (!keys[i].shortName(&name))
                return false;
            positions[i] = {name, keys[i].combined, static_cast<std::uint32_t>(i)};
        }
        sortByKey(&positions);
        const auto byEpoch = [this](const KeyedPosition& a, const KeyedPosition& b) {
            return _keys[a.index].versionBefore(_keys[b.index]);
        };
        for (auto run = positions.begin(); run != positions.end();) {
            auto runEnd = run + 1;
            while (runEnd != positions.end() && runEnd->key() == run->key())
                ++runEnd;
            if (runEnd - run > 1) [[unlikely]]
                std::sort(run, runEnd, byEpoch);
            run = runEnd;
        }
        order->resize(numBatches);
        std::transform(positions.begin(), positions.end(), order->begin(),
                       [](const KeyedPosition& position) { return position.index; });
        return true;
    }
    // The same for any names. The positions are sorted by the first sixteen
    // bytes of their shard names as two big-endian numbers, zero-padded,
    // which order two names that differ there as their bytes do; then by
    // the names' sizes, as two names alike there are equal or one is the
    // other's prefix, unless both pass sixteen bytes; then by combined
    // version. No call compares two endpoints but those of long names alike
    // in their first sixteen bytes, and no key is read but those of one name
    // and one version.
    void orderByNames(std::vector<std::uint32_t>* order) const {
        struct Position {
            std::uint64_t nameHigh;
            std::uint64_t nameLow;
            std::uint64_t combined;
            // The name's size, or one past kWordNameSize for any longer.
            std::uint32_t nameSize;
            std::uint32_t index;
        };
        std::vector<Position> positions;
        positions.reserve(_batches.size());
        for (std::size_t i = 0; i < _batches.size(); i++) {
            const std::string& name = sharedEndpoint(i).shardName;
            char padded[16] = {};
            std::memcpy(padded, name.data(), std::min(name.size(), sizeof(padded)));
            const std::size_t nameSize = std::min(name.size(), EndpointKey::kWordNameSize + 1);
            positions.push_back({__builtin_bswap64(wordAt(padded)), __builtin_bswap64(wordAt(padded + 8)),
                                 _keys[i].combined, static_cast<std::uint32_t>(nameSize),
                                 static_cast<std::uint32_t>(i)});
        }
        std::sort(positions.begin(), positions.end(), [this](const Position& a, const Position& b) {
            if (a.nameHigh != b.nameHigh)
                return a.nameHigh < b.nameHigh;
            if (a.nameLow != b.nameLow)
                return a.nameLow < b.nameLow;
            if (a.nameSize != b.nameSize)
                return a.nameSize < b.nameSize;
            if (a.nameSize > EndpointKey::kWordNameSize)
                return EndpointComp()(sharedEndpoint(a.index), sharedEndpoint(b.index));
            if (a.combined != b.combined)
                return a.combined < b.combined;
            return _keys[a.index].versionBefore(_keys[b.index]);
        });
        order->reserve(positions.size());
        for (const Position& position : positions)
            order->push_back(position.index);
    }

    bool holds(std::size_t i, const EndpointKey& key, const ShardEndpoint& endpoint) const {
        return _keys[i] == key && (key.nameInWords() || sharedEndpoint(i).shardName == endpoint.shardName);
    }
    // Makes a batch for endpoint, whose key is key and which none of the
    // round's has, and enters it in the table, which it makes or grows as
    // needed; returns its position. freeSlot is the first free slot from
    // the key's in the table as it is, where the batch goes unless the
    // table is made or grown. Away from indexFor, which finds a batch far
    // more often.
    [[gnu::noinline]] std::size_t addBatch(const ShardEndpoint& endpoint, const EndpointKey& key,
                                           std::size_t freeSlot) {
        const ShardEndpoint& shared = _sharedEndpoints->emplace_back(endpoint);
        _batches.push_back(_store->make(shared));
        _keys.push_back(key);
        const std::size_t index = _batches.size() - 1;
        if (index == 0)
            return 0;
        if (2 * _batches.size() > _table.size()) {
            _table.assign(std::max(kFirstTableSize, 2 * _table.size()), 0);
            for (std::size_t i = 0; i < _batches.size(); i++)
                place(i);
            return index;
        }
        _table[freeSlot] = static_cast<std::uint32_t>(index + 1);
        return index;
    }
    // The miss of batchForNumbered: the batch as indexFor finds it, entered
    // under number for the rest of the round.
    [[gnu::noinline]] TargetedWriteBatch& noteNumbered(const ShardEndpoint& endpoint, std::uint32_t number) {
        TargetedWriteBatch& batch = at(indexFor(endpoint));
        if (number < kMaxNumberedEndpoints) {
            std::vector<NumberedEndpointBatches::Entry>& entries = _numbered->entries;
            if (number >= entries.size())
                entries.resize(std::min<std::size_t>(std::max<std::size_t>(number + 1, 2 * entries.size()),
                                                     kMaxNumberedEndpoints));
            entries[number] = {_numbered->round, &batch};
        }
        return batch;
    }
    // Enters the batch at index, which the table does not hold, in the
    // first free slot from its key's.
    void place(std::size_t index) {
        const std::size_t mask = _table.size() - 1;
        std::size_t slot = _keys[index].hash() & mask;
        while (_table[slot] != 0)
            slot = (slot + 1) & mask;
        _table[slot] = static_cast<std::uint32_t>(index + 1);
    }

    SharedEndpoints* const _sharedEndpoints;
    WriteBatchStore* const _store;
    OwnedWriteBatches _batches;
    // The key of each batch's endpoint, side by side for the table and the
    // sort.
    std::vector<EndpointKey> _keys;
    NumberedEndpointBatches* const _numbered;
    // One more than a batch's position; 0 for a free slot. Empty while the
    // round has one batch.
    std::vector<std::uint32_t> _table;
};

// What a failed targeting of writeOp does to the round: with
// recordTargetErrors the failure becomes the write's error and the round
// goes on (false); without, every write grouped into the round's batches
// so far is called off for it, and so is the round (true).
// The writes called off are Pending, grouped in this round, and none of
// them finishes; a write op whose failure is recorded was Ready and is
// finished, counted in numFinished.
bool failTargeting(const Status& status, bool recordTargetErrors, const RoundBatches& batches, WriteOp* writeOp,
                   WriteOpArray* writeOps, std::size_t* numFinished) {
    writeOps->noteMayOwn();
    WriteErrorDetail error;
    error.setErrCode(status.code());
    error.setErrMessage(status.reason());
    if (recordTargetErrors) {
        writeOp->setOpError(error);
        ++*numFinished;
        return false;
    }
    for (const OwnedWriteBatch& batch : batches.all()) {
        for (const TargetedWrite& write : batch->getWrites())
            (*writeOps)[write.writeOpRef.writeOpIndex].cancelWrites(&error);
    }
    return true;
}

bool isFinishedState(WriteOpState state) {
    return state >= WriteOpState_Completed;
}

// Targets every ready write op of the round in order with target, which
// groups into batches what it targeted and returns the targeter's status;
// an ordered round stops after the first write op grouped or failed.
template <typename Target>
Status groupReadyWriteOps(WriteOpArray& writeOps, bool ordered, bool recordTargetErrors,
                          RoundBatches* batches, std::size_t* numFinished, const Target& target) {
    bool anyTargetError = false;
    for (WriteOp& writeOp : writeOps) {
        if (ordered && (!batches->empty() || anyTargetError))
            break;
        if (writeOp.getWriteState() != WriteOpState_Ready)
            continue;
        const Status status = target(writeOp);
        if (!status.isOK()) [[unlikely]] {
            if (failTargeting(status, recordTargetErrors, *batches, &writeOp, &writeOps, numFinished))
                return status;
            anyTargetError = true;
        }
    }
    return Status::OK();
}

// How many ready inserts of an unordered round are handed to the targeter
// in one call: enough that its lookups run long between the groupings of
// what it targeted, which reach into the round's batches, while the arrays
// of one call stay a few kilobytes on the stack.
constexpr std::size_t kInsertsTargetedAtOnce = 256;

// What groupReadyWriteOps does for the inserts of an unordered round, the
// ready write ops taken in order up to kInsertsTargetedAtOnce at a time and
// their documents targeted in one call: group is given each write op
// targeted, with its endpoint and number, in order, before a failed one is
// failed as groupReadyWriteOps fails it. The targeter is asked of the same
// documents in the same order as one call per write op would ask it.
// A write whose batch the round met under its endpoint's number, onto a
// write op without children, is grouped here as group would group it, in a
// loop that calls nothing, so that its values stay in registers; group
// takes every other write, which numbered (group's view of the numbered
// batches) then reflects. Inline in targetBatch, its one caller.
template <typename Group>
[[gnu::always_inline]] inline Status groupReadyInserts(WriteOpArray& writeOps, const BatchedInsertRequest& inserts,
                                                       const NSTargeter& targeter, bool recordTargetErrors,
                                                       RoundBatches* batches, std::size_t* numFinished,
                                                       const RoundBatches::NumberedView* numbered,
                                                       const Group& group) {
    ShardEndpoint scratch;
    std::array<WriteOp*, kInsertsTargetedAtOnce> ready;
    std::array<const BSONObj*, kInsertsTargetedAtOnce> docs;
    std::array<const ShardEndpoint*, kInsertsTargetedAtOnce> endpoints;
    std::array<std::uint32_t, kInsertsTargetedAtOnce> numbers;
    // Read once, as stores to the arrays above may alias the request's
    // words; a write op past the documents finds getDocumentsAt's error.
    const BSONObj* const documents = inserts.getDocuments().data();
    const std::size_t numDocuments = inserts.getDocuments().size();
    auto next = writeOps.begin();
    for (;;) {
        std::size_t numReady = 0;
        for (; next != writeOps.end() && numReady < kInsertsTargetedAtOnce; ++next) {
            if (next->getWriteState() != WriteOpState_Ready)
                continue;
            const std::size_t index = static_cast<std::size_t>(next->getIndex());
            ready[numReady] = &*next;
            docs[numReady] = index < numDocuments ? &documents[index] : &inserts.getDocumentsAt(index);
            numReady++;
        }
        if (numReady == 0)
            return Status::OK();
        for (std::size_t position = 0; position < numReady;) {
            const std::size_t numLeft = numReady - position;
            std::size_t numTargeted = 0;
            const Status status =
                targeter.targetInsertsKept(std::span<const BSONObj* const>(docs.data() + position, numLeft),
                                           &scratch, endpoints.data() + position, numbers.data() + position,
                                           &numTargeted);
            invariant(status.isOK() ? numTargeted >= 1 && numTargeted <= numLeft : numTargeted < numLeft);
            const std::size_t end = position + numTargeted;
            while (position < end) {
                const RoundBatches::NumberedView met = *numbered;
                for (; position < end; position++) {
                    WriteOp& writeOp = *ready[position];
                    TargetedWriteBatch* const batch =
                        endpoints[position] ? RoundBatches::metNumbered(numbers[position], met) : nullptr;
                    if (!batch || !writeOp.childless() || !batch->hasRoomForWrite()) [[unlikely]]
                        break;
                    const ShardEndpoint& shared = batch->getEndpoint();
                    batch->addWrite(TargetedWrite(shared, writeOp.targetFirstEndpoint(shared)));
                }
                if (position < end) {
                    group(*ready[position], endpoints[position], numbers[position]);
                    position++;
                }
            }
            if (!status.isOK()) [[unlikely]] {
                if (failTargeting(status, recordTargetErrors, *batches, ready[position], &writeOps, numFinished))
                    return status;
                position++;
            }
        }
    }
}

}  // namespace

WriteOpArray::~WriteOpArray() {
    if (_mayOwn)
        std::destroy_n(_ops, _size);
    std::allocator<WriteOp>().deallocate(_ops, _size);
}

void WriteOpArray::build(std::size_t count) {
    _ops = std::allocator<WriteOp>().allocate(count);
    _size = count;
    for (std::size_t i = 0; i < count; i++)
        std::construct_at(_ops + i, static_cast<int>(i));
}

void BatchWriteOp::initClientRequest(const BatchedCommandRequest* clientRequest) {
    _clientRequest = clientRequest;
    _writeOps.build(clientRequest->sizeWriteOps());
}

Status BatchWriteOp::targetBatch(const NSTargeter& targeter, bool recordTargetErrors,
                                 OwnedWriteBatches* targetedBatches) {
    RoundBatches batches(&_sharedEndpoints, &_batchStore, &_numberedBatches);
    const bool ordered = _clientRequest->getOrdered();
    Status status = Status::OK();
    if (_clientRequest->getBatchType() == BatchedCommandRequest::BatchType_Insert &&
        !_clientRequest->isInsertIndexRequest()) {
        // The documents of an insert into a collection reach one endpoint
        // each: they are targeted here, as targetWrites would target them,
        // and go straight to their batch; those of an unordered round are
        // targeted a few at a time.
        const BatchedInsertRequest& inserts = *_clientRequest->getInsertRequest();
        RoundBatches::NumberedView numbered = batches.numberedView();
        const auto group = [&](WriteOp& writeOp, const ShardEndpoint* endpoint, std::uint32_t number) {
            if (!endpoint) {
                writeOp.targetNoEndpoint();
                return;
            }
            TargetedWriteBatch& batch = number == NSTargeter::kUnnumberedEndpoint
                                            ? batches.at(batches.indexFor(*endpoint))
                                            : batches.batchForNumbered(*endpoint, number, &numbered);
            const ShardEndpoint& shared = batch.getEndpoint();
            batch.addWrite(TargetedWrite(shared, writeOp.targetOneEndpoint(shared)));
        };
        if (ordered) {
            ShardEndpoint scratch;
            status = groupReadyWriteOps(_writeOps, ordered, recordTargetErrors, &batches, &_numFinished,
                                        [&](WriteOp& writeOp) {
                const ShardEndpoint* endpoint = nullptr;
                std::uint32_t number = NSTargeter::kUnnumberedEndpoint;
                Status targeting = targeter.targetInsertKept(inserts.getDocumentsAt(writeOp.getIndex()), &scratch,
                                                             &endpoint, &number);
                if (targeting.isOK())
                    group(writeOp, endpoint, number);
                return targeting;
            });
        } else {
            status = groupReadyInserts(_writeOps, inserts, targeter, recordTargetErrors, &batches, &_numFinished,
                                       &numbered, group);
        }
    } else {
        _writeOps.noteMayOwn();
        std::vector<TargetedWrite> writes;
        status = groupReadyWriteOps(_writeOps, ordered, recordTargetErrors, &batches, &_numFinished,
                                    [&](WriteOp& writeOp) {
            writes.clear();
            Status targeting = writeOp.targetWrites(*_clientRequest, targeter, &writes);
            for (TargetedWrite& write : writes)
                batches.batchFor(*write.endpoint).addWrite(std::move(write));
            return targeting;
        });
    }
    if (!status.isOK())
        return status;
    batches.takeInEndpointOrder(targetedBatches);
    return Status::OK();
}

void BatchWriteOp::buildBatchRequest(const TargetedWriteBatch& targetedBatch, BatchedCommandRequest* request) const {
    request->setNS(_clientRequest->getNS());
    for (const TargetedWrite& write : targetedBatch.getWrites()) {
        const int index = write.writeOpRef.writeOpIndex;
        switch (_clientRequest->getBatchType()) {
            case BatchedCommandRequest::BatchType_Insert:
                request->getInsertRequest()->addToDocuments(
                    _clientRequest->getInsertRequest()->getDocumentsAt(index));
                break;
            case BatchedCommandRequest::BatchType_Update: {
                auto update = std::make_unique<BatchedUpdateDocument>();
                _clientRequest->getUpdateRequest()->getUpdatesAt(index)->cloneTo(update.get());
                request->getUpdateRequest()->addToUpdates(update.release());
                break;
            }
            case BatchedCommandRequest::BatchType_Delete: {
                auto deleteDoc = std::make_unique<BatchedDeleteDocument>();
                _clientRequest->getDeleteRequest()->getDeletesAt(index)->cloneTo(deleteDoc.get());
                request->getDeleteRequest()->addToDeletes(deleteDoc.release());
                break;
            }
        }
    }
    if (_clientRequest->isWriteConcernSet())
        request->setWriteConcern(shardWriteConcern(_clientRequest->getWriteConcern(), _clientRequest->isVerboseWC()));
    if (!request->isOrderedSet())
        request->setOrdered(_clientRequest->getOrdered());

    auto metadata = std::make_unique<BatchedRequestMetadata>();
    metadata->setShardName(targetedBatch.getEndpoint().shardName);
    metadata->setShardVersion(targetedBatch.getEndpoint().shardVersion);
    metadata->setSession(0);
    request->setMetadata(metadata.release());
}

void BatchWriteOp::noteBatchResponse(const TargetedWriteBatch& targetedBatch, const BatchedCommandResponse& response,
                                     TrackedErrors* trackedErrors) {
    const BatchWrites writes = targetedBatch.getWrites();

    // An error or upserted entry that names no write of the batch cannot be
    // numbered in the client's command, and an upserted entry without an
    // id has none to report: the reply is refused as the shard's failure.
    if (response.getOk() != 0) {
        const auto refuse = [&](const char* what, int index) {
            WriteErrorDetail error;
            error.setErrCode(ErrorCode::FailedToParse);
            error.setErrMessage("reply of shard " + targetedBatch.getEndpoint().shardName + " has " + what +
                                " for write " + std::to_string(index) + " of a batch of " +
                                std::to_string(writes.size()) + " writes");
            noteBatchError(targetedBatch, error);
        };
        const auto outside = [&](int index) {
            return index < 0 || static_cast<std::size_t>(index) >= writes.size();
        };
        if (response.isErrDetailsSet()) {
            for (const WriteErrorDetail* error : response.getErrDetails()) {
                if (outside(error->getIndex()))
                    return refuse("a write error", error->getIndex());
            }
        }
        if (response.isUpsertDetailsSet()) {
            for (const BatchedUpsertDetail* upsert : response.getUpsertDetails()) {
                if (outside(upsert->getIndex()))
                    return refuse("an upserted entry", upsert->getIndex());
                if (!upsert->isUpsertedIDSet())
                    return refuse("an upserted entry without an _id", upsert->getIndex());
            }
        }
    }

    const long long numUpserted =
        response.isUpsertDetailsSet() ? static_cast<long long>(response.sizeUpsertDetails()) : 0;
    // Clamped: a peer's counts are untrusted and the sums must not overflow.
    const long long n = std::clamp(response.getN(), -(1LL << 40), 1LL << 40);
    const long long nModified = std::clamp(response.getNModified(), -(1LL << 40), 1LL << 40);
    switch (_clientRequest->getBatchType()) {
        case BatchedCommandRequest::BatchType_Insert:
            _stats.numInserted += n;
            break;
        case BatchedCommandRequest::BatchType_Update:
            _stats.numMatched += n - numUpserted;
            _stats.numModified += nModified;
            _stats.numUpserted += numUpserted;
            break;
        case BatchedCommandRequest::BatchType_Delete:
            _stats.numDeleted += n;
            break;
    }

    if (response.getOk() == 0) {
        WriteErrorDetail error;
        error.setErrCode(response.getErrCode());
        error.setErrMessage(response.getErrMessage());
        _batchError = std::make_unique<ShardError>(targetedBatch.getEndpoint(), error);
        _writeOps.noteMayOwn();
        for (const TargetedWrite& write : writes) {
            WriteOp& writeOp = _writeOps[write.writeOpRef.writeOpIndex];
            const bool wasFinished = isFinishedState(writeOp.getWriteState());
            writeOp.cancelWrites(&error);
            _numFinished -= wasFinished;
        }
        return;
    }

    if (response.isWriteConcernErrorSet())
        _wcErrors.push_back(
            std::make_unique<ShardWCError>(targetedBatch.getEndpoint(), *response.getWriteConcernError()));

    // Errors by the position of their write in this batch; of two for one
    // write the first listed holds.
    std::vector<const WriteErrorDetail*> errors;
    // Empty when the reply lists no error.
    std::vector<const WriteErrorDetail*> errorAt;
    if (response.isErrDetailsSet()) {
        errorAt.assign(writes.size(), nullptr);
        errors.assign(response.getErrDetails().begin(), response.getErrDetails().end());
        std::stable_sort(errors.begin(), errors.end(), [](const WriteErrorDetail* a, const WriteErrorDetail* b) {
            return a->getIndex() < b->getIndex();
        });
        for (const WriteErrorDetail* error : errors) {
            if (!errorAt[error->getIndex()])
                errorAt[error->getIndex()] = error;
        }
    }

    // Read once: noting a write stores into write ops, which the compiler
    // cannot tell apart from the vector's own words.
    WriteOp* const writeOps = _writeOps.data();
    const std::size_t numWriteOps = _writeOps.size();
    const std::span<const WriteOpRef> refs = writes.refs();
    const auto prefetch = [&](std::size_t ahead) {
        if (ahead < numWriteOps)
            writeOps[ahead].prefetchForNote();
    };
    // Counted here and stored when the noting ends, also by a throw.
    struct FinishedCount {
        ~FinishedCount() {
            *stored = count;
        }
        std::size_t* stored;
        std::size_t count;
    } finished{&_numFinished, _numFinished};
    // A write spread over this batch's shard and another whose batch failed
    // earlier in the round had its children called off there and is Ready
    // again: nothing of it is left to note.
    if (errorAt.empty()) {
        // Every write of the batch succeeded.
        forEachNoted(refs, prefetch, [&](std::size_t position) {
            const WriteOpRef ref = refs[position];
            WriteOp& writeOp = writeOps[ref.writeOpIndex];
            if (writeOp.getWriteState() == WriteOpState_Pending) [[likely]] {
                writeOp.noteChildComplete(ref.childIndex);
                finished.count += isFinishedState(writeOp.getWriteState());
            }
        });
    } else {
        _writeOps.noteMayOwn();
        forEachNoted(refs, prefetch, [&](std::size_t position) {
            const TargetedWrite write = writes[position];
            WriteOp& writeOp = writeOps[write.writeOpRef.writeOpIndex];
            if (writeOp.getWriteState() != WriteOpState_Pending) [[unlikely]]
                return;
            if (errorAt[position]) [[unlikely]]
                writeOp.noteWriteError(write, *errorAt[position]);
            else
                writeOp.noteWriteComplete(write);
            finished.count += isFinishedState(writeOp.getWriteState());
        });
    }

    if (trackedErrors) {
        for (const WriteErrorDetail* error : errors) {
            if (trackedErrors->isTracking(error->getErrCode()))
                trackedErrors->addError(std::make_unique<ShardError>(targetedBatch.getEndpoint(), *error));
        }
    }

    if (response.isUpsertDetailsSet()) {
        for (const BatchedUpsertDetail* upsert : response.getUpsertDetails()) {
            auto detail = std::make_unique<BatchedUpsertDetail>();
            detail->setIndex(writes[upsert->getIndex()].writeOpRef.writeOpIndex);
            detail->setUpsertedID(upsert->getUpsertedID());
            _upsertedIds.push_back(std::move(detail));
        }
    }
}

void BatchWriteOp::noteBatchError(const TargetedWriteBatch& targetedBatch, const WriteErrorDetail& error) {
    BatchedCommandResponse response;
    response.setOk(0);
    response.setN(0);
    response.setErrCode(error.getErrCode());
    response.setErrMessage(error.getErrMessage());
    noteBatchResponse(targetedBatch, response, nullptr);
}

void BatchWriteOp::abortBatch(const WriteErrorDetail& error) {
    _batchError = std::make_unique<ShardError>(ShardEndpoint(), error);
}

bool BatchWriteOp::isFinished() const {
    if (_batchError)
        return true;
    const bool ordered = _clientRequest->getOrdered();
    if (!ordered)
        return _numFinished == _writeOps.size();
    for (const WriteOp& writeOp : _writeOps) {
        const WriteOpState state = writeOp.getWriteState();
        if (state < WriteOpState_Completed)
            return false;
        if (state == WriteOpState_Error)
            return true;
    }
    return true;
}

int BatchWriteOp::numWriteOpsIn(WriteOpState state) const {
    return static_cast<int>(std::count_if(_writeOps.begin(), _writeOps.end(), [state](const WriteOp& writeOp) {
        return writeOp.getWriteState() == state;
    }));
}

void BatchWriteOp::buildClientResponse(BatchedCommandResponse* batchResp) const {
    batchResp->clear();
    if (_batchError) {
        batchResp->setOk(0);
        batchResp->setErrCode(_batchError->error.getErrCode());
        std::string message = _batchError->error.getErrMessage();
        if (!_batchError->endpoint.shardName.empty())
            message += " at " + _batchError->endpoint.shardName;
        batchResp->setErrMessage(message);
        return;
    }
    batchResp->setOk(1);
    if (!_clientRequest->isVerboseWC())
        return;

    int numErrors = 0;
    for (const WriteOp& writeOp : _writeOps) {
        if (writeOp.getWriteState() != WriteOpState_Error)
            continue;
        auto error = std::make_unique<WriteErrorDetail>();
        writeOp.getOpError().cloneTo(error.get());
        batchResp->addToErrDetails(error.release());
        numErrors++;
    }

    const bool reportWCError =
        numErrors == 0 || (!_clientRequest->getOrdered() && numErrors < static_cast<int>(_writeOps.size()));
    if (reportWCError && !_wcErrors.empty()) {
        auto wcError = std::make_unique<WCErrorDetail>();
        if (_wcErrors.size() == 1) {
            wcError->setErrCode(_wcErrors.front()->error.getErrCode());
            wcError->setErrMessage(wcErrorEntry(*_wcErrors.front()));
        } else {
            wcError->setErrCode(ErrorCode::WriteConcernFailed);
            std::string message = "multiple errors reported : ";
            for (std::size_t i = 0; i < _wcErrors.size(); i++) {
                if (i > 0)
                    message += " :: and :: ";
                message += wcErrorEntry(*_wcErrors[i]);
            }
            wcError->setErrMessage(message);
        }
        batchResp->setWriteConcernError(wcError.release());
    }

    for (const std::unique_ptr<BatchedUpsertDetail>& upserted : _upsertedIds) {
        auto copy = std::make_unique<BatchedUpsertDetail>();
        upserted->cloneTo(copy.get());
        batchResp->addToUpsertDetails(copy.release());
    }

    batchResp->setN(_stats.numInserted + _stats.numUpserted + _stats.numMatched + _stats.numDeleted);
    if (_clientRequest->getBatchType() == BatchedCommandRequest::BatchType_Update)
        batchResp->setNModified(_stats.numModified);
}

}  // namespace telvo
