// ShardingConnectionHook: the connection-pool hook that makes pooled
// connections fit for cluster use. On each connection a pool creates it
// authenticates as the internal cluster user when authentication is on;
// with sharded connections (the hook of the shard connection pool) it then
// lets the version manager prepare the connection, or, for a connection the
// version manager does not version, learns the server's wire-version range
// with isMaster; last it installs the connection's per-command hooks. When
// the shard pool destroys a versionable connection the hook resets its
// shard versions.
//
// A hook keeps no state beyond its flag; one instance serves every thread
// of its pool, and it is never destroyed once a pool holds it.
#pragma once

#include <string>

#include "telvo/client/connpool.h"

namespace telvo {

class ShardingConnectionHook : public DBConnectionHook {
public:
    explicit ShardingConnectionHook(bool shardedConnections) : _shardedConnections(shardedConnections) {}

    // UserException 15847 when internal authentication is refused, 15907
    // when the version manager cannot prepare the connection, 17363 when
    // the isMaster probe fails; the hooks are then not installed, and the
    // pool deletes the connection.
    void onCreate(DBClientBase* conn) override;
    void onDestroy(DBClientBase* conn) override;

private:
    const bool _shardedConnections;
};

// Runs {isMaster: 1} on "admin" and records the reply's "minWireVersion"
// and "maxWireVersion" on conn when both are present. False, with
// errMsg "Failed to determine wire version for internal connection: <reply>",
// when the command fails; a network failure propagates.
bool initWireVersion(DBClientBase* conn, std::string* errMsg);

}  // namespace telvo
