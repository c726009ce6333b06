// ConnectionString::connect lives apart from the parsing so that the value
// type does not pull in the connection classes.
#include <memory>

#include "telvo/client/connection_string.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_rs.h"
#include "telvo/client/syncclusterconnection.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

// Opens the client for _type. The local unique_ptr owns it until it is returned, so a failed
// MASTER or SET attempt destroys the client on the way out.
std::unique_ptr<DBClientBase> ConnectionString::connect(std::string& errmsg, double socketTimeout) const {
    switch (_type) {
        case MASTER: {
            auto c = std::make_unique<DBClientConnection>(true, nullptr, 0);
            // Set before connecting, so the timeout is already in place when the connection is
            // opened.
            c->setSoTimeout(socketTimeout);
            LOG(1) << "creating new connection to:" << _servers[0].toString();
            if (!c->connect(_servers[0], errmsg))
                return nullptr;
            LOG(1) << "connected connection!";
            return c;
        }
        case SET: {
            auto set = std::make_unique<DBClientReplicaSet>(_setName, _servers, socketTimeout);
            // This connect takes no errmsg, so the reason is built here from the canonical text.
            if (!set->connect()) {
                errmsg = "connect failed to replica set " + toString();
                return nullptr;
            }
            return set;
        }
        case PAIR:
            errmsg = "connect failed to replica set " + toString();
            return nullptr;
        case SYNC:
            // No connect result is tested here and errmsg is not written; the caller gets a
            // non-null client.
            return std::make_unique<SyncClusterConnection>(_servers, socketTimeout);
        case INVALID:
            // There is no break: the call leaves by throwing, so control does not run on into the
            // CUSTOM case.
            uassertFailed(13421, "trying to connect to invalid ConnectionString");
        case CUSTOM:
            uassertFailed(16335, "custom connection to " + toString() + " specified with no connection hook");
    }
    verify(false);
    return nullptr;
}

}  // namespace telvo
