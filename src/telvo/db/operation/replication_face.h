// ReplicationFace: what every layer below replication asks of it, through
// this one face: what this node is (replicating nothing, a node of the
// master/slave scheme, or a replica-set member in some state), whether it
// accepts writes for a database, whether it may answer a read, what the
// oplog writer must learn of the catalog and how an oplog entry is applied,
// how long a write waits for the other members, and what shutdown waits
// for. The writes themselves reach the oplog writer as a write listener
// (catalog/write_listeners.h), not through this face.
//
// The methods of this class are the behaviour of a process that replicates
// nothing: it is no master, slave or member, every database accepts writes,
// every read is allowed, a write concern of one node is met at once and a
// larger one never, shutdown waits for no one and no oplog entry can be
// applied. Replication derives from it and registers its implementation
// once, from a static object, before any database opens (setReplicationFace);
// tests may swap one in and put the previous one back (ScopedHook).
//
// Every method may be called from any thread, so an implementation guards
// its own state; the lock its callers hold is named with each method.
#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/time_support.h"
#include "telvo/util/concurrency/change_notifier.h"

namespace telvo {

class CurOp;
class Database;
class LiteParsedQuery;

// The scheme this node replicates by.
enum class ReplicationMode {
    kNone,
    // A master of the master/slave scheme (it logs its writes), a slave (it
    // pulls a master's writes) or both.
    kMasterSlave,
    // A member of a replica set; memberState says in which state.
    kReplicaSet,
};

// The state of a replica-set member; the numbers are the ones members
// exchange.
enum class MemberState : int {
    kStartup = 0,
    kPrimary = 1,
    kSecondary = 2,
    kRecovering = 3,
    kFatal = 4,
    kStartup2 = 5,
    kUnknown = 6,
    kArbiter = 7,
    kDown = 8,
    kRollback = 9,
    kRemoved = 10,
};

// The state's name ("PRIMARY", ...); the empty text for a value outside the
// enumeration.
inline const char* toString(MemberState state) {
    static constexpr const char* kNames[] = {"STARTUP", "PRIMARY", "SECONDARY", "RECOVERING",
                                             "FATAL", "STARTUP2", "UNKNOWN", "ARBITER",
                                             "DOWN", "ROLLBACK", "REMOVED"};
    const int value = static_cast<int>(state);
    return value >= 0 && value < static_cast<int>(std::size(kNames)) ? kNames[value] : "";
}

// One host a command is sent to over replication's member connections, and
// what came back: ok once the remote command reported success, result the
// whole reply (also a failed one; empty until a reply arrived). Each target
// is written only by the job that asks its host.
struct CommandTarget {
    // "host:port".
    std::string host;
    bool ok = false;
    BSONObj result;
};

// A member of the current replica-set configuration other than this one, as
// this member knows it: known false when the member list holds no record of
// its id (host and health then say nothing); health as heartbeats learned it
// (1 up, 0 down, -1 not yet known).
struct ConfiguredMember {
    int id = 0;
    bool known = false;
    std::string host;
    double health = -1.0;
};

class ReplicationFace {
public:
    // The code of applyOperation's refusal where no applier is registered.
    static constexpr int kNoApplierCode = 17300;

    virtual ~ReplicationFace() = default;

    // ---- What this node is. Asked under any lock or none.

    virtual ReplicationMode mode() {
        return ReplicationMode::kNone;
    }
    // Meaningful for a replica-set member only; a member that has not yet
    // loaded its configuration is in kStartup.
    virtual MemberState memberState() {
        return MemberState::kStartup;
    }
    bool isReplicating() {
        return mode() != ReplicationMode::kNone;
    }
    bool isReplicaSetMember() {
        return mode() == ReplicationMode::kReplicaSet;
    }

    // ---- Writes.

    // Whether this node accepts writes for the database dbname (a master, a
    // replica-set primary). Asked by write paths under the database's lock
    // and by the command dispatcher before it takes a command's lock.
    virtual bool isMasterForDatabase(StringData dbname) {
        (void)dbname;
        return true;
    }
    // db is about to close: a cached oplog collection of it must be
    // forgotten. Called under the global write lock.
    virtual void oplogCheckCloseDatabase(Database* db) {
        (void)db;
    }
    // Applies one insert, update, delete, command or no-op written in the
    // oplog entry format (the applyOps command); true when an update found
    // no document and was not turned into an upsert (convertUpdateToUpsert
    // turns every update into one). A malformed entry throws. Called under
    // the global write lock, in a context on the entry's namespace.
    virtual bool applyOperation(const BSONObj& op, bool fromRepl, bool convertUpdateToUpsert) {
        (void)op;
        (void)fromRepl;
        (void)convertUpdateToUpsert;
        uassertFailed(kNoApplierCode, "no oplog applier in this process");
    }
    // Puts the member into maintenance mode (true) or takes it out; answers
    // whether the change was made. Asked by the command dispatcher without a
    // lock.
    virtual bool setMaintenanceMode(bool inMaintenance) {
        (void)inMaintenance;
        return false;
    }

    // ---- Reads and the peers that read this node.

    // Throws a user exception when this node may not answer reads now
    // (13436 not primary or secondary, 13435 not primary and the query does
    // not allow a secondary, 10107 not master): pq is the parsed query, or
    // null for a get-more, whose cursor the query already admitted. Called
    // under the read lock of the namespace read.
    virtual void verifyReadsAllowed(const LiteParsedQuery* pq) {
        (void)pq;
    }
    // The replica reading through the operation curop has read the oplog
    // namespace ns up to lastOpRead, a set position. Called under the read
    // lock of ns.
    virtual void updateSlaveLocation(CurOp& curop, const char* ns, const OpTime& lastOpRead) {
        (void)curop;
        (void)ns;
        (void)lastOpRead;
    }
    // A replication peer identified by remoteId ({_id: ...}) handshook as
    // member number memberId; told only to a replica-set member, on the
    // peer's connection thread, without a lock.
    virtual void associateSlave(const BSONObj& remoteId, int memberId) {
        (void)remoteId;
        (void)memberId;
    }
    // The members of the current replica-set configuration other than this
    // one, in configuration order; nullopt when this node has no replica-set
    // object (it replicates nothing, or by the master/slave scheme). Asked
    // without a lock.
    virtual std::optional<std::vector<ConfiguredMember>> otherConfiguredMembers() {
        return std::nullopt;
    }
    // Runs cmd against "admin" of every target at once, over the connection
    // replication keeps to each member host, and returns when every target
    // has its answer; a target that cannot be reached keeps ok false. A node
    // without those connections asks no one. Called without a lock.
    virtual void runCommandOnTargets(const BSONObj& cmd, std::list<CommandTarget>& targets) {
        (void)cmd;
        (void)targets;
    }
    // Whether host is a configured member of this node's cluster (a
    // replica-set member, the master of a slave), to which the internal
    // credentials may go. Asked by the cloner without a lock.
    virtual bool isConfiguredMember(const std::string& host) {
        (void)host;
        return false;
    }

    // ---- Waiting for the other members. Asked on the request's thread
    // without database locks.

    // The replica set's getLastError defaults; empty when none are set.
    virtual BSONObj getLastErrorDefaults() {
        return BSONObj();
    }
    // The number of members a "majority" write concern needs, this one
    // included; none while this node has no replica-set configuration.
    virtual std::optional<int> majorityCount() {
        return std::nullopt;
    }
    // Whether op has reached numNodes members, this one included; throws
    // (10107) when this node stops accepting writes.
    virtual bool replicatedToNum(const OpTime& op, int numNodes) {
        (void)op;
        return numNodes <= 1;
    }
    // Waits until op has reached numNodes members, this one included (true),
    // or until maxSeconds have passed (false); throws (10107) when this node
    // stops accepting writes. Blocks the calling thread, which holds no lock,
    // and counts it as awaiting replication (beginAwaitingReplication).
    virtual bool waitForReplication(const OpTime& op, int numNodes, int maxSeconds) {
        (void)op;
        (void)maxSeconds;
        return numNodes <= 1;
    }
    // Whether op has reached the members the mode names; throws (79) for a
    // mode that is not configured.
    virtual bool opReplicatedEnough(const OpTime& op, const std::string& mode) {
        (void)op;
        (void)mode;
        return true;
    }
    // A count that grows whenever the answers of replicatedToNum and
    // opReplicatedEnough may have changed (a member's position advanced). A
    // writer that asks them over and over reads it before it asks, and then
    // sleeps in waitForReplicationProgress. Nothing is counted here.
    virtual std::uint64_t replicationProgress() {
        return 0;
    }
    // Returns once replicationProgress() differs from seen (true), or after
    // longest (false); here, where nothing advances, after longest.
    virtual bool waitForReplicationProgress(std::uint64_t seen, std::chrono::milliseconds longest) {
        (void)seen;
        sleepmillis(longest.count());
        return false;
    }
    // The pause of a reader that found no new entries at an oplog's end,
    // before it looks again: at most longest. inserts announces the records
    // inserted into capped collections, and seen is its version read before
    // the reader looked. Here, where no one reads to replicate, an insert
    // after seen ends the pause at once.
    virtual void awaitOplogData(ChangeNotifier& inserts, ChangeNotifier::Version seen,
                                std::chrono::nanoseconds longest) {
        inserts.waitForChange(seen, longest);
    }
    // A writer about to wait for its write to reach other members counts
    // itself with the first and leaves with the second (AwaitingWriter pairs
    // them), so that awaitOplogData's readers take its write at once. Here
    // nothing is counted.
    virtual void beginAwaitingReplication() {}
    virtual void endAwaitingReplication() {}
    class AwaitingWriter {
    public:
        explicit AwaitingWriter(ReplicationFace& face) : _face(face) {
            _face.beginAwaitingReplication();
        }
        ~AwaitingWriter() {
            _face.endAwaitingReplication();
        }
        AwaitingWriter(const AwaitingWriter&) = delete;
        AwaitingWriter& operator=(const AwaitingWriter&) = delete;

    private:
        ReplicationFace& _face;
    };
    // The configuration documents of the members known to have op.
    virtual std::vector<BSONObj> membersWrittenTo(const OpTime& op) {
        (void)op;
        return {};
    }
    // The identity of the election that made this member primary; a write
    // reply carries it so that a client can tell a later election.
    virtual OID electionId() {
        return OID();
    }

    // How much of the indexes a secondary touches before it applies an
    // entry: 0 none, 1 the _id index, 2 all. Asked by the prefetch workers
    // without a lock.
    virtual int indexPrefetchConfig() {
        return 0;
    }

    // ---- What shutdown waits for. Asked by the shutdown command without a
    // lock.

    // A replica set is configured, its configuration has more than one
    // member and this member is primary.
    virtual bool isPrimaryOfSeveralMembers() {
        return false;
    }
    // The newest operation this member wrote to its oplog.
    virtual OpTime lastWrittenOpTime() {
        return OpTime();
    }
    // The newest operation time among the healthy other members; zero when
    // there is none.
    virtual OpTime lastOtherOpTime() {
        return OpTime();
    }
    // Steps this member down for that many seconds.
    virtual void stepDown(int seconds) {
        (void)seconds;
    }
};

inline ReplicationFace& replicationFace() {
    return hookSlot<ReplicationFace>().get();
}

// Installs replication (null: the default again) and returns the one it
// replaces.
inline std::unique_ptr<ReplicationFace> setReplicationFace(std::unique_ptr<ReplicationFace> replication) {
    return hookSlot<ReplicationFace>().set(std::move(replication));
}

}  // namespace telvo
