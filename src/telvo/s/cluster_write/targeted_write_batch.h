// The records that carry one round's writes to a shard and bring shard
// failures back: TargetedWriteBatch (the writes of one round for one
// endpoint, in the order of the write command sent there), EndpointComp
// (the order of endpoints, by shard name, then combined version, then
// epoch bytes), ShardError and ShardWCError (an error with the endpoint it
// came from), and TrackedErrors (shard errors of chosen codes).
//
// A batch holds the references of its targeted writes, in one array, and
// refers to their endpoint, which the batch operation that made it keeps
// for its own life; batches live in a WriteBatchStore of that operation
// (see below). A collector owns its errors. Plain values used by one
// thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/container/options.hpp>
#include <boost/container/small_vector.hpp>

#include "telvo/client/batched_command_response.h"
#include "telvo/s/cluster_write/ns_targeter.h"
#include "telvo/s/cluster_write/write_op.h"

namespace telvo {

// The targeted writes of one batch, in order, each with the batch's
// endpoint; read as a range of values. Valid while the batch is unchanged.
class BatchWrites {
public:
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = TargetedWrite;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = TargetedWrite;

        Iterator(const ShardEndpoint* endpoint, const WriteOpRef* ref) : _endpoint(endpoint), _ref(ref) {}
        TargetedWrite operator*() const {
            return TargetedWrite(*_endpoint, *_ref);
        }
        Iterator& operator++() {
            ++_ref;
            return *this;
        }
        bool operator==(const Iterator& other) const {
            return _ref == other._ref;
        }

    private:
        const ShardEndpoint* _endpoint;
        const WriteOpRef* _ref;
    };

    BatchWrites(const ShardEndpoint& endpoint, std::span<const WriteOpRef> refs) : _endpoint(&endpoint), _refs(refs) {}

    std::size_t size() const {
        return _refs.size();
    }
    bool empty() const {
        return _refs.empty();
    }
    TargetedWrite operator[](std::size_t position) const {
        return TargetedWrite(*_endpoint, _refs[position]);
    }
    Iterator begin() const {
        return Iterator(_endpoint, _refs.data());
    }
    Iterator end() const {
        return Iterator(_endpoint, _refs.data() + _refs.size());
    }
    // The references of the writes, in the same order.
    std::span<const WriteOpRef> refs() const {
        return _refs;
    }

private:
    const ShardEndpoint* _endpoint;
    std::span<const WriteOpRef> _refs;
};

class TargetedWriteBatch {
public:
    // endpoint outlives the batch.
    explicit TargetedWriteBatch(const ShardEndpoint& endpoint) : _endpoint(&endpoint) {}

    const ShardEndpoint& getEndpoint() const {
        return *_endpoint;
    }
    BatchWrites getWrites() const {
        return BatchWrites(*_endpoint, std::span<const WriteOpRef>(_refs.data(), _refs.size()));
    }
    // write's endpoint is equal to the batch's, which the batch's writes
    // carry in its place.
    void addWrite(const TargetedWrite& write) {
        _refs.push_back(write.writeOpRef);
    }
    // Whether addWrite can add a write without growing the array.
    bool hasRoomForWrite() const {
        return _refs.size() < _refs.capacity();
    }

private:
    // The writes of a batch that holds a few are kept inline, so that the
    // batches of a round spread over many endpoints, and the one of each
    // round of an ordered batch, cost one allocation each. Past them the
    // array doubles, so that the writes of a batch that gathers a large
    // share of a command are copied about once on their way in. A write is
    // kept as its reference alone: its endpoint is the batch's.
    static constexpr std::size_t kInlineWrites = 16;
    using WriteArrayOptions = boost::container::small_vector_options_t<
        boost::container::growth_factor<boost::container::growth_factor_100>>;

    const ShardEndpoint* _endpoint;
    boost::container::small_vector<WriteOpRef, kInlineWrites, void, WriteArrayOptions> _refs;
};

// The storage of the batches one batch operation makes, round after round.
// A round over many endpoints makes a batch per endpoint, each of a few
// hundred bytes: made one by one on the heap they would cost an allocation
// and a free each, scattered wherever the heap has room. The store places
// them side by side in blocks that double in size and that it keeps, and
// hands each out owned through a release that ends it in place. No batch
// outlives its round (it is noted, then freed, before the next round is
// targeted), so the store starts again from its first block whenever it
// makes a batch while none of its batches is held; while one still is, it
// goes on past the last one it made. The store outlives every batch it
// made: the batches of a batch operation are freed before it is.
class WriteBatchStore {
public:
    class Release {
    public:
        Release() = default;
        explicit Release(WriteBatchStore* store) : _store(store) {}
        void operator()(TargetedWriteBatch* batch) const {
            batch->~TargetedWriteBatch();
            _store->_numHeld--;
        }

    private:
        WriteBatchStore* _store = nullptr;
    };
    using Owned = std::unique_ptr<TargetedWriteBatch, Release>;

    WriteBatchStore() = default;
    WriteBatchStore(const WriteBatchStore&) = delete;
    WriteBatchStore& operator=(const WriteBatchStore&) = delete;

    // A batch of no writes for endpoint, which outlives it.
    Owned make(const ShardEndpoint& endpoint) {
        if (_numHeld == 0) {
            _block = 0;
            _numUsed = 0;
        } else if (_numUsed == blockSlots(_block)) {
            _block++;
            _numUsed = 0;
        }
        if (_block == _blocks.size())
            _blocks.push_back(std::make_unique_for_overwrite<Slot[]>(blockSlots(_block)));
        Slot* const slot = &_blocks[_block][_numUsed];
        Owned batch(new (slot->bytes) TargetedWriteBatch(endpoint), Release(this));
        _numUsed++;
        _numHeld++;
        return batch;
    }

private:
    static constexpr std::size_t kFirstBlockSlots = 4;
    struct Slot {
        alignas(TargetedWriteBatch) unsigned char bytes[sizeof(TargetedWriteBatch)];
    };
    static std::size_t blockSlots(std::size_t block) {
        return kFirstBlockSlots << block;
    }

    std::vector<std::unique_ptr<Slot[]>> _blocks;
    // The block the next batch goes into, and how many of its slots the
    // batches made since the store last started again took.
    std::size_t _block = 0;
    std::size_t _numUsed = 0;
    std::size_t _numHeld = 0;
};

using OwnedWriteBatch = WriteBatchStore::Owned;

struct EndpointComp {
    bool operator()(const ShardEndpoint& a, const ShardEndpoint& b) const {
        if (const int byName = a.shardName.compare(b.shardName))
            return byName < 0;
        if (a.shardVersion.combined() != b.shardVersion.combined())
            return a.shardVersion.combined() < b.shardVersion.combined();
        return std::memcmp(a.shardVersion.epoch().data(), b.shardVersion.epoch().data(),
                           OID::kOIDSize) < 0;
    }
};

struct ShardError {
    ShardError(const ShardEndpoint& e, const WriteErrorDetail& err) : endpoint(e) {
        err.cloneTo(&error);
    }

    ShardEndpoint endpoint;
    WriteErrorDetail error;
};

struct ShardWCError {
    ShardWCError(const ShardEndpoint& e, const WCErrorDetail& err) : endpoint(e) {
        err.cloneTo(&error);
    }

    ShardEndpoint endpoint;
    WCErrorDetail error;
};

class TrackedErrors {
public:
    using ShardErrors = std::vector<std::unique_ptr<ShardError>>;

    void startTracking(int errCode) {
        _errorMap.try_emplace(errCode);
    }
    bool isTracking(int errCode) const {
        return _errorMap.count(errCode) != 0;
    }
    // Only errors of tracked codes.
    void addError(std::unique_ptr<ShardError> error) {
        _errorMap.at(error->error.getErrCode()).push_back(std::move(error));
    }
    // Throws std::out_of_range for a code that is not tracked.
    const ShardErrors& getErrors(int errCode) const {
        return _errorMap.at(errCode);
    }

private:
    std::unordered_map<int, ShardErrors> _errorMap;
};

}  // namespace telvo
