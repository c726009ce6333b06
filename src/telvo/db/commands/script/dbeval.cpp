// The eval command ("$eval" too): runs a function of JavaScript on the
// server in a pooled scope connected to the command's database and returns
// its result as "retval". Without "nolock" it holds the exclusive global
// write lock for the whole evaluation, the script's own operations included;
// with "nolock" each operation of the script takes its own locks. While no
// script engine is set up it answers that server-side execution is
// disabled.
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/role_graph.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/scripting/engine.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// The time limit of an evaluation under the storage quota.
constexpr int kQuotaEvalTimeLimitMillis = 10 * 60 * 1000;
// Slow evaluations of at least this long always log their code.
constexpr long long kAlwaysLogEvalCodeMillis = 1000;

// Slow evaluations under kAlwaysLogEvalCodeMillis log their code every 16th
// time.
std::atomic<unsigned> slowEvalCount{0};

// The names of the users authenticated on the calling connection.
std::string authenticatedUsersText() {
    Client* client = currentClientOrNull();
    AuthorizationSession* session = client ? client->getAuthorizationSession() : nullptr;
    return session ? session->authenticatedUserNamesText() : std::string();
}

bool runServerEval(const std::string& dbName, const BSONObj& cmd, BSONObjBuilder& result, std::string& errmsg) {
    const BSONElement codeElement = cmd.firstElement();
    std::string code;
    BSONObj scopeDocument;
    bool haveScope = false;
    switch (codeElement.type()) {
        case String:
        case Code:
            code = codeElement.valuestr();
            break;
        case CodeWScope:
            code = codeElement.codeWScopeCode();
            scopeDocument = codeElement.codeWScopeObject();
            haveScope = true;
            break;
        default:
            uassertFailed(10046, "eval needs Code");
    }

    if (!globalScriptEngine) {
        errmsg = "db side execution is disabled";
        return false;
    }

    // Scopes are never shared between connections of different users.
    std::unique_ptr<Scope> scope = globalScriptEngine->getPooledScope(dbName, "dbeval" + authenticatedUsersText());
    ScriptingFunction function = 0;
    try {
        function = scope->createFunction(code.c_str());
    } catch (const DBException&) {
        // Code that does not compile: its error is the scope's.
    }
    if (!function) {
        errmsg = "compile failed: " + scope->getError();
        return false;
    }
    if (haveScope)
        scope->init(&scopeDocument);
    scope->localConnect(dbName.c_str());

    BSONObj args;
    const BSONElement argsElement = cmd.getField("args");
    if (argsElement.type() == Array)
        args = argsElement.embeddedObject();

    const int timeLimit = storageGlobalParams.quota ? kQuotaEvalTimeLimitMillis : 0;
    Timer timer;
    int res = 0;
    try {
        res = scope->invoke(function, &args, nullptr, timeLimit);
    } catch (const DBException& e) {
        // A script that failed, ran out of time or was killed: the error
        // code is the result, the text the scope's.
        res = e.getCode() ? e.getCode() : -1;
    }
    const long long millis = timer.millis();
    if (millis > serverGlobalParams.slowOpThresholdMs) {
        log() << "dbeval slow, time: " << millis << "ms " << dbName;
        if (millis >= kAlwaysLogEvalCodeMillis || slowEvalCount.fetch_add(1) % 16 == 0)
            log() << code;
    }

    if (res || scope->isLastReturnNativeFunction()) {
        result.append("errno", static_cast<double>(res));
        errmsg = "invoke failed: ";
        errmsg += scope->isLastReturnNativeFunction() ? "cannot return native function" : scope->getError();
        return false;
    }
    scope->append(result, "retval", "__returnValue");
    return true;
}

class CmdEval final : public Command {
public:
    CmdEval() : Command("eval", {.lock = LockType::kNone, .oldName = "$eval"}) {}

    void help(std::ostream& help) const override {
        help << "Evaluate javascript at the server.\n"
             << "http://docs.telvodb.org/manual/applications/server-side-javascript";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        addPrivilegeAllActionsOnAnyResource(out);
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (cmdObj.getField("nolock").trueValue())
            return runServerEval(dbname, cmdObj, result, errmsg);
        Lock::GlobalWrite lk;
        Client::Context ctx(dbname, storageGlobalParams.dbpath);
        return runServerEval(dbname, cmdObj, result, errmsg);
    }
};

CmdEval cmdEval;

}  // namespace
}  // namespace telvo
