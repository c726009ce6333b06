// TTLMonitor: the background job that deletes expired documents. Once a
// minute it finds every index whose spec carries "expireAfterSeconds" in
// every open database and deletes, through the ordinary delete path (so
// that the deletions are logged to the oplog and replicated), the documents
// whose indexed date is older than that many seconds. Only a node that
// accepts writes for a database deletes there (ReplicationFace's
// isMasterForDatabase; a process without replication accepts them all);
// every node marks TTL collections for power-of-2 record allocation.
//
// The job holds no lock between passes; a pass takes the write lock of one
// database for one index at a time. Nothing runs until a caller starts the
// job with startTTLMonitor.
#pragma once

#include <string>

#include "telvo/util/background.h"
#include "telvo/util/counter.h"

namespace telvo {

// The server parameter "ttlMonitorEnabled": false skips the passes.
extern bool ttlMonitorEnabled;
// The metrics "ttl.passes" and "ttl.deletedDocuments".
extern Counter64 ttlPasses;
extern Counter64 ttlDeletedDocuments;

class TTLMonitor final : public BackgroundJob {
public:
    std::string name() const override {
        return "TTLMonitor";
    }
    void run() override;

    // One pass as run makes it after each wake-up: skipped when disabled,
    // when the server is locked against writes or when a replica-set member
    // is neither primary nor secondary; otherwise counted in ttl.passes and
    // run over every open database, in name order. Needs a client on the
    // calling thread with rights to read and delete everywhere.
    void doTTLPass();

    // The TTL indexes of one database. Throws what the reads and deletes
    // throw (a malformed index document, a failing delete).
    void processDatabase(const std::string& dbName);
};

// Creates the monitor and starts its thread; the job is never deleted.
void startTTLMonitor();

}  // namespace telvo
