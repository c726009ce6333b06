// Building, loading, checking and saving replica-set configurations.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/db/auth/authz_session_external_state.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_config_modes.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"

namespace telvo {
namespace {

// The version of an object that the builders reset: nothing usable yet.
constexpr int kResetVersion = -5;
// A fetch reached the host but could not read its collection.
constexpr int kUnreadableVersion = -3;
// A fetch could not connect to the host.
constexpr int kNoConnectionVersion = -4;
// Set just before a fetched document is parsed.
constexpr int kFetchedVersion = -1;
// A forced configuration outranks the members' versions by this much and a
// pseudo-random amount below kForceVersionSpread.
constexpr int kForceVersionBump = 10000;
// The addend is 10000 plus 0 to 99999, so a forced document of version 4 ends between 10004 and
// 110003.
constexpr int kForceVersionSpread = 100000;

// The first document of the configuration collection and the number of its
// documents, through client.
struct StoredConfig {
    // Empty when the collection holds no document.
    BSONObj doc;
    // Needed beside doc because findOne yields a single document even when there are several; only
    // the count shows that the choice was ambiguous.
    unsigned long long count = 0;
};

// Works the same over a network connection and over the in-process client, which lets fillFromHost
// switch between them. The document is made to own its bytes because it outlives the client: the
// connection is closed before the parse reads it.
StoredConfig readStoredConfig(DBClientBase& client) {
    StoredConfig stored;
    stored.doc = client.findOne(kReplSetConfigNs, Query()).getOwned();
    stored.count = client.count(kReplSetConfigNs);
    return stored;
}

// Host text and effective port, as two member entries are matched.
struct HostKey {
    explicit HostKey(const HostAndPort& h) : host(h.host()), port(h.port()) {}
    // Orders by host text, then by port, so h1:1 < h1:2 < h2:1. Two keys match in a map only when
    // both parts are equal, and "h1" matches "h1:27017" because the default port is filled in.
    bool operator<(const HostKey& other) const {
        return host != other.host ? host < other.host : port < other.port;
    }
    std::string host;
    int port;
};

}  // namespace

void ReplSetConfig::reset() {
    version = kResetVersion;
    ok = false;
}

void ReplSetConfig::initFrom(const BSONObj& doc, bool force) {
    // Lowered first and raised last, so that a parse that throws leaves an object marked neither
    // constructed nor ok.
    constructed = false;
    // Must come before the parse: a document without "version" then keeps -5, which is how the
    // test for a version below 1 recognizes it.
    reset();
    parse(doc);
    if (force)
        version += kForceVersionBump + std::rand() % kForceVersionSpread;
    // An unversioned document arrives here as -5 and becomes 1. With force it is already at least
    // -5 + 10000 = 9995 and stays as it is.
    if (version < 1)
        version = 1;
    ok = true;
    constructed = true;
}

std::unique_ptr<ReplSetConfig> ReplSetConfig::fromDocument(const BSONObj& doc, bool force) {
    auto cfg = std::make_unique<ReplSetConfig>();
    cfg->initFrom(doc, force);
    return cfg;
}

std::unique_ptr<ReplSetConfig> ReplSetConfig::loadLocal() {
    DBDirectClient direct(DirectPrivilege::kInternal);
    const BSONObj doc = direct.findOne(kReplSetConfigNs, Query()).getOwned();
    // No document is an ordinary outcome, not an error: the caller gets version -2 and ok false.
    // Parsing the empty document instead would not give that answer.
    if (doc.isEmpty())
        return std::make_unique<ReplSetConfig>();
    return fromDocument(doc, false);
}

std::unique_ptr<ReplSetConfig> ReplSetConfig::loadFromHost(const HostAndPort& h) {
    auto cfg = std::make_unique<ReplSetConfig>();
    cfg->fillFromHost(h);
    return cfg;
}

// Works in three stages: probe the host, read its collection, then parse and check. The first two
// run inside the outer try, where a database exception is logged and turned into a version; the
// third runs outside it, so that a bad document reaches the caller as an exception.
void ReplSetConfig::fillFromHost(const HostAndPort& host) {
    const std::string h = host.toString();
    LOG(2) << RamLog::get("rs") << "ReplSetConfig load " << h;
    constructed = false;
    reset();
    const bool self = host.isSelf();
    // Holds the version to report if the current step throws. It is moved on just before each
    // step, so its order against the calls matters: -5 during the probe, -4 while connecting, -3
    // while reading and counting.
    int v = kResetVersion;
    StoredConfig stored;
    try {
        if (!self) {
            log() << RamLog::get("rs") << "trying to contact " << h;
            BSONObj reply;
            const bool answered = requestHeartbeat(replSettings.ourSetName(), "", h, reply, kNoConfigVersion, false);
            // The decision rests on the "rs" field, not on whether the heartbeat succeeded: a
            // member that replies {rs: true, ok: 0} because it is still initializing may already
            // hold a configuration and is read all the same.
            if (!reply.getField("rs").trueValue()) {
                // A host that answered without "rs" is raised as an error, which the outer catch
                // logs and reports as -5. A host that did not answer returns below with the -5
                // that reset() left, so both cases end with the same version.
                if (answered)
                    massertFailed(13260, "replSet error: member " + h + " is not in --replSet mode");
                log() << RamLog::get("rs") << "replSet TEMP !ok heartbeating " << h << " on cfg load";
                if (!reply.isEmpty())
                    log() << RamLog::get("rs") << "replSet info " << h << " : " << reply.toString();
                return;
            }
        }
        v = kNoConnectionVersion;
        try {
            ScopedConn conn(h);
            // Turns a connection that failed quietly into an exception, so that both kinds of
            // failure reach the same catch.
            uassert(17540, "couldn't connect to " + h, !conn.conn()->isFailed());
            v = kUnreadableVersion;
            stored = readStoredConfig(*conn.conn());
        } catch (const DBException&) {
            // For another host the failure belongs to the outer catch. This server can read its
            // own collection without a socket, which matters when it is not accepting connections
            // yet.
            if (!self)
                throw;
            DBDirectClient direct(DirectPrivilege::kInternal);
            stored = readStoredConfig(direct);
        }
        v = kUnreadableVersion;
        // More than one document is refused, since nothing tells which is in force. The failure
        // ends in the catch below as version -3.
        uassert(13109, std::string("multiple rows in ") + kReplSetConfigNs + " not supported host: " + h,
                stored.count <= 1);
        // The host was reached and read but has no configuration, so -2 replaces the -5 set by
        // reset(), and ok stays false.
        if (stored.doc.isEmpty()) {
            version = kNoConfigVersion;
            return;
        }
    } catch (const DBException& e) {
        version = v;
        LOG(2) << RamLog::get("rs") << "replSet load config couldn't get from " << h << " " << e.toString();
        return;
    }
    // A document without "version" keeps this -1, and check() then refuses it with 13308. Unlike
    // initFrom, a fetch never raises a missing version to 1.
    version = kFetchedVersion;
    parse(stored.doc);
    check();
    // Set only after both parse and check have passed, so ok implies a configuration within the
    // set-wide limits.
    ok = true;
    LOG(2) << RamLog::get("rs") << "replSet load config ok from " << (self ? std::string("self") : h);
    constructed = true;
}

void ReplSetConfig::saveConfigLocally(const BSONObj& comment) const {
    // Comes before any write, so a configuration that fails leaves the stored document untouched.
    check();
    const BSONObj doc = toBSON();
    log() << RamLog::get("rs")
          << "replSet info saving a newer config version to local.system.replset: " << doc.toString();
    {
        Client::WriteContext ctx(kReplSetConfigNs);
        BSONObj previous;
        const bool hadPrevious = Helpers::getFirstDocument(kReplSetConfigNs, previous);
        // The copy owns its bytes, so the old document can still be written back after the
        // collection has been replaced.
        previous = previous.getOwned();
        Helpers::replaceSingletonGod(kReplSetConfigNs, doc, false);
        // Taken once, so that the null test and the state test look at the same snapshot even if
        // the set changes meanwhile.
        const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
        if (!comment.isEmpty() && (!snapshot || snapshot->state == MemberState::kPrimary)) {
            // The note is the first entry of a new set's oplog: a member with
            // the configuration but without the note would take itself for
            // one that holds data. A failed note puts the collection back.
            try {
                logOpInitiate(comment);
            } catch (...) {
                if (hadPrevious)
                    Helpers::replaceSingletonGod(kReplSetConfigNs, previous, false);
                else
                    Helpers::emptyCollection(kReplSetConfigNs);
                throw;
            }
        }
    }
    log() << RamLog::get("rs") << "replSet saveConfigLocally done";
}

// Runs on the current configuration, with n as the proposed one. A wrong name or version is
// reported through errmsg and false; every later refusal is thrown, leaving errmsg alone. Entries
// are paired by host and port, not by _id, so an entry with a new host counts as a new member, and
// members left out of n are not examined.
bool ReplSetConfig::checkChangeAllowed(const ReplSetConfig& n, std::string& errmsg) const {
    verify(replSetSnapshot());
    if (_id != n._id) {
        errmsg = "set name may not change";
        return false;
    }
    if (!(version < n.version)) {
        errmsg = "version number must increase, old: " + std::to_string(version) + " new: " + std::to_string(n.version);
        return false;
    }
    std::map<HostKey, const MemberCfg*> current;
    bool currentHasLocal = false;
    for (const MemberCfg& m : members) {
        current[HostKey(m.h)] = &m;
        // One localhost entry is enough to set this; each proposed host must then be a localhost
        // address too, and without one none may be.
        currentHasLocal = currentHasLocal || isLocalHostAddress(m.h.host());
    }
    int selfCount = 0;
    for (const MemberCfg& m : n.members) {
        const std::string h = m.h.toString();
        if (currentHasLocal != isLocalHostAddress(m.h.host())) {
            log() << RamLog::get("rs") << "reconfig error, cannot switch between localhost and hostnames: " << h;
            uassertFailed(13645, "hosts cannot switch between localhost and hostname");
        }
        const auto old = current.find(HostKey(m.h));
        if (old != current.end()) {
            const MemberCfg& o = *old->second;
            if (o._id != m._id || o.buildIndexes != m.buildIndexes)
                log() << RamLog::get("rs") << "replSet reconfig error with member: " << h;
            uassert(13432, "_id may not change for members", o._id == m._id);
            uassert(13476, "buildIndexes may not change for members", o.buildIndexes == m.buildIndexes);
            if (o.arbiterOnly != m.arbiterOnly) {
                log() << RamLog::get("rs") << "replSet reconfig error with member: " << h
                      << " arbiterOnly cannot change. remove and readd the member instead ";
                uassertFailed(13510, "arbiterOnly may not change for members");
            }
        }
        if (m.h.isSelf())
            ++selfCount;
    }
    // Fails for none as well as for two or more: a server reachable under two listed names would
    // otherwise be two members at once.
    uassert(13433, "can't find self in new replset config", selfCount == 1);
    return true;
}

// Entries without a live record are passed over, and a null head makes this a no-op. The mutex is
// taken anew for each record, so a reader may see some records updated and others not yet.
void ReplSetConfig::copyGroupsToMembers(Member* head) const {
    for (const MemberCfg& entry : members) {
        const std::string hostText = entry.h.toString();
        for (Member* m = head; m; m = m->next()) {
            if (m->fullName() != hostText)
                continue;
            mutex::Guard lk(groupsMutex());
            m->setGroupsFrom(entry);
        }
    }
}

std::vector<HostAndPort> ReplSetConfig::otherMemberHosts() const {
    std::vector<HostAndPort> hosts;
    for (const MemberCfg& m : members) {
        if (!m.h.isSelf())
            hosts.push_back(m.h);
    }
    return hosts;
}

}  // namespace telvo
