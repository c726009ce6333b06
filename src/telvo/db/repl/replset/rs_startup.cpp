/*
 * Brings a replica-set member up from its command line and turns configurations into member
 * records. A starter registered at static initialization runs startReplSets on a detached thread;
 * make and init block in loadConfig until a configuration is installed, and only then is the
 * object published and go called to start data sync. initFromConfig serves both start-up, through
 * loadConfigFinish, and reconfiguration, through haveNewConfig; it extends the present records or
 * rebuilds them all. When a configuration leaves this server out, it goes back to loadConfig.
 * Progress shows in startupStatus and its message.
 */
#include "telvo/db/repl/replset/rs_startup.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/audit.h"
#include "telvo/db/catalog/index_rebuilder.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/repl/master_slave/master_slave.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/platform/thread.h"
#include "telvo/util/net/message_port.h"

namespace telvo {
namespace {

// The exit code of a member that cannot read its oplog at start-up.
constexpr int kExitCannotReadOplog = 3;
constexpr int kNoConfigPassSleepSecs = 1;
// The wait after a configuration was found but could not be installed. The log line in loadConfig
// spells out the 20 seconds, as the one in go does the 30 of the next constant, so text and value
// have to change together.
constexpr int kUninstallablePassSleepSecs = 20;
constexpr int kOplogFailureExitDelaySecs = 30;

// The text of a failure as the log shows it: a database exception with its
// code.
std::string failureText(const std::exception& e) {
    if (const auto* db = dynamic_cast<const DBException*>(&e))
        return db->toString();
    return e.what();
}

// The message is stored before the status, so the status does not run ahead of its text. The two
// are separate stores: a reader in between sees the new message with the old status.
void setStartupStatus(StartupStatus status, const std::string& message) {
    startupStatusMsg.set(message);
    startupStatus.store(status);
}

// Whether a member's new entry gives it the role its old one did: every
// field but the tags agrees.
bool sameRole(const MemberCfg& a, const MemberCfg& b) {
    // initFromConfig builds on this: a priority going from 1 to 2 makes the roles differ and
    // forces a full rebuild, while a change of tags alone still passes as the same role. A new
    // member field that matters to the role has to be compared here too.
    return a._id == b._id && a.votes == b.votes && a.h == b.h && a.priority == b.priority &&
           a.arbiterOnly == b.arbiterOnly && a.slaveDelay == b.slaveDelay && a.hidden == b.hidden &&
           a.buildIndexes == b.buildIndexes;
}

// An installed copy of c: parsed again from its document, which writes back
// every field, with c's outcome.
std::unique_ptr<ReplSetConfig> copyOf(const ReplSetConfig& c) {
    // The installed configuration needs its own copy because c may be one of loadConfig's
    // candidates, which are destroyed when loading ends. Fields that toBSON does not write have to
    // be carried over by hand, as the three below are.
    auto copy = std::make_unique<ReplSetConfig>();
    copy->parse(c.toBSON());
    copy->md5 = c.md5;
    copy->ok = c.ok;
    copy->constructed = c.constructed;
    return copy;
}

// The starter startReplication calls in replica-set mode: the command line
// is parsed on the calling thread (its errors pass to it) and kept for the
// life of the process.
void startReplicaSet() {
    // Not deleted, because init stores the address of its seeds and loadConfig can read them again
    // long after start-up, when a reconfiguration removes this server. The thread is detached, so
    // the caller does not wait for a configuration to turn up.
    const auto* cmdline = new ReplSetCmdline(replSettings.replSet);
    platform::startThread([cmdline] { startReplSets(cmdline); }).detach();
}

[[maybe_unused]] const bool replicaSetStarterRegistered = [] {
    setReplicaSetStarter(&startReplicaSet);
    return true;
}();

}  // namespace

void parseReplSetCmdLine(const std::string& text,
                         std::string& setname,
                         std::vector<HostAndPort>& seeds,
                         std::set<HostAndPort>& seedSet) {
    const std::size_t slash = text.find('/');
    // Without a slash the position is npos and substr takes the whole text, so "rs0" is a name
    // with no seeds; "/a" gives an empty name and fails with 13093.
    setname = text.substr(0, slash);
    uassert(13093, "bad --replSet config string format is: <setname>[/<seedhost1>,<seedhost2>,...]", !setname.empty());
    if (slash == std::string::npos)
        return;
    std::size_t start = slash + 1;
    // For "rs0/a,b" start is 4, the comma at 5 yields "a", start moves to 6, and "b" runs to the
    // end. A trailing comma, as in "rs0/a,", leaves start at the text's length and ends the loop
    // without an error.
    while (start < text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string segment = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // An empty segment ends the parsing and is not skipped: "rs0/a,,b" yields the seed a
        // alone.
        if (segment.empty())
            break;
        HostAndPort seed;
        try {
            seed = HostAndPort(segment);
        } catch (const DBException&) {
            uassertFailed(13114, "bad --replSet seed hostname");
        }
        // The check comes before the insert and before the test for self, so this server's own
        // address given twice is an error as well. Self stays in seedSet, which init uses for its
        // warnings, but is kept out of seeds, so loadConfig does not query it as a remote host.
        uassert(13096, "bad --replSet command line config string - dups?", seedSet.count(seed) == 0);
        seedSet.insert(seed);
        if (seed.isSelf()) {
            LOG(1) << RamLog::get("rs") << "replSet ignoring seed " << seed.toString() << " (=self)";
        } else {
            seeds.push_back(seed);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

void startReplSets(const ReplSetCmdline* cmdline) {
    Client::initThread("rsStart");
    try {
        verify(theReplSet.load() == nullptr);
        if (!cmdline) {
            const bool replSet = replSetEnabled.load();
            verify(!replSet);
        } else {
            grantInternalAuthorizationToCurrentClient();
            // Blocks for as long as no configuration can be installed, and theReplSet stays null
            // meanwhile. The object is stored before go runs, so that a failure in go finds it in
            // the handler below and makes it fatal; if make throws, nothing was published and the
            // failure is only logged.
            ReplSet* const replSet = ReplSet::make(*cmdline);
            theReplSet.store(replSet);
            registerReplSetView(replSet);
            replSet->go();
        }
    } catch (const std::exception& e) {
        log() << RamLog::get("rs") << "replSet caught exception in startReplSets thread: " << failureText(e);
        if (ReplSet* const replSet = theReplSetObject())
            replSet->fatal();
    }
    cc().shutdown();
}

ReplSet* ReplSetImpl::make(const ReplSetCmdline& cmdline) {
    auto replSet = std::make_unique<ReplSet>();
    try {
        replSet->init(cmdline);
    } catch (...) {
        // The manager was never started; it refers to the object.
        delete replSet->mgr.load();
        // Passed on to startReplSets, which logs it; the unique_ptr destroys the half-built object
        // on the way out. On success, ownership goes to the caller as a raw pointer.
        throw;
    }
    return replSet.release();
}

const std::vector<HostAndPort>& ReplSetImpl::seeds() const {
    static const std::vector<HostAndPort> none;
    return _seeds ? *_seeds : none;
}

void ReplSetImpl::init(const ReplSetCmdline& cmdline) {
    mgr.store(new Manager(this));
    sethbmsg("initial startup", 1);
    // No state manager thread serves yet: the step runs here, and start-up
    // holds no lock.
    driver().requestState(MemberState::kStartup);
    // Has to be set before loadConfig, which asks these seeds through seeds(). Only the address is
    // kept, so cmdline must outlive the object.
    _seeds = &cmdline.seeds;
    LOG(1) << RamLog::get("rs") << "replSet beginning startup...";

    loadConfig();

    std::set<HostAndPort> notInConfig = cmdline.seedSet;
    const std::size_t seedCount = notInConfig.size();
    // What is left after this loop are seeds that no member record accounts for: seeds a and b
    // with a configuration of a and c leave b. This server's record is set through setSelfTo and
    // not pushed on the list, so its own address can remain and is told apart below.
    for (const Member* m = head(); m; m = m->next())
        notInConfig.erase(m->h());
    for (const HostAndPort& seed : notInConfig) {
        if (!seed.isSelf()) {
            log() << RamLog::get("rs") << "replSet warning command line seed " << seed.toString()
                  << " is not present in the current repl set config";
        } else if (seedCount == 1) {
            LOG(1) << RamLog::get("rs")
                   << "replSet warning self is listed in the seed list and there are no other seeds listed did "
                      "you intend that?";
        }
    }

    const std::string& prefetch = replSettings.rsIndexPrefetch;
    // With no setting given, the value _indexPrefetchConfig already has stays in force. An
    // unrecognized setting does not stop start-up: it is logged and treated like "all".
    if (prefetch.empty())
        return;
    if (prefetch == "none") {
        _indexPrefetchConfig.store(0);
    } else if (prefetch == "_id_only") {
        _indexPrefetchConfig.store(1);
    } else if (prefetch == "all") {
        _indexPrefetchConfig.store(2);
    } else {
        warning() << "unrecognized indexPrefetch setting: " << prefetch;
        _indexPrefetchConfig.store(2);
    }
}

// Each pass collects candidates from this server, the seeds, the discovered seeds and a forced
// document, then installs the best one or sleeps and starts over. There is no limit on the passes;
// the method ends with a configuration installed or with an exception.
void ReplSetImpl::loadConfig() {
    static std::atomic<bool> initiateHintGiven{false};
    setStartupStatus(LOADINGCONFIG, std::string("loading ") + kReplSetConfigNs + " config (LOADINGCONFIG)");
    LOG(1) << "loadConfig() " << kReplSetConfigNs;
    while (true) {
        std::vector<std::unique_ptr<ReplSetConfig>> candidates;
        try {
            try {
                // The local configuration is asked first because loadConfigFinish takes the front
                // candidate's version as this member's own. Each source has its own try block, so
                // one that fails costs only its candidate and not the pass.
                candidates.push_back(ReplSetConfig::loadLocal());
            } catch (const std::exception& e) {
                log() << RamLog::get("rs")
                      << "replSet exception loading our local replset configuration object : " << failureText(e);
            }
            for (const HostAndPort& seed : seeds()) {
                try {
                    candidates.push_back(ReplSetConfig::loadFromHost(seed));
                } catch (const std::exception& e) {
                    log() << RamLog::get("rs") << "replSet exception trying to load config from " << seed.toString()
                          << " : " << failureText(e);
                }
            }
            for (const std::string& host : replSettings.discoveredSeeds()) {
                try {
                    candidates.push_back(ReplSetConfig::loadFromHost(HostAndPort(host)));
                } catch (const std::exception&) {
                    LOG(1) << RamLog::get("rs") << "replSet exception trying to load config from discovered seed "
                           << host;
                    // A discovered seed that fails is forgotten and not asked in later passes,
                    // whereas seeds from the command line are asked again each time.
                    replSettings.removeDiscoveredSeed(host);
                }
            }
            const BSONObj forced = replSettings.reconfig();
            if (!forced.isEmpty()) {
                try {
                    candidates.push_back(ReplSetConfig::fromDocument(forced, true));
                } catch (const std::exception& e) {
                    log() << RamLog::get("rs") << "replSet couldn't load reconfig: " << failureText(e);
                    // A forced document that cannot be loaded is cleared, so the next pass does
                    // not fail on it again. One that loads joins the candidates and competes by
                    // version like the others.
                    replSettings.setReconfig(BSONObj());
                }
            }

            int valid = 0;
            int empty = 0;
            for (const auto& candidate : candidates) {
                valid += candidate->ok;
                empty += candidate->version == ReplSetConfig::kNoConfigVersion;
            }
            // With three candidates, none valid, three empty ones mean EMPTYCONFIG, where the set
            // probably needs initiating; two empty ones mean EMPTYUNREACHABLE, where a usable
            // configuration may still appear. An empty list counts as the first case, 0 being
            // equal to 0.
            if (valid == 0 && empty == static_cast<int>(candidates.size())) {
                setStartupStatus(EMPTYCONFIG, std::string("can't get ") + kReplSetConfigNs +
                                                  " config from self or any seed (EMPTYCONFIG)");
                log() << RamLog::get("rs") << "replSet can't get " << kReplSetConfigNs
                      << " config from self or any seed (EMPTYCONFIG)";
                // exchange returns the previous value, so the hint is logged once per process,
                // even when loadConfig runs again after a removal.
                if (!initiateHintGiven.exchange(true))
                    log() << RamLog::get("rs")
                          << "replSet info you may need to run replSetInitiate -- rs.initiate() in the shell -- if "
                             "that is not already done";
                if (seeds().empty()) {
                    LOG(1) << RamLog::get("rs")
                           << "replSet info no seed hosts were specified on the --replSet command line";
                }
                // Cleared before the sleep, so the candidates are not kept in memory while
                // waiting.
                candidates.clear();
                sleepsecs(kNoConfigPassSleepSecs);
                continue;
            }
            if (valid == 0) {
                setStartupStatus(EMPTYUNREACHABLE, std::string("can't currently get ") + kReplSetConfigNs +
                                                       " config from self or any seed (EMPTYUNREACHABLE)");
                log() << RamLog::get("rs") << "replSet can't get " << kReplSetConfigNs
                      << " config from self or any seed (yet)";
                candidates.clear();
                sleepsecs(kNoConfigPassSleepSecs);
                continue;
            }
            if (!loadConfigFinish(candidates)) {
                log() << RamLog::get("rs")
                      << "replSet info Couldn't load config yet. Sleeping 20sec and will try again.";
                candidates.clear();
                sleepsecs(kUninstallablePassSleepSecs);
                continue;
            }
        } catch (const DBException& e) {
            // Reached when installing fails with a database error, for example 13302 for a server
            // listed twice. Waiting would not help then, so the member turns fatal and the
            // exception goes on to the caller, with no further pass.
            setStartupStatus(BADCONFIG, "replSet error loading set config (BADCONFIG)");
            log() << RamLog::get("rs") << "replSet error loading configurations " << e.toString();
            log() << RamLog::get("rs") << "replSet error replication will not start";
            sethbmsg("error loading set config");
            fatal();
            throw;
        }
        break;
    }
    startupStatusMsg.set("? started");
    startupStatus.store(STARTED);
}

bool ReplSetImpl::loadConfigFinish(std::vector<std::unique_ptr<ReplSetConfig>>& candidates) {
    const int ownVersion = candidates.empty() ? ReplSetConfig::kNoConfigVersion : candidates.front()->version;
    const ReplSetConfig* highest = nullptr;
    int highestVersion = -1;
    for (const auto& candidate : candidates) {
        // The comparison is strict, so the earliest candidate wins a tie and an equal remote
        // version does not displace the local one: versions 3, 5 and 5 pick the first 5.
        // Candidates that are not ok are passed over whatever their version.
        if (candidate->ok && candidate->version > highestVersion) {
            highest = candidate.get();
            highestVersion = candidate->version;
        }
    }
    // Holds because loadConfig calls only after counting at least one valid candidate.
    verify(highest);
    if (!initFromConfig(*highest, false))
        return false;
    // Saved after the installation succeeded, so a configuration that could not be installed is
    // not written to disk. With a local version 3 and a remote 5 it is saved; with equal versions
    // nothing is written.
    if (highest->version > ownVersion && highest->version >= 0) {
        log() << RamLog::get("rs") << "replSet got config version " << highest->version
              << " from a remote, saving locally";
        highest->saveConfigLocally(BSONObj());
    }
    return true;
}

// Returns true once c is installed and false when this server is not in it. The first loop only
// compares c with the present records; additive starts as reconf, so start-up takes the full
// rebuild. c must stay alive throughout, since newOnes points into it.
bool ReplSetImpl::initFromConfig(const ReplSetConfig& c, bool reconf) {
    lock lk(this);

    int me = 0;
    std::size_t known = 0;
    bool additive = reconf;
    bool updateConfigs = false;
    std::vector<const MemberCfg*> newOnes;
    for (const MemberCfg& m : c.members) {
        if (m.h.isSelf())
            ++me;
        if (!reconf)
            continue;
        const Member* const old = findById(static_cast<unsigned>(m._id));
        if (!old) {
            newOnes.push_back(&m);
            continue;
        }
        ++known;
        verify(static_cast<int>(old->id()) == m._id);
        if (!sameRole(old->config(), m))
            additive = false;
        // A change of tags is the one difference that leaves additive standing; it asks for
        // rebuilt records without ending the health tasks.
        if (!sameRole(old->config(), m) || old->config().tags != m.tags)
            updateConfigs = true;
    }

    if (me == 0) {
        // After a removal, loadConfig below polls for a configuration that lists this server and
        // comes back into this method. Once the state is kRemoved that inner call stops here, so
        // loadConfig sleeps and retries and the calls do not nest deeper. The lock is taken again
        // on the way, so its holder must be able to do that.
        if (currentState() == MemberState::kRemoved)
            return false;
        _members.detachAll();
        endOldHealthTasks();
        MessagingPort::closeAllSockets(0);
        driver().removeSelf(coordinatorConfigOf(c));
        log() << RamLog::get("rs") << "replSet info self not present in the repl set configuration:";
        log() << RamLog::get("rs") << c.toString();
        loadConfig();
        return false;
    }
    // Thrown before setConfig, so the installed configuration and the records are still the old
    // ones at that point.
    uassert(13302, "replSet error self appears twice in the repl set configuration", me <= 1);

    // known counts the old members that c still has. From members 0, 1 and 2, a change to 0, 1, 2
    // and 3 gives known 3 and stays additive; a change to 0, 1 and 3 gives 2, so a member has left
    // and everything is rebuilt.
    if (reconf && (known != config().members.size() || c.chainingAllowed != config().chainingAllowed))
        additive = false;

    // Readers see the configuration and the records built from it together.
    const PublishHold publishHold(*this);
    setConfig(copyOf(c));
    verify(config().ok);
    verify(_name.empty() || _name == config()._id);
    // Named once, by the first configuration, before the health threads
    // that read the name without the lock start.
    if (_name.empty())
        setName(config()._id);
    verify(!_name.empty());

    // Matches by _id and not by address, because newOnes points into c while the loops below walk
    // the installed copy.
    const auto isNew = [&](const MemberCfg& m) {
        for (const MemberCfg* n : newOnes) {
            if (n->_id == m._id)
                return true;
        }
        return false;
    };

    if (additive) {
        log() << RamLog::get("rs") << "replSet info : additive change to configuration";
        if (updateConfigs) {
            // Every record is rebuilt from its new entry, but for the new
            // members, which get their records below. A rebuilt record keeps
            // what heartbeats learned of its member, and the driver's step
            // moves the recorded primary to its member's new record: a
            // primary pointing at a detached record would never be confirmed
            // nor forgotten, and a primary whose peers all looked unknown
            // would see no majority.
            std::vector<const Member*> oldOthers;
            // Gathered before detachAll empties the list, since the old heartbeat data is still
            // read from these records further down. Detaching must therefore leave them alive.
            for (const Member* m = head(); m; m = m->next())
                oldOthers.push_back(m);
            _members.detachAll();
            // Null until the services are registered, which go does after the first configuration
            // is in place.
            if (GhostTracker* const tracker = ghost())
                tracker->clearCache();
            int selfEntries = 0;
            for (const MemberCfg& m : config().members) {
                if (isNew(m))
                    continue;
                if (m.h.isSelf()) {
                    verify(selfEntries++ == 0);
                    setSelfTo(Member::make(m.h, static_cast<unsigned>(m._id), m, true));
                    continue;
                }
                Member* const record = Member::make(m.h, static_cast<unsigned>(m._id), m, false);
                for (const Member* old : oldOthers) {
                    if (old->id() != record->id())
                        continue;
                    record->hbinfoForUpdate().updateFrom(old->hbinfo());
                    record->hbinfoForUpdate().lastHeartbeatRecv = old->hbinfo().lastHeartbeatRecv.load();
                }
                _members.push(record);
            }
        }
        for (const MemberCfg& m : config().members) {
            if (!isNew(m))
                continue;
            Member* const added = Member::make(m.h, static_cast<unsigned>(m._id), m, false);
            // Up until its first heartbeat: a primary that was just given a
            // new member keeps its majority.
            added->hbinfoForUpdate().health = 0.1;
            // The record is on the list, with its health set, before its task starts. In this
            // branch only new members get a task; those already running are left alone.
            _members.push(added);
            startHealthTaskFor(added);
        }
        config().copyGroupsToMembers(head());
        driver().installConfig(false);
        return true;
    }

    _members.detachAll();
    endOldHealthTasks();
    if (GhostTracker* const tracker = ghost())
        tracker->clearCache();

    std::string hosts;
    int selfEntries = 0;
    for (const MemberCfg& m : config().members) {
        hosts += (hosts.empty() ? "" : ", ") + m.h.toString();
        if (m.h.isSelf()) {
            verify(selfEntries++ == 0);
            Member* const mine = Member::make(m.h, static_cast<unsigned>(m._id), m, true);
            if (!reconf)
                log() << RamLog::get("rs") << "replSet I am " << m.h.toString();
            setSelfTo(mine);
        } else {
            _members.push(Member::make(m.h, static_cast<unsigned>(m._id), m, false));
        }
    }
    // Forgetting the primary (a primary relinquishes) and recording again
    // the one that stays in the set are the step's.
    driver().installConfig(true);
    // The first loop counted one entry for this server, so zero here means isSelf answered
    // differently for the installed copy. That is logged, and no health tasks are started.
    // Otherwise they start only now, when all records exist and the driver's step is done.
    if (selfEntries == 0) {
        log() << RamLog::get("rs") << "replSet warning did not detect own host in full reconfig, members " << hosts
              << " config: " << config().toString();
    } else {
        for (Member* m = head(); m; m = m->next())
            startHealthTaskFor(m);
    }
    return true;
}

void ReplSetImpl::haveNewConfig(ReplSetConfig& newConfig, bool addComment) {
    BSONObj comment;
    if (addComment)
        comment = BSONObjBuilder().append("msg", "Reconfig set").append("version", newConfig.version).obj();
    // Written before it is installed, and outside the try block: if saving fails, the exception
    // reaches the caller and the running configuration is untouched. A failure after this point is
    // logged and makes the member fatal.
    newConfig.saveConfigLocally(comment);
    try {
        // Taken before initFromConfig replaces the installed configuration; afterwards the old
        // document for the audit entry would be gone.
        const BSONObj oldDocument = config().toBSON();
        const BSONObj newDocument = newConfig.toBSON();
        auditReplSetReconfig(currentClient(), &oldDocument, &newDocument);
        if (initFromConfig(newConfig, true))
            log() << RamLog::get("rs") << "replSet replSetReconfig new config saved locally";
    } catch (const DBException& e) {
        log() << RamLog::get("rs") << "replSet error unexpected exception in haveNewConfig() : " << e.toString();
        fatal();
    } catch (...) {
        log() << RamLog::get("rs") << "replSet error unexpected exception in haveNewConfig()";
        fatal();
    }
}

// The order matters: index rebuilds finish first, then the last written position is loaded, and
// only a member that could read its oplog moves to kStartup2. The data-sync services are installed
// before startThreads, and the oplog writer is switched over last.
void ReplSetImpl::go() {
    waitForIndexRebuild();
    try {
        loadLastOpTimeWritten(false);
    } catch (const std::exception& e) {
        log() << RamLog::get("rs")
              << "replSet error fatal couldn't query the local local.oplog.rs collection.  Terminating "
                 "telvod after 30 seconds.";
        log() << RamLog::get("rs") << failureText(e);
        sleepsecs(kOplogFailureExitDelaySecs);
        dbexit(kExitCannotReadOplog, "");
        // Keeps the state change and the threads below from running for a member without a
        // readable oplog, should dbexit return.
        return;
    }
    // Before the member's threads start: the step runs here.
    driver().requestState(MemberState::kStartup2);
    installDataSyncServices();
    startThreads();
    setOplogWriterReplicaSet();
}

}  // namespace telvo
