// The recipient side of a chunk migration. MigrateStatus is the one
// process-wide record of the chunk this shard is receiving (migrateStatus()):
// what is received (namespace, donor, range, shard-key pattern, epoch), how
// far the migrate thread has come (its state and counters) and why it failed.
// The commands _recvChunkStart (migrate_recipient_thread.cpp, beside the
// migrate thread), _recvChunkStatus, _recvChunkCommit and _recvChunkAbort
// (migrate_recipient.cpp) fill it, start the migrate thread, report it,
// move it into the commit and abort it; the migrate thread copies the chunk
// from the donor and drives the state from clone through catchup and steady
// to done, fail or abort. The donor's replies are outside input: the
// thread reads them through parseMigrateCloneReply and
// parseTransferModsReply, and a reply of the wrong shape fails the
// migration with a text that names the donor.
//
// Thread-safety: the mutex "MigrateStatus" guards `active` (with its
// condition) and the error text; it is never held during database work. The
// state and the counters are atomics, read by the commands while the migrate
// thread writes them. ns, from, the bounds, the pattern, the epoch and the
// throttle flag are written by _recvChunkStart while no migration is active
// (under the mutex, before the thread starts) and only read afterwards;
// reportStatus reads them under the mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/status.h"

namespace telvo {

class BSONObjBuilder;
class FailPoint;
class MoveTimingHelper;
class ScopedDbConnection;

// The documents of one _migrateClone reply, checked: "objects" is an array
// of documents that each carry an "_id". The donor's reply is outside input:
// anything else is FailedToParse naming the donor and the offending element.
StatusWith<std::vector<BSONObj>> parseMigrateCloneReply(const BSONObj& reply, const std::string& donor);

// One _transferMods reply, checked: "deleted" (when a document or an array)
// holds documents with an "_id", "reload" (likewise) whole documents with an
// "_id", and "size" counts as 0 when missing or not a number. Anything else
// is FailedToParse naming the donor and the offending element. The
// documents are views into the reply, which must outlive them.
struct TransferModsBatch {
    long long size = 0;
    std::vector<BSONObj> deleted;
    std::vector<BSONObj> reload;
};
StatusWith<TransferModsBatch> parseTransferModsReply(const BSONObj& reply, const std::string& donor);

// What is received: filled by _recvChunkStart before the migration is
// prepared, only read while it is active.
struct IncomingChunk {
    std::string ns;
    std::string from;  // the donor's connection string
    BSONObj min;
    BSONObj max;
    BSONObj shardKeyPattern;
    OID epoch;  // of the collection's version here when the migration began
    bool secondaryThrottle = false;
};

class MigrateStatus : public IncomingChunk {
public:
    // The numbers are those of the states' table; stateName gives the names
    // the donor reads.
    enum State : std::int32_t {
        READY = 0,
        CLONE = 1,
        CATCHUP = 2,
        STEADY = 3,
        COMMIT_START = 4,
        DONE = 5,
        FAIL = 6,
        ABORT = 7,
    };

    // How long startCommit waits for the migrate thread to finish.
    static constexpr std::chrono::milliseconds kCommitWait{30000};

    MigrateStatus();
    MigrateStatus(const MigrateStatus&) = delete;
    MigrateStatus& operator=(const MigrateStatus&) = delete;

    // Requires that no migration is active (internal assertion "! active");
    // state ready, no error text, counters zero, active set. The fields of
    // the migration are the caller's to set.
    void prepare();
    bool getActive() const;
    // Wakes every waiter of isActiveChanged.
    void setActive(bool active);

    State getState() const {
        return _state.load();
    }
    void setState(State state) {
        _state.store(state);
    }
    // Internal assertion for a value outside the table.
    std::string stateName() const;
    std::string errmsg() const;

    // {active, ns, from, min, max, shardKeyPattern, state, errmsg (only in
    // the fail state), counts: {cloned, clonedBytes, catchup, steady}}.
    void reportStatus(BSONObjBuilder& builder) const;

    // From steady only (else false, nothing changed): commitStart, then
    // waits up to `wait` for the migrate thread to end. True when it ended
    // done; a wait that runs out sets the state to fail.
    bool startCommit(std::chrono::milliseconds wait = kCommitWait);
    // State abort, error text "aborted"; `active` is left to the thread.
    void abort();

    // The migrate thread's body: runSteps and the clean-up of its outcome;
    // clears `active` last.
    void go();
    void runSteps();

    // Applies one _transferMods reply (deletions before reloads); true when
    // it deleted or wrote at least one document. lastOpApplied follows this
    // thread's writes. UserException 16977 for a reloaded document whose
    // _id lies locally outside the range.
    bool applyModifications(const BSONObj& xfer, OpTime& lastOpApplied);
    // Whether a local document with remote's _id lies outside [min, max);
    // the caller holds a write context on ns.
    bool localIdOutsideRange(const BSONObj& remote, BSONObj& local);
    // Whether this thread's writes up to lastOpApplied reached
    // replicationWaitCount members; then after a journal commit.
    bool waitForSecondariesAndJournal(const OpTime& lastOpApplied);

    std::atomic<long long> numCloned{0};
    std::atomic<long long> clonedBytes{0};
    std::atomic<long long> numCatchup{0};
    std::atomic<long long> numSteady{0};
    int replicationWaitCount = 0;

    // Under the mutex once: false, touching nothing, while a migration is
    // active; else takes owned copies of the chunk's fields and prepares.
    // Two starts racing each other never both fill them.
    bool prepareIncoming(const IncomingChunk& incoming);

private:
    void prepareLocked();
    // The migrate thread's own moves: from `from` to `to` only, so that an
    // abort (or a commit time-out) that arrived meanwhile is never
    // overwritten. False when the state was not `from`.
    bool advanceState(State from, State to);
    // A failure of the run: the text goes to errmsg under the mutex and to
    // the thread's own message, and the state becomes fail.
    void fail(std::string& threadErrmsg, const std::string& text);
    void setErrmsg(const std::string& text);
    // Writes one cloned or reloaded document by its _id; outsideRangeCode
    // (16976 for the clone, 16977 for a reload) when a local document with
    // its _id lies outside the range.
    void writeRemoteDocument(const BSONObj& doc, int outsideRangeCode, const char* what);

    // The steps of runSteps, in their order. Each that can stop the run
    // returns false when it did (failed, with threadErrmsg set, or aborted,
    // with the note on timing); the donor connection is conn.
    // Step 1: the collection with the donor's options, then its indexes.
    void copyCollectionOptions(ScopedDbConnection& conn);
    bool copyIndexes(ScopedDbConnection& conn, std::string& threadErrmsg);
    // Step 2: what this shard holds of the range goes, and the range is
    // pending.
    bool clearRangeAndNotePending(std::string& threadErrmsg);
    // True, with the range queued for deletion, when the run was failed or
    // aborted during steps 1 and 2.
    bool queueRangeDeletionWhenStopped();
    // Step 3: the clone.
    bool cloneDocuments(ScopedDbConnection& conn, std::string& threadErrmsg, MoveTimingHelper& timing);
    // Step 4: the catch-up; lastOpApplied follows this thread's writes.
    bool catchUp(ScopedDbConnection& conn, std::string& threadErrmsg, MoveTimingHelper& timing,
                 OpTime& lastOpApplied);
    void waitForReplicationBeforeCriticalSection(const OpTime& lastOpApplied);
    // Step 5: the steady state until the donor asks for the commit.
    bool followChangesUntilCommit(ScopedDbConnection& conn, std::string& threadErrmsg, MoveTimingHelper& timing,
                                  OpTime& lastOpApplied);

    mutable mutex _mutex;  // "MigrateStatus"
    bool _active = false;
    std::condition_variable _isActiveChanged;
    std::atomic<State> _state{READY};
    std::string _errmsg;
};

MigrateStatus& migrateStatus();

// The migrate thread: a client named "migrateThread" that runs
// migrateStatus().go().
void migrateThread();

// The fail points checked after each of the migrate thread's five steps
// ("migrateThreadHangAtStep1" .. "migrateThreadHangAtStep5"): while one
// fires, the thread sleeps 100 milliseconds and checks again.
FailPoint& migrateThreadHangAtStep(int step);

}  // namespace telvo
