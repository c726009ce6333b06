// The state manager: the one thread, "rsMgr", on which a member decides its
// role in the set. It runs queued calls one at a time in arrival order: the
// results of health polling are applied to the member records there, newer
// configurations found in heartbeat replies are adopted there, and each state
// check runs the coordinator's checkNewState (rs_coordinator.h), which
// decides, in a fixed order, whether to keep this member electable, whether
// the primary should step down for a member of higher priority, whether to
// relinquish for lack of reachable or authorized members, whom to record as
// primary, whether to give up the primary role for lost majority, and whether
// to run an election; the manager carries the decision out (rs_driver.h) and
// runs the election's rounds (Consensus::electSelf). The state changes that
// other threads ask of the driver (ReplDriver::post) wait their turn in the
// same queue once the thread serves.
//
// Thread-safety: other threads only post calls (task::Server::send); the
// calls run on the manager's thread, on which the health-poll results reach
// the members' heartbeat records. checkNewState and heartbeatResult hold the
// replica-set lock from their start to their decision (a relinquish and a
// step-down request to another member included) and release it before an
// election.
#pragma once

#include <atomic>
#include <thread>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/repl/replset/rs_coordinator.h"
#include "telvo/db/repl/replset/rs_member.h"
#include "telvo/util/concurrency/task.h"

namespace telvo {

class Member;
class ReplSetImpl;

class Manager : public task::Server {
public:
    explicit Manager(ReplSetImpl* rs);
    // Logs "info: ~Manager called" to the replica-set log and clears the
    // object's mgr.
    ~Manager() override;

    // One review of the set; posted by health polling and the thread start.
    // An election that asks for a retry queues this call again at the back.
    void checkNewState();
    // The result of one health-poll round, applied by the driver
    // (ReplDriver::applyHeartbeat); the state check the round runs may start
    // an election, run here as checkNewState runs it.
    void heartbeatResult(const HeartbeatOutcome& outcome, const HeartbeatInfo& measured, std::int64_t nowMillis);
    // A configuration document a member reported in a heartbeat reply:
    // installed when its version is higher than the current one. A document
    // that does not parse or check throws, and nothing changes.
    void msgReceivedNewConfig(BSONObj config);

    bool electionInProgress() const {
        return _electionInProgress.load();
    }
    // Starts the thread; from then on posted steps wait their turn in the
    // queue.
    void serve() {
        _serving.store(true);
        begin();
    }
    bool serving() const {
        return _serving.load();
    }
    bool onServingThread() const {
        return _servingThread.load() == std::this_thread::get_id();
    }

protected:
    // Gives the thread its client "rsMgr" with the internal user.
    void onStart() override;

private:
    // The election a state check asked for, without the replica-set lock;
    // one that slept after a tie queues checkNewState again at the back.
    void runElection();

    ReplSetImpl* const _rs;
    std::atomic<bool> _electionInProgress{false};
    std::atomic<bool> _serving{false};
    std::atomic<std::thread::id> _servingThread{};
};

}  // namespace telvo
