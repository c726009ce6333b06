// FsyncLockObserver: what the request dispatcher asks of the fsync lock, the
// state in which the fsync command holds the server locked against writes
// while its data files are copied: whether the server is locked so, and the
// release of that lock.
//
// The methods of this class are the behaviour of a process whose fsync
// command never locks: the server is never locked against writes and there
// is nothing to release. The commands area derives from it and registers
// its observer at start-up (see HookSlot). Both questions may be asked from
// any thread.
#pragma once

#include <memory>
#include <utility>

#include "telvo/foundation/hook_slot.h"

namespace telvo {

class FsyncLockObserver {
public:
    virtual ~FsyncLockObserver() = default;

    // Whether the server is locked against writes by fsync.
    virtual bool lockedForWriting() {
        return false;
    }

    // Releases the fsync lock and returns once it is gone: true, or false
    // when the server was not locked. Called without any lock held.
    virtual bool releaseFsyncLock() {
        return false;
    }
};

inline FsyncLockObserver& fsyncLockObserver() {
    return hookSlot<FsyncLockObserver>().get();
}

inline std::unique_ptr<FsyncLockObserver> setFsyncLockObserver(std::unique_ptr<FsyncLockObserver> observer) {
    return hookSlot<FsyncLockObserver>().set(std::move(observer));
}

}  // namespace telvo
