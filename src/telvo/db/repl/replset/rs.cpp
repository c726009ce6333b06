/*
 * Holds what this process knows of its replica set and hands it to readers as snapshots. Changes
 * to the members or to this member's own record end in `publishView`, which gathers configuration,
 * member list, state box and election data into one new snapshot; isMaster replies, the majority
 * and the primary's host are read from that snapshot without the set's lock. State changes are
 * passed to `driver()` instead of being made here. The configuration has to be set before calls
 * that use `config()`. Smaller mutexes guard the heartbeat message, this member's configuration,
 * the sync request and the sync source.
 */
#include "telvo/db/repl/replset/rs.h"

#include <algorithm>
#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/html.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"

namespace telvo {
namespace {

// When a heartbeat message was last logged, shared by every object.
std::atomic<time_t> hbmsgLastLogged{0};

// The record in the list with that id; null without one.
Member* findInList(Member* head, unsigned id) {
    // This member's own record is not expected in the list; `findById` looks at it separately.
    for (Member* m = head; m; m = m->next()) {
        if (m->id() == id)
            return m;
    }
    return nullptr;
}

// An empty text means that there is no help for the state, and `stateAsHtml` then returns nothing
// at all.
const char* stateHelp(MemberState state) {
    switch (state) {
        case MemberState::kStartup:
            return "serving still starting up, or still trying to initiate the set";
        case MemberState::kPrimary:
            return "this server thinks it is primary";
        case MemberState::kSecondary:
            return "this server thinks it is a secondary (slave mode)";
        case MemberState::kRecovering:
            return "recovering/resyncing; after recovery usually auto-transitions to secondary";
        case MemberState::kFatal:
            return "something bad has occurred and server is not completely offline with regard to the replica "
                   "set.  fatal error.";
        case MemberState::kStartup2:
            return "loaded config, still determining who is primary";
        case MemberState::kArbiter:
            return "this server is an arbiter only";
        case MemberState::kDown:
            return "member is down, slow, or unreachable";
        case MemberState::kRollback:
            return "rolling back operations to get in sync";
        // Listed without a `default`, so that a compiler can point out a state added later.
        case MemberState::kUnknown:
        case MemberState::kRemoved:
            break;
    }
    return "";
}

}  // namespace

RSBase::~RSBase() {
    log() << RamLog::get("rs") << "replSet ~RSBase called";
}

// Can be nested on one thread: an inner lock finds the thread to be the owner already, leaves
// `_guard` empty and so releases nothing when it ends.
RSBase::lock::lock(RSBase* rsbase) : _rsbase(*rsbase) {
    if (_rsbase.lockedByMe())
        return;
    // The mutex comes first; the owner is stored only while it is held, so a thread that finds its
    // own id there really has the lock.
    _guard.emplace(_rsbase._mutex);
    _rsbase._locked.fetch_add(1);
    _rsbase._owner.store(std::this_thread::get_id());
}

RSBase::lock::~lock() {
    // An inner lock; the outermost one does the release.
    if (!_guard)
        return;
    // The lock must end on the thread that took it.
    if (!_rsbase.lockedByMe())
        verifyFailed("rsbase._lockedByMe.get()", TELVO_SOURCE_FILE, __LINE__);
    // The owner is cleared while the mutex is still held, because `_guard` is destroyed only after
    // this body. Done later, it could wipe out the id of the next owner.
    _rsbase._owner.store(std::thread::id());
    _rsbase._locked.fetch_sub(1);
}

ReplSetImpl::ReplSetImpl() = default;

// The mutex covers both building and publishing, so an older picture can't replace a newer one
// that another thread has just published.
void ReplSetImpl::publishView() {
    std::lock_guard<std::mutex> lk(_publishMutex);
    publishViewLocked();
}

// The caller must hold `_publishMutex`. It is separate from `publishView` so that the end of a
// hold can publish under the lock it already has.
void ReplSetImpl::publishViewLocked() {
    ReplSetSnapshot v;
    if (_publishHolds > 0) {
        // The configuration's part stays as it was before the hold; the
        // state's part is never held back.
        v = *_view.current();
    } else {
        // Without a configuration these fields keep their defaults.
        if (const ReplSetConfig* const cfg = _cfg.load()) {
            v.majority = cfg->getMajority();
            v.configVersion = cfg->version;
            v.configMemberCount = static_cast<int>(cfg->members.size());
        }
        v.setName = _name;
        v.selfConfig = myConfig();
        // This member's host goes in first, so it leads its list in the isMaster reply.
        if (const Member* const mine = _self.load()) {
            v.hasSelf = true;
            v.selfHost = mine->fullName();
            fillIsMasterHost(mine, v.hosts, v.passives, v.arbiters);
        }
        for (const Member* m = _members.head(); m; m = m->next())
            fillIsMasterHost(m, v.hosts, v.passives, v.arbiters);
    }
    // Read once, so that state and primary belong together; two reads could pair a state with the
    // primary of another moment.
    const StateBox::SP sp = box.get();
    v.state = sp.state;
    // Under a hold `v` is a copy of the last snapshot, so an old primary has to be cleared before
    // the new one, if there is one, is filled in.
    v.primaryId.reset();
    v.primaryHost.clear();
    if (sp.primary) {
        v.primaryId = sp.primary->id();
        v.primaryHost = sp.primary->fullName();
    }
    v.electionTime = elect.electionTime();
    v.electionId = elect.electionId();
    v.maintenanceMode = _maintenanceMode.load();
    v.steppedDownUntil = elect.steppedDownUntil.load();
    v.blockSync = _blockSync.load();
    _view.publish(std::move(v));
}

// While a hold exists, readers keep seeing the configuration and member lists from before it, even
// if members are added one by one. Holds are counted, so they may overlap.
ReplSetImpl::PublishHold::PublishHold(ReplSetImpl& rs) : _rs(rs) {
    std::lock_guard<std::mutex> lk(_rs._publishMutex);
    ++_rs._publishHolds;
}

ReplSetImpl::PublishHold::~PublishHold() {
    std::lock_guard<std::mutex> lk(_rs._publishMutex);
    // Only the last hold to end publishes: with two open, the first takes the count from 2 to 1
    // and does nothing more, the second reaches 0 and brings out all the changes in one snapshot.
    if (--_rs._publishHolds == 0)
        _rs.publishViewLocked();
}

ReplSetImpl::~ReplSetImpl() {
    // No task that outlives the object may find it through its list.
    endOldHealthTasks();
}

// The earlier configuration stays in `_configs`, so references obtained through `config()` remain
// valid. Nothing is published here; readers of the view see the new configuration with the next
// publication.
void ReplSetImpl::setConfig(std::unique_ptr<ReplSetConfig> cfg) {
    verify(cfg);
    _configs.push_back(std::move(cfg));
    _cfg.store(_configs.back().get());
}

// Stops on a missing configuration; callers that can run before there is one ask `haveConfig()`
// first.
const ReplSetConfig& ReplSetImpl::config() const {
    const ReplSetConfig* const cfg = _cfg.load();
    verify(cfg);
    return *cfg;
}

// With null only `_self` changes: the id, the copied configuration and the index flag keep their
// last values, so `myConfig` and the others still answer.
void ReplSetImpl::setSelfTo(Member* member) {
    _self.store(member);
    if (member) {
        _selfId.store(member->id());
        {
            std::lock_guard<std::mutex> lk(_myConfigMutex);
            _myConfig = member->config();
        }
        _buildIndexes.store(member->config().buildIndexes);
    }
    publishView();
}

void ReplSetImpl::addMember(Member* member) {
    _members.push(member);
    // Has to follow the push, or the new snapshot would lack the member's host.
    publishView();
}

// Each service may be null. Users load the pointer once into a local and test that, so the value
// tested is the value used.
void ReplSetImpl::setServices(GhostTracker* ghostTracker,
                              SyncSourceFeedbackChannel* feedback,
                              DataSyncThreads* dataSync) {
    _ghost.store(ghostTracker);
    _syncSourceFeedback.store(feedback);
    _dataSync.store(dataSync);
}

// Returns a copy made under the mutex, since the structure holds strings and tags that can't be
// read while they are being replaced.
MemberCfg ReplSetImpl::myConfig() const {
    std::lock_guard<std::mutex> lk(_myConfigMutex);
    return _myConfig;
}

Member* ReplSetImpl::findById(unsigned id) const {
    Member* const self = _self.load();
    if (self && self->id() == id)
        return self;
    return findInList(_members.head(), id);
}

// The newest position among the other members that are up; this member's own is left out. With one
// member up at 95 and one down at 100 the result is 95, and with nobody up it is the null time.
OpTime ReplSetImpl::lastOtherOpTime() const {
    OpTime newest;
    for (const Member* m = _members.head(); m; m = m->next()) {
        const OpTime theirs = m->hbinfo().opTime;
        if (m->hbinfo().up() && theirs > newest)
            newest = theirs;
    }
    return newest;
}

std::vector<HostAndPort> ReplSetImpl::memberHostnames() const {
    std::vector<HostAndPort> hosts;
    // This member, when known, comes first, followed by the others in list order.
    if (const Member* const self = _self.load())
        hosts.push_back(self->h());
    for (const Member* m = _members.head(); m; m = m->next())
        hosts.push_back(m->h());
    return hosts;
}

void ReplSetImpl::fatal() {
    // Callers hold the global lock or stop at once; none needs to see the
    // state before it goes on.
    driver().post([](ReplCoordinator& c) { return c.fatal(); });
}

void ReplSetImpl::sethbmsg(const std::string& text, int logLevel) {
    sethbmsgAt(text, logLevel, curTimeSeconds());
}

// The time is a parameter so that the quiet period can be checked against a chosen clock value.
void ReplSetImpl::sethbmsgAt(const std::string& text, int logLevel, time_t now) {
    {
        std::lock_guard<std::mutex> lk(_hbmsgMutex);
        // Noted even for a repeated text, so the time tells when the message was last set, not
        // when it last changed.
        _hbmsgTime.store(now);
        // The same text again within the quiet period is neither stored nor logged. The time of
        // the last logged line is shared by all objects, so a line from one prolongs the quiet of
        // another.
        if (text == _hbmsg && now - hbmsgLastLogged.load() < kHbmsgLogQuietSecs)
            return;
        // A longer text is cut so that at least one zero remains at the end; `hbmsg()` relies on
        // it to find where the text stops.
        const std::size_t length = std::min(text.size(), kHbmsgSize - 1);
        std::memcpy(_hbmsg, text.data(), length);
        std::memset(_hbmsg + length, 0, kHbmsgSize - length);
    }
    // An empty text clears the message without a log line and without touching the quiet period.
    if (text.empty())
        return;
    hbmsgLastLogged.store(now);
    LOG(logLevel) << RamLog::get("rs") << "replSet " << text;
}

std::string ReplSetImpl::hbmsg() const {
    std::lock_guard<std::mutex> lk(_hbmsgMutex);
    return std::string(_hbmsg);
}

OpTime ReplSetImpl::lastOpTimeWrittenValue() const {
    return _oplogPosition->lastOpTimeWritten();
}

std::int64_t ReplSetImpl::lastHashValue() const {
    return _oplogPosition->lastHash();
}

void ReplSetImpl::setLastOpWrittenValue(const OpTime& lastOpTimeWritten, std::int64_t lastHash) {
    _oplogPosition->setLastOpWritten(lastOpTimeWritten, lastHash);
}

OpTime ReplSetImpl::advanceLastOpWrittenValue(const OpTime& lastOpTimeWritten, std::int64_t lastHash) {
    return _oplogPosition->advanceLastOpWritten(lastOpTimeWritten, lastHash);
}

void ReplSetImpl::updateHeartbeatInfo(const HeartbeatInfo& info) {
    driver().updateHeartbeatInfo(info);
}

void ReplSetImpl::noteHeartbeatReceived(unsigned id, time_t when) {
    driver().noteHeartbeatReceived(id, when);
}

void ReplSetImpl::percolateSlavePosition(const BSONObj& rid, int memberId) {
    {
        // Held for the tracker alone and released before the feedback channel is called, so that
        // call does not run under a lock taken here.
        lock lk(this);
        if (GhostTracker* const tracker = ghost())
            tracker->associateSlave(rid, memberId);
    }
    if (SyncSourceFeedbackChannel* const feedback = syncSourceFeedback())
        feedback->associateMember(rid, memberId);
}

// Puts the member in at most one list. Hidden members appear in none, and neither does a delayed
// member of priority 0: with `slaveDelay` 3600 it fails the last test, while with 0 it would be a
// passive.
void ReplSetImpl::fillIsMasterHost(const Member* m,
                                   std::vector<std::string>& hosts,
                                   std::vector<std::string>& passives,
                                   std::vector<std::string>& arbiters) const {
    verify(m);
    const MemberCfg& cfg = m->config();
    if (cfg.hidden)
        return;
    if (cfg.arbiterOnly)
        arbiters.push_back(m->fullName());
    else if (cfg.priority > 0)
        hosts.push_back(m->fullName());
    else if (cfg.slaveDelay == 0)
        passives.push_back(m->fullName());
}

void ReplSetImpl::fillIsMaster(BSONObjBuilder& result) {
    // One snapshot serves the whole reply, so its fields can't contradict each other if the state
    // changes meanwhile.
    fillIsMasterFrom(*view(), result);
}

void ReplSetImpl::fillIsMasterFrom(const ReplSetSnapshot& v, BSONObjBuilder& result) {
    result.append("setName", v.setName);
    result.append("setVersion", v.configVersion);
    result.append("ismaster", v.state == MemberState::kPrimary);
    result.append("secondary", v.state == MemberState::kSecondary);
    // An empty list is left out of the reply altogether instead of being sent as an empty array.
    const auto appendList = [&result](const char* name, const std::vector<std::string>& list) {
        if (list.empty())
            return;
        BSONArrayBuilder array(result.subarrayStart(name));
        for (const std::string& host : list)
            array.append(host);
        array.done();
    };
    appendList("hosts", v.hosts);
    appendList("passives", v.passives);
    appendList("arbiters", v.arbiters);
    // A primary names itself from `selfHost` and adds its election time; any other state names the
    // recorded primary, or nobody if none is known.
    if (v.state == MemberState::kPrimary) {
        result.append("primary", v.selfHost);
        result.appendTimestamp("electionTime", v.electionTime.asULL());
    } else if (v.primaryId) {
        result.append("primary", v.primaryHost);
    }
    // From here on a field appears only when it differs from the usual setting, so an ordinary
    // member's reply goes straight on to `me`.
    const MemberCfg& mine = v.selfConfig;
    if (mine.arbiterOnly)
        result.append("arbiterOnly", true);
    // Arbiters are excluded, as they have already been reported by their own field.
    if (mine.priority == 0 && !mine.arbiterOnly)
        result.append("passive", true);
    if (mine.slaveDelay != 0)
        result.append("slaveDelay", mine.slaveDelay);
    if (mine.hidden)
        result.append("hidden", true);
    if (!mine.buildIndexes)
        result.append("buildIndexes", false);
    if (!mine.tags.empty()) {
        BSONObjBuilder tags(result.subobjStart("tags"));
        for (const auto& [tag, value] : mine.tags)
            tags.append(tag, value);
        tags.done();
    }
    result.append("me", mine.h.toString());
}

std::string ReplSetImpl::stateAsHtml(MemberState state) {
    const std::string help = stateHelp(state);
    if (help.empty())
        return std::string();
    return htmlAnchor("", help, toString(state));
}

bool ReplSetImpl::initialSyncRequested() const {
    std::lock_guard<std::mutex> lk(_initialSyncMutex);
    return _initialSyncRequested;
}

void ReplSetImpl::setInitialSyncRequested(bool requested) {
    std::lock_guard<std::mutex> lk(_initialSyncMutex);
    _initialSyncRequested = requested;
}

threadpool::ThreadPool& ReplSetImpl::writerPool() {
    // Both pools are made in the same one-time step, on first use, whichever is asked for first
    // and from whichever thread.
    std::call_once(_poolsOnce, [this] {
        _writerPool = std::make_unique<threadpool::ThreadPool>(kPoolThreads);
        _prefetcherPool = std::make_unique<threadpool::ThreadPool>(kPoolThreads);
    });
    return *_writerPool;
}

threadpool::ThreadPool& ReplSetImpl::prefetcherPool() {
    // Called for its side effect: it makes sure that the prefetcher pool exists too.
    writerPool();
    return *_prefetcherPool;
}

BSONObj ReplSet::memberConfig(int memberId) {
    // Checked before the cast, which would turn -1 into the largest unsigned id. Negative and
    // unknown ids both give an empty object.
    if (memberId < 0)
        return BSONObj();
    const Member* const m = findById(static_cast<unsigned>(memberId));
    return m ? m->config().toBSON() : BSONObj();
}

// Asks for a new initial sync: the member is RECOVERING, forgets the sync
// sources it vetoed, and sets the request that the applier's thread takes up.
bool ReplSet::resync(std::string& errmsg) {
    // Dropping the oplog below needs the global write lock, which the caller has to hold already.
    verify(Lock::isW());
    // Under the global write lock: posted, and the sync thread takes the
    // request up on its next pass.
    driver().requestState(MemberState::kRecovering);
    {
        Client::Context ctx("local");
        // With no oplog there is nothing to drop, and the request goes ahead all the same.
        if (ctx.db()->getCollection(kRsOplogNs)) {
            // The cached collection object dies with the drop.
            resetOplogCache();
            const Status dropped = ctx.db()->dropCollection(kRsOplogNs);
            if (!dropped.isOK()) {
                // A failed drop ends the call before the vetoes are cleared and before the request
                // is set, so no initial sync is asked for.
                errmsg = "could not drop " + std::string(kRsOplogNs) + ": " + dropped.toString();
                return false;
            }
        }
    }
    {
        lock lk(this);
        _veto.clear();
    }
    // Set last, so that the thread that takes it up finds the oplog dropped and the vetoes gone.
    setInitialSyncRequested(true);
    return true;
}

// Empty when no primary is known.
std::string ReplSet::primaryHostAndPort() {
    return view()->primaryHost;
}

// Checks this member's role first, then the named member. Every refusal fills `errmsg` and returns
// before the stored name is touched, so an earlier request stays in force.
bool ReplSet::setRequestedSyncSource(const std::string& host, std::string& errmsg, BSONObjBuilder& result) {
    lock lk(this);
    if (iAmArbiterOnly()) {
        errmsg = "arbiters don't sync";
        return false;
    }
    if (currentState() == MemberState::kPrimary) {
        errmsg = "primaries don't sync";
        return false;
    }
    // A text that names no address names no member.
    std::string wanted;
    try {
        // Parsing and printing brings the given text into the same form as the members' addresses,
        // which are compared as text below.
        wanted = HostAndPort(host).toString();
    } catch (const DBException&) {
        errmsg = "could not find member in replica set";
        return false;
    }
    // Tested apart from the list, which gives this case its own message instead of "could not find
    // member".
    const Member* const mine = self();
    if (mine && mine->h().toString() == wanted) {
        errmsg = "I cannot sync from myself";
        return false;
    }
    const Member* target = nullptr;
    for (const Member* m = head(); m; m = m->next()) {
        if (m->h().toString() == wanted) {
            target = m;
            break;
        }
    }
    if (!target) {
        errmsg = "could not find member in replica set";
        return false;
    }
    if (target->config().arbiterOnly) {
        errmsg = "I cannot sync from an arbiter";
        return false;
    }
    // Refused only if this member does build indexes; one that builds none may sync from another
    // that builds none.
    if (!target->config().buildIndexes && buildIndexesValue()) {
        errmsg = "I cannot sync from a member who does not build indexes";
        return false;
    }
    if (target->hbinfo().authIssue) {
        errmsg = "I cannot authenticate against the requested member";
        return false;
    }
    if (target->hbinfo().health == 0) {
        errmsg = "I cannot reach the requested member";
        return false;
    }
    const OpTime ours = lastOpTimeWrittenValue();
    const OpTime theirs = target->hbinfo().opTime;
    // Only a warning; the request is still accepted. With ours at 1000, theirs at 989 gives 999 <
    // 1000 and warns, while 990 gives 1000 and does not. Adding to their side avoids a difference
    // below zero.
    if (theirs.getSecs() + 10 < ours.getSecs()) {
        log() << RamLog::get("rs") << "attempting to sync from " << target->fullName()
              << ", but its latest opTime is " << theirs.getSecs() << " and ours is " << ours.getSecs()
              << " so this may not work";
        result.append("warning", "requested member is more than 10 seconds behind us");
    }
    if (const Member* const current = getSyncTarget())
        result.append("prevSyncTarget", current->fullName());
    // A mutex of its own lets `requestedSyncSource` read the name without waiting for the set's
    // lock.
    std::lock_guard<std::mutex> guard(_syncSourceMutex);
    _requestedSyncSource = target->fullName();
    return true;
}

std::string ReplSet::requestedSyncSource() const {
    std::lock_guard<std::mutex> guard(_syncSourceMutex);
    return _requestedSyncSource;
}

std::vector<std::string> ReplSet::memberHostnames() {
    std::vector<std::string> names;
    // The qualified name is needed, since the plain one would call this method again.
    for (const HostAndPort& h : ReplSetImpl::memberHostnames())
        names.push_back(h.toString());
    return names;
}

BSONObj ReplSet::getLastErrorDefaults() {
    return haveConfig() ? config().getLastErrorDefaults : BSONObj();
}

int ReplSet::getMajority() {
    // Taken from the snapshot, so while a publish hold is open it is still the majority of the
    // earlier configuration.
    return view()->majority;
}

std::optional<OpTime> ReplSet::modeRuleLast(const std::string& mode) {
    if (!haveConfig())
        return std::nullopt;
    return config().modeRuleLast(mode);
}

bool ReplSet::ghostRecordSlavePosition(const OID& rid, const OpTime& last) {
    // False also when no tracker has been set, so the caller can't tell that apart from a position
    // the tracker did not record.
    GhostTracker* const tracker = ghost();
    return tracker && tracker->recordSlavePosition(rid, last);
}

void ReplSet::forwardPosition(const OID& rid, const OpTime& last) {
    // Without a feedback channel the position is dropped silently.
    if (SyncSourceFeedbackChannel* const feedback = syncSourceFeedback())
        feedback->forwardPosition(rid, last);
}

int ReplSet::configMemberCount() {
    return view()->configMemberCount;
}

void ReplSet::stepDown(int seconds) {
    // Qualified so that the base class does the work; unqualified, the call would recurse without
    // end.
    ReplSetImpl::stepDown(seconds);
}

// Goes by the configuration, not the member list, so an entry without a record is still returned,
// with `known` left unset and host and health at their defaults. A missing configuration stops in
// `config()` and does not give an empty optional.
std::optional<std::vector<ConfiguredMember>> ReplSet::otherConfiguredMembers() {
    const unsigned mine = selfIdValue();
    std::vector<ConfiguredMember> others;
    for (const MemberCfg& entry : config().members) {
        if (static_cast<unsigned>(entry._id) == mine)
            continue;
        ConfiguredMember member;
        member.id = entry._id;
        if (const Member* const record = findById(static_cast<unsigned>(entry._id))) {
            member.known = true;
            member.host = record->fullName();
            member.health = record->hbinfo().health;
        }
        others.push_back(std::move(member));
    }
    return others;
}

bool isReplSetPrimary() {
    const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
    // False as well while there is no snapshot, so callers need no separate test for a server
    // without a set.
    return snapshot && snapshot->state == MemberState::kPrimary;
}

void sethbmsg(const std::string& text, int logLevel) {
    // Without replica-set services the message is dropped.
    if (ReplSetServices* const services = replSetServices())
        services->setHeartbeatMessage(text, logLevel);
}

// The grant goes to the client of the calling thread, so that thread must have one before it comes
// here.
void grantInternalAuthorizationToCurrentClient() {
    Client* const client = currentClient();
    verify(client);
    client->getAuthorizationSession()->grantInternalAuthorization();
}

}  // namespace telvo
