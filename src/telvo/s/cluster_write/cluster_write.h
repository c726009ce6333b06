// The router's cluster write entry point. clusterWrite checks a batched
// request and sends it one of two ways: writes to the "config" and "admin"
// databases (exactly one write, a write concern of at most w 1 or
// "majority") go to every config server through the ConfigCoordinator,
// fsync-checked first when acknowledged; all others run under a
// BatchWriteExec over a ChunkManagerTargeter, the shard resolver and the
// pooled dispatch, followed, when asked, by the auto-split check of the
// chunks written to. Everything is reported inside the reply.
//
// This file registers the ClusterWriteFace whose clusterInsert,
// clusterUpdate, clusterDelete and clusterCreateIndex the catalog calls: each
// wraps its one write into a batched request for clusterWrite and answers
// responseToStatus of the reply. Safe from any thread; nothing is cached
// here between calls.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/connection_string.h"
#include "telvo/foundation/status.h"

namespace telvo {

struct TargetingStats;

void clusterWrite(const BatchedCommandRequest& request, BatchedCommandResponse* response, bool autoSplit);

// The reply's failure as a Status: the command's, else its first write
// error, else its write-concern error.
Status responseToStatus(const BatchedCommandResponse& response);

// No "w"; a number "w" of at most 1 (as a 32-bit integer); "majority".
bool isAcceptableConfigWriteConcern(const BSONObj& writeConcern);

// One master connection string per config server, in their order.
std::vector<ConnectionString> configHostList(const std::string& configServerAddress);

void autoSplitChunks(const std::string& ns, const TargetingStats& stats);

}  // namespace telvo
