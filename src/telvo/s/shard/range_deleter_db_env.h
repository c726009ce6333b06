// RangeDeleterDBEnv: the range deleter's environment over this process's
// databases. It removes a range's orphaned documents through
// Helpers::removeRangeUnlocked (saving them as "moveChunk"/<ns>/
// "post-cleanup" files while serverGlobalParams.saveDeletedByMigration is
// on), waits on a replica-set member until a majority has the deletions,
// and lists the client cursors open on a collection from its cursor cache.
// The deletion passes every shard-version check of its thread's
// connection. Stateless; any thread, several at once.
//
// getRangeDeleter: the process-wide deleter over this environment, made by
// the initializer "RangeDeleterInit" and never destroyed; null before the
// initializers ran. Turning sharding on (ShardingState::initialize) starts
// its worker; the worker ends at shutdown.
#pragma once

#include <set>
#include <string>

#include "telvo/s/shard/range_deleter.h"
#include "telvo/s/shard/range_deleter_env.h"

namespace telvo {

class RangeDeleterDBEnv final : public RangeDeleterEnv {
public:
    // Gives a thread without a client one named "RangeDeleter".
    void initThread() override;

    // The removal passes the secondary throttle on only on a replica-set
    // member. False, without a message, when the collection or its shard-key
    // index is gone; false with "Error encountered while deleting range: ..."
    // when the removal throws; false with "rangeDeleter timed out after ..."
    // when a majority does not have the deletions within an hour, and with
    // "rangeDeleter stopped waiting for replication at shutdown" when the
    // process begins to shut down first. A client this call had to make for
    // its thread is gone again when it returns.
    bool deleteRange(StringData ns,
                     const BSONObj& min,
                     const BSONObj& max,
                     const BSONObj& shardKeyPattern,
                     bool secondaryThrottle,
                     std::string* errMsg) override;

    // Under the database's read lock, then the cursor cache's; a collection
    // that does not exist adds nothing.
    void getCursorIds(StringData ns, std::set<RangeDeleterCursorId>* cursorIds) override;
};

RangeDeleter* getRangeDeleter();

}  // namespace telvo
