// Master/slave replication. A master logs its writes to "local.oplog.$main"
// and writes a no-op entry there every 10 seconds (the "replmaster"
// thread). A slave (the "replslave" thread) reads the oplog of each master
// named in its "local.sources", one ReplSource per document, and applies
// the entries in order; a database it does not have yet is cloned from the
// master when its first entry arrives. When replication cannot go on
// safely (the master's oplog no longer reaches back to the slave's
// position, a malformed entry, an entry that cannot be applied) the reason
// is kept in replAllDead and the slave stops pulling until a resync.
//
// Everything a master sends is untrusted: an entry or a reply that is not
// what the protocol promises halts that source's replication with an error
// that names the master, and is never applied in part or skipped silently.
//
// Threads and locks: the slave thread alone runs passes; the sources, their
// readers and the state of a pass belong to it. It holds the global write
// lock while it loads and persists sources and applies entries, never while
// it waits for a master. The resync command runs under the global write
// lock and talks to the slave thread through syncing and
// pauseAfterPassRequested, which are atomics. The apply batch size and the
// pretouch setting are atomics as well: the parameter commands write them
// while the slave thread reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"
#include "telvo/util/concurrency/thread_pool.h"

namespace telvo {

// Replication from the sources has halted, or a pass must be abandoned.
class SyncException : public DBException {
public:
    static constexpr int kCode = 10001;
    SyncException() : DBException("sync exception", kCode) {}
};

// One master a slave reads from, and its document in "local.sources".
class ReplSource {
public:
    using SourceList = std::vector<std::shared_ptr<ReplSource>>;

    // An empty source; both constructors make sure "local.me" describes
    // this machine (ensureIdentity). The caller holds the global write lock.
    ReplSource();
    // A source from its "local.sources" document: user errors 10118 (no
    // "host"), 10119 ("source" other than "main"), 10120 ("syncedTo"
    // neither Date nor Timestamp).
    explicit ReplSource(const BSONObj& doc);
    ReplSource(const ReplSource& other);
    ReplSource& operator=(const ReplSource&) = delete;

    std::string logicalSourceName() const {
        return sourceLabel.empty() ? "main" : sourceLabel;
    }
    // "local.oplog.$" and the logical name.
    std::string remoteOplogNamespace() const {
        return "local.oplog.$" + logicalSourceName();
    }
    bool operator==(const ReplSource& other) const {
        return hostName == other.hostName && logicalSourceName() == other.logicalSourceName();
    }
    bool hasDeferredDatabases() const {
        return !addDbNextPass.empty();
    }
    // Seconds until resumeAt, 0 when none is set or it has passed.
    int secondsToWait() const;

    // The "local.sources" document: host, source, only, syncedTo,
    // dbsNextPass, incompleteCloneDbs, each written only when it applies.
    BSONObj toDocument() const;
    // Writes toDocument over the document of hostName. Global write lock.
    void persist();
    // Makes sure "local.me" holds {_id, host: this machine's name} and loads
    // it into identity.
    void ensureIdentity();

    // Rebuilds list from "local.sources", reconciled with the settings'
    // source and only (a disagreement ends the process with exit code 3,
    // only without source with code 2). Global write lock.
    static void loadSources(SourceList& list);
    // Appends candidate, or the equal source of previous that has a
    // position (moved out of previous).
    static void addOrReuseSource(SourceList& list, const ReplSource& candidate, SourceList& previous);

    // One pass over this source: -1 when it cannot be reached, else the
    // result of sync_pullOpLog. nApplied gets the entries applied.
    int runPass(int& nApplied);
    // Pulls and applies the master's oplog from syncedTo: -1 without a
    // cursor, 0 when the next pass may start at once, 1 otherwise. A source
    // that positioning left without a position (the master had no entry of
    // it yet) applies every entry the query returns. SyncException and
    // assertions propagate.
    int sync_pullOpLog(int& nApplied);
    // Applies one pulled entry; alreadyLocked: the caller holds the global
    // write lock for a whole batch.
    void applyPulledOp(const BSONObj& op, bool alreadyLocked);
    // applyOperation with the missing-document retry. An entry that cannot
    // be applied halts replication (replAllDead names the entry) with a
    // SyncException, so that syncedTo never moves past it.
    void applyWithRetry(const BSONObj& op);

    // The clone decision for an entry whose database db was just created,
    // is empty or has an unfinished clone: clones it now, or in a later pass
    // when this pass has cloned one already. The entry is not applied.
    void cloneOrDefer(const std::string& db);
    // Drops the local database db and clones it from hostName.
    void cloneDatabase(const std::string& db);
    // Whether an entry of db may be applied, after settling names that
    // differ from db only in letter case.
    bool checkCaseConflicts(const BSONObj& op, const std::string& ns, const std::string& db);
    // Starts this source over: drops the replicated databases and forgets
    // the position.
    void forceFullResync();

    std::shared_ptr<threadpool::ThreadPool> pretouchPool;
    std::set<std::string> addDbNextPass;
    std::set<std::string> incompleteCloneDbs;
    BSONObj identity;
    std::uint32_t resumeAt = 0;  // seconds since the epoch; 0 for none
    std::shared_ptr<OplogReader> reader = std::make_shared<OplogReader>();
    std::string hostName;
    std::string sourceLabel;
    std::string onlyDatabase;
    OpTime syncedTo;
    int clonesThisPass = 0;

private:
    // Positions a new source at the master's newest entry and defers the
    // master's non-empty databases.
    void positionAtRemoteTail();
    // The master's databases as (name, empty) pairs; a failure of the
    // command throws massert code with "Unable to get database list".
    std::vector<std::pair<std::string, bool>> masterDatabases(int code);
    // An error reply of the master in place of an entry: message assertion
    // 13344 (not a master) or 10390; nothing for any other document.
    void throwOnErrorReply(const BSONObj& reply);
    // Halts replication from this source for a malformed entry.
    [[noreturn]] void haltOnBadEntry(const BSONObj& op, const std::string& reason, const std::string& detail);
};

// Drops one local database for a resync. Global write lock.
void dropForResync(const std::string& db);

// Databases whose entries are skipped up to a time, after a name conflict
// in letter case. Used under the global write lock.
class IgnoredDatabases {
public:
    void ignoreUntil(const std::string& db, const OpTime& t);
    // Whether an entry of db at time t is skipped.
    bool isIgnoredAt(const std::string& db, const OpTime& t);

private:
    std::map<std::string, OpTime> _ignored;
};
IgnoredDatabases& ignoredDatabases();

// Forced resync of every source while replication is halted; does nothing
// otherwise. requester names who asked ("client", "auto"). Global write
// lock.
void resyncAllSources(const std::string& requester);
// resyncAllSources at most once per 600 seconds; whether it ran.
bool autoResyncIfDue(const std::string& requester);

// The slave loop: passes until replication halts.
void replMain();
// One pass over all sources: the seconds to sleep before the next pass.
int _replMain(ReplSource::SourceList& sources, int& nApplied);
// The bodies of the "replslave" and "replmaster" threads; never return.
void replSlaveThread();
void replMasterThread();

// 1 while the slave thread runs a pass; changed under the global write lock.
extern std::atomic<int> syncing;
// Set by the resync command while it waits for a pass to end; the slave
// thread then pauses a second after the pass.
extern std::atomic<bool> pauseAfterPassRequested;

// Waits, releasing the caller's global write lock around each short sleep,
// until no pass runs: false with "timeout waiting for sync() to finish"
// after 30 seconds.
bool waitForSyncToFinish(std::string& errmsg);

// The pretouch step for an entry about to be applied alone.
void pretouchStep(const BSONObj& op, ReplSource& source);
// Touches the document an insert or update entry will change.
void pretouchOperation(const BSONObj& op);
// Touches the documents of entries first to last (inclusive); a pool thread.
void pretouchN(const std::vector<BSONObj>& entries, std::size_t first, std::size_t last);
// The number of entries the slave applies under one acquisition of the
// global write lock: the server parameter "replApplyBatchSize".
int replApplyBatchSizeValue();
// The parameter's checks and store.
Status setReplApplyBatchSize(int batchSize);

// Starts the master/slave roles the settings ask for.
void startMasterSlaveReplication();
// Chooses and starts the replication mode of the settings. In replica-set
// mode it hands over to the registered replica-set start-up (user error
// 17410 when none is registered).
void startReplication();
// Registers the replica-set start-up, which starts its own thread and
// returns; once, at start-up.
void setReplicaSetStarter(std::function<void()> starter);

// Checks the fields of an entry pulled from a master before it is applied:
// "ts" a Date or Timestamp, "op" a non-empty string, "ns" a string, and the
// documents each kind of entry needs. The reason names what is wrong.
Status checkPulledEntry(const BSONObj& op);
// The "databases" of a master's listDatabases reply as (name, empty)
// pairs; a reply of another shape is refused with a reason.
StatusWith<std::vector<std::pair<std::string, bool>>> parseDatabaseList(const BSONObj& reply);
// The entry's "ts" as an operation time (its 8 bytes: the increment in the
// low word, the seconds in the high word); null unless a Date or Timestamp.
OpTime pulledOpTime(const BSONObj& op);
// The pattern text matching names that begin with text: "^" and text with
// every byte other than an ASCII letter, digit, '_' or a byte of 128 to 255
// preceded by a backslash, and a zero byte written as backslash and '0'.
std::string prefixPattern(const std::string& text);

}  // namespace telvo
