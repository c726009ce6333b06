// The shard's sharding state and the shard-version check.
//
// ShardingState is the process's one record of its role as a shard of a
// cluster: whether sharding is on, the config servers' connection string and
// this shard's name (each fixed once set, until a reset), and for every
// sharded collection loaded here the immutable CollectionMetadata that says
// which chunks this shard owns and at which version. Sharding starts off and
// is turned on only by a router's authoritative setShardVersion or by a
// chunk command naming the config servers; while it is off every version
// check passes. Metadata changes only by replacement: readers take the
// shared pointer and keep a consistent view for as long as they hold it.
//
// ShardedConnectionInfo is what one client connection (its thread) declared
// through setShardVersion: the router's server id and the version of each
// namespace. shardVersionOk compares that declaration with the shard's.
//
// Threads and locks: every ShardingState method is safe from any thread. Its
// mutex "ShardingState" is a leaf, held only for map lookups, replacements
// and the short set-up steps; callers that hold a database lock take it
// first (the metadata install of a refresh takes the namespace's database
// write lock, then the mutex). No remote call is made under the mutex. A
// ShardedConnectionInfo is touched only by its own thread.
//
// The layers below sharding ask these through ShardingFace
// (s/shard/sharding_face_of_this_server.h), not here.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/client/chunk_version.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/status.h"
#include "telvo/util/concurrency/ticketholder.h"

namespace telvo {

class BSONObjBuilder;
class CollectionMetadata;

// The shard's view of one collection: immutable, shared by every holder.
using ShardMetadataPtr = std::shared_ptr<const CollectionMetadata>;

class ShardingState {
public:
    // The number of concurrent refreshes refreshMetadataIfNeeded allows.
    static constexpr int kConfigServerTickets = 3;

    ShardingState();
    ShardingState(const ShardingState&) = delete;
    ShardingState& operator=(const ShardingState&) = delete;

    bool enabled() const {
        return _enabled.load(std::memory_order_acquire);
    }
    // Empty until set.
    std::string getConfigServer() const;
    std::string getShardName() const;

    // Turns sharding on with the config servers' connection string: installs
    // the sharding connection hooks, sets up the process's config-server
    // connection from the string, and only when that succeeded enables the
    // state with it and starts the range deleter's worker. A string the config-server connection refuses (or
    // UserException 10187 "need configdbs" for an empty one) leaves sharding
    // off and comes back as the Status; nothing is enabled half-way. The
    // caller holds the global write lock or is the only one enabling.
    [[nodiscard]] Status initialize(const std::string& server);
    // initialize for a command that carries the config-server string in its
    // request (moveChunk, _recvChunkStart, splitChunk, mergeChunks): OK at
    // once when sharding is on already; otherwise Unauthorized unless the
    // calling client holds the internal action on the cluster (see
    // checkMayInitializeSharding), then initialize.
    [[nodiscard]] Status initializeFromRequest(const std::string& server);

    // Under the mutex: enabled, with server as the config-server string.
    // server must not be empty, and once a string is stored a different one
    // is refused (both failed assertions; the stored string stays).
    void enable(const std::string& server);

    // True when the name was stored now or equals the stored one; false,
    // with a warning naming both, when another name is stored. The calling
    // thread must have a client (failed assertion otherwise).
    bool setShardName(const std::string& name);
    // setShardName; a refused name is MsgAssertionException 13298 "remote
    // client <address> tried to initialize this host as shard <name>, but
    // shard name was previously initialized as <stored name>".
    void gotShardName(const std::string& name);

    // Back to the initial state: disabled, both strings empty, no metadata.
    void resetShardingState();
    // Erases ns's metadata, with a warning; for tests.
    void resetMetadata(const std::string& ns);

    bool hasVersion(const std::string& ns);
    bool hasVersion(const std::string& ns, ChunkVersion& version);
    // The shard version of ns's metadata; 0|0 without an epoch when none is
    // loaded.
    ChunkVersion getVersion(const std::string& ns);
    // Null when ns has no metadata here.
    ShardMetadataPtr getCollectionMetadata(const std::string& ns);
    // Sharding is on and the calling thread's connection is in shard mode.
    bool needsMetadataForConnection(const std::string& ns) const;
    // needsMetadataForConnection and ns has metadata here.
    bool needsMetadataFor(const std::string& ns);

    // "enabled"; when on also "configServer", "shardName" and "versions"
    // {<ns>: Timestamp(shard version)} in namespace order.
    void appendInfo(BSONObjBuilder& builder);

    // The changes of migrations, splits and merges. Each replaces ns's
    // metadata with a clone; ns must have metadata (failed assertion
    // otherwise, nothing changes). A clone the metadata refuses leaves it as
    // it was: UserException 16855 (donate), 16857 (split), 17004 (merge)
    // with the clone's text, or false with the text in *errMsg (pending).
    //
    // donateChunk gives away [min, max) at version; giving away the last
    // chunk drops the shard version to 0|0 of the collection's epoch.
    void donateChunk(const std::string& ns, const BSONObj& min, const BSONObj& max, ChunkVersion version);
    // Puts back the metadata held before a donation.
    void undoDonateChunk(const std::string& ns, ShardMetadataPtr prevMetadata);
    // Notes [min, max) as arriving (or forgets it), provided the collection
    // is still loaded under epoch.
    bool notePending(const std::string& ns,
                     const BSONObj& min,
                     const BSONObj& max,
                     const OID& epoch,
                     std::string* errMsg);
    bool forgetPending(const std::string& ns,
                       const BSONObj& min,
                       const BSONObj& max,
                       const OID& epoch,
                       std::string* errMsg);
    void splitChunk(const std::string& ns,
                    const BSONObj& min,
                    const BSONObj& max,
                    const std::vector<BSONObj>& splitKeys,
                    ChunkVersion version);
    void mergeChunks(const std::string& ns, const BSONObj& minKey, const BSONObj& maxKey, ChunkVersion mergedVersion);

    // The metadata refresh. Each fills *latestShardVersion with the shard
    // version held for ns when it ends (the stored one when nothing was
    // installed). They are called with no lock held: the load from the
    // config servers runs without one, the install takes ns's database write
    // lock and then the mutex.
    //
    // refreshMetadataIfNeeded loads only when requested is newer than, or
    // of another epoch than, the stored version; at most
    // kConfigServerTickets of its calls load at once in the process.
    Status refreshMetadataIfNeeded(const std::string& ns,
                                   const ChunkVersion& requested,
                                   ChunkVersion* latestShardVersion);
    // Always loads; not bounded by the tickets.
    Status refreshMetadataNow(const std::string& ns, ChunkVersion* latestShardVersion);

    // How a refresh loads ns's metadata for shardName, on top of base (null:
    // a full load), into a new instance in *loaded; NamespaceNotFound for a
    // collection that is not sharded (any longer). By default the
    // MetadataLoader over the config servers; tests put in their own (null:
    // the default again). Set before any refresh runs.
    using MetadataLoad = std::function<Status(const std::string& ns,
                                              const std::string& shardName,
                                              const CollectionMetadata* base,
                                              std::shared_ptr<CollectionMetadata>* loaded)>;
    void setMetadataLoadForTesting(MetadataLoad load);

    // Whether a donor migration is in its critical section, and the wait for
    // it to end (at most maxSecondsToWait; true when it has ended). Asked of
    // the donor migration state (s/shard/migrate_donor.h); the wait is called with no
    // lock held.
    bool getInCriticalSection() const;
    bool waitTillNotInCriticalSection(int maxSecondsToWait);

private:
    bool changePending(const std::string& ns,
                       const BSONObj& min,
                       const BSONObj& max,
                       const OID& epoch,
                       bool adding,
                       std::string* errMsg);
    Status doRefreshMetadata(const std::string& ns,
                             const ChunkVersion& requested,
                             bool useRequested,
                             ChunkVersion* latestShardVersion);
    // The remote address of the calling thread's client, for the shard-name
    // texts.
    static std::string clientAddressForShardName();
    std::string shardNameConflictText(const std::string& name, const std::string& stored) const;

    std::atomic<bool> _enabled{false};
    std::string _configServer;
    std::string _shardName;
    mutable mutex _mutex{"ShardingState"};
    TicketHolder _configServerTickets{kConfigServerTickets};
    std::map<std::string, ShardMetadataPtr> _collMetadata;
    MetadataLoad _metadataLoadForTesting;
};

// The process's sharding state; made before the entry point, never
// destroyed.
extern ShardingState& shardingState;

// OK when the calling thread's client may turn sharding on from a request:
// it holds the internal action on the cluster (with authorization off every
// client does). Otherwise Unauthorized "initializing sharding requires the
// internal action on the cluster", as without a client.
Status checkMayInitializeSharding();

// What one client connection declared as a router's connection. Owned by
// the thread that serves the connection (thread-specific; deleted with the
// thread or by reset) and touched only by it.
class ShardedConnectionInfo {
public:
    ShardedConnectionInfo();
    ShardedConnectionInfo(const ShardedConnectionInfo&) = delete;
    ShardedConnectionInfo& operator=(const ShardedConnectionInfo&) = delete;

    // The calling thread's record; without one, null unless create, in
    // which case a new record ("entering shard mode for connection" at
    // debug level 1).
    static ShardedConnectionInfo* get(bool create);
    // Deletes the calling thread's record, if any.
    static void reset();

    // The declared version of ns; 0|0 without an epoch when none.
    ChunkVersion getVersion(const std::string& ns) const;
    void setVersion(const std::string& ns, const ChunkVersion& version);

    // All zero until the router's first setShardVersion carrying one.
    const OID& getServerId() const {
        return _serverId;
    }
    void setServerId(const OID& serverId) {
        _serverId = serverId;
    }

    bool forceVersionOk() const {
        return _forceVersionOk;
    }

    // Once per process, at the first cluster operation: makes the global
    // pool's connections authenticate to their servers and the shard pool's
    // ready for versioned use (ShardingConnectionHook). Later calls do
    // nothing; the hooks are never removed.
    static void addHook();

    // While one lives on a thread with a record, every version check of the
    // thread's connection passes (a shard's own operations inside map-reduce,
    // the range deleter and the chunk commands). Without a record it does
    // nothing. Blocks nest: each puts back, when it ends, what the flag was
    // when it began, so an inner one does not end an outer one's span.
    class ForceVersionOk {
    public:
        ForceVersionOk();
        ~ForceVersionOk();
        ForceVersionOk(const ForceVersionOk&) = delete;
        ForceVersionOk& operator=(const ForceVersionOk&) = delete;

    private:
        ShardedConnectionInfo* const _info;
        const bool _wasForced;
    };

private:
    OID _serverId;
    bool _forceVersionOk = false;
    std::map<std::string, ChunkVersion> _versions;
};

// True when an operation on ns may proceed with the version the calling
// thread's connection declared for it; otherwise false with one of the
// four reasons in errmsg and both versions filled. Passes without reading
// any version while sharding is off, on a server that takes no writes for
// ns (secondaries do not check), on a connection not in shard mode and
// under ForceVersionOk. Never throws.
bool shardVersionOk(const std::string& ns, std::string& errmsg, ChunkVersion& received, ChunkVersion& wanted);

}  // namespace telvo
