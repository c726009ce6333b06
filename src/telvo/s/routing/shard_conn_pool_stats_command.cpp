// The "shardConnPoolStats" command: the shard connection pool's statistics,
// then every thread's own connections ("threads"). Runs on any database
// without a lock, on a secondary too; it needs the connPoolStats action on
// the cluster.
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connpool.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/commands/commands.h"
#include "telvo/s/routing/shard_connection.h"

namespace telvo {
namespace {

class ShardedPoolStats final : public Command {
public:
    ShardedPoolStats() : Command("shardConnPoolStats", {.lock = LockType::kNone, .slaveOk = true}) {}

    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        shardConnectionPool().appendInfo(result);
        activeClientConnections().appendInfo(result);
        return true;
    }
    void help(std::ostream& help) const override {
        help << "stats about the shard connection pool";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::connPoolStats));
    }
};

ShardedPoolStats shardedPoolStats;

}  // namespace
}  // namespace telvo
