// The choice of a sync source and initial sync.
//
// A member copies from the closest healthy member (by ping) that is ahead of
// it, preferring members that are not far behind the primary, not hidden
// and not delayed more than itself, and skipping members it vetoed for a
// while. Initial sync copies the source's data and indexes over the
// member's emptied databases and replays the source's oplog over the copy
// until it reaches a point where the data are consistent (minValid); the
// initial-sync flag in "local.replset.minvalid" marks the copy unfinished
// until then. Everything the source sends comes from a peer: a reply of the
// wrong shape fails the attempt with a message naming the source.
#include "telvo/db/repl/oplog/rs_initialsync.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/catalog/capped_collection.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/pdfile.h"
#include "telvo/db/commands/cloner.h"
#include "telvo/db/repl/master_slave/master_slave.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/oplog/rs_sync.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

namespace {

// A secondary further behind the primary than this is chosen only when no
// closer member can serve.
constexpr unsigned kMaxSyncSourceLagSecs = 30;
constexpr int kMaxFailedAttempts = 10;
constexpr unsigned kVetoSecsAfterFailedClone = 600;

void sleepWholeSeconds(int seconds) {
    sleepsecs(seconds);
}

constinit RegisteredHook<InitialSyncSleep> initialSyncPause{&sleepWholeSeconds};

void pauseFor(int seconds) {
    initialSyncSleep().get()(seconds);
}

// Sets the heartbeat message "initial sync <message>" and fails the attempt
// with the same text unless condition holds.
void initialSyncCheck(ReplSetImpl& rs, const std::string& message, bool condition) {
    if (condition)
        return;
    const std::string text = "initial sync " + message;
    rs.sethbmsg(text);
    uassertFailed(13404, text);
}

// Removes every entry of the local oplog, keeping the collection.
void truncateLocalOplog() {
    Client::WriteContext writeContext(kRsOplogNs);
    Collection* const oplog = writeContext.ctx().db()->getCollection(kRsOplogNs);
    if (!oplog || oplog->numRecords() == 0)
        return;
    LOG(1) << "replSet empty oplog";
    emptyCappedCollection(oplog);
}

void flushLocalDataFiles() {
    Client::WriteContext writeContext("local.");
    writeContext.ctx().db()->getExtentManager().flushFiles(true);
}

// The names of the source's databases, in the order it listed them.
std::vector<std::string> sourceDatabaseNames(OplogReader& reader, const std::string& host) {
    BSONObj reply;
    const bool ok = reader.conn()->runCommand("admin", BSONObjBuilder().append("listDatabases", 1).obj(), reply);
    if (!ok)
        massertFailed(17400, "initial sync: listDatabases failed on " + host + ": " + reply.toString());
    StatusWith<std::vector<std::pair<std::string, bool>>> parsed = parseDatabaseList(reply);
    if (!parsed.isOK())
        massertFailed(17400, "initial sync: bad listDatabases reply from " + host + ": " + parsed.getStatus().reason());
    std::vector<std::string> names;
    for (const auto& [name, empty] : parsed.getValue())
        names.push_back(name);
    return names;
}

// One pass of the cloner over every database of the source but "local":
// the data (dataPass) or the indexes. False, with the heartbeat message
// telling why, when a database could not be copied.
bool initialSyncCloneDatabases(ReplSetImpl& rs,
                               Cloner& cloner,
                               const std::string& host,
                               const std::vector<std::string>& names,
                               bool dataPass) {
    for (const std::string& name : names) {
        if (name == "local")
            continue;
        rs.sethbmsg(dataPass ? "initial sync cloning db: " + name : "initial sync cloning indexes for : " + name);

        ClonerOptions options;
        options.fromDatabase = name;
        options.logToOplog = false;
        options.slaveOk = true;
        options.useReplAuth = true;
        options.snapshot = false;
        options.allowYield = true;
        options.allowInterrupt = false;
        options.cloneData = dataPass;
        options.cloneIndexes = !dataPass;

        std::string err;
        bool ok = false;
        {
            Client::WriteContext writeContext(name);
            ok = cloner.cloneDatabase(writeContext.ctx(), host, options, nullptr, err);
        }
        if (!ok) {
            rs.sethbmsg(std::string("initial sync: error while ") + (dataPass ? "cloning " : "indexing ") + name +
                        ".  " + (err.empty() ? std::string() : err + ".  ") + "sleeping 5 minutes");
            return false;
        }
    }
    return true;
}

OpTime tsOf(const BSONObj& entry) {
    return opTimeOf(entry.getField("ts"));
}

// Reads the source's newest entry into minValid and replays the source's
// oplog from lastOp up to it through applier; minValid becomes the entry
// actually reached. False, with the local oplog emptied, when the replay
// failed.
bool catchUpFromSource(ReplSetImpl& rs,
                       replset::SyncTail& applier,
                       OplogReader& reader,
                       const Member* source,
                       const BSONObj& lastOp,
                       BSONObj& minValid) {
    const std::string host = source->fullName();
    try {
        minValid = reader.getLastOp(kRsOplogNs);
    } catch (const SocketException&) {
        log() << "connection lost to " << host << "; is your tcp keepalive interval set appropriately?";
        reader.resetConnection();
        if (!reader.connect(host)) {
            rs.sethbmsg("initial sync couldn't connect to " + host);
            throw;
        }
        minValid = reader.getLastOp(kRsOplogNs);
    }

    initialSyncCheck(rs, "getLastOp is empty ", !minValid.isEmpty());

    const OpTime mvoptime = tsOf(minValid);
    massert(17401, "initial sync: the newest oplog entry of " + host + " has no time (!mvoptime.isNull())",
            !mvoptime.isNull());
    massert(17402, "initial sync: the newest oplog entry of " + host +
                       " is older than where the replay starts (mvoptime >= startingTS)",
            mvoptime >= tsOf(lastOp));

    try {
        minValid = applier.applyFromTo(lastOp, minValid);
    } catch (const DBException&) {
        log() << RamLog::get("rs") << "replSet initial sync failed during oplog application phase";
        truncateLocalOplog();
        rs.setLastOpWrittenValue(OpTime(), 0);
        log() << RamLog::get("rs") << "replSet cleaning up [1]";
        flushLocalDataFiles();
        log() << RamLog::get("rs") << "replSet cleaning up [2]";
        log() << RamLog::get("rs") << "replSet initial sync failed will try again";
        pauseFor(5);
        return false;
    }
    return true;
}


}  // namespace

RegisteredHook<InitialSyncSleep>& initialSyncSleep() {
    return initialSyncPause;
}

std::string ReplSet::takeRequestedSyncSource() {
    std::lock_guard<std::mutex> guard(_syncSourceMutex);
    return std::exchange(_requestedSyncSource, std::string());
}

bool Member::canServeAsSource() const {
    const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
    const bool selfBuildsIndexes = snapshot ? snapshot->selfConfig.buildIndexes : true;
    const MemberState state = _hbinfo.state;
    return _hbinfo.health > 0 && (state == MemberState::kPrimary || state == MemberState::kSecondary) &&
           (_config.buildIndexes || !selfBuildsIndexes);
}

bool ReplSetImpl::memberFarAhead(const OpTime& current) const {
    for (const Member* m = head(); m; m = m->next()) {
        if (m->canServeAsSource() &&
            std::uint64_t{m->hbinfo().opTime.load().getSecs()} > std::uint64_t{current.getSecs()} + 30)
            return true;
    }
    return false;
}

bool ReplSetImpl::syncTargetRequestPending() {
    lock lk(this);
    const ReplSet* const set = dynamic_cast<const ReplSet*>(this);
    return set && !set->requestedSyncSource().empty();
}

const Member* ReplSetImpl::chooseSyncSource() {
    lock lk(this);

    if (const Member* const requested = takeForcedSyncSource()) {
        sethbmsg("syncing to: " + requested->fullName() + " by request");
        return requested;
    }

    const Member* const primary = box.getPrimary();

    if (haveConfig()) {
        const ReplSetConfig& cfg = config();
        const long long needMorePings = 2LL * static_cast<long long>(cfg.members.size()) -
                                        static_cast<long long>(ReplSetHealthPollTask::numPings.load());
        if (needMorePings > 0) {
            static std::atomic<unsigned> waitingReturns{0};
            if (++waitingReturns % 16 == 0) {
                log() << "waiting for " << needMorePings << " pings from other members before syncing";
                ++waitingReturns;
            }
            return nullptr;
        }
        if (!cfg.chainingAllowed)
            return primary;
    }

    OpTime primaryOpTime = primary ? primary->hbinfo().opTime.load() : OpTime(kMaxSyncSourceLagSecs, 0);
    if (primaryOpTime.getSecs() < kMaxSyncSourceLagSecs)
        primaryOpTime = OpTime(kMaxSyncSourceLagSecs, 0);
    const unsigned oldestSecs = primaryOpTime.getSecs() - kMaxSyncSourceLagSecs;

    const OpTime lastWritten = lastOpTimeWrittenValue();
    const int mySlaveDelay = myConfig().slaveDelay;
    std::optional<time_t> now;

    for (int attempt = 0; attempt < 2; ++attempt) {
        const Member* candidate = nullptr;
        for (const Member* m = head(); m; m = m->next()) {
            if (!m->canServeAsSource())
                continue;
            const HeartbeatInfo& hb = m->hbinfo();
            const MemberState state = hb.state;
            const OpTime opTime = hb.opTime;
            if (state == MemberState::kSecondary && opTime <= lastWritten)
                continue;
            if (attempt == 0 && state == MemberState::kSecondary && opTime.getSecs() < oldestSecs)
                continue;
            if (candidate && hb.pingMs.load() > candidate->hbinfo().pingMs.load())
                continue;
            if (attempt == 0 && (mySlaveDelay < m->config().slaveDelay || m->config().hidden))
                continue;

            const auto veto = _veto.find(m->fullName());
            if (veto != _veto.end()) {
                if (!now)
                    now = curTimeSeconds();
                if (veto->second >= *now) {
                    if (*now % 5 == 0)
                        log() << RamLog::get("rs") << "replSet not trying to sync from " << veto->first
                              << ", it is vetoed for " << (veto->second - *now) << " more seconds";
                    continue;
                }
                _veto.erase(veto);
            }
            candidate = m;
        }
        if (candidate) {
            sethbmsg("syncing to: " + candidate->fullName());
            return candidate;
        }
    }
    return nullptr;
}

void ReplSetImpl::veto(const std::string& host, unsigned secs) {
    lock lk(this);
    _veto[host] = curTimeSeconds() + secs;
}

void ReplSetImpl::initialSyncWithRetries() {
    createOplog();
    for (int failures = 0;;) {
        try {
            initialSync();
            return;
        } catch (const DBException& e) {
            ++failures;
            sethbmsg("initial sync exception: " + e.toString() + " " + std::to_string(kMaxFailedAttempts - failures) +
                     " attempts remaining");
            pauseFor(30);
            if (failures >= kMaxFailedAttempts)
                fassertFailedNoTrace(16233);
        }
    }
}

void ReplSetImpl::initialSync() {
    DataSyncThreads* const threads = dataSync();
    replset::BackgroundSyncInterface* const fetcher = threads ? threads->fetcher() : nullptr;
    massert(17403, "initial sync needs the oplog fetcher of the data-sync threads", fetcher);
    replset::InitialSync init(fetcher);
    replset::SyncTail tail(fetcher);
    sethbmsg("initial sync pending");

    if (currentState() == MemberState::kPrimary) {
        sethbmsg("I'm already primary, no need for initial sync");
        return;
    }

    const Member* const source = chooseSyncSource();
    if (!source) {
        sethbmsg("initial sync need a member to be primary or secondary to do our initial sync");
        pauseFor(15);
        return;
    }

    const std::string host = source->fullName();
    init.setHostname(host);
    OplogReader reader;
    if (!reader.connect(host)) {
        sethbmsg("initial sync couldn't connect to " + host);
        pauseFor(15);
        return;
    }

    BSONObj lastOp = reader.getLastOp(kRsOplogNs);
    if (lastOp.isEmpty()) {
        sethbmsg("initial sync couldn't read remote oplog");
        pauseFor(15);
        return;
    }

    BSONObj minValid;
    if (replSettings.fastsync.load()) {
        log() << RamLog::get("rs") << "fastsync: skipping database clone";
        init.applyFromTo(lastOp, lastOp);
        return;
    }

    setInitialSyncFlag();
    sethbmsg("initial sync drop all databases");
    dropAllDatabasesExceptLocal();
    sethbmsg("initial sync clone all databases");
    const std::vector<std::string> names = sourceDatabaseNames(reader, host);

    Cloner cloner;
    if (!initialSyncCloneDatabases(*this, cloner, host, names, true)) {
        veto(host, kVetoSecsAfterFailedClone);
        pauseFor(300);
        return;
    }

    sethbmsg("initial sync data copy, starting syncup");
    log() << RamLog::get("rs") << "oplog sync 1 of 3";
    if (!catchUpFromSource(*this, init, reader, source, lastOp, minValid))
        return;

    lastOp = minValid;
    log() << RamLog::get("rs") << "oplog sync 2 of 3";
    if (!catchUpFromSource(*this, tail, reader, source, lastOp, minValid))
        return;

    lastOp = minValid;
    sethbmsg("initial sync building indexes");
    if (!initialSyncCloneDatabases(*this, cloner, host, names, false)) {
        veto(host, kVetoSecsAfterFailedClone);
        pauseFor(300);
        return;
    }

    log() << RamLog::get("rs") << "oplog sync 3 of 3";
    if (!catchUpFromSource(*this, tail, reader, source, lastOp, minValid))
        return;

    const Status authReloaded = getGlobalAuthorizationManager()->initialize();
    if (!authReloaded.isOK()) {
        warning() << "Failed to reinitialize auth data after initial sync. " << authReloaded;
        return;
    }

    sethbmsg("initial sync finishing up");
    verify(box.getState() != MemberState::kPrimary);

    {
        Client::WriteContext writeContext("local.");
        Database* const local = writeContext.ctx().db();
        local->getExtentManager().flushFiles(true);
        try {
            log() << RamLog::get("rs") << "replSet set minValid=" << tsOf(minValid).toString();
        } catch (...) {
        }
        setMinValid(minValid);
        clearInitialSyncFlag();
        local->getExtentManager().flushFiles(true);
    }

    setInitialSyncRequested(false);
    replset::notifyBackgroundSync();

    // The sync thread's next pass does not depend on the state: it goes on
    // while the state manager takes the change.
    driver().requestState(MemberState::kRecovering);
    sethbmsg("initial sync done");
}

}  // namespace telvo
