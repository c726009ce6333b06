// DistLockTry: one try to take a distributed lock, held for a scope. The
// constructor tries once, without re-entry and without waiting, and keeps
// the lock document the try returned; while the lock was got, destroying
// the holder releases it with that document. A LockException of the try
// leaves the constructor. Used by the thread that made it.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class DistributedLockFace;

class DistLockTry {
public:
    // lock outlives the holder.
    DistLockTry(DistributedLockFace* lock, const std::string& why);
    // Releases a got lock. Never throws: a holder without a lock document
    // to release with, or a failed release, is logged and the lock is left
    // to expire on the config servers.
    ~DistLockTry();
    DistLockTry(const DistLockTry&) = delete;
    DistLockTry& operator=(const DistLockTry&) = delete;

    bool got() const {
        return _got;
    }
    // The lock document of the try: this holder's when got, else the
    // current holder's.
    const BSONObj& other() const {
        return _other;
    }
    const std::string& why() const {
        return _why;
    }

private:
    DistributedLockFace* const _lock;
    bool _got = false;
    BSONObj _other;
    std::string _why;
};

}  // namespace telvo
