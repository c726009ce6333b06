/*
 * Answers write concerns for a server that replicates nothing: validation refuses what would need
 * other members, and the wait comes down to a local journal commit or flush whose duration goes
 * into the result.
 */
#include "telvo/db/commands/write_concern_hook.h"

#include "telvo/db/dur/dur.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/timer.h"
#include "telvo/util/mmap.h"

namespace telvo {

Status WriteConcernHook::validateWriteConcern(const WriteConcernOptions& options) {
    if (options.syncMode == WriteConcernOptions::JOURNAL && !getDur().isDurable())
        return Status(ErrorCode::BadValue, "cannot use 'j' option when a host does not have journaling enabled");
    if (options.wNumNodes > 1)
        return Status(ErrorCode::BadValue, "cannot use 'w' > 1 when a host is not replicated");
    // A lone node is its own majority, so that mode passes while one such as dc is refused.
    if (!options.wMode.empty() && options.wMode != "majority") {
        return Status(ErrorCode::BadValue, "cannot use non-majority 'w' mode " + options.wMode +
                                               " when a host is not a member of a replica set");
    }
    return Status::OK();
}

Status WriteConcernHook::waitForWriteConcern(const WriteConcernOptions& options, const OpTime& op,
                                             WriteConcernResult* result) {
    (void)op;
    const Timer syncTimer;
    if (options.syncMode == WriteConcernOptions::JOURNAL) {
        getDur().awaitCommit();
    } else if (options.syncMode == WriteConcernOptions::FSYNC) {
        // With a journal, a commit takes the place of the flush and fsyncFiles is left untouched.
        if (getDur().isDurable())
            getDur().awaitCommit();
        else
            result->fsyncFiles = TelvoFile::flushAll(true);
    }
    result->syncMillis = static_cast<int>(syncTimer.millis());
    return Status::OK();
}

}  // namespace telvo
