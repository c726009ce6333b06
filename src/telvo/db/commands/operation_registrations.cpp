// The command-framework registrations of the operation layer: the
// "globalLock" and "locks" sections over the lock hierarchy's statistics,
// the document and query metrics that finished operations feed, and the
// handshake command through which a replication peer names itself on its
// connection.
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lockstate.h"
#include "telvo/db/operation/op_debug.h"

namespace telvo {
namespace {

// Shown in a serverStatus reply without being asked for, since includeByDefault is true. The
// element passed to generateSection is ignored, so the request cannot change the shape of the
// section.
class GlobalLockServerStatusSection final : public ServerStatusSection {
public:
    GlobalLockServerStatusSection() : ServerStatusSection("globalLock") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement&) const override {
        return globalLockStatusReport();
    }
} globalLockServerStatusSection;

class LockStatsServerStatusSection final : public ServerStatusSection {
public:
    LockStatsServerStatusSection() : ServerStatusSection("locks") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement&) const override {
        return lockStatsStatusReport();
    }
} lockStatsServerStatusSection;

// Each field keeps the address of a live counter, so a status reply shows the value at that
// moment. These objects are built during static initialisation, so opDebugMetrics() must be able
// to hand out its counters before main, and they must outlive the fields. The dots nest the name:
// this one appears as metrics.document.returned.
ServerStatusMetricField<Counter64> documentReturned("document.returned", &opDebugMetrics().returned);
ServerStatusMetricField<Counter64> documentUpdated("document.updated", &opDebugMetrics().updated);
ServerStatusMetricField<Counter64> documentInserted("document.inserted", &opDebugMetrics().inserted);
ServerStatusMetricField<Counter64> documentDeleted("document.deleted", &opDebugMetrics().deleted);
ServerStatusMetricField<Counter64> queryExecutorScanned("queryExecutor.scanned", &opDebugMetrics().scanned);
ServerStatusMetricField<Counter64> operationIdhack("operation.idhack", &opDebugMetrics().idhack);
ServerStatusMetricField<Counter64> operationScanAndOrder("operation.scanAndOrder", &opDebugMetrics().scanAndOrder);
ServerStatusMetricField<Counter64> operationFastmod("operation.fastmod", &opDebugMetrics().fastmod);

class HandshakeCmd final : public ClusterActionCommand {
public:
    // Not admin-only, so a peer may send it to any database; with authorization on, it needs the
    // internal action on the cluster.
    HandshakeCmd() : ClusterActionCommand("handshake", ActionType::internal) {}
    void help(std::ostream& help) const override {
        help << "internal";
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string&, BSONObjBuilder&, bool) override {
        // Stored on the client of the calling connection only. Fields that a later handshake omits
        // keep their earlier values: {handshake: 4, c: 2, b: 0} followed by {handshake: 5, b: 1}
        // leaves the remote id { _id: 5 } and the handshake { b: 1, c: 2 }. The reply itself gains
        // no field.
        requireClient().recordHandshake(cmdObj);
        return true;
    }
} handshakeCmd;

}  // namespace
}  // namespace telvo
