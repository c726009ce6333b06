// Replication's part of every client record: replica sets are active while
// the process is a member (theReplSet), and a peer that handshakes as a
// member is associated with the member object. Registered at start-up.
#include "telvo/db/operation/client.h"
#include "telvo/db/repl/rs.h"

namespace telvo {
namespace {

class ReplicaSetClientHooks final : public ClientReplicationHooks {
public:
    bool replicaSetActive() override {
        return theReplSet != nullptr;
    }
    void associateSlave(const BSONObj& remoteId, int memberId) override {
        if (theReplSet)
            theReplSet->associateSlave(remoteId, memberId);
    }
};

ReplicaSetClientHooks replicaSetClientHooks;

const bool replicaSetClientHooksRegistered = [] {
    setClientReplicationHooks(&replicaSetClientHooks);
    return true;
}();

}  // namespace
}  // namespace telvo
