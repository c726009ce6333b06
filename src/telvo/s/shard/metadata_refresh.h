// The decision at the end of a metadata refresh: what to do with the
// metadata just loaded from the config servers, given the collection version
// held when the refresh started (before), the one held now that the load is
// done (after; another refresh or a migration may have changed it meanwhile)
// and the loaded one (remote). Versions of absent metadata are 0|0 without
// an epoch. A plain function, safe from any thread.
#pragma once

#include "telvo/client/chunk_version.h"

namespace telvo {

enum class MetadataRefreshOutcome {
    // The local metadata changed its epoch during the load: retry.
    Changed,
    // Nothing newer was loaded; the local metadata stays.
    Kept,
    // The loaded metadata is installed: for a collection not held before,
    // as a newer version of the same epoch, in place of another epoch, or
    // (nothing loaded: the collection is gone) by erasing the entry.
    New,
    Newer,
    Replaced,
    Dropped,
};

MetadataRefreshOutcome chooseMetadataRefreshOutcome(const ChunkVersion& before,
                                                    const ChunkVersion& after,
                                                    const ChunkVersion& remote);

}  // namespace telvo
