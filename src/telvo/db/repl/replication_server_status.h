// What this server says of its replication: the "isMaster" command, the
// replication fields it shares with the "repl" section of serverStatus
// (appendReplicationInfo), and the "repl", "oplog" and "opcountersRepl"
// sections. The command and the sections are static objects registered at
// start-up.
//
// Thread-safety: every call may be made from any thread; appendReplicationInfo
// takes no lock at level 0, and at level 1 or more reads "local.sources"
// under its read lock, which it releases before any source is contacted.
#pragma once

#include "telvo/bson/bsonobj.h"

namespace telvo {

class BSONObjBuilder;

// The replication fields: level 0 whether this server is master (or the
// replica set's own fields), 1 adds the master/slave sources of
// "local.sources", 2 and more each source's oplog span and lag.
void appendReplicationInfo(BSONObjBuilder& result, int level);

}  // namespace telvo
