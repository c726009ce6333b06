// The heartbeat command, replSetHeartbeat: the answer a member gives to the
// heartbeats of the others (its set, state, electability, newest operation,
// sync source, configuration version and, for an asker with an older
// version, its configuration), and the note that the asker is alive, which
// it posts to the state manager. It runs on the connection's thread without
// a database lock.

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/databases_for_replication.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_command.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/net/message_port.h"

namespace telvo {

TELVO_FAIL_POINT_DEFINE(rsDelayHeartbeatResponse);
TELVO_FAIL_POINT_DEFINE(rsStopHeartbeatRequest);

namespace {

constexpr int kHeartbeatProtocolVersion = 1;

class CmdReplSetHeartbeat final : public ReplSetCommand {
public:
    CmdReplSetHeartbeat() : ReplSetCommand("replSetHeartbeat") {}

    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::internal));
    }

    // Returning false keeps the fields appended so far, so a refused asker still finds mismatch in
    // the reply beside errmsg.
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        ReplSet* const rs = theReplSetObject();
        // Comes ahead of the delay and the request checks. Without an object or a self member,
        // errmsg is left as the caller passed it.
        if (blindTestFlag.load()) {
            if (rs && rs->self())
                errmsg = rs->self()->fullName() + " is blind";
            return false;
        }
        {
            // The wait is in whole seconds: numberInt truncates, so a delay of 1.9 sleeps for one.
            // Refusals further down are held back as well.
            ScopedFailPoint delay(&rsDelayHeartbeatResponse);
            if (delay.checkOnce())
                sleepsecs(delay.getData().getField("delay").numberInt());
        }
        if (!replSetEnabled.load()) {
            errmsg = "not running with --replSet";
            return false;
        }
        Client* const client = currentClient();
        // A thread without a client throws here. A client may lack a port, and then there is no
        // connection to tag; the tag is set before the request is checked, so refused askers'
        // connections get it too.
        verify(client);
        if (AbstractMessagingPort* const port = client->port())
            port->tag |= ScopedConn::keepOpen;

        // Int() throws unless the field is a 32-bit integer, so a missing pv or 1.0 fails the
        // command here instead of comparing unequal.
        if (cmdObj.getField("pv").Int() != kHeartbeatProtocolVersion) {
            errmsg = "incompatible replset protocol version";
            return false;
        }
        // str() gives an empty string for a value that is not a string, so such a request ends as
        // a name mismatch rather than a type error.
        const std::string askedSet = cmdObj.getField("replSetHeartbeat").str();
        if (askedSet != replSettings.ourSetName()) {
            errmsg = "repl set names do not match";
            log() << "replSet set names do not match, our cmdline: " << replSettings.replSet;
            log() << "replSet s: " << askedSet;
            result.append("mismatch", true);
            return false;
        }

        result.append("rs", true);
        // Placed before the loading check so that a member without a configuration can also say
        // whether it holds data.
        if (cmdObj.getField("checkEmpty").trueValue())
            result.append("hasData", hasDatabasesForReplication());
        // Neither v nor fromId has been read yet, so a request lacking them still succeeds here.
        // The asker's address is kept as a seed.
        if (!rs || startupStatus.load() == LOADINGCONFIG) {
            const BSONElement from = cmdObj.getField("from");
            if (from.type() == String && !from.str().empty())
                replSettings.addDiscoveredSeed(from.str());
            result.append("hbmsg", "still initializing");
            return true;
        }
        if (askedSet != rs->name()) {
            errmsg = "repl set names do not match (2)";
            result.append("mismatch", true);
            return false;
        }

        // Version and state are each read once: the v sent is the one compared with the asker's,
        // and a reply with state PRIMARY carries electionTime.
        const int ourVersion = rs->config().version;
        const MemberState state = rs->box.getState();
        result.append("set", rs->name());
        result.append("state", static_cast<int>(state));
        result.append("e", rs->selfElectable());
        result.append("hbmsg", rs->recentMessage());
        result.append("time", static_cast<long long>(curTimeMicros64() / 1000000));
        // The date holds the eight bytes of the OpTime, not milliseconds since the epoch.
        result.appendDate("opTime", Date_t(rs->lastOpTimeWrittenValue().asULL()));
        if (const Member* const target = rs->getSyncTarget())
            result.append("syncingTo", target->fullName());
        result.append("v", ourVersion);
        // Of two members that both answer PRIMARY, the one elected earlier
        // gives way (see Manager::noteRemotePrimary).
        if (state == MemberState::kPrimary)
            result.appendTimestamp("electionTime", rs->elect.electionTime().asULL());
        // With version 5 here, an asker at 3 or at -1 receives the configuration, one at 5 or 7
        // does not.
        const int askerVersion = cmdObj.getField("v").Int();
        if (askerVersion < ourVersion)
            result.append("config", rs->config().toBSON());

        const Member* sender = nullptr;
        // An id is used only between equal versions, because another version may give it to a
        // different member. An asker at another version, or with an unknown id, is looked up by
        // its host text.
        if (const BSONElement fromId = cmdObj.getField("fromId"); !fromId.eoo() && askerVersion == ourVersion)
            sender = rs->findById(static_cast<unsigned>(fromId.Int()));
        if (!sender)
            sender = rs->findByHostText(cmdObj.getField("from").str());
        // An unknown sender still gets a full, successful answer, but no arrival is noted.
        if (!sender)
            return true;
        if (!sender->hbinfo().up())
            result.append("stateDisagreement", true);
        if (Manager* const manager = rs->mgr.load()) {
            const unsigned senderId = sender->id();
            const time_t now = static_cast<time_t>(curTimeMicros64() / 1000000);
            // The call carries the id and the arrival time, so it holds no Member pointer while
            // queued and a long queue does not make the heartbeat look newer.
            manager->send([rs, senderId, now] { rs->noteHeartbeatReceived(senderId, now); });
        }
        return true;
    }
} cmdReplSetHeartbeat;

}  // namespace
}  // namespace telvo
