// ChunkManagerTargeter: the NSTargeter over the router's cached metadata of
// one collection: its ChunkManager when the collection is sharded, else the
// primary Shard of its database. It reads the config servers only through
// the database configuration cache, and only in a refresh that something
// noted asked for (a write that could not be targeted, a shard's stale
// version), with a per-thread back-off between forced reloads. While it
// targets inserts and updates it adds up the bytes routed to each chunk
// (TargetingStats), which the write entry point reads for the auto-split
// check. It keeps the endpoint of each shard an insert went to (the shard's
// name and its version in the metadata it holds), so that inserts are
// pointed at it rather than given a copy, and for each chunk an insert went
// to, that endpoint and the chunk's stats entry, so that the next insert
// there looks up neither; what it keeps belongs to the metadata it was
// built from and is dropped once that is replaced.
//
// Belongs to the thread that runs its batch; the managers and shards it
// points to are shared read-only snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/key_set.h"
#include "telvo/s/cluster_write/ns_targeter.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard.h"

namespace telvo {

struct TargetingStats {
    // A chunk's minimum key to the bytes routed to it.
    std::map<BSONObj, int, KeySetComparator> chunkSizeDeltas;
};

class ChunkManagerTargeter : public NSTargeter {
public:
    ChunkManagerTargeter();

    // DatabaseNotFound (60) when the database configuration cannot be loaded.
    Status init(const NamespaceString& nss);

    const NamespaceString& getNS() const override {
        return _ns;
    }
    Status targetInsert(const BSONObj& doc, std::unique_ptr<ShardEndpoint>* endpoint) const override;
    Status targetInsertInto(const BSONObj& doc, ShardEndpoint* endpoint, bool* targeted) const override;
    Status targetInsertKept(const BSONObj& doc, ShardEndpoint* scratch, const ShardEndpoint** endpoint,
                            std::uint32_t* number) const override;
    // Every document's endpoint is one the targeter keeps: none is scratch.
    Status targetInsertsKept(std::span<const BSONObj* const> docs, ShardEndpoint* scratch,
                             const ShardEndpoint** endpoints, std::uint32_t* numbers,
                             std::size_t* numTargeted) const override;
    Status targetUpdate(const BatchedUpdateDocument& updateDoc, OwnedEndpoints* endpoints) const override;
    Status targetDelete(const BatchedDeleteDocument& deleteDoc, OwnedEndpoints* endpoints) const override;
    Status targetAll(OwnedEndpoints* endpoints) const override;
    Status targetQuery(const BSONObj& query, OwnedEndpoints* endpoints) const;

    void noteCouldNotTarget() override {
        _needsRefresh = true;
    }
    void noteStaleResponse(const ShardEndpoint& endpoint, const BSONObj& staleInfo) override;
    Status refreshIfNeeded(bool* wasChanged) override;

    const TargetingStats* getStats() const {
        return _stats.get();
    }

    enum RefreshKind { ReloadChunkManager = 1, ReloadDatabase = 2 };
    enum VersionComparison { Unknown = 0, AtLeast = 1, Older = 2 };
    enum UpdateStyle { Replacement = 0, OperatorStyle = 1, Mixed = 2 };

    // How the cached versions (cachedVersion of a shard name, which may
    // throw) stand against the versions shards reported, visited by name:
    // Unknown for incompatible epochs or one side unset (or a failed look-up),
    // LT when some cached version is lower, else GTE.
    static VersionComparison compareShardVersionMaps(
        const std::function<ChunkVersion(const std::string&)>& cachedVersion,
        const std::map<std::string, ChunkVersion>& remoteVersions);

    static UpdateStyle classifyUpdateExpression(const BSONObj& updateExpr);
    static bool isExactIdQuery(const BSONObj& query);

    // Targets with manager, or primary when the collection is not sharded,
    // as init would have found them, for callers that hold the metadata.
    void initForTesting(const NamespaceString& nss, ChunkManagerPtr manager, ShardPtr primary);

private:
    ChunkVersion cachedShardVersion(const std::string& shardName) const;
    // The checks of an insert's targeting, then route(shardName, chunk) with
    // the shard it goes to and its chunk (null for the primary), which adds
    // the document's bytes to the chunk's stats.
    template <typename Route>
    Status targetInsertShard(const BSONObj& doc, const Route& route) const;
    // A kept endpoint and its number: how many were kept before it since
    // the metadata they were built from was last changed.
    struct KeptEndpoint {
        ShardEndpoint endpoint;
        std::uint32_t number = 0;
    };
    // The endpoint of shardName under the metadata held now, built on first use.
    const KeptEndpoint& keptEndpoint(const std::string& shardName) const;
    Status forceRefresh(RefreshKind refreshType);

    NamespaceString _ns;
    ChunkManagerPtr _manager;
    ShardPtr _primary;
    std::map<std::string, ChunkVersion> _remoteVersions;
    bool _needsRefresh = false;
    std::unique_ptr<TargetingStats> _stats;
    // The kept endpoints by shard name; by each chunk an insert went to, its
    // shard's kept endpoint and its entry of the stats (which is never
    // erased); and the metadata they were built from, held so that another
    // manager or primary is never mistaken for it.
    struct KeptChunk {
        const KeptEndpoint* endpoint = nullptr;
        int* bytes = nullptr;
    };
    mutable std::map<std::string, KeptEndpoint, std::less<>> _keptEndpoints;
    mutable std::unordered_map<const Chunk*, KeptChunk> _keptChunks;
    mutable ChunkManagerPtr _keptManager;
    mutable ShardPtr _keptPrimary;
};

}  // namespace telvo
