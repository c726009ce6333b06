// Replication's answers to the layers below it, registered at start-up.
// The node replicates nothing, so it answers as ReplicationFace's defaults
// do, and holds the catalog to the oplog writer's contract: a database
// closes under the global write lock, which keeps every writer away while a
// cached "local" database is forgotten.
#include "telvo/db/operation/replication_face.h"

#include <memory>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

class ReplicationOfThisNode final : public ReplicationFace {
public:
    void oplogCheckCloseDatabase(Database* db) override {
        (void)db;
        verify(Lock::isW());
    }
};

const bool registered = [] {
    setReplicationFace(std::make_unique<ReplicationOfThisNode>());
    return true;
}();

}  // namespace
}  // namespace telvo
