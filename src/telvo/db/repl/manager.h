// The state manager: the one thread, "rsMgr", on which a member decides its
// role in the set. It runs queued calls one at a time in arrival order: the
// results of health polling are applied to the member records there, newer
// configurations found in heartbeat replies are adopted there, and each state
// check decides whether to note a remote primary, step down, relinquish or
// call an election.
#pragma once

#include <atomic>

#include "telvo/bson/bsonobj.h"
#include "telvo/util/concurrency/task.h"

namespace telvo {

class ReplSetImpl;

class Manager : public task::Server {
public:
    explicit Manager(ReplSetImpl* rs);
    ~Manager() override;

    // One review of the set; posted by health polling and the thread start.
    void checkNewState();
    // A configuration document a member reported in a heartbeat reply.
    void msgReceivedNewConfig(BSONObj config);

private:
    ReplSetImpl* const _rs;
    std::atomic<bool> _electionInProgress{false};
};

}  // namespace telvo
