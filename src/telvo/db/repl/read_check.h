// Whether this process replicates at all, and whether the current client may
// read from it now. A process that fills none of the replication settings
// replicates nothing and allows every read.
//
// Thread-safety: both may be called from any thread; verifyReadsAllowed
// reads the calling thread's client and its current context.
#pragma once

namespace telvo {

class LiteParsedQuery;

// This server is a slave, logs its writes (a master, a replica-set member)
// or has a replica-set object.
bool isReplicationEnabled();

// Returns when the calling thread's client may read; pq is the parsed query,
// or null for a get-more. Otherwise throws a user error: in replica-set mode
// 13435 "not master and slaveOk=false" for a query that neither has the
// slave-ok option nor a read preference, and 13436 "not master or secondary;
// cannot currently read from this replSet member" on a member that is
// neither primary nor secondary; outside one 10107 "not master" on a server
// that takes no writes for the context's database, for a query without the
// slave-ok option, unless the server is a slave.
void verifyReadsAllowed(const LiteParsedQuery* pq);

}  // namespace telvo
