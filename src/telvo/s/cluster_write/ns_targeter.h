// NSTargeter: what the batch machinery asks of the routing data of one
// namespace: the shard endpoints a write must reach, and the notes that a
// write could not be targeted or that a shard answered with a stale-version
// error, followed by a refresh between rounds.
//
// Every targeting call appends endpoints it creates to the caller's vector
// (or stores one through the out pointer, or into the caller's endpoint, or
// points the caller at one the targeter keeps); the caller owns those it
// was given, also those appended before the call returned an error. A
// targeter belongs to the one thread that runs its batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"
#include "telvo/db/namespace_string.h"
#include "telvo/foundation/status.h"

namespace telvo {

class BatchedUpdateDocument;
class BatchedDeleteDocument;

// One target of one write: the shard and the version the write carries to it.
struct ShardEndpoint {
    ShardEndpoint() = default;
    ShardEndpoint(std::string name, const ChunkVersion& version) : shardName(std::move(name)), shardVersion(version) {}

    std::string shardName;
    ChunkVersion shardVersion;
};

using OwnedEndpoints = std::vector<std::unique_ptr<ShardEndpoint>>;

class NSTargeter {
public:
    virtual ~NSTargeter() = default;

    virtual const NamespaceString& getNS() const = 0;

    virtual Status targetInsert(const BSONObj& doc, std::unique_ptr<ShardEndpoint>* endpoint) const = 0;
    // targetInsert for a caller that keeps the endpoint in a place of its
    // own, which a targeter may fill without allocating: the same status,
    // and on success *targeted says whether targetInsert would have given an
    // endpoint and *endpoint is that endpoint when it would. On failure
    // *endpoint is unspecified. The default asks targetInsert.
    virtual Status targetInsertInto(const BSONObj& doc, ShardEndpoint* endpoint, bool* targeted) const {
        std::unique_ptr<ShardEndpoint> allocated;
        Status status = targetInsert(doc, &allocated);
        *targeted = status.isOK() && allocated;
        if (*targeted)
            *endpoint = std::move(*allocated);
        return status;
    }
    // targetInsertInto for a caller that only reads the endpoint: the same
    // status, and on success *endpoint is null where targetInsert would
    // have given no endpoint, else that endpoint: either one the targeter
    // keeps, at one address and unchanged for as long as the targeter is
    // not changed (refreshed or given new routing data), or scratch, filled
    // as targetInsertInto fills it. A kept endpoint comes with *number: its
    // number among the endpoints the targeter keeps (counted from 0, below
    // the count of them), which no other endpoint it keeps has while it is
    // not changed; or kUnnumberedEndpoint. For scratch *number is
    // kUnnumberedEndpoint. On failure both are unspecified. The default
    // fills scratch through targetInsertInto.
    static constexpr std::uint32_t kUnnumberedEndpoint = UINT32_MAX;
    virtual Status targetInsertKept(const BSONObj& doc, ShardEndpoint* scratch, const ShardEndpoint** endpoint,
                                    std::uint32_t* number) const {
        bool targeted = false;
        Status status = targetInsertInto(doc, scratch, &targeted);
        *endpoint = targeted ? scratch : nullptr;
        *number = kUnnumberedEndpoint;
        return status;
    }
    // targetInsertKept for the documents docs points at, in order, for a
    // caller that targets many at once: the i-th document's endpoint and
    // number go to endpoints[i] and numbers[i], as targetInsertKept gives
    // them, until a document fails or scratch was filled. On failure the
    // status is that document's and *numTargeted its position (those before
    // it were targeted); else *numTargeted is how many were targeted, at
    // least one of a non-empty docs, and only the last of them may be
    // scratch, which the caller reads before the next call. The documents
    // are targeted in order and none past those counted. The default asks
    // targetInsertKept of each.
    virtual Status targetInsertsKept(std::span<const BSONObj* const> docs, ShardEndpoint* scratch,
                                     const ShardEndpoint** endpoints, std::uint32_t* numbers,
                                     std::size_t* numTargeted) const {
        for (std::size_t i = 0; i < docs.size(); i++) {
            Status status = targetInsertKept(*docs[i], scratch, &endpoints[i], &numbers[i]);
            if (!status.isOK()) {
                *numTargeted = i;
                return status;
            }
            if (endpoints[i] == scratch) {
                *numTargeted = i + 1;
                return status;
            }
        }
        *numTargeted = docs.size();
        return Status::OK();
    }
    virtual Status targetUpdate(const BatchedUpdateDocument& updateDoc, OwnedEndpoints* endpoints) const = 0;
    virtual Status targetDelete(const BatchedDeleteDocument& deleteDoc, OwnedEndpoints* endpoints) const = 0;
    virtual Status targetAll(OwnedEndpoints* endpoints) const = 0;

    virtual void noteCouldNotTarget() = 0;
    // staleInfo: the errInfo of the shard's stale-version error (may be empty).
    virtual void noteStaleResponse(const ShardEndpoint& endpoint, const BSONObj& staleInfo) = 0;
    // wasChanged (may be null) receives whether the routing data changed.
    virtual Status refreshIfNeeded(bool* wasChanged) = 0;
};

}  // namespace telvo
