// Replication's observer of the catalog's writes, registered at start-up:
// every write is reported to the process's authorization manager, which
// keeps its role graph and user cache current with the stored users and
// roles; the oplog writer learns of closing databases, a replica-set member is
// asked whether it accepts writes, and replica sets are active while the
// process is a member. The writes themselves are logged as the catalog's
// default logs them: no oplog entry is written.
#include "telvo/db/catalog/replication_observer.h"

#include <memory>

#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/repl/is_master.h"
#include "telvo/db/repl/oplog.h"
#include "telvo/db/repl/rs.h"

namespace telvo {
namespace {

class ReplicationObserverOfThisNode final : public ReplicationObserver {
public:
    void logOp(const char* op, const char* ns, const BSONObj& obj, const BSONObj* o2, bool* b, bool fromMigrate,
               const BSONObj* fullObj) override {
        ReplicationObserver::logOp(op, ns, obj, o2, b, fromMigrate, fullObj);
        if (AuthorizationManager* const authzManager = getGlobalAuthorizationManagerIfInstalled())
            authzManager->logOp(op, ns, obj, o2, b);
    }
    void oplogCheckCloseDatabase(Database* db) override {
        ::telvo::oplogCheckCloseDatabase(db);
    }
    bool isMasterForDatabase(StringData dbname) override {
        return ::telvo::isMasterForDatabase(dbname);
    }
    bool isReplSetMember() override {
        return theReplSet != nullptr;
    }
};

const bool registered = [] {
    setReplicationObserver(std::make_unique<ReplicationObserverOfThisNode>());
    return true;
}();

}  // namespace
}  // namespace telvo
