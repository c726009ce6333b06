// WriteConcernOptions: how durable a write must be before its client is
// answered (flushed to the journal or the data files, present on a number of
// members or on a named set of them), parsed from a write-concern document.
// WriteConcernResult: what a wait for those options found. Both are plain
// values for one request, used by one thread.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"

namespace telvo {

struct WriteConcernOptions {
    enum SyncMode { NONE, FSYNC, JOURNAL };

    // Fills the fields the document names and leaves the others: "j" and
    // "fsync" by their truth values (both true: BadValue "fsync and j options
    // cannot be used together"), "w" a number (truncated; integers by their
    // low 32 bits) or a string (else BadValue "w has to be a number or a
    // string"), "wtimeout" a number in milliseconds (0 otherwise).
    Status parse(const BSONObj& document);

    // Asks for nothing at all: no sync, no "w" count, no "w" mode ({w: 0}).
    bool isSilent() const {
        return syncMode == NONE && wNumNodes == 0 && wMode.empty();
    }

    SyncMode syncMode = NONE;
    // Members, this one included, that must have the write.
    int wNumNodes = 0;
    // "majority" or the name of a configured mode.
    std::string wMode;
    // Milliseconds to wait for replication; 0 or less waits without limit.
    int wTimeout = 0;
};

struct WriteConcernResult {
    int syncMillis = -1;
    int fsyncFiles = -1;
    bool wTimedOut = false;
    int wTime = -1;
    std::vector<BSONObj> writtenTo;
    std::string err;
};

}  // namespace telvo
