// The commit job: what the next group commit of the journal writes. Each
// thread buffers the write intents it declares; the buffer is handed to the
// commit job before the thread gives up a write lock, so that a commit never
// misses a write made under a lock it has since released.
//
// drainThreadIntents acts on the calling thread's own buffer only.
#pragma once

namespace telvo::dur {

// Hands the calling thread's buffered write intents to the commit job. The
// lock layer calls it whenever a thread releases 'w' or 'W'.
void drainThreadIntents();

}  // namespace telvo::dur
