// Replication's answers to the layers below it, registered at start-up, from
// the replication settings, the replica set registered for the replication
// core (registerReplSetView) and slave tracking. A process that fills no setting answers as ReplicationFace's
// defaults do. It holds the catalog to the oplog writer's contract: a
// database closes under the global write lock, which keeps every writer away
// while the cached "local" database and oplog collections are
// forgotten. Oplog entries (the applyOps command) are applied by the oplog's
// applier.
#include "telvo/db/operation/replication_face.h"

#include <algorithm>
#include <memory>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/repl/multi_command.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/read_check.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/db/repl/write_concern.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

// Forwards each question to the settings, the registered replica-set view or a function of the
// replication core. Methods that need the view fetch it once into a local, so the null test and
// the call use the same pointer, and they fall back to a neutral answer when there is none. Calls
// written with telvo:: need that qualifier: the bare name would find the member function of the
// same name instead.
class ReplicationOfThisNode final : public ReplicationFace {
public:
    ReplicationMode mode() override {
        // Asked first because isReplicationEnabled is also true for a replica-set member, which
        // would then be reported as kMasterSlave.
        if (replSetEnabled.load())
            return ReplicationMode::kReplicaSet;
        return isReplicationEnabled() ? ReplicationMode::kMasterSlave : ReplicationMode::kNone;
    }
    MemberState memberState() override {
        // Without a registered view the member counts as still starting up.
        ReplSetView* const replSet = registeredReplSetView();
        return replSet ? replSet->state() : MemberState::kStartup;
    }
    bool isMasterForDatabase(StringData dbname) override {
        return acceptsWrites() || dbname == "local";
    }
    void oplogCheckCloseDatabase(Database* db) override {
        (void)db;
        // Checked before the cache is dropped, because a writer running at the same time could
        // still be using the cached collections.
        verify(Lock::isW());
        resetOplogCache();
    }
    bool applyOperation(const BSONObj& op, bool fromRepl, bool convertUpdateToUpsert) override {
        return telvo::applyOperation(op, fromRepl, convertUpdateToUpsert);
    }
    OpTime lastWrittenOpTime() override {
        ReplSetView* const replSet = registeredReplSetView();
        // A default OpTime stands for no known position when there is no view.
        return replSet ? replSet->lastOpTimeWritten() : OpTime();
    }

    void verifyReadsAllowed(const LiteParsedQuery* pq) override {
        telvo::verifyReadsAllowed(pq);
    }
    void updateSlaveLocation(CurOp& curop, const char* ns, const OpTime& lastOpRead) override {
        telvo::updateSlaveLocation(curop, ns, lastOpRead);
    }
    void associateSlave(const BSONObj& remoteId, int memberId) override {
        // Despite the method's name, the view is asked to percolate the slave's position; without
        // a view the call does nothing.
        if (ReplSetView* const replSet = registeredReplSetView())
            replSet->percolateSlavePosition(remoteId, memberId);
    }
    std::optional<std::vector<ConfiguredMember>> otherConfiguredMembers() override {
        ReplSetView* const replSet = registeredReplSetView();
        // An empty optional tells the caller that there is no view to ask, which differs from a
        // list without members.
        return replSet ? replSet->otherConfiguredMembers() : std::nullopt;
    }
    void runCommandOnTargets(const BSONObj& cmd, std::list<CommandTarget>& targets) override {
        telvo::runCommandOnTargets(cmd, targets);
    }
    bool isConfiguredMember(const std::string& host) override {
        if (ReplSetView* const replSet = registeredReplSetView()) {
            const std::vector<std::string> members = replSet->memberHostnames();
            // Hosts are compared as exact text, so a different spelling of the same address does
            // not match.
            return std::find(members.begin(), members.end(), host) != members.end();
        }
        // Outside a replica set, only a slave's own source counts. The source is empty by default,
        // so without the test for an empty host, an empty name would match on a slave that has no
        // source set. With source "h1:1", "h1:1" matches and "h1" does not.
        return replSettings.slave != ReplSettings::NotSlave && !host.empty() && host == replSettings.source;
    }

    BSONObj getLastErrorDefaults() override {
        ReplSetView* const replSet = registeredReplSetView();
        return replSet ? replSet->getLastErrorDefaults() : BSONObj();
    }
    std::optional<int> majorityCount() override {
        ReplSetView* const replSet = registeredReplSetView();
        // No view gives an empty optional rather than a count of 0, which any number of members
        // would satisfy.
        return replSet ? std::optional<int>(replSet->getMajority()) : std::nullopt;
    }
    bool replicatedToNum(const OpTime& op, int numNodes) override {
        return telvo::replicatedToNum(op, numNodes);
    }
    bool waitForReplication(const OpTime& op, int numNodes, int maxSeconds) override {
        // Lives until the function returns, so it covers the whole wait, however the wait ends.
        const AwaitingWriter awaiting(*this);
        return telvo::waitForReplication(op, numNodes, maxSeconds);
    }
    bool opReplicatedEnough(const OpTime& op, const std::string& mode) override {
        return telvo::opReplicatedEnough(op, mode);
    }
    std::uint64_t replicationProgress() override {
        return telvo::replicationProgress();
    }
    bool waitForReplicationProgress(std::uint64_t seen, std::chrono::milliseconds longest) override {
        return telvo::waitForReplicationProgress(seen, longest);
    }
    void awaitOplogData(ChangeNotifier& inserts, ChangeNotifier::Version seen,
                        std::chrono::nanoseconds longest) override {
        globalSlaveTracking.awaitOplogData(inserts, seen, longest);
    }
    void beginAwaitingReplication() override {
        // Must be paired with endAwaitingReplication, which tells the same tracker that the wait
        // is over.
        globalSlaveTracking.beginAwaitingWriter();
    }
    void endAwaitingReplication() override {
        globalSlaveTracking.endAwaitingWriter();
    }
    std::vector<BSONObj> membersWrittenTo(const OpTime& op) override {
        return telvo::membersWrittenTo(op);
    }
    OID electionId() override {
        ReplSetView* const replSet = registeredReplSetView();
        return replSet ? replSet->electionId() : OID();
    }

    int indexPrefetchConfig() override {
        ReplSetView* const replSet = registeredReplSetView();
        // Without a view the answer is 0.
        return replSet ? replSet->indexPrefetchConfig() : 0;
    }

    bool isPrimaryOfSeveralMembers() override {
        // Reads the state and the member count from one snapshot, so both belong to the same
        // moment. A primary that is alone in its configuration gives false.
        const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
        return snapshot && snapshot->state == MemberState::kPrimary && snapshot->configMemberCount > 1;
    }
    OpTime lastOtherOpTime() override {
        ReplSetView* const replSet = registeredReplSetView();
        return replSet ? replSet->lastOtherOpTime() : OpTime();
    }
    void stepDown(int seconds) override {
        // Without a view the request is dropped silently.
        if (ReplSetView* const replSet = registeredReplSetView())
            replSet->stepDown(seconds);
    }
    bool setMaintenanceMode(bool inMaintenance) override {
        ReplSetView* const replSet = registeredReplSetView();
        // False can mean that there is no view or that the view itself returned false; the caller
        // cannot tell which.
        return replSet && replSet->setMaintenanceMode(inMaintenance);
    }
};

// Initializing this constant runs the registration during static initialization. The face is
// handed over by unique_ptr, so the registry owns it from then on.
const bool registered = [] {
    setReplicationFace(std::make_unique<ReplicationOfThisNode>());
    return true;
}();

}  // namespace
}  // namespace telvo
