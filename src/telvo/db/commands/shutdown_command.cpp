// The shutdown command: ends the process through the orderly exit. On the
// primary of a replica set with other members it first waits, unless forced,
// for a secondary within ten seconds of its oplog, steps down and gives the
// secondaries up to a minute to catch up; what it asks of replication goes
// through ReplicationFace. A successful shutdown never replies.
#include <cstdint>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

constexpr std::int64_t kCloseEnoughSeconds = 10;
constexpr std::int64_t kCatchUpSeconds = 60;
constexpr int kStepDownSeconds = 120;
constexpr int kShutdownLockTimeoutMillis = 120000;

// How many seconds the other members' newest operation trails this
// member's last written one. Signed and 64-bit: a secondary whose clock runs
// ahead gives a negative lag, which counts as caught up, where an unsigned
// 32-bit difference would wrap to a huge lag and block the shutdown.
std::int64_t secondaryLagSeconds(ReplicationFace& replication) {
    return static_cast<std::int64_t>(replication.lastWrittenOpTime().getSecs()) -
           static_cast<std::int64_t>(replication.lastOtherOpTime().getSecs());
}

// The wait of a primary for its secondaries; false with the reply filled
// when none came within ten seconds by the deadline.
bool waitForCloseSecondary(const BSONObj& cmdObj, std::string& errmsg, BSONObjBuilder& result) {
    ReplicationFace& replication = replicationFace();
    const std::int64_t start = static_cast<std::int64_t>(curTimeMicros64() / 1000000);
    std::int64_t now = start;
    std::int64_t deadline = now;
    const BSONElement timeout = cmdObj.getField("timeoutSecs");
    if (!timeout.eoo())
        deadline += timeout.isNumber() ? timeout.numberLong() : 0;

    std::int64_t lag = secondaryLagSeconds(replication);
    while (now <= deadline && lag > kCloseEnoughSeconds) {
        sleepsecs(1);
        ++now;
        lag = secondaryLagSeconds(replication);
    }
    if (lag > kCloseEnoughSeconds) {
        errmsg = "no secondaries within 10 seconds of my optime";
        result.append("closest", static_cast<int>(replication.lastOtherOpTime().getSecs()));
        result.append("difference", static_cast<long long>(lag));
        return false;
    }

    replication.stepDown(kStepDownSeconds);
    log() << "waiting for secondaries to catch up";
    // A secondary at or past the last operation has caught up; one whose
    // clock runs ahead must not hold the shutdown for the whole minute.
    const OpTime lastOp = replication.lastWrittenOpTime();
    OpTime other = replication.lastOtherOpTime();
    while (other < lastOp && now - start < kCatchUpSeconds) {
        other = replication.lastOtherOpTime();
        ++now;
        sleepsecs(1);
    }
    return true;
}

[[noreturn]] void shutdownHelper() {
    if (Client* const client = currentClient())
        client->shutdown();
    log() << "terminating, shutdown command received";
    dbexit(0, "shutdown called");
    // dbexit returns only for a service stop, which this exit code is not.
    fassertFailed(17434);
}

class CmdShutdown final : public Command {
public:
    CmdShutdown() : Command("shutdown", {.lock = LockType::kNone, .adminOnly = true, .slaveOk = true}) {}
    bool requiresLocalHostWithoutAuth(const BSONObj&) const override {
        return true;
    }
    void help(std::ostream& help) const override {
        help << "shutdown the database.  must be ran against admin db and "
             << "either (1) ran from localhost or (2) authenticated. If "
             << "this is a primary in a replica set and there is no member "
             << "within 10 seconds of its optime, it will not shutdown "
             << "without force : true.  You can also specify timeoutSecs : "
             << "N to wait N seconds for other members to catch up.";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::shutdown));
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const bool force = cmdObj.getField("force").trueValue();
        if (!force && replicationFace().isPrimaryOfSeveralMembers() &&
            !waitForCloseSecondary(cmdObj, errmsg, result))
            return false;
        const GlobalWriteTry lock(kShutdownLockTimeoutMillis);
        uassert(13455, "dbexit timed out getting lock", lock.got());
        shutdownHelper();
    }
} cmdShutdown;

}  // namespace
}  // namespace telvo
