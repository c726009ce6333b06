// What both sides of a chunk migration share: the step timing of one
// migration with its change-log entry (MoveTimingHelper), the test whether a
// document's shard key lies in a chunk's half-open range (isInRange), and
// the in-memory log "migrate" that the migration's log lines are teed to
// (migrateLog: `log() << migrateLog << ...`).
//
// A MoveTimingHelper lives on the stack of the thread that runs the
// migration, exactly as long as the migration routine, and is used by that
// thread only. isInRange is a pure function, safe from any thread.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/ramlog.h"

namespace telvo {

// The RamLog named "migrate". Its class is complete here: a log statement
// tees to it only where the stream sees that a RamLog is a Tee.
extern RamLog* const migrateLog;

// Numbers a migration's steps, shows the current one as the message of the
// thread's current operation, and times each. When it ends it writes one
// change-log entry, "moveChunk." + where, for ns: {min, max, "step <n> of
// <total>": milliseconds for each finished step, then the notes as "note",
// "note1", "note2", ...}. A migration that did not reach its last step gets
// the note "aborted"; the owner's error message, read only at the end, is
// the last note. The entry's failure is logged, never thrown.
class MoveTimingHelper {
public:
    MoveTimingHelper(const std::string& where,
                     const std::string& ns,
                     const BSONObj& min,
                     const BSONObj& max,
                     int total,
                     std::string& errmsg);
    ~MoveTimingHelper();

    MoveTimingHelper(const MoveTimingHelper&) = delete;
    MoveTimingHelper& operator=(const MoveTimingHelper&) = delete;

    // Marks step finished; steps come in order 1, 2, ... up to the total
    // (internal assertions "step == ++_next" and "step <= _total"). The
    // calling thread must have a client.
    void done(int step);

    void note(const std::string& text);

private:
    Timer _timer;
    const std::string _where;
    const std::string _ns;
    int _next = 0;
    const int _total;
    int _noteCount = 0;
    std::string& _errmsg;
    BSONObjBuilder _details;
};

// Whether obj's shard key under shardKeyPattern lies in [min, max), keys and
// bounds compared as documents with their field names and no ordering.
// UserException 13334 when the key is 512 bytes or more.
bool isInRange(const BSONObj& obj, const BSONObj& min, const BSONObj& max, const BSONObj& shardKeyPattern);

}  // namespace telvo
