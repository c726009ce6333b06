// The fan-out of one command to several members: runCommandOnTargets sends
// the same command document to every CommandTarget of a list, each on a
// "MultiCommandJob" thread of its own over the member's ScopedConn
// (health.h), and returns once every job has ended. The caller's thread only
// starts and waits for the jobs; each target is written by its own job alone
// and read by the caller after the wait, so the targets need no lock. The
// caller must not hold the replica-set lock: a job may wait for its host's
// connection.
#pragma once

#include <list>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/operation/replication_face.h"

namespace telvo {

// A database exception of a job (no connection, a dropped socket) is
// swallowed: its target keeps ok false and whatever result it had. cmd lives
// until the call returns; the jobs only refer to it.
void runCommandOnTargets(const BSONObj& cmd, std::list<CommandTarget>& targets);
void runCommandOnTargets(const BSONObj& cmd, std::vector<CommandTarget>& targets);

}  // namespace telvo
