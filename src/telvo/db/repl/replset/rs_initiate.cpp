/*
 * Carries out replSetInitiate: it refuses a server that is not waiting for its first
 * configuration, takes a configuration from the command or builds one from the command line, and
 * has checkMembersReachable question the other members. Only then does it create the oplog, save
 * the configuration and move startupStatus from EMPTYCONFIG to INITIATING. The global write lock
 * is taken twice, for the look at the oplog and for the save, and this code does not hold it while
 * waiting for heartbeats. checkMembersReachable reports a refusal by throwing, which run turns
 * into errmsg and a false return.
 */
#include "telvo/db/repl/replset/rs_initiate.h"

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_command.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_startup.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// The configuration version initiation sends in its heartbeats: no
// configuration yet.
constexpr int kInitiatingConfigVersion = -1;
// The longest wait for the global write lock before initiation gives up.
constexpr std::time_t kLockWaitLimitSecs = 10;
constexpr const char* kSavedAnswer = "Config now saved locally.  Should come online in about a minute.";

// The configuration initiation proposes when the command names none: this
// server as member 0, then each seed of the command line in order.
BSONObj defaultConfiguration(BSONObjBuilder& result) {
    // The fields added to result here, info2 and me, stay in the reply even when the proposal is
    // refused later, so the caller can see what was tried.
    result.append("info2", "no configuration explicitly specified -- making one");
    log() << RamLog::get("rs")
          << "replSet info initiate : no configuration specified.  Using a default configuration for the set";
    std::string name;
    std::vector<HostAndPort> seeds;
    std::set<HostAndPort> seedSet;
    // A replSet setting of rs0/h2:27018,h3 gives the name rs0 and the seeds h2:27018 and h3:27017,
    // in that order.
    parseReplSetCmdLine(replSettings.replSet, name, seeds, seedSet);
    const std::string me = HostAndPort::selfAddress().toString();
    BSONObjBuilder b;
    b.append("_id", name);
    BSONArrayBuilder members(b.subarrayStart("members"));
    members.append(BSONObjBuilder().append("_id", 0).append("host", me).obj());
    // Id 0 belongs to this server, so the two seeds of that example become members 1 and 2.
    int id = 1;
    for (const HostAndPort& seed : seeds)
        members.append(BSONObjBuilder().append("_id", id++).append("host", seed.toString()).obj());
    // The array is written into b's own buffer, so it has to be closed before b.obj() finishes the
    // document.
    members.done();
    const BSONObj configuration = b.obj();
    result.append("me", me);
    log() << RamLog::get("rs") << "replSet created this configuration for initiation : " << configuration.toString();
    return configuration;
}

class CmdReplSetInitiate final : public ReplSetCommand {
public:
    CmdReplSetInitiate() : ReplSetCommand("replSetInitiate") {}

    void help(std::ostream& help) const override {
        help << "Initiate/christen a replica set.\nhttp://dochub.telvoadmin.invalid/replica-set-initiate";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        ActionSet actions;
        actions.addAction(ActionType::replSetConfigure);
        out->push_back(Privilege(ResourcePattern::forClusterResource(), actions));
    }

    // The checks run from the cheapest to the ones that need the lock, then the network, and
    // nothing is written until all have passed. The reply may carry info fields beside errmsg when
    // false is returned.
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result, bool) override {
        log() << RamLog::get("rs") << "replSet replSetInitiate admin command received from client";
        if (!replSetEnabled.load()) {
            errmsg = "server is not running with --replSet";
            return false;
        }
        if (theReplSet.load()) {
            errmsg = "already initialized";
            result.append("info", std::string("try querying ") + kReplSetConfigNs + " to see current configuration");
            return false;
        }
        {
            const std::time_t asked = std::time(nullptr);
            Lock::GlobalWrite lk;
            // The time is taken before the lock is requested, so the difference is the wait
            // itself: 10 seconds still passes, 11 is refused. Returning releases the lock.
            if (std::time(nullptr) - asked > kLockWaitLimitSecs) {
                errmsg = "took a long time to get write lock, so not initiating.  Initiate when server less busy?";
                return false;
            }
            // An entry in the oplog means this server has replicated or been initiated before. A
            // successful initiation leaves such an entry itself, so a repeated command stops here.
            if (!Helpers::isCollectionEmpty(kRsOplogNs)) {
                errmsg = std::string(kRsOplogNs) + " is not empty on the initiating member.  cannot initiate.";
                return false;
            }
        }
        // Read once, so that both tests below and the status reported to the caller speak of the
        // same value.
        const int status = startupStatus.load();
        if (status == BADCONFIG) {
            errmsg = "server already in BADCONFIG state (check logs); not initiating";
            result.append("info", startupStatusMsg.get());
            return false;
        }
        // EMPTYCONFIG is the only status that lets initiation go on; any other is handed back as a
        // number together with the replSet setting.
        if (status != EMPTYCONFIG) {
            result.append("startupStatus", status);
            errmsg = "all members and seeds must be reachable to initiate set";
            result.append("info", replSettings.replSet);
            return false;
        }

        const BSONElement given = cmdObj.getField("replSetInitiate");
        // Anything but an embedded object, such as null in {replSetInitiate: null}, selects the
        // default configuration.
        const BSONObj configuration = given.type() == Object ? given.Obj() : defaultConfiguration(result);

        // Tells the DBException handler which stage failed: still false means the document was
        // rejected by fromDocument, true means a later step threw.
        bool parsed = false;
        try {
            const std::unique_ptr<ReplSetConfig> newConfig = ReplSetConfig::fromDocument(configuration, false);
            parsed = true;
            // A document without a version counts as version 1 and passes. checkMembersReachable
            // relies on this limit: with a version of at most 1, a member that already reports a
            // set name is refused as initiated.
            if (newConfig->version > 1) {
                errmsg = "can't initiate with a version number greater than 1";
                return false;
            }
            log() << RamLog::get("rs") << "replSet replSetInitiate config object parses ok, "
                  << newConfig->members.size() << " members specified";
            checkMembersReachable(*newConfig, result, true);
            log() << RamLog::get("rs") << "replSet replSetInitiate all members seem up";

            // The oplog must exist before the save, because the save's "initiating set" note
            // becomes its first entry.
            createOplog();

            Lock::GlobalWrite lk;
            newConfig->saveConfigLocally(BSONObjBuilder().append("msg", "initiating set").obj());
            log() << RamLog::get("rs")
                  << "replSet replSetInitiate config now saved locally.  Should come online in about a "
                     "minute.";
            result.append("info", kSavedAnswer);
            // Set only after the save has returned, so an exception from an earlier step leaves
            // the status at EMPTYCONFIG.
            startupStatus.store(INITIATING);
            startupStatusMsg.set("Received replSetInitiate - should come online shortly.");
        } catch (const DBException& e) {
            log() << RamLog::get("rs") << "replSet replSetInitiate exception: " << e.what();
            errmsg = (parsed ? "couldn't initiate : " : "couldn't parse cfg object ") + std::string(e.what());
            return false;
        } catch (const ReplSetConfigHostError& e) {
            log() << RamLog::get("rs") << e.what();
            errmsg = e.what();
            return false;
        }
        return true;
    }
} cmdReplSetInitiate;

}  // namespace

// Works in two passes. The first needs no network: it counts the votes and settles which member is
// this server. The second asks the others one after another in configuration order, so the first
// failing member decides the error thrown.
void checkMembersReachable(const ReplSetConfig& cfg, BSONObjBuilder& result, bool initial) {
    int me = 0;
    std::string selfs;
    unsigned totalVotes = 0;
    for (const MemberCfg& m : cfg.members) {
        totalVotes += m.votes;
        if (!m.h.isSelf())
            continue;
        ++me;
        selfs += (selfs.empty() ? "" : ",") + m.h.toString();
        uassert(13420, "initiation and reconfiguration of a replica set must be sent to a node that can become primary",
                m.electable());
    }
    // The votes that may be missing while a majority remains: 5 votes need 3, so 2 may fail; 4
    // votes also need 3, so only 1 may.
    const int allowedFailures = static_cast<int>(totalVotes - (totalVotes / 2 + 1));
    uassert(13278, "bad config: isSelf is true for multiple hosts: " + selfs, me <= 1);
    if (me == 0) {
        std::string text = "can't find self in the replset config";
        if (serverGlobalParams.port != HostAndPort::kDefaultPort)
            text += " my port: " + std::to_string(serverGlobalParams.port);
        uassertFailed(13279, text);
    }

    std::vector<std::string> down;
    int failures = 0;
    for (const MemberCfg& m : cfg.members) {
        if (m.h.isSelf())
            continue;
        const std::string h = m.h.toString();
        // Declared outside the try block because the checks below read it even after a failed
        // request. An empty reply has none of the fields, so it falls through to the unreachable
        // case.
        BSONObj reply;
        bool answered = false;
        try {
            answered = requestHeartbeat(cfg._id, "", h, reply, kInitiatingConfigVersion, initial);
        } catch (const DBException& e) {
            log() << RamLog::get("rs") << "replSet cmufcc requestHeartbeat " << h << " : " << e.toString();
        } catch (...) {
            log() << RamLog::get("rs") << "replSet cmufcc error exception in requestHeartbeat?";
        }
        // Tested before answered is looked at, so a member that refuses over the set name is
        // reported as 13145 and not as unreachable.
        const BSONElement mismatch = reply.getField("mismatch");
        if (mismatch.type() == Bool && mismatch.boolean())
            uassertFailed(13145, "set name does not match the set name host " + h + " expects");
        const BSONElement set = reply.getField("set");
        if (set.type() == String && !set.str().empty()) {
            uassert(13256, "member " + h + " is already initiated", cfg.version > 1);
            uassert(13341, "member " + h + " has a config version >= to the new cfg version; cannot change config",
                    reply.getField("v").Int() < cfg.version);
        }
        const BSONElement rs = reply.getField("rs");
        // A member counts as down only if the request failed and the reply does not carry rs: true
        // either.
        if (!answered && !(rs.type() == Bool && rs.boolean())) {
            down.push_back(h);
            if (!reply.isEmpty())
                log() << RamLog::get("rs") << "replSet warning " << h << " replied: " << reply.toString();
            // Votes are added, not members, to match allowedFailures.
            failures += static_cast<int>(m.votes);
            if (initial)
                uassertFailed(13144, "need all members up to initiate, not ok : " + h);
            if (failures > allowedFailures)
                uassertFailed(13144, "need most members up to reconfigure, not ok : " + h);
            // Perhaps a member being added: it must keep the host it has.
            if (ReplSet* const replSet = theReplSetObject()) {
                // An id the running set does not know gives null and is let through as a new
                // member.
                if (const Member* const known = replSet->findById(static_cast<unsigned>(m._id)))
                    verify(known->fullName() == h);
            }
            continue;
        }
        if (initial) {
            // The field must be present as a boolean: checkType throws when it is missing, so
            // silence is not taken for an empty member.
            uassert(
                13311,
                "member " + h + " has data already, cannot initiate set.  All members except initiator must be empty.",
                !reply.getField("hasData").checkType(Bool).boolean());
        }
    }
    // Reached with entries only in a reconfiguration, since an initiation throws at its first
    // unreachable member.
    if (!down.empty()) {
        BSONArrayBuilder list(result.subarrayStart("down"));
        for (const std::string& host : down)
            list.append(host);
        list.done();
    }
}

}  // namespace telvo
