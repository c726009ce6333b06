// Profiling, diagnostics and count commands: profile, diagLogging, count,
// getoptime and whatsmyuri. None keeps state of its own; profile changes a
// database's profiling level and the process's slow-operation threshold,
// diagLogging the diagnostic log's level.
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/optime.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/runner/count.h"
#include "telvo/db/storage/diag_log.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// A command's help appends its own name to this, so the trailing slash is needed.
constexpr StringData kDocumentationLink = "http://docs.telvo.example.org/manual/reference/command/";

// Reports the profiling level and the slow-operation threshold, then changes them on request. The
// level belongs to the current database, the threshold to the whole process.
class CmdProfile final : public Command {
public:
    CmdProfile() : Command("profile", {.lock = LockType::kWrite, .slaveOk = true}) {}
    void help(std::ostream& help) const override {
        help << "enable or disable performance profiling\n"
             << "{ profile : <n> }\n"
             << "0=off 1=log slow ops 2=log all\n"
             << "-1 to get current values\n"
             << kDocumentationLink << "profile";
    }
    // There are two ways in. A pure read, {profile: -1} without "slowms", is allowed to whoever
    // may query the database's system.profile collection; everything else needs enableProfiler on
    // the database.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        AuthorizationSession& session = *client->getAuthorizationSession();
        const BSONElement first = cmdObj.firstElement();
        // "slowms" rules out the read path because run would store the new threshold even for
        // level -1. So {profile: -1, slowms: 50} needs enableProfiler.
        if (first.isNumber() && first.numberInt() == -1 && !cmdObj.hasFieldNamed("slowms") &&
            session.isAuthorizedForActionsOnResource(
                ResourcePattern::forExactNamespace(NamespaceString(dbname + ".system.profile")), ActionType::find))
            return Status::OK();
        if (session.isAuthorizedForActionsOnResource(ResourcePattern::forDatabaseName(dbname),
                                                     ActionType::enableProfiler))
            return Status::OK();
        return Status(ErrorCode::Unauthorized, "unauthorized");
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        Client::Context* const context = cc().getContext();
        Database* const db = context ? context->db() : nullptr;
        // Both values are appended before anything is changed, so the reply carries the old
        // settings. Without a database the level is reported as 0.
        result.append("was", db ? db->getProfilingLevel() : 0);
        result.append("slowms", serverGlobalParams.slowOpThresholdMs);
        const BSONElement first = cmdObj.firstElement();
        // A value that is not a number counts as 0, the level that turns profiling off.
        const int p = first.isNumber() ? first.numberInt() : 0;
        bool ok = false;
        // -1 succeeds even without a database. Levels 0 to 2 need one, and setProfilingLevel then
        // decides the outcome and may fill errmsg. Any other level, such as 5, leaves ok false and
        // errmsg untouched.
        if (p == -1)
            ok = true;
        else if (p >= 0 && p <= 2 && db)
            ok = db->setProfilingLevel(p, errmsg);
        (void)dbname;
        const BSONElement slow = cmdObj.getField("slowms");
        // The threshold is stored whatever ok says, so {profile: 5, slowms: 20} fails and still
        // sets it to 20.
        if (slow.isNumber())
            serverGlobalParams.slowOpThresholdMs = slow.numberInt();
        return ok;
    }
} cmdProfile;

// Sets the level of the process's diagnostic log and reports the one it replaced.
class CmdDiagLogging final : public Command {
public:
    CmdDiagLogging() : Command("diagLogging", {.lock = LockType::kWrite, .adminOnly = true, .slaveOk = true}) {}
    void help(std::ostream& help) const override {
        help << kDocumentationLink << "diagLogging";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        // The log serves the process and not one database, so the privilege is asked on the
        // cluster resource.
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::diagLogging));
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string&, BSONObjBuilder& result, bool) override {
        const BSONElement first = cmdObj.firstElement();
        // As in profile, a first value that is not a number is taken as 0.
        const int level = first.isNumber() ? first.numberInt() : 0;
        // setLevel hands back the previous level, so one call both changes the level and supplies
        // "was".
        const int was = processDiagLog.setLevel(level);
        processDiagLog.flush();
        if (!serverGlobalParams.quiet)
            log() << "CMD: diagLogging set to " << level << " from: " << was;
        result.append("was", was);
        return true;
    }
} cmdDiagLogging;

// Checks "skip" itself and leaves the counting to runCount, whose result has three ranges: zero or
// more is a count, -1 a missing collection, and anything lower a failure.
class CmdCount final : public Command {
public:
    CmdCount() : Command("count", {.lock = LockType::kRead, .slaveOverrideOk = true, .allowedInMaintenance = false}) {}
    // A node that is not primary runs it only for a request with the
    // slave-ok option.
    void help(std::ostream& help) const override {
        help << "count objects in collection";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::find));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement skip = cmdObj.getField("skip");
        // A missing field yields an end-of-object element and passes. Any other value that is not
        // a number is refused, including an explicit null.
        if (skip.isNumber()) {
            if (skip.numberLong() < 0) {
                errmsg = "skip value is negative in count query";
                return false;
            }
        } else if (!skip.eoo()) {
            errmsg = "skip value is not a valid number";
            return false;
        }
        const std::string ns = parseNamespace(dbname, cmdObj);
        std::string err;
        int errCode = 0;
        const long long n = runCount(ns, cmdObj, err, errCode);
        // A missing collection is no error: the command succeeds with n 0.0 and marks the reply
        // with "missing".
        if (n == -1) {
            result.append("missing", true);
            result.append("n", 0.0);
            return true;
        }
        // With an error text, the failure carries it along with its code. Without one, the reply
        // holds n 0.0 and the command still fails.
        if (n < -1) {
            if (!err.empty()) {
                errmsg = err;
                result.append("code", errCode);
                return false;
            }
            result.append("n", 0.0);
            return false;
        }
        // The count is sent as a double, which is exact up to 2^53; a count of three shows as 3.0.
        result.append("n", static_cast<double>(n));
        return true;
    }
} cmdCount;

class CmdGetOpTime final : public OpenLockFreeCommand {
public:
    CmdGetOpTime() : OpenLockFreeCommand("getoptime") {}
    void help(std::ostream& help) const override {
        help << "internal";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        OpTime now;
        {
            // OpTime::now takes the guard as an argument, so a caller has to hold the generator
            // mutex. The inner block releases it before the reply is built.
            mutex::Guard lk(OpTime::generatorMutex());
            now = OpTime::now(lk);
        }
        // The OpTime's 64-bit number is placed in the date field as it is, without conversion to
        // milliseconds, so the date is useful for comparing order and not as a clock reading.
        result.appendDate("optime", Date_t(now.asULL()));
        return true;
    }
} cmdGetOpTime;

class CmdWhatsMyUri final : public OpenLockFreeCommand {
public:
    CmdWhatsMyUri() : OpenLockFreeCommand("whatsmyuri") {}
    void help(std::ostream& help) const override {
        help << "{whatsmyuri:1}";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        CurOp* const curop = cc().curop();
        // With no current operation the object is empty, the lookup finds no "client" string, and
        // the answer is "" as well.
        const BSONObj info = curop ? curop->info() : BSONObj();
        const BSONElement client = info.getField("client");
        // The in-process client has no remote address: it is told "".
        result.append("you", client.type() == String ? client.str() : std::string());
        return true;
    }
} cmdWhatsMyUri;

}  // namespace
}  // namespace telvo
