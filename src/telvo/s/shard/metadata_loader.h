// MetadataLoader: builds a shard's CollectionMetadata for one collection from
// the config server's catalog: the collection's "config.collections" entry
// and its "config.chunks" documents. The chunks are loaded whole, or, on top
// of an older instance of the same incarnation (epoch), only those changed
// since its collection version, in ascending version order.
//
// Everything read from the config server is untrusted: a missing, dropped,
// unparsable or inconsistent entry or chunk layout gives a Status that names
// the collection; a chunk document whose bounds are not documents or whose
// shard is not a string is skipped with a warning.
//
// A loader holds only the config server's address; it takes no lock and
// fills a metadata instance that its caller keeps to itself until the
// status says OK (after a failure the instance holds partial content).
// Connections come from the process-wide pool.
#pragma once

#include <string>

#include "telvo/client/connection_string.h"
#include "telvo/foundation/status.h"

namespace telvo {

class CollectionMetadata;

class MetadataLoader {
public:
    explicit MetadataLoader(const ConnectionString& configLoc);

    // Fills metadata for ns as seen by the shard shardName. With oldMetadata
    // of the same epoch only changed chunks are read on top of its chunks;
    // without, or with another epoch, every chunk is read. Failure codes:
    // HostUnreachable (the config server could not be queried),
    // NamespaceNotFound (no entry, a dropped entry, no chunk in a full load),
    // FailedToParse (a bad entry), RemoteChangeDetected (the entry or the
    // chunks changed unexpectedly or are inconsistent).
    Status loadCollectionMetadata(const std::string& ns,
                                  const std::string& shardName,
                                  const CollectionMetadata* oldMetadata,
                                  CollectionMetadata* metadata) const;

    // Carries the pending ranges of afterMetadata (the instance current once
    // the load is done) over to remoteMetadata (the loaded one) when the
    // loaded shard version is of the same epoch and not older. Pending
    // ranges that the loaded chunks now hold exactly are dropped; one that
    // loaded chunks cover only in part gives RemoteChangeDetected.
    Status carryPendingRanges(const CollectionMetadata* afterMetadata, CollectionMetadata* remoteMetadata) const;

private:
    Status loadCollectionEntry(const std::string& ns,
                               const std::string& shardName,
                               CollectionMetadata* metadata) const;
    Status loadChunks(const std::string& ns,
                      const std::string& shardName,
                      const CollectionMetadata* oldMetadata,
                      CollectionMetadata* metadata) const;

    const ConnectionString _configLoc;
};

}  // namespace telvo
