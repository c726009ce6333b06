// connPoolSync and connPoolStats: the process-wide outgoing connection pool
// probed or described. Both take no lock, may run on any member and ask for
// their own action on the cluster resource.
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connpool.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/commands/lock_free_commands.h"

namespace telvo {
namespace {

class PoolFlushCmd final : public ClusterActionCommand {
public:
    PoolFlushCmd() : ClusterActionCommand("connPoolSync", ActionType::connPoolSync, {.oldName = "connpoolsync"}) {}
    void help(std::ostream& help) const override {
        help << "internal";
    }
    // Probes every idle pooled connection; those whose probe fails are gone
    // afterwards. Answers ok also then.
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        globalConnectionPool().flush();
        return true;
    }
};

class PoolStats final : public ClusterActionCommand {
public:
    PoolStats() : ClusterActionCommand("connPoolStats", ActionType::connPoolStats) {}
    void help(std::ostream& help) const override {
        help << "stats about connection pool";
    }
    // The two counters are read without a lock: they need not belong to the
    // same instant.
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        globalConnectionPool().appendInfo(result);
        result.append("numDBClientConnection", DBClientConnection::getNumConnections());
        result.append("numAScopedConnection", static_cast<int>(AScopedConnection::liveCount.load()));
        return true;
    }
};

PoolFlushCmd poolFlushCmd;
PoolStats poolStatsCmd;

}  // namespace
}  // namespace telvo
