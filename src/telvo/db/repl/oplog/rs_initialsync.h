// What initial sync lets its callers change: how it pauses between its
// steps. The replica-set object's side is declared in rs.h.
#pragma once

#include "telvo/foundation/registered_hook.h"

namespace telvo {

// How initial sync pauses (seconds): after an early end (15 without a
// source, a connection or the source's oplog; 300 after a failed copy; 5
// after a failed oplog replay) and after a failed attempt (30). sleepsecs
// unless another is installed.
using InitialSyncSleep = void (*)(int seconds);
RegisteredHook<InitialSyncSleep>& initialSyncSleep();

}  // namespace telvo
