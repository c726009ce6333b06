// Replication's answers to the layers below it, registered at start-up.
// This program starts no master, slave or replica-set member, so the node
// replicates nothing and answers as ReplicationFace's defaults do; what
// replication adds is its oplog writer's contract with the catalog: a
// database closes under the global write lock, which keeps every writer
// away while a cached "local" database would be forgotten.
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
