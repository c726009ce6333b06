// Replication's answers to the layers below it, registered at start-up.
// The node replicates nothing, so it answers as ReplicationFace's defaults
// do; it applies oplog entries (the applyOps command) through the oplog's
// applier, and holds the catalog to the oplog writer's contract: a database
// closes under the global write lock, which keeps every writer away while
// the cached "local" database and oplog collections are forgotten.
#include "telvo/db/operation/replication_face.h"

#include <memory>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/repl/oplog.h"
#include "telvo/db/repl/rs_view.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

class ReplicationOfThisNode final : public ReplicationFace {
public:
    void oplogCheckCloseDatabase(Database* db) override {
        (void)db;
        verify(Lock::isW());
        resetOplogCache();
    }
    bool applyOperation(const BSONObj& op, bool fromRepl, bool convertUpdateToUpsert) override {
        return telvo::applyOperation(op, fromRepl, convertUpdateToUpsert);
    }
    OpTime lastWrittenOpTime() override {
        ReplSetView* const replSet = theReplSet.load();
        return replSet ? replSet->lastOpTimeWritten() : OpTime();
    }
};

const bool registered = [] {
    setReplicationFace(std::make_unique<ReplicationOfThisNode>());
    return true;
}();

}  // namespace
}  // namespace telvo
