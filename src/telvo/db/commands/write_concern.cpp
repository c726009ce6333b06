/*
 * Turns a client's durability options into a check, a wait and a reply. parse reads the document,
 * validateWriteConcern refuses what this node cannot do, and waitForWriteConcern first syncs
 * locally, then polls ReplicationFace until enough members have the write, the time-out passes or
 * an exception ends the wait. The result it fills reaches the reply through appendTo. Validation
 * belongs before the wait, which does not repeat those checks.
 */
#include "telvo/db/commands/write_concern.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/util/mmap.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

TimerStats gleWtimeStats;
Counter64 gleWtimeouts;

namespace {

ServerStatusMetricField<TimerStats> gleWtimeStatsDisplay("getLastError.wtime", &gleWtimeStats);
ServerStatusMetricField<Counter64> gleWtimeoutsDisplay("getLastError.wtimeouts", &gleWtimeouts);

// The longest pause between two looks at how far the members have read; a
// pause also ends as soon as a member's position advances.
constexpr std::chrono::milliseconds kReplicationPollInterval{1};

// A number option as a 32-bit int: a double truncated toward zero, an
// integer by its low 32 bits; anything else is 0.
int writeConcernNumber(const BSONElement& e) {
    switch (e.type()) {
        case NumberDouble:
            return truncateDoubleToInt(e.numberDouble());
        case NumberInt:
        case NumberLong:
            // 4294967298, which is 2^32 + 2, becomes 2; the step through unsigned keeps the low
            // bits, and -2 comes back as -2.
            return static_cast<int>(static_cast<unsigned int>(e.numberLong()));
        default:
            return 0;
    }
}

// Whether the write concern asks op to reach other members, on a node that
// counts them.
bool awaitsReplication(const WriteConcernOptions& options, const OpTime& op, ReplicationFace& replication) {
    if (op.isNull())
        return false;
    // This node already has the write and counts as one member, so w: 1 needs nobody else; a
    // negative w ends here too.
    if (options.wNumNodes <= 1 && options.wMode.empty())
        return false;
    if (!replication.isReplicating() || serverGlobalParams.configsvr)
        return false;
    // Under master/slave replication, majority is taken as met without asking the slaves; another
    // mode or a count above 1 still waits.
    return !(replication.mode() == ReplicationMode::kMasterSlave && options.wMode == "majority");
}

}  // namespace

Status WriteConcernOptions::parse(const BSONObj& options) {
    const bool j = options.getField("j").trueValue();
    const bool fsync = options.getField("fsync").trueValue();
    if (j && fsync)
        return Status(ErrorCode::BadValue, "fsync and j options cannot be used together");
    if (j)
        syncMode = JOURNAL;
    if (fsync)
        syncMode = FSYNC;

    const BSONElement w = options.getField("w");
    switch (w.type()) {
        case EOO:
        case Undefined:
        case Null:
            break;
        case NumberDouble:
        case NumberInt:
        case NumberLong:
            wNumNodes = writeConcernNumber(w);
            break;
        case String:
            wMode = w.valuestr();
            break;
        default:
            return Status(ErrorCode::BadValue, "w has to be a number or a string");
    }
    wTimeout = writeConcernNumber(options.getField("wtimeout"));
    return Status::OK();
}

void WriteConcernResult::appendTo(BSONObjBuilder& b) const {
    if (syncMillis >= 0)
        b.append("syncMillis", syncMillis);
    if (fsyncFiles >= 0)
        b.append("fsyncFiles", fsyncFiles);
    // After 5 ms a met wait reports wtime: 5, a timed-out one waited: 5 along with wtimeout; at -1
    // no replication wait took place and neither appears.
    if (wTime >= 0)
        b.append(wTimedOut ? "waited" : "wtime", wTime);
    if (wTimedOut)
        b.append("wtimeout", true);
    if (writtenTo.empty()) {
        b.appendNull("writtenTo");
    } else {
        BSONArrayBuilder members(b.subarrayStart("writtenTo"));
        for (const BSONObj& member : writtenTo)
            members.append(member);
        members.done();
    }
    if (err.empty())
        b.appendNull("err");
    else
        b.append("err", err);
}

Status validateWriteConcern(const WriteConcernOptions& options) {
    if (options.syncMode == WriteConcernOptions::JOURNAL && !getDur().isDurable())
        return Status(ErrorCode::BadValue, "cannot use 'j' option when a host does not have journaling enabled");
    ReplicationFace& replication = replicationFace();
    const bool configServer = serverGlobalParams.configsvr;
    if ((configServer || !replication.isReplicating()) && options.wNumNodes > 1) {
        return Status(ErrorCode::BadValue,
                      std::string("cannot use 'w' > 1 ") +
                          (configServer ? "on a config server host" : "when a host is not replicated"));
    }
    // Asks for set membership, not just replication, so a master/slave node refuses a named mode
    // such as dc as well, while majority passes this check on any node.
    if (!replication.isReplicaSetMember() && !options.wMode.empty() && options.wMode != "majority") {
        return Status(ErrorCode::BadValue, "cannot use non-majority 'w' mode " + options.wMode +
                                               " when a host is not a member of a replica set");
    }
    return Status::OK();
}

// Fills result without clearing it first: err and wTimedOut are set only on a time-out, so a
// reused object could carry them over from an earlier wait.
Status waitForWriteConcern(const WriteConcernOptions& options, const OpTime& op, WriteConcernResult* result) {
    ReplicationFace& replication = replicationFace();
    const bool replicated = awaitsReplication(options, op, replication);
    // Counted from the start, so that the write goes downstream while the
    // journal commits it.
    std::optional<ReplicationFace::AwaitingWriter> awaiting;
    // Being a local, it ends the count on every way out, an exception from the journal commit
    // included.
    if (replicated)
        awaiting.emplace(replication);
    const Timer syncTimer;
    switch (options.syncMode) {
        case WriteConcernOptions::JOURNAL:
            getDur().awaitCommit();
            break;
        case WriteConcernOptions::FSYNC:
            if (getDur().isDurable())
                getDur().awaitCommit();
            else
                result->fsyncFiles = TelvoFile::flushAll(true);
            break;
        case WriteConcernOptions::NONE:
            break;
    }
    result->syncMillis = static_cast<int>(syncTimer.millis());
    if (!replicated)
        return Status::OK();

    // Started after the sync, so neither wtime nor the time-out includes time spent on the journal
    // or the flush.
    TimerStatsScope waitScope(&gleWtimeStats);
    Status status = Status::OK();
    try {
        while (true) {
            // Read before the members are asked: an advance between the question and the pause
            // then differs from progressSeen and ends the pause at once, instead of going
            // unnoticed until the interval is over.
            const std::uint64_t progressSeen = replication.replicationProgress();
            const bool done = options.wNumNodes > 0 ? replication.replicatedToNum(op, options.wNumNodes)
                                                    : replication.opReplicatedEnough(op, options.wMode);
            if (done)
                break;
            // Tested only after the members were asked, so a write that has arrived counts as met
            // even when the limit has passed.
            if (options.wTimeout > 0 && waitScope.millis() >= options.wTimeout) {
                gleWtimeouts.increment();
                result->err = "timeout";
                result->wTimedOut = true;
                status = Status(ErrorCode::WriteConcernFailed, "waiting for replication timed out");
                break;
            }
            replication.waitForReplicationProgress(progressSeen, kReplicationPollInterval);
            killCurrentOp.checkForInterrupt();
        }
    } catch (const AssertionException& e) {
        // Interruption and errors from the replication face, such as an unknown mode, end up here;
        // the wait's figures are still filled in below, but err is not set.
        status = e.toStatus();
    }
    result->writtenTo = replication.membersWrittenTo(op);
    result->wTime = waitScope.recordMillis();
    return status;
}

}  // namespace telvo
