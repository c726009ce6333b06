// Whether a data directory holds data that replication must not overwrite,
// asked by replica-set start-up before an initial sync.
#pragma once

namespace telvo {

// Any database but "local", or a "local" whose oplog "local.oplog.rs" has a
// document. The last question takes the read lock of "local" (opening the
// database when no one has yet).
bool hasDatabasesForReplication();

}  // namespace telvo
