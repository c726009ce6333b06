#include "telvo/s/routing/dist_lock_try.h"

#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/distributed_lock_face.h"

namespace telvo {

DistLockTry::DistLockTry(DistributedLockFace* lock, const std::string& why) : _lock(lock), _why(why) {
    _got = _lock->lock_try(why, false, &_other, 0);
}

DistLockTry::~DistLockTry() {
    if (!_got)
        return;
    // A destructor that threw here, as a check of the lock document once
    // did, ended the process whenever the scope was left by an exception,
    // and otherwise hid the scope's own result.
    if (_other.isEmpty()) {
        error() << "distributed lock taken for " << _why
                << " has no lock document to release it with: ! _other.isEmpty()";
        return;
    }
    try {
        _lock->unlock(_other);
    } catch (const DBException& e) {
        warning() << "could not release distributed lock taken for " << _why << causedBy(e);
    } catch (const std::exception& e) {
        warning() << "could not release distributed lock taken for " << _why << causedBy(e);
    }
}

}  // namespace telvo
