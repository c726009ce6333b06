// BackgroundSyncInterface: the face of the buffer into which the background
// fetcher copies its sync source's oplog, as the appliers read it. The
// appliers peek at the first entry, consume it once they have taken it into
// a batch, and wait briefly for more when the buffer is empty; the entries
// are shared, never copied. The fetcher implements it; tests feed their own.
// peek, consume and waitForMore are called by the applier's thread alone;
// getSyncTarget from any thread.
//
// notifyBackgroundSync: what the appliers call after they wrote entries to
// the local oplog, so that the fetcher and its position reporter learn of
// the new position. The fetcher registers the notifier when it is built;
// until then the call does nothing. Safe from any thread.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/registered_hook.h"

namespace telvo {

class Member;

namespace replset {

class BackgroundSyncInterface {
public:
    virtual ~BackgroundSyncInterface() = default;

    // Copies the first entry into op without removing it; false when the
    // buffer is empty.
    virtual bool peek(BSONObj* op) = 0;
    // Removes the first entry (waiting while the buffer is empty).
    virtual void consume() = 0;
    // The member the fetcher reads from; null when none.
    virtual const Member* getSyncTarget() = 0;
    // Returns once the buffer holds an entry, or after at most 1 second.
    virtual void waitForMore() = 0;
};

using BackgroundSyncNotifier = void (*)();

// The notifier the fetcher registered; null while none is.
RegisteredHook<BackgroundSyncNotifier>& backgroundSyncNotifier();

inline void notifyBackgroundSync() {
    if (const BackgroundSyncNotifier notify = backgroundSyncNotifier().get())
        notify();
}

}  // namespace replset
}  // namespace telvo
