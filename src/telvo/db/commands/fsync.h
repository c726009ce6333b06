// The fsync lock's files mutex. The fsync lock's worker holds it for as long
// as the data files are locked for a snapshot; the journal thread takes it
// before the global lock at the start of each commit cycle, so no journal
// commit touches the data files while they are locked.
//
// One process-wide mutex, built on first use and never destroyed. Lock
// order: this mutex, then the global lock.
#pragma once

#include "telvo/foundation/mutex.h"

namespace telvo {

inline mutex& fsyncFilesMutex() {
    static mutex* const filesMutex = new mutex("fsyncFilesMutex");
    return *filesMutex;
}

}  // namespace telvo
