// The records that carry one round's writes to a shard and bring shard
// failures back: TargetedWriteBatch (the writes of one round for one
// endpoint, in the order of the write command sent there), EndpointComp
// (the order of endpoints, by shard name, then combined version, then
// epoch bytes), ShardError and ShardWCError (an error with the endpoint it
// came from), and TrackedErrors (shard errors of chosen codes).
//
// A batch holds its targeted writes by value, in one array, and a copy of
// their endpoint; a collector owns its errors. Plain values used by one
// thread.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/container/options.hpp>
#include <boost/container/small_vector.hpp>

#include "telvo/client/batched_command_response.h"
#include "telvo/s/batch_writes/ns_targeter.h"
#include "telvo/s/batch_writes/write_op.h"

namespace telvo {

class TargetedWriteBatch {
public:
    explicit TargetedWriteBatch(const ShardEndpoint& endpoint) : _endpoint(endpoint) {}

    const ShardEndpoint& getEndpoint() const {
        return _endpoint;
    }
    std::span<const TargetedWrite> getWrites() const {
        return std::span<const TargetedWrite>(_writes.data(), _writes.size());
    }
    void addWrite(TargetedWrite write) {
        _writes.push_back(std::move(write));
    }

private:
    // The writes of a batch that holds a few are kept inline, so that the
    // batches of a round spread over many endpoints, and the one of each
    // round of an ordered batch, cost one allocation each. Past them the
    // array doubles, so that the writes of a batch that gathers a large
    // share of a command are copied about once on their way in.
    static constexpr std::size_t kInlineWrites = 16;
    using WriteArrayOptions = boost::container::small_vector_options_t<
        boost::container::growth_factor<boost::container::growth_factor_100>>;

    ShardEndpoint _endpoint;
    boost::container::small_vector<TargetedWrite, kInlineWrites, void, WriteArrayOptions> _writes;
};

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
