// The replica-set object: this server's member state and the member it
// believes to be primary, the records of the other members and its own, the
// current configuration, the heartbeat message, the election state, the
// replica-set lock and the auxiliary objects replication uses. A server in
// replica-set mode builds exactly one (ReplSet) and publishes it through
// theReplSet (rs_view.h), which is never reset afterwards. Its driver
// (rs_driver.h) is the one decider of the member's role: the state, the
// recorded primary, the electable set, the step-down time, the maintenance
// count, the block on syncing and what heartbeats taught of the other
// members held here are what the driver last stored, and only it writes
// them once the records are built.
//
// Locks, in order: the replica-set lock (RSBase::lock, re-entrant for the
// thread that holds it), then the global lock, then the state box's lock.
// The state box, the member list, the heartbeat message and the newest oplog
// position guard themselves with leaf locks; member records are never freed
// and are read without locks (rs_member.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/optime.h"
#include "telvo/db/repl/oplog/oplog_position.h"
#include "telvo/db/repl/replset/consensus.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_driver.h"
#include "telvo/db/repl/replset/rs_member.h"
#include "telvo/db/repl/replset/rs_published_view.h"
#include "telvo/db/repl/replset/rs_services.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/foundation/mutex.h"
#include "telvo/util/concurrency/thread_pool.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {

class BSONObjBuilder;
class Manager;
class OplogReader;
class ReplSet;
class ReplSetHealthPollTask;
struct RollbackPlan;
struct ReplSetCmdline;

// Set by replSetTest {blind: true}: heartbeats are neither sent nor
// answered.
extern std::atomic<bool> blindTestFlag;

// The base of the replica-set object: the replica-set lock.
class RSBase {
public:
    static constexpr std::uint32_t kMagic = 0x12345677;

    RSBase() = default;
    RSBase(const RSBase&) = delete;
    RSBase& operator=(const RSBase&) = delete;
    // Logs "replSet ~RSBase called"; only a failed start-up destroys one.
    virtual ~RSBase();

    // Holds the replica-set lock for its scope. A thread that already holds
    // it passes through; only the holder that took the mutex releases it,
    // and it must be destroyed on the thread that made it (verify
    // "rsbase._lockedByMe.get()").
    class lock {
    public:
        explicit lock(RSBase* rsbase);
        ~lock();
        lock(const lock&) = delete;
        lock& operator=(const lock&) = delete;

    private:
        RSBase& _rsbase;
        // Set when this holder took the mutex.
        std::optional<mutex::Guard> _guard;
    };

    // Whether the calling thread holds the replica-set lock.
    bool lockedByMe() const {
        return _owner.load() == std::this_thread::get_id();
    }
    // The number of holders, 0 or 1.
    int lockedCount() const {
        return _locked.load();
    }

    const std::uint32_t magic = kMagic;

private:
    mutex _mutex{"RSBase"};
    std::atomic<int> _locked{0};
    // The thread holding the lock; the default id when none does.
    std::atomic<std::thread::id> _owner{};
};

// What the fetcher asks of the replica set's choice of a sync source: the
// member to fetch from, the vetoes of sources that failed, whether a
// requested source waits and whether another member is far ahead of the
// source in use. Implemented by the replica-set object (rs_initialsync.cpp).
class SyncSourceChoice {
public:
    virtual ~SyncSourceChoice() = default;
    virtual const Member* chooseSyncSource() = 0;
    virtual void veto(const std::string& host, unsigned secs) = 0;
    virtual bool syncTargetRequestPending() = 0;
    virtual bool memberFarAhead(const OpTime& current) const = 0;
};

// What the applier uses of the replica set beside its state: the pools its
// writers and prefetchers run on, the oplog version of the entries it last
// took, and whether a resync asked for a new initial sync. Implemented by
// the replica-set object.
class ApplierResources {
public:
    virtual ~ApplierResources() = default;
    virtual threadpool::ThreadPool& writerPool() = 0;
    virtual threadpool::ThreadPool& prefetcherPool() = 0;
    // The "v" of the last entry taken; 1 for an entry without one.
    virtual std::atomic<int>& appliedOplogVersion() = 0;
    virtual bool initialSyncRequested() const = 0;
};

// What the data-sync threads (the fetcher and the applier) ask of the
// replica set's driver beside its state, which they read from the published
// view: the steps a stale source, a rollback and a reached minValid take,
// and a state check of a set of one. Implemented by the replica-set object.
class SyncThreadRequests {
public:
    virtual ~SyncThreadRequests() = default;
    virtual void goStale(const Member* source, const BSONObj& oldestEntry) = 0;
    virtual void syncRollback(OplogReader& r) = 0;
    virtual bool tryGoLiveAsSecondary(OpTime& minvalid) = 0;
    // Whether a state manager serves the set's checks.
    virtual bool hasStateManager() const = 0;
    // Queues a state check for the state manager; nothing without one.
    virtual void requestStateCheck() = 0;
};

class ReplSetImpl : public RSBase, public SyncSourceChoice, public ApplierResources, public SyncThreadRequests {
public:
    static constexpr std::size_t kHbmsgSize = 256;
    static constexpr int kHbmsgLogQuietSecs = 60;
    static constexpr int kPoolThreads = 16;

    ReplSetImpl();
    ~ReplSetImpl() override;

    // ---- Building the object. The start-up and reconfiguration code install
    // these before the object is published, or under the replica-set lock.

    void setName(const std::string& name) {
        _name = name;
    }
    const std::string& name() const {
        return _name;
    }
    // Installs cfg as the current configuration; the replaced one stays alive
    // with the object.
    void setConfig(std::unique_ptr<ReplSetConfig> cfg);
    bool haveConfig() const {
        return _cfg.load() != nullptr;
    }
    // The current configuration; one must be installed (verify).
    const ReplSetConfig& config() const;
    // Links a record of another member into the member list.
    void addMember(Member* member);
    // Makes member this server's own record.
    void setSelfTo(Member* member);
    // Registers the services built beside the object; null leaves one unset.
    void setServices(GhostTracker* ghostTracker,
                     SyncSourceFeedbackChannel* feedback,
                     DataSyncThreads* dataSync);

    // ---- Lookups, without a lock: records are never freed.

    // The own record when its id matches, else the first other member with
    // that id, else null.
    Member* findById(unsigned id) const;
    // The newest heartbeat position among the healthy other members; the
    // zero OpTime when none is healthy.
    OpTime lastOtherOpTime() const;
    bool iAmArbiterOnly() const {
        return myConfig().arbiterOnly;
    }
    // The own record's address first, then the other members' in list order.
    std::vector<HostAndPort> memberHostnames() const;
    Member* head() const {
        return _members.head();
    }
    const Member* self() const {
        return _self.load();
    }
    unsigned selfIdValue() const {
        return _selfId.load();
    }
    // A copy of the own member's configuration entry.
    MemberCfg myConfig() const;
    bool buildIndexesValue() const {
        return _buildIndexes.load();
    }

    // ---- State.

    // What readers outside the replica set's own threads know of it: the
    // value last published, taken without any of the set's locks.
    std::shared_ptr<const ReplSetSnapshot> view() const {
        return _view.current();
    }
    // Publishes a new value built from the state box, the configuration,
    // the member records and the election state; called by the driver after
    // each step, and where the member records change (setSelfTo, addMember).
    void publishView();
    // Holds back the configuration's part of the view (majority, version,
    // member count, name, the members' addresses, the own entry) while a
    // change of several parts, a configuration and the records built from
    // it, is under way, so that no reader sees it half done; the state's
    // part is published meanwhile as it changes. The end of the last hold
    // publishes the whole.
    class PublishHold {
    public:
        explicit PublishHold(ReplSetImpl& rs);
        ~PublishHold();
        PublishHold(const PublishHold&) = delete;
        PublishHold& operator=(const PublishHold&) = delete;

    private:
        ReplSetImpl& _rs;
    };

    MemberState currentState() const {
        return box.getState();
    }
    // The one decider of this member's role; every change of its state goes
    // through it (rs_driver.h).
    ReplDriver& driver() {
        return _driver;
    }
    // FATAL with no primary, then "replSet error fatal, stopping
    // replication" to the replica-set log, posted to the driver. The object
    // and its threads stay.
    void fatal();

    // The heartbeat message: text cut to its first 255 characters, logged
    // ("replSet " + text, to the replica-set log, when the log level admits
    // logLevel) unless it repeats the current message within 60 seconds of
    // the last logged one; an empty text clears it without logging.
    void sethbmsg(const std::string& text, int logLevel = 0);
    // The same at a given time (seconds since the epoch).
    void sethbmsgAt(const std::string& text, int logLevel, time_t now);
    std::string hbmsg() const;
    time_t hbmsgTime() const {
        return _hbmsgTime.load();
    }

    // The newest entry of "local.oplog.rs": its time and "h", kept by the
    // position record the oplog writers share with the set.
    OplogPositionRecord& oplogPositionRecord() const {
        return *_oplogPosition;
    }
    OpTime lastOpTimeWrittenValue() const;
    std::int64_t lastHashValue() const;
    void setLastOpWrittenValue(const OpTime& lastOpTimeWritten, std::int64_t lastHash);
    // OplogPosition::advanceLastOpWritten under one hold of their mutex.
    OpTime advanceLastOpWrittenValue(const OpTime& lastOpTimeWritten, std::int64_t lastHash);
    // Reads them from the newest entry of "local.oplog.rs" under its read
    // lock; an empty or missing oplog changes nothing. Unless quiet, an entry
    // whose time has 0 seconds is user error 13290 "bad replSet oplog
    // entry?" (the fields are set all the same).
    void loadLastOpTimeWritten(bool quiet = false);
    // The source member's oplog no longer reaches this member's position
    // (RS102): logs it, sets minValid to oldestEntry, the source's oldest
    // entry, and goes RECOVERING.
    void goStale(const Member* source, const BSONObj& oldestEntry) override;

    // What a heartbeat learned of another member, into the record in the
    // member list with the info's id; nothing without one. Steps of the
    // driver (ReplDriver::updateHeartbeatInfo, noteHeartbeatReceived), the
    // only writer of heartbeat records, posted to the state manager's
    // thread by their senders.
    void updateHeartbeatInfo(const HeartbeatInfo& info);
    // The time a heartbeat from member id arrived.
    void noteHeartbeatReceived(unsigned id, time_t when);

    // Records that the downstream reader rid belongs to member memberId:
    // with the ghost tracker under the replica-set lock, then with the
    // sync-source feedback after releasing it.
    void percolateSlavePosition(const BSONObj& rid, int memberId);

    // ---- Health polling and the member threads (health.cpp).

    // Starts a health-poll task for another member; called for each when a
    // configuration is installed.
    void startHealthTaskFor(Member* member);
    // Halts every running health-poll task.
    void endOldHealthTasks();
    // Starts the state manager and, on a member that is not an arbiter, the
    // data-sync threads. Called once by start-up.
    void startThreads();
    // The running health-poll tasks; changed by the thread that installs a
    // configuration, under the replica-set lock.
    std::set<ReplSetHealthPollTask*> healthTasks;
    // The pause between two rounds of a health-poll task, read when the
    // task starts.
    std::atomic<unsigned> healthPollPauseMillis{2000};
    // The member the data-sync threads currently fetch from; null without
    // one or while no data-sync threads are registered.
    const Member* getSyncTarget() const {
        DataSyncThreads* const threads = dataSync();
        return threads ? threads->getSyncTarget() : nullptr;
    }
    // This member voted yea for candidate: it takes and acknowledges
    // nothing more from a sync source that is another member, and does not
    // choose that source again for the vote's lease. Called without the
    // replica-set lock.
    void leaveSyncSourceForVote(const Member* candidate);

    // ---- Elections (consensus.cpp).

    // Whether id is in the electable set as the driver last stored it;
    // takes the replica-set lock.
    bool isElectable(unsigned id);
    // This member's own id is in the electable set.
    bool selfElectable();
    // The other members whose health is not 0 (up, or not yet known), in
    // member-list order, and the configuration's version; under the
    // replica-set lock.
    void electionTargets(std::vector<ElectionTarget>& targets, int& configVersion);

    // ---- Becoming and leaving primary (rs_primary.cpp). Relinquishing,
    // stepping down, freezing and maintenance mode are steps of the
    // coordinator (rs_coordinator.h) that take the replica-set lock and
    // carry out what the step decides (rs_driver.h).

    // Not an arbiter, priority above 0, not stepped down or frozen, and
    // SECONDARY.
    bool iAmPotentiallyHot();
    // Takes the primary role after a won election.
    void assumePrimary();
    // Forgets the recorded primary, relinquishing when it is this member.
    void forgetPrimary();
    // Gives up the primary role (or leaves STARTUP2 for RECOVERING). Takes
    // the replica-set lock, then the global write lock: a caller must not
    // hold the global lock without the replica-set lock.
    void relinquish();
    // True when this member was primary and stepped down for that long.
    bool stepDown(int seconds);
    // Does not seek to become primary for that long; 0 unfreezes.
    bool freeze(int seconds);
    // Enters (true) or leaves (false) one level of maintenance mode; false
    // when the request cannot be applied.
    bool setMaintenanceMode(bool inc);
    // Keeps the applier from syncing (true), moving to RECOVERING, or lets
    // it sync again.
    void blockSync(bool block);
    // Drops the temporary collections of every database but "local"; under
    // the global write lock.
    static void dropTempCollections();

    // ---- Configurations (rs_startup.cpp).

    // A new object for the command line, prepared by init (which blocks
    // until a configuration is installed); the object keeps a pointer into
    // cmdline. When init throws the object is destroyed and the exception
    // passes on.
    static ReplSet* make(const ReplSetCmdline& cmdline);
    // Creates the state manager, goes to STARTUP and loads a configuration
    // (loadConfig), then warns of command-line seeds the configuration does
    // not name and applies the index prefetch setting.
    void init(const ReplSetCmdline& cmdline);
    // Gathers candidate configurations (the local copy, the seeds, the
    // discovered seeds, a forced reconfiguration) pass after pass, sleeping
    // between passes, until one is installed; startupStatus tells how far it
    // came. An error escaping a pass makes the member FATAL (BADCONFIG) and
    // is thrown on.
    void loadConfig();
    // Installs the valid candidate of highest version (the first among
    // equals), saving it locally when it is newer than the first candidate,
    // the local copy. False when it was not installed.
    bool loadConfigFinish(std::vector<std::unique_ptr<ReplSetConfig>>& candidates);
    // Installs a copy of c, under the replica-set lock, rebuilding the member
    // records: an additive reconfiguration keeps the records (rebuilding
    // them, without new ones, when an existing entry changed only in its
    // tags) and adds records for the new entries; any other installation
    // rebuilds every record, keeping the primary when it stays in the set.
    // False when this server is not in c: the member is then REMOVED and
    // waits in loadConfig for a configuration that names it (nothing when it
    // is REMOVED already). User error 13302 when c names this server twice.
    bool initFromConfig(const ReplSetConfig& c, bool reconf);
    // Saves a new configuration locally and installs it; addComment marks
    // the saved document as a reconfiguration. A failure to save passes to
    // the caller; a failure to install makes the member FATAL.
    void haveNewConfig(ReplSetConfig& newConfig, bool addComment);
    // The last step of start-up, once theReplSet is set: reads the oplog's
    // newest entry (a failure ends the process with exit code 3 after 30
    // seconds), goes to STARTUP2, starts the member's threads and switches
    // the oplog writer to the replica set's.
    void go();
    // The seeds of the command line, without this server.
    const std::vector<HostAndPort>& seeds() const;

    // ---- Status (rs_status.cpp).

    // The heartbeat message when it was set at most 120 seconds ago, else
    // empty.
    std::string recentMessage() const;
    // The same at now (seconds since the epoch).
    std::string recentMessageAt(time_t now) const;
    // The member whose "host:port" equals hostText; null without one.
    Member* findByHostText(const std::string& hostText) const;
    // The newest position reported by the other members that are up and
    // electable; zero without one.
    OpTime closestElectableOpTime() const;
    // The fields of the status document, appended to a builder the caller
    // finishes. The own record must be set (verify).
    void appendStatus(BSONObjBuilder& b);
    // The same at now (seconds since the epoch).
    void appendStatusAt(BSONObjBuilder& b, time_t now);

    // The web status pages (rs_web.cpp), HTML fragments appended to s; every
    // text they show is escaped. The summary page: the set's name, whether a
    // majority seems up, the lag behind the primary and a row per member; the
    // own record must be set (verify). The oplog page: the oldest and newest
    // entries of the oplog of the member with that id, read over a new
    // connection; its failures are reported in the page.
    void writeSummaryPage(std::stringstream& s);
    void writeOplogPage(unsigned memberId, std::stringstream& s);

    // A downstream member's handshake reached this member: unless it is
    // primary, the sync-source feedback sends the downstream handshakes
    // upstream again when the sync source takes position updates.
    void forwardHandshakesUpstream();

    // ---- The applier (rs_sync.cpp).

    // Any state but PRIMARY, SECONDARY and FATAL becomes SECONDARY once
    // minValid (read into minvalid) is not ahead of the newest oplog entry:
    // true then, and in maintenance mode, where nothing changes. Takes the
    // replica-set lock, then the global write lock.
    bool tryGoLiveAsSecondary(OpTime& minvalid) override;

    // The state manager; set when the object is built, never replaced.
    std::atomic<Manager*> mgr{nullptr};
    bool hasStateManager() const override {
        return mgr.load() != nullptr;
    }
    void requestStateCheck() override;

    // ---- Initial sync and the choice of a sync source (rs_initialsync.cpp).

    // The member to copy from; null when none can serve.
    const Member* chooseSyncSource() override;
    // Under the replica-set lock: host is not used as a sync source for the
    // next secs seconds.
    void veto(const std::string& host, unsigned secs) override;
    // Initial sync, attempted until one succeeds; run by the sync thread when
    // this member has no oplog, its initial-sync flag is set or a resync asked
    // for one. An attempt that ends early (no source, no connection, a failed
    // copy or oplog application) returns; one that throws is tried again
    // after a pause, and the tenth such failure ends the process (16233).
    void initialSyncWithRetries();
    // One attempt: drops every database but "local", copies the source's
    // data, replays the source's oplog over the copy, copies the indexes,
    // replays it again, stores minValid and goes RECOVERING. Holds no lock
    // when called; runs on the sync thread.
    void initialSync();
    // Some member that can serve as a source is more than 30 seconds ahead
    // of current.
    bool memberFarAhead(const OpTime& current) const override;
    // A sync target requested by replSetSyncFrom waits for the next choice;
    // under the replica-set lock.
    bool syncTargetRequestPending() override;

    // ---- The sync thread and the forced sync source (rs_sync_thread.cpp).

    // What one pass of the sync thread does.
    enum class SyncStep {
        kWaitAsPrimary,     // nothing to sync: 1 second
        kWait,              // blocked, FATAL or STARTUP: 5 seconds
        kInitialSync,       // no oplog, an unfinished initial sync, or a resync
        kApply,             // the secondary's applier
    };
    // The step of the next pass, from the state, the block flag, the newest
    // oplog entry, minValid's initial-sync flag and a resync request.
    SyncStep nextSyncStep();
    // One pass of the sync thread; may throw.
    void syncPass();
    // The requested member, consumed: the next call answers null until
    // another is requested. Null when none waits or it left the set.
    const Member* takeForcedSyncSource();
    // Builds the data-sync threads, the ghost tracker and the sync-source
    // feedback and registers them (setServices); once, before startThreads.
    void installDataSyncServices();

    // ---- Rollback (rs_rollback.cpp).

    // Rolls this member back to the point its oplog shares with the source
    // reached through r, then leaves it RECOVERING (or FATAL). Run on the
    // fetcher's thread when the source's oplog does not continue from the
    // last entry fetched.
    // Checks first that minValid is not ahead of the newest oplog entry
    // (FATAL when it is), then runs one attempt and sleeps the seconds it
    // returns. A DBException of the attempt passes to the caller.
    void syncRollback(OplogReader& r) override;
    // One attempt under the global write lock: 0 when the rollback
    // completed, 2 when it did not (no lock, FATAL, or ended without
    // undoing anything).
    int _syncRollback(OplogReader& r);
    // Carries plan out against the source reached through r; true once
    // every step ran, false when it ended before changing anything (the
    // source's newest entry missing, or its rollback id changed). Throws
    // rsfatal when the member must stop, DBException otherwise.
    bool rollbackFixUp(RollbackPlan& plan, OplogReader& r);
    // Set from the start of an attempt until one completes: the member's
    // oplog may still hold divergent entries, so it does not become
    // SECONDARY.
    bool rollbackIncomplete() const {
        return _rollbackIncomplete.load();
    }
    std::atomic<bool> _rollbackIncomplete{false};

    // ---- Reporting.

    // The replica-set fields of the isMaster reply, from the view last
    // published: one value, without the replica-set lock.
    void fillIsMaster(BSONObjBuilder& result);
    // The same fields from the snapshot v.
    static void fillIsMasterFrom(const ReplSetSnapshot& v, BSONObjBuilder& result);
    // The state's help text as the title of an anchor around its name; empty
    // for UNKNOWN, REMOVED and values outside the enumeration.
    static std::string stateAsHtml(MemberState state);

    // The members that may become primary.
    std::set<unsigned> electableSet;
    // This member's state and primary as the driver last stored them; only
    // the driver writes it.
    StateBox box;
    Consensus elect{*this};
    // Set by the state manager when no other member can be reached; the
    // applier does not sync while it is set.
    std::atomic<bool> _blockSync{false};
    std::atomic<int> _maintenanceMode{0};
    std::atomic<int> oplogVersion{0};
    std::atomic<int>& appliedOplogVersion() override {
        return oplogVersion;
    }
    // 0 none, 1 "_id_only", 2 all.
    std::atomic<int> _indexPrefetchConfig{2};

    // Host text to the time until which it is not used as a sync source;
    // under the replica-set lock.
    std::map<std::string, time_t> _veto;

    // A resync asked for a new initial sync.
    bool initialSyncRequested() const override;
    void setInitialSyncRequested(bool requested);

    threadpool::ThreadPool& writerPool() override;
    threadpool::ThreadPool& prefetcherPool() override;

protected:
    GhostTracker* ghost() const {
        return _ghost.load();
    }
    SyncSourceFeedbackChannel* syncSourceFeedback() const {
        return _syncSourceFeedback.load();
    }
    DataSyncThreads* dataSync() const {
        return _dataSync.load();
    }

private:
    void fillIsMasterHost(const Member* m,
                          std::vector<std::string>& hosts,
                          std::vector<std::string>& passives,
                          std::vector<std::string>& arbiters) const;
    // publishView's work; under _publishMutex.
    void publishViewLocked();

    // Serialises the building of published values, so that the last one
    // stored is built from the newest state; taken before the state box's
    // lock and the election state's mutex.
    std::mutex _publishMutex;
    PublishedReplSetView _view;
    // The living PublishHolds; under _publishMutex.
    int _publishHolds = 0;

    const std::unique_ptr<OplogPositionRecord> _oplogPosition = std::make_unique<OplogPositionRecord>();

    // The heartbeat message is written by the replication threads and read
    // by heartbeats and status reports: guarded by its own leaf mutex.
    mutable std::mutex _hbmsgMutex;
    char _hbmsg[kHbmsgSize] = {};
    std::atomic<time_t> _hbmsgTime{0};

    std::string _name;
    std::atomic<const ReplSetConfig*> _cfg{nullptr};
    // Every configuration installed, the current one last.
    std::vector<std::unique_ptr<ReplSetConfig>> _configs;
    std::atomic<Member*> _self{nullptr};
    std::atomic<bool> _buildIndexes{true};
    List1 _members;
    mutable std::mutex _myConfigMutex;
    MemberCfg _myConfig;
    std::atomic<unsigned> _selfId{0};

    std::atomic<GhostTracker*> _ghost{nullptr};
    std::atomic<SyncSourceFeedbackChannel*> _syncSourceFeedback{nullptr};
    std::atomic<DataSyncThreads*> _dataSync{nullptr};

    // The command line's seeds; set by init, the command line outlives the
    // object.
    const std::vector<HostAndPort>* _seeds = nullptr;

    mutable std::mutex _initialSyncMutex;
    bool _initialSyncRequested = false;

    ReplDriver _driver{*this};

    std::once_flag _poolsOnce;
    std::unique_ptr<threadpool::ThreadPool> _writerPool;
    std::unique_ptr<threadpool::ThreadPool> _prefetcherPool;
};

// The type of theReplSet: the object with the view the replication core
// reads.
class ReplSet : public ReplSetImpl, public ReplSetView {
public:
    ReplSet() = default;

    virtual bool buildIndexes() {
        return buildIndexesValue();
    }

    // ---- ReplSetView. The state, primary, majority, member count and
    // election identity answer from the published view; the oplog's
    // position is the position record's.
    std::shared_ptr<const ReplSetSnapshot> snapshot() override {
        return view();
    }
    OplogPosition& oplogPosition() override {
        return oplogPositionRecord();
    }
    void setHeartbeatMessage(const std::string& text, int logLevel) override {
        sethbmsg(text, logLevel);
    }
    MemberState state() override {
        return view()->state;
    }
    std::uint32_t selfId() override {
        return selfIdValue();
    }
    BSONObj memberConfig(int memberId) override;
    bool resync(std::string& errmsg) override;
    OpTime lastOpTimeWritten() override {
        return lastOpTimeWrittenValue();
    }
    std::int64_t lastHash() override {
        return lastHashValue();
    }
    void setLastOpWritten(const OpTime& lastOpTimeWritten, std::int64_t lastHash) override {
        setLastOpWrittenValue(lastOpTimeWritten, lastHash);
    }
    OpTime advanceLastOpWritten(const OpTime& lastOpTimeWritten, std::int64_t lastHash) override {
        return advanceLastOpWrittenValue(lastOpTimeWritten, lastHash);
    }
    std::string primaryHostAndPort() override;
    bool setRequestedSyncSource(const std::string& host, std::string& errmsg, BSONObjBuilder& result) override;
    void fillIsMaster(BSONObjBuilder& result) override {
        ReplSetImpl::fillIsMaster(result);
    }
    BSONObj myConfig() override {
        return ReplSetImpl::myConfig().toBSON();
    }
    std::vector<std::string> memberHostnames() override;
    BSONObj getLastErrorDefaults() override;
    int getMajority() override;
    std::optional<OpTime> modeRuleLast(const std::string& mode) override;
    OID electionId() override {
        return view()->electionId;
    }
    bool ghostRecordSlavePosition(const OID& rid, const OpTime& last) override;
    void forwardPosition(const OID& rid, const OpTime& last) override;
    void percolateSlavePosition(const BSONObj& rid, int memberId) override {
        ReplSetImpl::percolateSlavePosition(rid, memberId);
    }
    int configMemberCount() override;
    OpTime lastOtherOpTime() override {
        return ReplSetImpl::lastOtherOpTime();
    }
    void stepDown(int seconds) override;
    bool setMaintenanceMode(bool inMaintenance) override {
        return ReplSetImpl::setMaintenanceMode(inMaintenance);
    }
    std::optional<std::vector<ConfiguredMember>> otherConfiguredMembers() override;
    int indexPrefetchConfig() override {
        return _indexPrefetchConfig.load();
    }
    void setIndexPrefetchConfig(int config) override {
        _indexPrefetchConfig.store(config);
    }

    // The requested sync source that setRequestedSyncSource accepted; empty
    // when none waits.
    std::string requestedSyncSource() const;
    // The requested sync source, which it clears; empty when none waits.
    std::string takeRequestedSyncSource();

private:
    mutable std::mutex _syncSourceMutex;
    std::string _requestedSyncSource;
};

// The replica-set object when theReplSet holds one; null otherwise. For the
// driver and the replica-set commands' entry points; the replication core
// reads the accessors of rs_view.h.
inline ReplSet* theReplSetObject() {
    return dynamic_cast<ReplSet*>(theReplSet.load());
}

// The parts of the registered set (registeredReplSetView) the data-sync
// threads use beside its view: the registered object answers them when it
// implements them (a replica-set object does; a test's fake may). Null while
// no set is registered or the registered one lacks the part.
template <typename Part>
Part* registeredReplSetPart() {
    return dynamic_cast<Part*>(registeredReplSetView());
}

// The registered set's choice of a sync source.
inline SyncSourceChoice* replSetSyncSourceChoice() {
    return registeredReplSetPart<SyncSourceChoice>();
}

// The registered set's resources for the applier.
inline ApplierResources* replSetApplierResources() {
    return registeredReplSetPart<ApplierResources>();
}

// What the data-sync threads ask of the registered set's driver.
inline SyncThreadRequests* replSetSyncRequests() {
    return registeredReplSetPart<SyncThreadRequests>();
}

// The registered set's snapshot says PRIMARY.
bool isReplSetPrimary();

// The registered set's heartbeat message (ReplSetImpl::sethbmsg); nothing
// while no set is registered.
void sethbmsg(const std::string& text, int logLevel = 0);

// Gives the calling thread's client the internal system user. The thread
// must have a client (verify). Every replication thread calls it right after
// it registers its client.
void grantInternalAuthorizationToCurrentClient();

}  // namespace telvo
