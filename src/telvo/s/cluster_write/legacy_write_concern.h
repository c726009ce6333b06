// The write concern on legacy hosts: after a batch was written to several
// hosts, a client's "getLastError" is run on every host written to, each
// pointed at the operation time and election id of the last write there,
// all sent in parallel; each reply is stripped to its write-concern fields
// and classified. Write-concern failures are answers (errorText), not
// failures of this step; unreachable hosts and unreadable replies are
// collected and reported together after every reply was received.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/s/cluster_write/batch_write_exec.h"
#include "telvo/s/cluster_write/multi_command_dispatch.h"

namespace telvo {

struct HostWriteConcernReply {
    std::string host;
    BSONObj reply;
    // The write-concern error's message; empty when there was none.
    std::string errorText;
};

Status enforceWriteConcernOnHosts(MultiCommandDispatch* dispatcher, const std::string& dbName,
                                  const BSONObj& options, const HostOpTimeMap& hostWriteTimes,
                                  std::vector<HostWriteConcernReply>* replies);

BSONObj buildGLECommandWithOpTime(const BSONObj& options, const OpTime& opTime, const OID& electionId);

// The reply without its per-write fields; "code" kept only when ok is
// false, "err" only for the replication time-outs (or as null when ok).
BSONObj stripNonWriteConcernInfo(const BSONObj& gleResponse);

}  // namespace telvo
