// The "resync" command: makes a stale replica start again from scratch. On
// a master/slave slave whose replication has halted it drops the
// replicated databases and clones them again from every source ("force"
// does so while replication still runs); on a replica-set secondary it
// asks the member to drop its oplog and sync all data again. A primary
// refuses. It runs under the global write lock, which it releases only
// while it waits for the slave thread's pass to end.
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/repl/master_slave/master_slave.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view.h"

namespace telvo {
namespace {

class CmdResync final : public Command {
public:
    CmdResync()
        : Command("resync", {.lock = LockType::kWrite, .lockGlobally = true, .adminOnly = true, .slaveOk = true}) {}

    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement forceElement = cmdObj.getField("force");
        const bool force = forceElement.type() == Bool && forceElement.boolean();

        if (replSettings.usingReplSets()) {
            ReplSetView* const rs = theReplSet.load();
            if (!rs) {
                errmsg = "the replica set is not yet initialized";
                return false;
            }
            if (rs->isPrimary()) {
                errmsg = "primaries cannot resync";
                return false;
            }
            return rs->resync(errmsg);
        }

        if (force) {
            if (!waitForSyncToFinish(errmsg))
                return false;
            setReplAllDead("resync forced");
        }
        if (!replAllDead()) {
            errmsg = "not dead, no need to resync";
            return false;
        }
        if (!waitForSyncToFinish(errmsg))
            return false;
        resyncAllSources("client");
        result.append("info", "triggered resync for all sources");
        return true;
    }
    void help(std::ostream& help) const override {
        help << "resync (from scratch) a stale slave or replica set secondary node.\n";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::resync));
    }
} cmdResync;

}  // namespace
}  // namespace telvo
