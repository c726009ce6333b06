// DistributedLockFace: one named lock that the config servers keep for the
// whole cluster, as the routing layer takes it. The shards take the lock
// named after a collection's namespace for each split and migration of its
// chunks; the router takes the same lock to drop the collection. The
// sharding catalog makes these locks (CatalogFace::makeDistributedLock).
//
// Destroying a lock object frees only the object: it sends nothing to the
// config servers and does not release a lock taken through it (unlock
// does). One lock object is used by one thread.
//
// LockException is the DBException of distributed-lock failures.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// The failures of the lock machinery itself, apart from other errors of the
// config servers: callers of the lock catch this class.
class LockException : public DBException {
public:
    LockException(const std::string& msg, int code) : DBException(msg, code) {}
};

class DistributedLockFace {
public:
    virtual ~DistributedLockFace() = default;

    // One try to take the lock for the reason why; timeoutSeconds is the
    // socket time-out of the config-server connection (0: none). other
    // receives the current lock document: this holder's when the lock was
    // taken, another holder's otherwise. True when the lock was taken;
    // LockException when the lock machinery failed.
    virtual bool lock_try(const std::string& why, bool reenter, BSONObj* other, double timeoutSeconds) = 0;

    // Releases the lock that lockDoc, the document kept from lock_try,
    // describes.
    virtual void unlock(const BSONObj& lockDoc) = 0;
};

}  // namespace telvo
