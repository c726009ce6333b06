// VersionManager: what the sharding catalog does to keep a connection to a
// shard at the collection versions the router holds. The connection code
// asks it whether a connection is versionable at all, to prepare a new
// connection, to check (and set) a connection's version for a namespace,
// and to reset a connection's versions before it is given up. The default
// manager switches versioning off: it calls no connection versionable, sets
// up, resets and verifies no version, and finds every namespace's
// configuration. It is what this server runs with: neither the catalog nor
// any other area of the server registers a manager. Only code that plays the
// router of a sharded cluster installs one (setVersionManager), as tests do
// with a ScopedHook.
//
// Every call is safe from any thread; each works on the connection it is
// given, which its caller holds.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/hook_slot.h"

namespace telvo {

class DBClientBase;
class ShardConnection;

class VersionManager {
public:
    virtual ~VersionManager() = default;

    virtual bool isVersionableCB(DBClientBase* conn) {
        (void)conn;
        return false;
    }
    // Prepares a new connection of the shard pool; false, with the shard's
    // answer in result, when it could not. The sharding connection hook's
    // account of this call names it initShardVersionCB.
    virtual bool initConnectionCB(DBClientBase* conn, BSONObj& result) {
        (void)conn;
        (void)result;
        return false;
    }
    // Whether a version was set on the connection for ns.
    virtual bool checkShardVersionCB(DBClientBase* conn, const std::string& ns, bool authoritative,
                                     int tryNumber) {
        (void)conn;
        (void)ns;
        (void)authoritative;
        (void)tryNumber;
        return false;
    }
    virtual bool checkShardVersionCB(ShardConnection* conn, bool authoritative, int tryNumber) {
        (void)conn;
        (void)authoritative;
        (void)tryNumber;
        return false;
    }
    virtual void resetShardVersionCB(DBClientBase* conn) {
        (void)conn;
    }
    // Asks the config servers again whether ns's database is known: false
    // when it has no configuration. Without sharding every namespace counts
    // as found.
    virtual bool refreshNamespaceCB(const std::string& ns) {
        (void)ns;
        return true;
    }
};

inline VersionManager& versionManager() {
    return hookSlot<VersionManager>().get();
}

// Installs manager (null: the default) and returns the one it replaces.
inline std::unique_ptr<VersionManager> setVersionManager(std::unique_ptr<VersionManager> manager) {
    return hookSlot<VersionManager>().set(std::move(manager));
}

}  // namespace telvo
