// SlaveTracking: how far every downstream reader of this server's oplog (a
// master/slave slave, a replica-set secondary, a member chained through this
// one) has read; it answers whether an operation has reached enough members
// and which members have it, and lets a writer wait for that. Positions arrive
// from the getMore of a reader's oplog cursor (updateSlaveLocation) and from
// replSetUpdatePosition (recordUpdatePositions); they live in memory, and a
// writer thread ("slaveTracking") copies them into "local.slaves" at most
// once a second, only when something changed. A pass of the writer that
// cannot write every position keeps them all marked changed, and the next
// pass writes them again: the thread stays alive.
//
// acceptsWrites, the write-acceptance test, decides whether this server may
// count and wait for replication at all (a master, a replica-set primary).
//
// There is one process-wide tracker, globalSlaveTracking, which lives until
// the process ends (its thread may still run while the process exits); the
// free functions below forward to it.
//
// Thread-safety: every operation may be called from any thread. _mutex
// guards the positions and the writer's state; it is never held while the
// database is called, and is a leaf: the only calls made under it are the
// replica set's ghost tracker and the start of the writer thread. Waiters
// are woken under it, and a waiter takes nothing else while it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/util/background.h"
#include "telvo/util/concurrency/change_notifier.h"

namespace telvo {

class CurOp;
class DBClientBase;

// Whether this server may count members for a write: in replica-set mode
// only a primary; a server that is no slave always; a slave only while its
// replication is alive and it is also a master, or for a client that runs
// internal operations without restrictions.
bool acceptsWrites();

class SlaveTracking : public BackgroundJob {
public:
    // The namespace the positions are copied into.
    static constexpr const char* kSlavesNamespace = "local.slaves";

    // A downstream member: its identity ({_id: ObjectId}, as its handshake
    // announced it), its configuration and the oplog namespace it reads, in
    // that order in one document. Keys are ordered and identified by the
    // 12 bytes of "_id" alone; a key without an ObjectId "_id" is refused
    // when it is made (13111).
    class MemberKey {
    public:
        MemberKey(const BSONObj& identity, const BSONObj& config, const std::string& ns);
        const BSONObj& document() const {
            return _document;
        }
        // The "_id" ObjectId (13111 when there is none).
        OID rid() const;
        BSONObj config() const;
        bool operator<(const MemberKey& other) const;

    private:
        BSONObj _document;
    };

    // writesPositions false: the writer thread is never started, so that
    // positions stay in memory (tests run writePositions themselves).
    explicit SlaveTracking(bool writesPositions = true);
    ~SlaveTracking() override;

    std::string name() const override {
        return "SlaveTracking";
    }
    // The writer thread: until shutdown, once a second, writes the positions
    // to "local.slaves" when they changed and the server is not locked
    // against writes.
    void run() override;

    // Records that the member has read ns up to last; false only when this
    // primary's ghost tracker refuses the member (the position stays
    // recorded, nobody is woken).
    bool recordPosition(const BSONObj& identity, const BSONObj& config, const std::string& ns, OpTime last);

    // Whether w members, this one included, have op. Message assertion 10107
    // when this server no longer accepts writes.
    bool replicatedToNum(OpTime op, int w);
    // "majority" or a getLastErrorModes mode of the replica set's
    // configuration; user assertion 79 for a mode that is not configured.
    // Needs a replica-set object.
    bool opReplicatedEnough(OpTime op, const std::string& mode);
    // w as a number (a double truncated, an integer by its low 32 bits) or a
    // mode string (false without a replica-set object); user assertion 16250
    // for any other type.
    bool opReplicatedEnough(OpTime op, const BSONElement& w);
    // Waits until replicatedToNum(op, w) holds (true) or maxSeconds passed
    // (false). Message assertion 10107 when this server does not accept
    // writes at entry, after a wake-up or at the deadline.
    bool waitForReplication(OpTime op, int w, int maxSeconds);
    // Counts every wake-up of the waiters above (a position advanced, a
    // write pass ended): a writer that polls replicatedToNum or
    // opReplicatedEnough reads it before it asks, and then
    // waitForProgress(seen, longest) sleeps until a later advance or until
    // longest has passed. Not counted: a position the ghost tracker refused.
    std::uint64_t progress();
    // True when progress() differs from seen (at once when it already does);
    // false after longest without an advance.
    bool waitForProgress(std::uint64_t seen, std::chrono::milliseconds longest);
    // A writer about to wait for its write to reach other members counts
    // itself with the first and leaves with the second.
    void beginAwaitingWriter();
    void endAwaitingWriter();
    // The pause of a downstream reader that found no new entries at the end
    // of this server's oplog, at most longest. While a writer is counted
    // above, an insert into a capped collection after seen (inserts'
    // version read before the reader looked) ends it at once, so that the
    // writer's entry goes downstream without delay. While none is, inserts
    // do not end it (a writer's start of waiting does): readers that follow
    // a stream of writes then take them in batches, at the pace of their
    // retries.
    void awaitOplogData(ChangeNotifier& inserts, ChangeNotifier::Version seen, std::chrono::nanoseconds longest);
    // This member's own configuration (replica sets), then the "config" of
    // every tracked member at or past op.
    std::vector<BSONObj> membersWrittenTo(OpTime op);
    // Forgets every position, unless a write pass is running (whose own
    // writes to "local.slaves" reach here through the oplog writer).
    void forgetSlavePositions();
    unsigned trackedSlaveCount();

    // The getMore road: the reader of curop has read the oplog namespace ns
    // (verify: it begins with "local.oplog.", and the operation has a
    // client) up to lastOp. Readers that sent no handshake are not tracked.
    void updateSlaveLocation(CurOp& curop, const char* ns, OpTime lastOp);
    // The replSetUpdatePosition road: an array of {_id, optime, config}
    // entries; false when the ghost tracker refused one (the later ones are
    // not recorded).
    bool recordUpdatePositions(const BSONObj& optimes);

    // One pass of the writer: copies every position to "local.slaves"
    // through client (an upsert per member) and wakes the waiters. When an
    // update fails the positions stay marked changed, for the next pass;
    // the failure is logged, not thrown. Nothing happens when nothing
    // changed. The calling thread needs a client record with a LastError.
    void writePositions(DBClientBase& client);
    // A position changed since the last pass that wrote them all.
    bool positionsChanged();

private:
    // The count with n = w - 1 members besides this one; _mutex held.
    bool enoughReachedLocked(OpTime op, int w) const;

    const bool _writesPositions;
    std::mutex _mutex;  // "SlaveTracking"
    std::condition_variable _positionAdvanced;
    std::map<MemberKey, OpTime> _positions;
    bool _dirty = false;
    bool _started = false;
    // The wake-ups of _positionAdvanced so far.
    std::uint64_t _progress = 0;
    // Set and cleared by the writer thread only; read by
    // forgetSlavePositions without _mutex.
    std::atomic<bool> _writingPositions{false};
    // The writers counted by beginAwaitingWriter, and each one's arrival;
    // both kept without _mutex.
    std::atomic<std::uint32_t> _awaitingWriters{0};
    ChangeNotifier _writerArrivals;
};

extern SlaveTracking& globalSlaveTracking;

// The process-wide forms, on globalSlaveTracking.
bool replicatedToNum(OpTime op, int w);
bool opReplicatedEnough(OpTime op, const std::string& mode);
bool opReplicatedEnough(OpTime op, const BSONElement& w);
bool waitForReplication(OpTime op, int w, int maxSeconds);
std::uint64_t replicationProgress();
bool waitForReplicationProgress(std::uint64_t seen, std::chrono::milliseconds longest);
std::vector<BSONObj> membersWrittenTo(OpTime op);
void forgetSlavePositions();
unsigned trackedSlaveCount();
void updateSlaveLocation(CurOp& curop, const char* ns, OpTime lastOp);

}  // namespace telvo
