// RangeDeleterEnv: every piece of database work the range deleter
// (range_deleter.h) needs, behind one interface, so that the deleter's
// queueing, cursor waiting and worker logic run the same over the real
// database (RangeDeleterDBEnv, range_deleter_db_env.h) and over an
// in-memory stand-in in tests. The deleter owns its environment.
//
// The deleter calls initThread once, first thing on its worker thread;
// deleteRange with none of its own mutexes held, on the worker or on a
// caller of a synchronous delete, possibly both at once; getCursorIds from
// either, sometimes while it holds its queue mutex, so getCursorIds must
// never call back into the deleter.
#pragma once

#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// A client cursor's id, as the cursor caches hand them out.
using RangeDeleterCursorId = long long;

class RangeDeleterEnv {
public:
    virtual ~RangeDeleterEnv() = default;

    // Prepares the calling thread for database work.
    virtual void initThread() = 0;

    // Deletes the documents of ns whose shard key (under shardKeyPattern)
    // lies in [min, max), and where the environment asks for it waits until
    // the deletions are replicated; may take long. True when done; on false
    // a reason may have been written to *errMsg, which is never null.
    virtual bool deleteRange(StringData ns,
                             const BSONObj& min,
                             const BSONObj& max,
                             const BSONObj& shardKeyPattern,
                             bool secondaryThrottle,
                             std::string* errMsg) = 0;

    // Adds the ids of the client cursors open on ns now to *cursorIds and
    // removes nothing from it.
    virtual void getCursorIds(StringData ns, std::set<RangeDeleterCursorId>* cursorIds) = 0;
};

}  // namespace telvo
