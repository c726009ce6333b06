/*
 * Implements the replica-set admin commands as small objects, each of which declares the cluster
 * action it needs and then answers a request in run(). Apart from a few paths that must work while
 * no replica set exists, run() calls check() first, since checkedReplSet() aborts without a set.
 * The commands then validate their arguments, put reply fields into result and pass the operation
 * to replSetAdminActions() or straight to the set. A false return means failure, with the reason
 * in errmsg; some bad arguments are thrown instead. The rollback id lives inside the
 * replSetGetRBID object, and the free functions at the end read and raise it there.
 */
#include "telvo/db/repl/replset/rs_admin_commands.h"

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_command.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_initiate.h"
#include "telvo/db/repl/write_concern.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/util/concurrency/simple_rw_lock.h"

namespace telvo {

std::atomic<std::uint32_t> forcedInitialSyncFailures{0};

bool ReplSetAdminActions::stepDown(ReplSetImpl& rs, int seconds) {
    return rs.stepDown(seconds);
}

bool ReplSetAdminActions::freeze(ReplSetImpl& rs, int seconds) {
    return rs.freeze(seconds);
}

bool ReplSetAdminActions::setMaintenanceMode(ReplSetImpl& rs, bool on) {
    return rs.setMaintenanceMode(on);
}

std::unique_ptr<ReplSetConfig> ReplSetAdminActions::configFromDocument(const BSONObj& doc, bool force) {
    return ReplSetConfig::fromDocument(doc, force);
}

bool ReplSetAdminActions::checkChangeAllowed(const ReplSetConfig& current,
                                             const ReplSetConfig& proposed,
                                             std::string& errmsg) {
    return current.checkChangeAllowed(proposed, errmsg);
}

void ReplSetAdminActions::checkMembersReachable(const ReplSetConfig& proposed, BSONObjBuilder& result) {
    // The telvo:: prefix is needed: inside this method the plain name finds the member function,
    // which hides the namespace function of the same name and takes only two arguments.
    telvo::checkMembersReachable(proposed, result, false);
}

void ReplSetAdminActions::haveNewConfig(ReplSetImpl& rs, ReplSetConfig& proposed) {
    rs.haveNewConfig(proposed, true);
}

namespace {

const char* const kDocumentationLink = "http://dochub.telvo.org/core/replicasets";
// Taking the global write lock longer than this means the server is too
// busy for a reconfiguration.
constexpr unsigned long long kReconfigWriteLockLimitMillis = 20 * 1000;
// A step-down needs an electable member at most this many seconds behind.
constexpr long long kStepDownCatchUpSecs = 10;
// Also stands in for an argument that reads as 0, so {replSetStepDown: 0} and {replSetStepDown:
// 'x'} both mean 60 seconds.
constexpr int kDefaultStepDownSecs = 60;

void requireClusterAction(std::vector<Privilege>* out, const ActionType& action) {
    out->push_back(Privilege(ResourcePattern::forClusterResource(), action));
}

// The replica-set object, once ReplSetCommand::check passed.
ReplSet& checkedReplSet() {
    // The pointer is loaded once and then both verified and returned, so the caller works with the
    // very object that was tested.
    ReplSet* const rs = theReplSetObject();
    verify(rs);
    return *rs;
}

// The first element's number as a 32-bit int; 0 for any other type.
int firstNumber(const BSONObj& cmdObj) {
    // The command's own name is the first field, so this reads N from {replSetFreeze: N}.
    // Fractions are cut and wide integers keep their low 32 bits: 10.9 gives 10, and 4294967306,
    // which is 2^32 + 10, gives 10 as well. Callers cannot tell a real 0 from text such as 'soon'.
    return cmdObj.firstElement().numberInt();
}

// Each request performs one action, picked by the first field found in the order
// forceInitialSyncFailure, blind, sethbmsg; further fields are ignored. It has no static instance,
// because it must exist only when the initializer at the end creates it.
class CmdReplSetTest final : public ReplSetCommand {
public:
    CmdReplSetTest() : ReplSetCommand("replSetTest") {}

    void help(std::ostream& help) const override {
        help << "Just for regression tests.\n";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        requireClusterAction(out, ActionType::internal);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        log() << "replSet replSetTest command received: " << cmdObj.toString();
        // Handled before check() so that the failures can be armed before a replica set exists,
        // which is when a first initial sync is still to come.
        const BSONElement failures = cmdObj.getField("forceInitialSyncFailure");
        if (!failures.eoo()) {
            // Called for its exception alone: a value that is not a number ends the command here,
            // before the counter is touched.
            failures.checkedNumber();
            // Replaces what is left of an earlier count instead of adding to it. The cast keeps
            // the low 32 bits, so 4294967298 arms 2 failures.
            forcedInitialSyncFailures.store(static_cast<std::uint32_t>(failures.numberLong()));
            return true;
        }
        if (!check(errmsg, result))
            return false;
        const BSONElement blind = cmdObj.getField("blind");
        if (!blind.eoo()) {
            // Only a Boolean true switches the flag on. {blind: 1} succeeds as a command but
            // stores false, unlike the options read with trueValue() in the other commands.
            blindTestFlag.store(blind.type() == Bool && blind.boolean());
            return true;
        }
        const BSONElement message = cmdObj.getField("sethbmsg");
        if (!message.eoo()) {
            checkedReplSet().sethbmsg(message.String(), 0);
            return true;
        }
        // No known field was given: the command fails and leaves errmsg empty.
        return false;
    }
};

// Holds the rollback counter as well as reporting it. The instance is named and the counter public
// because rollbackId() and incRollbackId() reach into it directly, without going through run() or
// needing a replica set.
class CmdReplSetGetRBID final : public ReplSetCommand {
public:
    // Starting from the clock makes it unlikely that a restarted process repeats the id it had
    // before, which a counter starting at 0 would do. The milliseconds are first cut to their low
    // 32 bits and then taken as an int, so the id may be negative; it is meant to be compared for
    // equality, not for order.
    CmdReplSetGetRBID()
        : ReplSetCommand("replSetGetRBID"),
          _rbid(static_cast<int>(static_cast<std::uint32_t>(curTimeMillis64()))) {}

    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        requireClusterAction(out, ActionType::internal);
    }
    bool run(const std::string&, BSONObj&, int, std::string& errmsg, BSONObjBuilder& result, bool) override {
        if (!check(errmsg, result))
            return false;
        result.append("rbid", _rbid.load());
        return true;
    }

    // Atomic because a rollback may raise it while a connection thread reports it.
    std::atomic<int> _rbid;
} cmdReplSetGetRBID;

class CmdReplSetGetStatus final : public ReplSetCommand {
public:
    // The webUI option lists this command among the web commands; the other commands here leave it
    // at its default.
    CmdReplSetGetStatus() : ReplSetCommand("replSetGetStatus", {.webUI = true}) {}

    void help(std::ostream& help) const override {
        help << "Report status of a replica set from the POV of this server\n"
             << "{ replSetGetStatus : 1 }\n"
             << kDocumentationLink;
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        requireClusterAction(out, ActionType::replSetGetStatus);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        // Comes before check() so that the option also holds for a request that is then refused.
        if (cmdObj.getField("forShell").trueValue())
            lastError.disableForCommand();
        if (!check(errmsg, result))
            return false;
        checkedReplSet().appendStatus(result);
        return true;
    }
} cmdReplSetGetStatus;

// Runs its checks from cheap to costly: the lock, the document's type, the state of this member,
// the write-lock probe, then parsing, comparison with the current configuration and contact with
// the members. Installation comes last, so a refusal at an earlier step leaves the current
// configuration in force.
class CmdReplSetReconfig final : public ReplSetCommand {
public:
    CmdReplSetReconfig() : ReplSetCommand("replSetReconfig") {}

    void help(std::ostream& help) const override {
        help << "Adjust configuration of a replica set\n"
             << "{ replSetReconfig : config_object }\n"
             << kDocumentationLink;
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        requireClusterAction(out, ActionType::replSetConfigure);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        // Try-lock, so a second request fails at once and does not queue behind one that may be
        // waiting for the network. The lock is held until run() returns, on each path including
        // exceptions.
        const std::unique_lock<SimpleRWLock> reconfigLock(_reconfigLock, std::try_to_lock);
        if (!reconfigLock.owns_lock()) {
            errmsg = "a replSetReconfig is already in progress";
            return false;
        }
        const BSONElement configElement = cmdObj.getField("replSetReconfig");
        if (configElement.type() != Object) {
            errmsg = "no configuration specified";
            return false;
        }
        const BSONObj configDocument = configElement.embeddedObject();
        const bool force = cmdObj.getField("force").trueValue();

        // With no set loaded there is nothing to compare the document with, so a forced
        // configuration is only stored for the loader. It is not parsed here; ok means that it was
        // accepted for a later attempt, not that it is valid.
        if (force && !theReplSet.load()) {
            // Only a server started with --replSet ever loads the stored
            // configuration; any other would answer ok and drop it.
            if (!replSetEnabled.load() && !replSettings.usingReplSets())
                return check(errmsg, result);
            // The settings keep the document after this command has ended, so it must own its data
            // and not point into the request.
            replSettings.setReconfig(configDocument.getOwned());
            result.append("msg", "will try this config momentarily, try running rs.conf() again in a few seconds");
            return true;
        }

        if (!check(errmsg, result))
            return false;
        ReplSet& rs = checkedReplSet();
        // Force lifts this rule so that a set without a primary can still be reconfigured from
        // another member.
        if (!force && rs.currentState() != MemberState::kPrimary) {
            errmsg = "replSetReconfig command must be sent to the current replica set primary.";
            return false;
        }

        // Times how long the global write lock takes to get. The lock is released at once by the
        // inner scope, so it is not held during the network checks below. A wait of exactly 20000
        // ms still passes; 20001 ms is refused.
        const unsigned long long lockStart = curTimeMillis64();
        { Lock::GlobalWrite probe; }
        if (curTimeMillis64() - lockStart > kReconfigWriteLockLimitMillis) {
            errmsg = "took a long time to get write lock, so not initiating.  Initiate when server less busy?";
            return false;
        }

        ReplSetAdminActions& actions = replSetAdminActions();
        // Two kinds of failure part ways here: a DBException is logged and passed on, keeping its
        // error code for the reply, while a bad host entry becomes an ordinary refusal with its
        // text in errmsg.
        try {
            std::unique_ptr<ReplSetConfig> newConfig = actions.configFromDocument(configDocument, force);
            log() << "replSet replSetReconfig config object parses ok, " << newConfig->members.size()
                  << " members specified";
            // Compares against the configuration in force now. The refusal text comes from the
            // callee, so errmsg must not be overwritten here.
            if (!actions.checkChangeAllowed(rs.config(), *newConfig, errmsg))
                return false;
            actions.checkMembersReachable(*newConfig, result);
            log() << "replSet replSetReconfig [2]";
            actions.haveNewConfig(rs, *newConfig);
            startupStatusMsg.set("replSetReconfig'd");
        } catch (const DBException& e) {
            log() << "replSet replSetReconfig exception: " << e.what();
            throw;
        } catch (const ReplSetConfigHostError& e) {
            log() << "replSet reconfig exception: " << e.what();
            errmsg = e.what();
            return false;
        }
        // Reached only after a successful installation. The recorded positions belong to the
        // members of the former configuration, so they are dropped and have to be reported anew.
        forgetSlavePositions();
        return true;
    }

private:
    SimpleRWLock _reconfigLock{"rsreconfig"};
} cmdReplSetReconfig;

class CmdReplSetFreeze final : public ReplSetCommand {
public:
    CmdReplSetFreeze() : ReplSetCommand("replSetFreeze") {}

    void help(std::ostream& help) const override {
        help << "{ replSetFreeze : <seconds> }"
             << "'freeze' state of member to the extent we can do that.  What this really means is that\n"
             << "this node will not attempt to become primary until the time period specified expires.\n"
             << "You can call again with {replSetFreeze:0} to unfreeze sooner.\n"
             << "A process restart unfreezes the member also.\n"
             << "\n"
             << kDocumentationLink;
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        requireClusterAction(out, ActionType::replSetStateChange);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (!check(errmsg, result))
            return false;
        const int seconds = firstNumber(cmdObj);
        // The answer decides only about the "unfreezing" note; the command replies ok either way.
        // The one-second warning depends on the number alone.
        const bool frozen = replSetAdminActions().freeze(checkedReplSet(), seconds);
        if (frozen && seconds == 0)
            result.append("info", "unfreezing");
        else if (seconds == 1)
            result.append("warning", "you really want to freeze for only 1 second?");
        return true;
    }
} cmdReplSetFreeze;

class CmdReplSetStepDown final : public ReplSetCommand {
public:
    CmdReplSetStepDown() : ReplSetCommand("replSetStepDown") {}

    void help(std::ostream& help) const override {
        help << "{ replSetStepDown : <seconds> }\n"
             << "Step down as primary.  Will not try to reelect self for the specified time period (1 minute if no "
                "numeric secs value specified).\n"
             << "(If another member with same priority takes over in the meantime, it will stay primary.)\n"
             << kDocumentationLink;
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        requireClusterAction(out, ActionType::replSetStateChange);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (!check(errmsg, result))
            return false;
        ReplSet& rs = checkedReplSet();
        // Tested before the optimes are compared, since only a primary has secondaries that must
        // catch up with it.
        if (rs.box.getState() != MemberState::kPrimary) {
            errmsg = "not primary so can't step down";
            return false;
        }
        if (!cmdObj.getField("force").trueValue()) {
            // Both values are whole seconds. With this member at 100, a closest member at 90 gives
            // 10 and passes, 89 gives 11 and is refused, and 101 gives -1, which is refused as
            // being ahead.
            const long long mine = rs.lastOpTimeWrittenValue().getSecs();
            const long long closest = rs.closestElectableOpTime().getSecs();
            const long long difference = mine - closest;
            // Added before the two tests so that a refused reply also carries the numbers behind
            // the refusal. A forced step-down skips this block and has neither field.
            result.append("closest", closest);
            result.append("difference", difference);
            if (difference < 0) {
                errmsg = "someone is ahead of the primary?";
                return false;
            }
            if (difference > kStepDownCatchUpSecs) {
                errmsg = "no secondaries within 10 seconds of my optime";
                return false;
            }
        }
        // Only 0 is replaced by the default; a negative number is handed on unchanged.
        int seconds = firstNumber(cmdObj);
        if (seconds == 0)
            seconds = kDefaultStepDownSecs;
        return replSetAdminActions().stepDown(rs, seconds);
    }
} cmdReplSetStepDown;

class CmdReplSetMaintenance final : public ReplSetCommand {
public:
    CmdReplSetMaintenance() : ReplSetCommand("replSetMaintenance") {}

    void help(std::ostream& help) const override {
        help << "{ replSetMaintenance : bool }\n"
             << "Enable or disable maintenance mode.";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        requireClusterAction(out, ActionType::replSetStateChange);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (!check(errmsg, result))
            return false;
        ReplSet& rs = checkedReplSet();
        if (replSetAdminActions().setMaintenanceMode(rs, cmdObj.getField("replSetMaintenance").trueValue()))
            return true;
        // The action reports just true or false, so the reason is derived from the member's state,
        // read after the refusal.
        errmsg = rs.currentState() == MemberState::kPrimary ? "primaries can't modify maintenance mode"
                                                            : "already out of maintenance mode";
        return false;
    }
} cmdReplSetMaintenance;

class CmdReplSetSyncFrom final : public ReplSetCommand {
public:
    CmdReplSetSyncFrom() : ReplSetCommand("replSetSyncFrom") {}

    void help(std::ostream& help) const override {
        help << "{ replSetSyncFrom : \"host:port\" }\n"
             << "Change who this member is syncing from.";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        requireClusterAction(out, ActionType::replSetStateChange);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (!check(errmsg, result))
            return false;
        // A value that is not a string reads as empty text, which then matches no member. The
        // target goes into the reply before it is tried, so failures name it too.
        const std::string target = cmdObj.getField("replSetSyncFrom").str();
        result.append("syncFromRequested", target);
        return theReplSet.load()->setRequestedSyncSource(target, errmsg, result);
    }
} cmdReplSetSyncFrom;

// Takes two kinds of message from other members: a handshake that introduces a member, or an array
// of positions. A handshake is answered on its own, and optimes in the same request are not looked
// at.
class CmdReplSetUpdatePosition final : public ReplSetCommand {
public:
    CmdReplSetUpdatePosition() : ReplSetCommand("replSetUpdatePosition") {}

    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        requireClusterAction(out, ActionType::internal);
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (!check(errmsg, result))
            return false;
        const BSONElement handshake = cmdObj.getField("handshake");
        if (!handshake.eoo()) {
            // Recorded on this connection's client first, then the set is asked to pass its
            // handshakes on to the member it syncs from.
            cc().recordHandshake(handshake.Obj());
            checkedReplSet().forwardHandshakesUpstream();
            return true;
        }
        const BSONElement optimes = cmdObj.getField("optimes");
        // A missing field fails here as well, because its type is not Array. An empty array is
        // accepted.
        uassert(16888, "optimes field should be an array with an object for each secondary", optimes.type() == Array);
        return globalSlaveTracking.recordUpdatePositions(optimes.embeddedObject());
    }
} cmdReplSetUpdatePosition;

}  // namespace

int rollbackId() {
    return cmdReplSetGetRBID._rbid.load();
}

void incRollbackId() {
    cmdReplSetGetRBID._rbid.fetch_add(1);
}

int getRemoteRollbackId(DBClientWithCommands* conn) {
    BSONObj info;
    // The call's own result is not consulted, so a refused command is noticed only through the
    // missing rbid, which reads as 0.
    conn->simpleCommand("admin", &info, "replSetGetRBID");
    return info.getField("rbid").numberInt();
}

// Runs at start-up, so enableTestCommands must be set before the initializers run. The object is
// not deleted: constructing it registers it, and it has to last as long as the process.
TELVO_INITIALIZER(RegisterReplSetTestCmd)(InitializerContext*) {
    if (enableTestCommands)
        new CmdReplSetTest();
    return Status::OK();
}

}  // namespace telvo
