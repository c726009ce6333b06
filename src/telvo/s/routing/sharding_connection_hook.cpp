#include "telvo/s/routing/sharding_connection_hook.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/auth/audit.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/security_key.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/version_manager.h"

namespace telvo {
namespace {

// The post-command hook of shard connections: the replies of commands need
// no treatment here.
void postCommandNoOpHook(const BSONObj& reply, const std::string& serverAddress) {
    (void)reply;
    (void)serverAddress;
}

// A process without an authorization manager enforces no authentication,
// so its connections authenticate to nobody.
bool authIsEnabled() {
    const AuthorizationManager* const manager = getGlobalAuthorizationManagerIfInstalled();
    return manager && manager->isAuthEnabled();
}

}  // namespace

void ShardingConnectionHook::onCreate(DBClientBase* conn) {
    if (authIsEnabled()) {
        LOG(2) << "calling onCreate auth for " << conn->toString();
        uassert(15847, "can't authenticate to server " + conn->getServerAddress(),
                authenticateInternalUser(conn));
    }

    if (_shardedConnections) {
        if (versionManager().isVersionableCB(conn)) {
            BSONObj result;
            if (!versionManager().initConnectionCB(conn, result)) {
                const BSONElement errmsg = result.getField("errmsg");
                uassertFailed(15907, "could not initialize sharding on connection " + conn->toString() +
                                         causedBy(errmsg.type() == String
                                                      ? errmsg.str()
                                                      : "unknown failure : " + result.toString()));
            }
        } else {
            std::string errMsg;
            if (!initWireVersion(conn, &errMsg))
                uassertFailed(17363, errMsg);
        }
        conn->setPostRunCommandHook(postCommandNoOpHook);
    }

    conn->setRunCommandHook(auditNoOpHook);
}

void ShardingConnectionHook::onDestroy(DBClientBase* conn) {
    if (_shardedConnections && versionManager().isVersionableCB(conn))
        versionManager().resetShardVersionCB(conn);
}

bool initWireVersion(DBClientBase* conn, std::string* errMsg) {
    BSONObj response;
    if (!conn->runCommand("admin", BSONObjBuilder().append("isMaster", 1).obj(), response)) {
        *errMsg = "Failed to determine wire version for internal connection: " + response.toString();
        return false;
    }
    if (response.hasFieldNamed("minWireVersion") && response.hasFieldNamed("maxWireVersion"))
        conn->setWireVersions(response.getField("minWireVersion").numberInt(),
                             response.getField("maxWireVersion").numberInt());
    return true;
}

}  // namespace telvo
