/*
 * Gathers applied positions and sends them to the sync source from a single thread. Callers record
 * positions or chained members under _stateMutex, set a dirty flag and signal _wakeup; runPass
 * waits for a flag, follows the current sync target, opens a connection if there is none, and
 * sends handshakes before positions. A flag stays set when its send fails, so a later pass tries
 * again. loadIdentity has to run before anything is recorded or sent, because this member's own
 * entries are keyed by the _id in _meDocument.
 */
#include "telvo/db/repl/oplog/sync_source_feedback.h"

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/oplog/bgsync.h"
#include "telvo/db/repl/oplog/ghost_sync.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/sockaddr.h"

namespace telvo {
namespace {

constexpr const char* kMeNS = "local.me";
constexpr long long kPauseMillis = 500;

ReplSetServices& feedbackServices() {
    return existingReplSetPart(replSetServices());
}

// Works from the published snapshot; with no snapshot yet the member counts as not primary.
bool publishedPrimary() {
    const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
    return snapshot && snapshot->state == MemberState::kPrimary;
}

const Member* fetcherSyncTarget() {
    replset::BackgroundSync* const fetcher = replset::BackgroundSync::get();
    return fetcher ? fetcher->getSyncTarget() : nullptr;
}

// {replSetUpdatePosition: 1, handshake: {handshake: <identity>, member: <id>,
// config: <entry>}}; identity is the element holding the identity.
BSONObj handshakeCommand(const BSONElement& identity, int memberId, const BSONObj& config) {
    BSONObjBuilder cmd;
    cmd.append("replSetUpdatePosition", 1);
    BSONObjBuilder handshake(cmd.subobjStart("handshake"));
    handshake.appendAs(identity, "handshake");
    handshake.append("member", memberId);
    handshake.append("config", config);
    // The nested builder writes into cmd's buffer, so it must be closed before cmd.obj() finishes
    // the outer document.
    handshake.done();
    return cmd.obj();
}

BSONObj handshakeCommand(const OID& identity, int memberId, const BSONObj& config) {
    BSONObjBuilder holder;
    holder.append("_id", identity);
    // The element passed on points into this object, so held has to stay alive until the command
    // is built.
    const BSONObj held = holder.obj();
    return handshakeCommand(held.firstElement(), memberId, config);
}

}  // namespace

SyncSourceFeedback::SyncSourceFeedback(GhostSync* ghost, SyncTarget syncTarget)
    : BackgroundJob(false),
      _ghost(ghost),
      _syncTarget(syncTarget ? std::move(syncTarget) : SyncTarget(&fetcherSyncTarget)),
      _legacyReader(std::make_unique<OplogReader>()) {}

// Defined here, where OplogReader and DBClientConnection are complete types; the header only
// declares them, and unique_ptr needs the full type to delete.
SyncSourceFeedback::~SyncSourceFeedback() = default;

void SyncSourceFeedback::loadIdentity() {
    const std::string host = getHostName();
    Client::WriteContext ctx("local");
    BSONObj stored;
    if (Helpers::getFirstDocument(kMeNS, stored)) {
        // The stored identity is kept only if its host equals the current host name, so the _id
        // survives restarts on the same host.
        const BSONElement storedHost = stored.getField("host");
        if (storedHost.type() == String && storedHost.str() == host) {
            // An owned copy, because the identity is used long after the write context has closed.
            _meDocument = stored.getOwned();
            return;
        }
    }
    // A data directory moved to another machine gets a new identity.
    Helpers::emptyCollection(kMeNS);
    OID id;
    id.init();
    BSONObjBuilder me;
    me.append("_id", id);
    me.append("host", host);
    _meDocument = me.obj();
    Helpers::replaceSingleton(kMeNS, _meDocument);
}

void SyncSourceFeedback::recordPosition(const OID& rid, const OpTime& position) {
    std::lock_guard<std::mutex> lk(_stateMutex);
    // An unseen rid gets a default, null position here, so any real first position is newer. With
    // 100:1 stored, 100:2 replaces it and wakes the thread, while a repeated 100:1 changes
    // nothing.
    OpTime& stored = _positions[rid];
    LOG(1) << "replSet last: " << stored.toString() << " to " << position.toString();
    if (position > stored) {
        stored = position;
        _positionsDirty = true;
        LOG(2) << "now last is " << position.toString();
        _wakeup.notify_all();
    }
}

void SyncSourceFeedback::recordOwnPosition(const OpTime& position) {
    // sendPositions recognises this member's own entry by the same _id.
    recordPosition(_meDocument.getField("_id").checkType(ObjectId).oid(), position);
}

void SyncSourceFeedback::percolatePosition(const OID& rid, const OpTime& position) {
    recordPosition(rid, position);
    // An older upstream learns chained positions from oplog reads made on
    // the chained member's behalf.
    if (!_acceptsUpdates.load() && _ghost) {
        GhostSync* const ghost = _ghost;
        // The task captures copies of rid and position, so it does not depend on the caller's
        // references when it runs.
        ghost->send([ghost, rid, position] { ghost->percolate(rid, position); });
    }
}

void SyncSourceFeedback::registerChainedMember(const BSONObj& rid, int memberId) {
    const OID id = rid.getField("_id").checkType(ObjectId).oid();
    ReplSetServices* const services = replSetServices();
    ChainedMember member;
    member.id = memberId;
    // The entry is fetched before _stateMutex is taken, so the services are not called under it.
    // Without services the config stays empty; the member is still recorded, but sendHandshakes
    // and sendPositions pass over it.
    if (services)
        member.config = services->memberConfig(memberId).getOwned();
    std::lock_guard<std::mutex> lk(_stateMutex);
    _handshakeDirty = true;
    // A repeated handshake from the same identity replaces the earlier id and config.
    _chainedMembers[id] = std::move(member);
    _wakeup.notify_all();
}

void SyncSourceFeedback::requestHandshake() {
    std::lock_guard<std::mutex> lk(_stateMutex);
    _handshakeDirty = true;
    _wakeup.notify_all();
}

bool SyncSourceFeedback::connectToTarget(const Member* member) {
    verify(member);
    std::lock_guard<std::mutex> state(_stateMutex);
    std::lock_guard<std::mutex> upstream(_upstreamMutex);
    // The old connection has to go first, since openUpstream returns at once when one exists.
    dropUpstream();
    _legacyReader->resetConnection();
    // Recording the target makes runPass keep this connection as long as the sync target remains
    // the same member.
    _currentTarget = member;
    const bool opened = openUpstream(member->fullName());
    return opened && !_acceptsUpdates.load();
}

// Success does not imply that _upstream is set: on the legacy path the handshake has already
// dropped it and only _legacyReader is connected. Callers tell the two apart by _acceptsUpdates.
bool SyncSourceFeedback::openUpstream(const std::string& host) {
    if (_upstream)
        return true;
    _upstream = std::make_unique<DBClientConnection>(false, nullptr, OplogReader::kSocketTimeoutSeconds);
    std::string errmsg;
    bool connected = false;
    try {
        connected = _upstream->connect(HostAndPort(host), errmsg);
    } catch (const DBException& e) {
        errmsg = e.toString();
    }
    if (connected && !authenticateUpstream()) {
        connected = false;
        errmsg.clear();
    }
    if (!connected) {
        dropUpstream();
        log() << "repl: " << errmsg;
        return false;
    }
    // _acceptsUpdates keeps its value from an earlier source until a handshake is accepted or
    // answered with "no such cmd". If it is still true when this handshake fails for another
    // reason, the legacy reader is not tried.
    if (sendHandshakes())
        return true;
    // Refused with "no such cmd", or no handshake has succeeded yet.
    if (!_acceptsUpdates.load())
        return _legacyReader->connectAndHandshake(host, _meDocument);
    return false;
}

bool SyncSourceFeedback::authenticateUpstream() {
    return authenticateForReplication(_upstream.get());
}

void SyncSourceFeedback::dropUpstream() {
    LOG(1) << "resetting connection in sync source feedback";
    _upstream.reset();
}

// Needs an open _upstream. After kThrew the connection is gone; after kRefused it is still open
// and reply holds the answer, which callers read before they drop it.
SyncSourceFeedback::Outcome SyncSourceFeedback::runUpstream(const BSONObj& cmd, const char* failure, BSONObj& reply) {
    try {
        if (_upstream->runCommand("admin", cmd, reply))
            return Outcome::kAccepted;
    } catch (const DBException& e) {
        log() << failure << e.what();
        dropUpstream();
        return Outcome::kThrew;
    }
    return Outcome::kRefused;
}

// This member's own handshake goes first and also serves as the probe for position updates. Any
// failure ends the sequence, and the next call begins again with the own handshake.
bool SyncSourceFeedback::sendHandshakes() {
    ReplSetServices& services = feedbackServices();
    LOG(1) << "detecting upstream updater";
    BSONObj reply;
    const BSONObj own =
        handshakeCommand(_meDocument.getField("_id"), static_cast<int>(services.selfId()), services.myConfig());
    const Outcome outcome = runUpstream(own, "SyncSourceFeedback error sending handshake: ", reply);
    if (outcome == Outcome::kThrew)
        return false;
    if (outcome == Outcome::kRefused) {
        const BSONElement errmsg = reply.getField("errmsg");
        // Only this answer marks the source as an older server; any other refusal leaves
        // _acceptsUpdates as it was.
        if (errmsg.type() == String && errmsg.str().find("no such cmd") != std::string::npos) {
            log() << "upstream updater is unsupported on this version";
            _acceptsUpdates.store(false);
        }
        dropUpstream();
        return false;
    }
    LOG(1) << "upstream updater is supported";
    _acceptsUpdates.store(true);

    for (const auto& [identity, member] : _chainedMembers) {
        // A handshake names a member of this member's configuration; one
        // that matched none has no entry to send.
        if (member.config.isEmpty())
            continue;
        const BSONObj chained = handshakeCommand(identity, member.id, member.config);
        BSONObj chainedReply;
        const Outcome sent = runUpstream(chained, "SyncSourceFeedback error sending chained handshakes: ", chainedReply);
        if (sent == Outcome::kThrew)
            return false;
        if (sent == Outcome::kRefused) {
            dropUpstream();
            return false;
        }
    }
    return true;
}

bool SyncSourceFeedback::sendPositions() {
    // Returning true lets runPass clear the flag, as a primary has no source to report to.
    if (publishedPrimary())
        return true;
    const OID own = _meDocument.getField("_id").checkType(ObjectId).oid();
    std::vector<BSONObj> optimes;
    for (const auto& [identity, position] : _positions) {
        BSONObj config;
        if (identity == own) {
            // The own entry is read anew for each update, while a chained member's entry is the
            // one stored at its handshake.
            config = feedbackServices().myConfig();
        } else {
            // Only a member introduced by its handshake has a configuration
            // entry; the upstream needs one with every position.
            const auto chained = _chainedMembers.find(identity);
            // The position stays in _positions, so a later update can carry it once the member has
            // an entry. With this member and two chained ones, one of them without an entry, the
            // update holds two optimes.
            if (chained == _chainedMembers.end() || chained->second.config.isEmpty())
                continue;
            config = chained->second.config;
        }
        BSONObjBuilder entry;
        entry.append("_id", identity);
        entry.appendTimestamp("optime", position.asULL());
        entry.append("config", config);
        optimes.push_back(entry.obj());
    }
    BSONObjBuilder cmd;
    cmd.append("replSetUpdatePosition", 1);
    cmd.appendArrayOfObjects("optimes", optimes);
    BSONObj reply;
    const Outcome outcome = runUpstream(cmd.obj(), "SyncSourceFeedback error sending update: ", reply);
    if (outcome == Outcome::kThrew)
        return false;
    if (outcome == Outcome::kRefused) {
        log() << "SyncSourceFeedback error sending update, response: " << reply.toString();
        dropUpstream();
        return false;
    }
    return true;
}

bool SyncSourceFeedback::runPass() {
    std::unique_lock<std::mutex> state(_stateMutex);
    // The predicate is tested before blocking, so work flagged during the previous pass or a pause
    // is not missed, and spurious wakeups go back to waiting.
    _wakeup.wait(state, [&] { return _positionsDirty || _handshakeDirty; });
    // Clearing both flags makes the next pass block in the wait; left set, they would keep the
    // loop spinning while this member is primary.
    if (publishedPrimary()) {
        _positionsDirty = false;
        _handshakeDirty = false;
        return false;
    }
    const Member* const target = _syncTarget();
    std::lock_guard<std::mutex> upstream(_upstreamMutex);
    // Also covers the loss of a target: a null target drops the old connection, and the pass then
    // asks for a pause below.
    if (target != _currentTarget) {
        dropUpstream();
        _currentTarget = target;
    }
    if (!_upstream) {
        if (!target || !openUpstream(target->fullName()))
            return true;
        if (!_acceptsUpdates.load()) {
            // The legacy path carries the positions now.
            _positionsDirty = false;
            _handshakeDirty = false;
            return false;
        }
    }
    // From here _upstream is open and its source accepts updates. Handshakes precede positions so
    // that the source knows a chained member before its position arrives.
    if (_handshakeDirty) {
        if (!sendHandshakes())
            return false;
        _handshakeDirty = false;
    }
    if (_positionsDirty) {
        if (!sendPositions())
            return false;
        // _stateMutex has been held since the wait ended, so no position can be recorded between
        // the send and this line and lose its flag.
        _positionsDirty = false;
    }
    return false;
}

void SyncSourceFeedback::run() {
    Client::initThread("SyncSourceFeedbackThread");
    bool pause = false;
    while (true) {
        // A pause follows a pass that had no target or could not connect. The flags are still set
        // then, so the wait would not block and the loop would retry without rest. Neither mutex
        // is held during the sleep, and recording goes on.
        if (pause)
            sleepmillis(kPauseMillis);
        pause = runPass();
    }
}

}  // namespace telvo
