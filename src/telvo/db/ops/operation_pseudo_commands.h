// The operation pseudo-commands: three administrative requests that are
// queries on special namespaces rather than commands of the registry. The
// request dispatcher hands them a query whose namespace contains
// "$cmd.sys.inprog" (list the running operations), "$cmd.sys.killop" (kill
// one) or "$cmd.sys.unlock" (release the fsync lock).
//
// Each answers with a reply of exactly one document and response flags 0,
// stored in the result; refusals and errors are reply documents too, never
// failed queries. Each is checked against the caller's rights on the
// cluster. They run on the caller's thread, which must have a client
// record; unlockFsyncCommand must be called without any lock held.
#pragma once

#include <string>

#include "telvo/db/ops/instance.h"

namespace telvo {

// {"inprog": [reports]} of the listed operations that match the query
// (without its "$all" field); with "$all" true, every client's operation.
// A filter that does not parse raises its user assertion and makes no reply.
void inProgCommand(Message& request, DbResponse& result);

// Asks for the operation numbered by the query's "op" field to be killed.
void killOpCommand(Message& request, DbResponse& result);

// Releases the fsync lock; only on the "admin" database.
void unlockFsyncCommand(const std::string& ns, Message& request, DbResponse& result);

}  // namespace telvo
