// Elections: the election state of the replica-set object (Consensus), the
// vote arithmetic, the freshness and vote rounds that make this member
// primary, and the answering side of replSetFresh and replSetElect.
//
// A member votes yes for at most one candidate within any 30 seconds; the
// last yes vote is the coordinator's, decided and kept by the driver's
// steps under the replica-set lock, for this member's own election (on the
// state manager's thread) and the answers to replSetElect (on connection
// threads) alike. electSelf runs without
// the replica-set lock; the lock is taken only to gather the targets and for
// the electable set, never across a network exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/repl/replset/rs_coordinator.h"

namespace telvo {

class BSONObjBuilder;
class ReplSetImpl;

// A yes vote was refused: one went to another member recently.
class VoteException : public std::exception {
public:
    const char* what() const noexcept override {
        return "VoteException";
    }
};

// The election slept after a tie and asks to be run again later.
class RetryAfterSleepException : public std::exception {
public:
    const char* what() const noexcept override {
        return "RetryAfterSleepException";
    }
};

// One member addressed by an election command.
using ElectionTarget = CommandTarget;

// Runs cmd on "admin" of every target at once, one "MultiCommandJob" thread
// per target over its ScopedConn, and returns when every job has ended. A
// database exception on the way leaves a target's ok false. The caller must
// not hold the replica-set lock.
void broadcastCommand(const BSONObj& cmd, std::vector<ElectionTarget>& targets);

class Consensus {
public:
    // The vote that outweighs the votes of any permitted configuration.
    static constexpr int kVeto = -10000;
    // A yes vote binds this member to one candidate for that long.
    static constexpr int kVoteLeaseSecs = 30;

    using LastVote = ReplCoordinator::LastVote;

    explicit Consensus(ReplSetImpl& rs);
    Consensus(const Consensus&) = delete;
    Consensus& operator=(const Consensus&) = delete;

    // This member's votes plus every other member's, up or not. An even,
    // non-zero total is warned about once per process.
    int totalVotes() const;
    // The votes of this member and of the other members that are up make a
    // strict majority of totalVotes.
    bool majorityUp() const;
    bool lostMajority() const {
        return !majorityUp();
    }

    // This member's votes for member id, which binds the vote to id for 30
    // seconds; VoteException while it is bound to another member. Steps of
    // the driver, under the replica-set lock.
    int castVote(unsigned id);
    // Frees the vote at once when it is bound to id.
    void releaseVote(unsigned id);
    LastVote lastVoteValue() const;

    // One election attempt, on the state manager's thread without the
    // replica-set lock. Throws RetryAfterSleepException to ask for a retry;
    // logs every other failure.
    void electSelf();


    // The answers: whether this member vetoes the candidate of a replSetFresh
    // request (reason set when it does), and the vote of a replSetElect
    // request appended to reply.
    bool checkVeto(const BSONObj& request, std::string& reason);
    void electCmdReceived(const BSONObj& request, BSONObjBuilder& reply);

    // ---- Seams for tests. The clock (seconds since the epoch), the sleep
    // after a tie (milliseconds) and the draw of that sleep; the defaults are
    // the system clock, a plain sleep and the runtime library's rand().
    std::function<time_t()> clock;
    std::function<void(int millis)> sleepMillis;
    std::function<int()> random;

    // The identity of the election that made this member primary, replaced
    // by a new one each time it becomes primary; read by any thread.
    OID electionId() const {
        std::lock_guard<std::mutex> lk(_electionMutex);
        return _electionId;
    }
    // When this member last became primary (null before it ever did): of two
    // members that both believe they are primary, the one elected earlier
    // gives way. Read by any thread.
    OpTime electionTime() const {
        std::lock_guard<std::mutex> lk(_electionMutex);
        return _electionTime;
    }
    // A new identity, and at as the election's time; the driver's step that
    // makes this member primary publishes them.
    void newElection(const OpTime& at);
    // Seconds since the epoch before which this member does not seek to
    // become primary.
    std::atomic<time_t> steppedDownUntil{0};

private:
    mutable std::mutex _electionMutex;
    OID _electionId;
    OpTime _electionTime;

    // One attempt, each round's outcome decided by a step of the
    // coordinator; the exceptions reach electSelf.
    void runElection();
    // A step of the driver (rs_driver.h).
    CoordinatorActions step(const std::function<CoordinatorActions(ReplCoordinator&)>& decide);
    time_t now() const {
        return clock();
    }

    ReplSetImpl& _rs;
};

}  // namespace telvo
