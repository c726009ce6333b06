// DonorMigrationFace: what the sharding state asks of the donor side of a
// chunk migration. setShardVersion and the write commands' stale-version
// path hold back while a migration out of this shard is in its critical
// section.
//
// The donor migration state registers its face once, from a static object at
// start-up (setDonorMigrationFace); the defaults are those of a process in
// which no migration runs: never in a critical section. Every method may be called from any thread;
// waitTillNotInCriticalSection blocks and is called with no lock held.
#pragma once

#include <memory>
#include <utility>

#include "telvo/foundation/hook_slot.h"

namespace telvo {

class DonorMigrationFace {
public:
    virtual ~DonorMigrationFace() = default;

    virtual bool getInCriticalSection() {
        return false;
    }
    // Waits at most maxSecondsToWait for the critical section to end; true
    // when it is (or became) off.
    virtual bool waitTillNotInCriticalSection(int maxSecondsToWait) {
        (void)maxSecondsToWait;
        return true;
    }
};

inline DonorMigrationFace& donorMigrationFace() {
    return hookSlot<DonorMigrationFace>().get();
}

// Installs face (null: the default again) and returns the one it replaces.
inline std::unique_ptr<DonorMigrationFace> setDonorMigrationFace(std::unique_ptr<DonorMigrationFace> face) {
    return hookSlot<DonorMigrationFace>().set(std::move(face));
}

}  // namespace telvo
