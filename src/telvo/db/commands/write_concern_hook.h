// WriteConcernHook: what the write commands ask of replication about write
// concerns: whether a parsed write concern can be honoured here, the wait
// for it after the writes, whether replication is on (the reply then
// carries "lastOp"), this member's election id, and the replica set's
// "getLastErrorDefaults" document.
//
// The methods of this class are the behaviour of a server without
// replication: a "w" above 1 or a "w" mode other than "majority" is refused,
// "j" needs the journal, and the wait only commits the journal or flushes
// the data files. Replication derives from it and registers its hook at
// start-up (see HookSlot). Every method may be called from any thread, with
// no lock held.
#pragma once

#include <memory>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/catalog/hook_slot.h"
#include "telvo/db/write_concern_options.h"
#include "telvo/foundation/status.h"

namespace telvo {

class WriteConcernHook {
public:
    virtual ~WriteConcernHook() = default;

    // OK, or BadValue for options this server cannot honour.
    virtual Status validateWriteConcern(const WriteConcernOptions& options);

    // Commits the journal or flushes the data files as asked, then waits
    // for replication of the write at op; fills result. WriteConcernFailed
    // on a timeout.
    virtual Status waitForWriteConcern(const WriteConcernOptions& options, const OpTime& op,
                                       WriteConcernResult* result);

    virtual bool isReplicationEnabled() {
        return false;
    }

    // True with this member's election id when it belongs to a replica set.
    virtual bool getElectionId(OID* electionId) {
        (void)electionId;
        return false;
    }

    // An owned copy of the replica set's "getLastErrorDefaults"; empty when
    // none is configured.
    virtual BSONObj getLastErrorDefaults() {
        return BSONObj();
    }
};

inline WriteConcernHook& writeConcernHook() {
    return hookSlot<WriteConcernHook>().get();
}

inline std::unique_ptr<WriteConcernHook> setWriteConcernHook(std::unique_ptr<WriteConcernHook> hook) {
    return hookSlot<WriteConcernHook>().set(std::move(hook));
}

}  // namespace telvo
