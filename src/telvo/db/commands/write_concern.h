// Write concerns: how durable a write must be before the client is answered
// (flushed to the journal or the data files, present on some number of
// members or on a named set of them). WriteConcernOptions parses the options
// from a document, validateWriteConcern refuses what this server cannot
// honour, and waitForWriteConcern performs the wait after a write and fills
// a WriteConcernResult, which getLastError puts into its reply.
//
// The journal and data-file part is answered here. What replication knows
// (whether it runs, how far members have read, who has a write, the replica
// set's getLastError defaults) comes from ReplicationFace, whose default
// answers for a server that replicates nothing, so a w of 1 is met at once
// and a w above 1 is refused.
//
// The options and the result are values of one request. waitForWriteConcern
// runs on the request's thread without database locks and may block it;
// the metrics "getLastError.wtime" and "getLastError.wtimeouts" it keeps are
// safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/db/stats/timer_stats.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/status.h"
#include "telvo/util/counter.h"

namespace telvo {

class BSONObjBuilder;

struct WriteConcernOptions {
    enum SyncMode { NONE = 0, FSYNC = 1, JOURNAL = 2 };

    SyncMode syncMode = NONE;
    int wNumNodes = 0;    // members, this one included, that must have the write
    std::string wMode;    // "majority" or a getLastErrorModes mode
    int wTimeout = 0;     // milliseconds; 0 or less waits without limit

    // Fills the fields the document names ("j", "fsync", "w", "wtimeout")
    // and leaves the others; BadValue for j with fsync or a w that is no
    // number or string.
    Status parse(const BSONObj& options);

    // Asks for nothing at all: no sync, no "w" count, no "w" mode ({w: 0}).
    bool isSilent() const {
        return syncMode == NONE && wNumNodes == 0 && wMode.empty();
    }
};

struct WriteConcernResult {
    int syncMillis = -1;   // in the journal commit or data-file flush
    int fsyncFiles = -1;   // data files flushed without a journal
    bool wTimedOut = false;
    int wTime = -1;        // milliseconds waited for replication
    std::vector<BSONObj> writtenTo;  // members known to have the write
    std::string err;       // "timeout" after a timed-out wait

    // "syncMillis", "fsyncFiles", "waited" or "wtime" (each when not
    // negative), "wtimeout", "writtenTo" (null when empty) and "err" (null
    // when empty).
    void appendTo(BSONObjBuilder& b) const;
};

// OK, or BadValue for a j without a journal, a w above 1 on a config server
// or an unreplicated one, or a mode other than "majority" outside a replica
// set.
Status validateWriteConcern(const WriteConcernOptions& options);

// Flushes as the options ask, then waits until op has replicated as asked
// (looking again whenever a member's position advances and at least once a
// millisecond, checking for interruption on every pass);
// WriteConcernFailed when wTimeout ran out, or the status of an exception
// raised while waiting. A null op waits for no replication.
Status waitForWriteConcern(const WriteConcernOptions& options, const OpTime& op, WriteConcernResult* result);

// One event per replication wait entered, and the waits that timed out.
extern TimerStats gleWtimeStats;
extern Counter64 gleWtimeouts;

}  // namespace telvo
