// The notice that a B-tree bucket is about to be freed, for whoever keeps
// positions inside buckets: the index cursors register their handler once at
// start-up, from a static object, and forget a position in that bucket; the
// B-tree's deletes notify before the bucket's space can be reused. With no
// handler registered a notice does nothing.
//
// Registering and notifying are safe from any thread.
#pragma once

#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/registered_hook.h"

namespace telvo {

using BucketAboutToBeFreedHandler = void (*)(const DiskLoc& bucket);

namespace bucket_free_detail {
inline constinit RegisteredHook<BucketAboutToBeFreedHandler> handler;
}  // namespace bucket_free_detail

// Installs handler (null: none) and returns the one it replaces.
inline BucketAboutToBeFreedHandler setBucketAboutToBeFreedHandler(BucketAboutToBeFreedHandler handler) {
    return bucket_free_detail::handler.set(handler);
}

inline void notifyBucketAboutToBeFreed(const DiskLoc& bucket) {
    if (const BucketAboutToBeFreedHandler handler = bucket_free_detail::handler.get())
        handler(bucket);
}

}  // namespace telvo
