// The metadata refresh of the sharding state: load a collection's metadata
// from the config servers with no lock held, then decide under the
// namespace's database write lock and the state's mutex against what is held
// by then.
#include "telvo/s/shard/metadata_refresh.h"

#include <memory>
#include <string>

#include "telvo/client/connection_string.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/metadata_loader.h"
#include "telvo/s/shard/sharding_state.h"

namespace telvo {
namespace {

// Compares epochs alone, never the numbers. Two versions without an epoch count as the same, so
// metadata absent both before and after a load reads as unchanged.
bool sameEpoch(const ChunkVersion& a, const ChunkVersion& b) {
    return a.epoch() == b.epoch();
}

bool epochUnset(const ChunkVersion& v) {
    return v.epoch() == OID();
}

// Returns a ticket on every path out.
class ConfigServerTicket {
public:
    // Blocks until a ticket is free. Only a reference is kept, so the holder must outlive this
    // object.
    explicit ConfigServerTicket(TicketHolder& tickets) : _tickets(tickets) {
        _tickets.waitForTicket();
    }
    ~ConfigServerTicket() {
        _tickets.release();
    }
    // A copy would release a second ticket for a single wait.
    ConfigServerTicket(const ConfigServerTicket&) = delete;
    ConfigServerTicket& operator=(const ConfigServerTicket&) = delete;

private:
    TicketHolder& _tickets;
};

// The log line's start for an outcome other than Changed.
const char* outcomeText(MetadataRefreshOutcome outcome) {
    switch (outcome) {
        case MetadataRefreshOutcome::Kept:
            return "newer metadata not found for ";
        case MetadataRefreshOutcome::New:
            return "loaded new metadata for ";
        case MetadataRefreshOutcome::Newer:
            return "loaded newer metadata for ";
        case MetadataRefreshOutcome::Replaced:
            return "replacing metadata for ";
        // Stands for Dropped. Changed would land here too, so the caller must handle that outcome
        // before asking for a text.
        default:
            return "dropping metadata for ";
    }
}

}  // namespace

MetadataRefreshOutcome chooseMetadataRefreshOutcome(const ChunkVersion& before,
                                                    const ChunkVersion& after,
                                                    const ChunkVersion& remote) {
    bool installRemote;
    // This test must come first. With before 3|0 of one epoch, after absent and remote 4|0 of the
    // first epoch, the steps below would answer New and bring back an entry that vanished during
    // the load.
    if (!sameEpoch(after, before) && !sameEpoch(after, remote))
        return MetadataRefreshOutcome::Changed;
    // Numbers are comparable only within one epoch: after 6|0 and remote 5|0 give Kept, and so
    // does an equal version. When the epochs differ, after still has the epoch of before, so
    // remote wins whatever its numbers, even 1|0 over 9|0.
    if (sameEpoch(after, remote))
        installRemote = !epochUnset(after) && remote > after;
    else
        installRemote = true;
    if (!installRemote)
        return MetadataRefreshOutcome::Kept;
    // Here remote must have an epoch, since two versions without one ended as Kept above.
    if (epochUnset(after))
        return MetadataRefreshOutcome::New;
    if (!epochUnset(remote))
        return sameEpoch(remote, after) ? MetadataRefreshOutcome::Newer : MetadataRefreshOutcome::Replaced;
    return MetadataRefreshOutcome::Dropped;
}

Status ShardingState::refreshMetadataIfNeeded(const std::string& ns,
                                              const ChunkVersion& requested,
                                              ChunkVersion* latestShardVersion) {
    LOG(2) << "metadata refresh requested for " << ns << " at shard version " << requested.toString();
    // Taken before the stored version is read and held until the refresh returns. A thread that
    // had to wait therefore sees what earlier refreshes installed, and may find below that it has
    // nothing left to load.
    ConfigServerTicket ticket(_configServerTickets);

    ShardMetadataPtr stored = getCollectionMetadata(ns);
    const ChunkVersion storedVersion = stored ? stored->getShardVersion() : ChunkVersion();
    *latestShardVersion = storedVersion;
    // Stored 5|0 satisfies a request for 3|0 or 5|0 of the same epoch without a load. With
    // different epochs the numbers say nothing, so the config servers must be asked.
    if (!(storedVersion < requested) && sameEpoch(storedVersion, requested))
        return Status::OK();

    LOG(1) << (sameEpoch(storedVersion, requested) ? "metadata version update requested for "
                                                    : "metadata change requested for ")
           << ns << ", from shard version " << storedVersion.toString() << " to " << requested.toString()
           << ", need to verify with config server";
    return doRefreshMetadata(ns, requested, true, latestShardVersion);
}

// Assigned without a lock, and doRefreshMetadata reads it without one, so set it before any
// refresh can run concurrently. An empty load brings the real loader back into use.
void ShardingState::setMetadataLoadForTesting(MetadataLoad load) {
    _metadataLoadForTesting = std::move(load);
}

// Skips both the ticket and the comparison with a requested version, so it loads even when the
// held metadata is current. The default version passed on is not read, because useRequested is
// false.
Status ShardingState::refreshMetadataNow(const std::string& ns, ChunkVersion* latestShardVersion) {
    return doRefreshMetadata(ns, ChunkVersion(), false, latestShardVersion);
}

// Works from a snapshot, loads, then looks the entry up again and reconciles the two.
// *latestShardVersion follows each stage, so a failed load leaves the version from the start
// there, and a later failure leaves the one held after the load.
Status ShardingState::doRefreshMetadata(const std::string& ns,
                                        const ChunkVersion& requested,
                                        bool useRequested,
                                        ChunkVersion* latestShardVersion) {
    ShardMetadataPtr beforeMetadata;
    std::string shardName;
    std::string configServerText;
    {
        // The mutex covers only these copies. The shared pointer keeps the old metadata alive
        // while the load reads it as its base, even if another thread replaces or erases the map
        // entry meanwhile.
        mutex::Guard guard(_mutex);
        const auto it = _collMetadata.find(ns);
        if (it != _collMetadata.end())
            beforeMetadata = it->second;
        shardName = _shardName;
        configServerText = _configServer;
    }
    const ChunkVersion beforeShardVersion = beforeMetadata ? beforeMetadata->getShardVersion() : ChunkVersion();
    const ChunkVersion beforeCollVersion = beforeMetadata ? beforeMetadata->getCollVersion() : ChunkVersion();
    *latestShardVersion = beforeShardVersion;

    if (shardName.empty()) {
        const std::string message = "cannot refresh metadata for " + ns + " before shard name has been set";
        log() << message;
        return Status(ErrorCode::IllegalOperation, message);
    }

    // Chunks of another epoch are no base for an incremental load. If 3|0 is held and 1|0 of a new
    // epoch is requested, base is null; without a requested version, whatever is held serves as
    // the base.
    const bool fullReload =
        !beforeMetadata || (useRequested && requested.epoch() != beforeShardVersion.epoch());
    {
        LogstreamBuilder line = log();
        line << "remotely refreshing metadata for " << ns;
        if (useRequested)
            line << " with requested shard version " << requested.toString();
        line << (fullReload ? ", current shard version is " : " based on current shard version ")
             << beforeShardVersion.toString() << ", current metadata version is " << beforeCollVersion.toString();
    }

    std::shared_ptr<CollectionMetadata> remoteMetadata;
    Timer refreshTimer;
    const CollectionMetadata* base = fullReload ? nullptr : beforeMetadata.get();
    Status loadStatus = Status::OK();
    // The test load supplies the metadata object itself through the pointer, while the real loader
    // fills one allocated here.
    if (_metadataLoadForTesting) {
        loadStatus = _metadataLoadForTesting(ns, shardName, base, &remoteMetadata);
    } else {
        std::string parseError;
        const MetadataLoader loader(ConnectionString::parse(configServerText, parseError));
        remoteMetadata = std::make_shared<CollectionMetadata>();
        loadStatus = loader.loadCollectionMetadata(ns, shardName, base, remoteMetadata.get());
    }
    // Read before the locks are taken, so the logged time leaves out any wait for them.
    const long long refreshMillis = refreshTimer.millis();

    // A missing namespace is an answer, not a failure. Clearing the pointer makes both remote
    // versions default ones, which leads to Dropped if an entry is still held and to Kept if there
    // was none. Any other error returns with the map untouched.
    if (loadStatus.code() == ErrorCode::NamespaceNotFound) {
        remoteMetadata.reset();
    } else if (!loadStatus.isOK()) {
        warning() << "could not remotely refresh metadata for " << ns << causedBy(loadStatus.reason());
        return loadStatus;
    }
    const ChunkVersion remoteShardVersion = remoteMetadata ? remoteMetadata->getShardVersion() : ChunkVersion();
    const ChunkVersion remoteCollVersion = remoteMetadata ? remoteMetadata->getCollVersion() : ChunkVersion();

    ChunkVersion afterCollVersion;
    MetadataRefreshOutcome outcome;
    {
        // The second lookup, the decision and the map change share this one critical section;
        // releasing either lock between them could let the entry change after it was judged. Code
        // that needs both locks must take them in this same order.
        Lock::DBWrite writeLock(ns);
        mutex::Guard guard(_mutex);
        const auto it = _collMetadata.find(ns);
        const ShardMetadataPtr afterMetadata = it == _collMetadata.end() ? nullptr : it->second;
        afterCollVersion = afterMetadata ? afterMetadata->getCollVersion() : ChunkVersion();
        *latestShardVersion = afterMetadata ? afterMetadata->getShardVersion() : ChunkVersion();

        // Runs while remoteMetadata is still private to this call, since readers may share it once
        // it is in the map. Either pointer can be null. A failure ends the refresh before any
        // outcome is chosen, even one that would have kept the local entry.
        const Status pendingStatus =
            MetadataLoader(ConnectionString()).carryPendingRanges(afterMetadata.get(), remoteMetadata.get());
        if (!pendingStatus.isOK()) {
            warning() << "remote metadata for " << ns << " is inconsistent with current pending chunks"
                      << causedBy(pendingStatus.reason());
            return pendingStatus;
        }

        // Collection versions decide; shard versions are only reported to the caller.
        outcome = chooseMetadataRefreshOutcome(beforeCollVersion, afterCollVersion, remoteCollVersion);
        switch (outcome) {
            case MetadataRefreshOutcome::Changed:
            case MetadataRefreshOutcome::Kept:
                break;
            case MetadataRefreshOutcome::New:
            case MetadataRefreshOutcome::Newer:
            case MetadataRefreshOutcome::Replaced:
                // Swaps the pointer and leaves the old object alone, so holders of the earlier
                // metadata keep a consistent view.
                _collMetadata[ns] = remoteMetadata;
                *latestShardVersion = remoteShardVersion;
                break;
            case MetadataRefreshOutcome::Dropped:
                _collMetadata.erase(ns);
                *latestShardVersion = remoteShardVersion;
                break;
        }
    }

    std::string summary = " (loaded metadata version : " + remoteCollVersion.toString();
    // One epoch on both sides prints only the later version: 3|0 before and 6|0 after show as 6|0.
    if (sameEpoch(beforeCollVersion, afterCollVersion))
        summary += ", stored version : " + afterCollVersion.toString();
    else
        summary += ", stored versions : " + beforeCollVersion.toString() + " / " + afterCollVersion.toString();
    summary += ", took " + std::to_string(refreshMillis) + "ms)";

    switch (outcome) {
        // Nothing is retried here. The caller has to start again, and *latestShardVersion already
        // tells it what is held now.
        case MetadataRefreshOutcome::Changed: {
            const std::string message = "need to retry loading metadata for " + ns +
                                        ", collection may have been dropped or recreated during load" + summary;
            warning() << message;
            return Status(ErrorCode::RemoteChangeDetected, message);
        }
        // Kept also ends in OK, so success does not promise that the requested version was
        // reached. Callers must look at *latestShardVersion for that.
        default:
            log() << outcomeText(outcome) << ns << summary;
            break;
    }
    return Status::OK();
}

}  // namespace telvo
