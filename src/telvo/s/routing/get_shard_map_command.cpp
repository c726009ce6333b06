// The "getShardMap" command: the shard registry's key table, every key with
// the address text of its shard, in key order. Runs on the admin database
// without a lock, on a secondary too; it needs the getShardMap action on the
// cluster.
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/commands/commands.h"
#include "telvo/s/routing/shard.h"

namespace telvo {
namespace {

class CmdGetShardMap final : public Command {
public:
    CmdGetShardMap() : Command("getShardMap", {.lock = LockType::kNone, .adminOnly = true, .slaveOk = true}) {}

    bool run(const std::string&, BSONObj&, int, std::string& errmsg, BSONObjBuilder& result, bool) override {
        return shardRegistry.getShardMap(result, errmsg);
    }
    void help(std::ostream& help) const override {
        help << "internal";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::getShardMap));
    }
};

CmdGetShardMap cmdGetShardMap;

}  // namespace
}  // namespace telvo
