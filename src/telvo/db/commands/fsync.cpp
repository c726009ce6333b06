// The fsync lock's part of the journal: every commit cycle of the journal
// thread holds the fsync files mutex, registered at start-up.
#include "telvo/db/commands/fsync.h"

#include "telvo/db/dur/dur.h"

namespace telvo {
namespace {

const bool fsyncFilesMutexRegistered = [] {
    dur::setCommitCycleMutex(&fsyncFilesMutex());
    return true;
}();

}  // namespace
}  // namespace telvo
