// ReplSet: the process's replica-set member object as the rest of the
// library reaches it. theReplSet is null while the process is no member of a
// replica set, which means replica sets are not active.
//
// The object lives from its creation at start-up to the end of the process;
// the association of peers may be called from any connection thread.
#pragma once

#include "telvo/bson/bsonobj.h"

namespace telvo {

class ReplSet {
public:
    ReplSet() = default;
    ReplSet(const ReplSet&) = delete;
    ReplSet& operator=(const ReplSet&) = delete;
    virtual ~ReplSet() = default;

    // A replication peer identified by remoteId ({_id: ...}) handshook as
    // member number memberId.
    virtual void associateSlave(const BSONObj& remoteId, int memberId) = 0;
};

inline ReplSet* theReplSet = nullptr;

}  // namespace telvo
