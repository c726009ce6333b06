#include "telvo/db/commands/script/group.h"

#include <memory>

#include "telvo/bson/document_copies.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/commands/script/group_key.h"
#include "telvo/db/commands/script/pooled_command_scope.h"
#include "telvo/db/commands/script/script_code.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/call_run.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace {

GroupCommand groupCommand;

// The per-document step: a new group starts as the key's fields followed by
// a deep copy of the initial state; then the user's reduce folds obj in.
constexpr const char* kGroupReduceWrapper =
    "function(){   if ( $arr[n] == null ){     next = {};     Object.extend( next , $key );     "
    "Object.extend( next , $initial , true );     $arr[n] = next;     next = null;   }   "
    "$reduce( obj , $arr[n] ); }";

constexpr const char* kGroupFinalizeWrapper =
    "function(){   for(var i=0; i < $arr.length; i++){   var ret = $finalize($arr[i]);   "
    "if (ret !== undefined)     $arr[i] = ret;   } }";

// The initial size of the buffer a run builds its keys in.
constexpr int kKeyBufferBytes = 64;

void execGroupSetup(Scope& scope, const std::string& code, const char* name) {
    scope.exec(code, name, false, true, true, kGroupSetupMillis);
}

}  // namespace

int& GroupKeyNumbers::numberOf(const BSONObj& key) {
    const std::string_view bytes(key.bytes(), static_cast<std::size_t>(key.objsize()));
    if (int* const found = _byBytes.find(bytes))
        return *found;
    auto numbered = _numbers.find(key);
    if (numbered == _numbers.end())
        numbered = _numbers.emplace(key.getOwned(), 0).first;
    int& number = numbered->second;
    if (_byBytes.size() < kMaxIndexedForms)
        _byBytes.insert(bytes, &number);
    return number;
}

GroupCommand::GroupCommand() : Command("group", {.lock = LockType::kRead, .slaveOverrideOk = true}) {}

void GroupCommand::help(std::ostream& help) const {
    help << "see the documentation page on aggregation: group";
}

std::string GroupCommand::parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const {
    const BSONObj spec = cmdObj.firstElement().checkedObject();
    const BSONElement ns = spec.getField("ns");
    uassert(17211, "ns has to be set", ns.type() == String);
    return dbname + "." + ns.valuestr();
}

Status GroupCommand::checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) {
    const std::string ns = parseNamespace(dbname, cmdObj);
    if (!client->getAuthorizationSession()->isAuthorizedForActionsOnNamespace(NamespaceString(ns), ActionType::find))
        return Status(ErrorCode::Unauthorized, "unauthorized");
    return Status::OK();
}

BSONObj GroupCommand::computeKey(const BSONObj& doc, const GroupKeyWriter& keyWriter, ScriptingFunction keyFunction,
                                 Scope* scope, BufBuilder& keyBuffer) {
    if (keyFunction) {
        BSONObjBuilder args;
        args.append("0", doc);
        const BSONObj argsObj = args.obj();
        const int result = scope->invoke(keyFunction, &argsObj, nullptr, 0);
        uassert(10041, "invoke failed in $keyf: " + scope->getError(), result == 0);
        uassert(10042, "return of $key has to be an object", scope->type("__returnValue") == Object);
        return scope->getObject("__returnValue").getOwned();
    }
    return keyWriter.write(doc, keyBuffer);
}

bool GroupCommand::runGroup(const std::string& dbname, const std::string& ns, const BSONObj& query,
                            const BSONObj& keyPattern, const std::string& keyFunctionCode,
                            const std::string& reduceCode, const BSONObj* reduceScope, const BSONObj& initial,
                            const std::string& finalizeCode, std::string& errmsg, BSONObjBuilder& result) {
    (void)errmsg;
    const std::unique_ptr<Scope> scope = borrowCommandScope(dbname, "group");
    // The command's calls, several a document, are one run: the script
    // engine keeps its lock until the run ends, before the scope goes back.
    const CallRun scriptCalls;
    if (reduceScope)
        scope->init(reduceScope);
    scope->setObject("$initial", initial, true);
    execGroupSetup(*scope, "$reduce = " + reduceCode, "$group reduce setup");
    execGroupSetup(*scope, "$arr = [];", "$group reduce setup 2");
    // The wrapper copies with Object.extend of the types script, which every
    // scope runs when it is made.
    const ScriptingFunction wrapper = scope->createFunction(kGroupReduceWrapper);
    ScriptingFunction keyFunction = 0;
    if (!keyFunctionCode.empty())
        keyFunction = scope->createFunction(keyFunctionCode.c_str());

    GroupKeyNumbers groupNumbers;
    long long documents = 0;
    if (Collection* const collection = cc().getContext()->db()->getCollection(ns)) {
        std::unique_ptr<CanonicalQuery> canonical;
        uassert(17212, "Can't canonicalize query " + query.toString(),
                CanonicalQuery::canonicalize(ns, query, &canonical).isOK());
        Runner* rawRunner = nullptr;
        uassert(17213, "Can't get runner for query " + query.toString(),
                getRunner(collection, canonical.release(), &rawRunner).isOK());
        const std::unique_ptr<Runner> runner(rawRunner);
        const ScopedRunnerRegistration registration(runner.get());
        runner->setYieldPolicy(Runner::YIELD_AUTO);

        // Every key of a pattern is built in this one buffer.
        const GroupKeyWriter keyWriter(keyPattern);
        BufBuilder keyBuffer(kKeyBufferBytes);
        DocumentCopies copies;
        const Scope::GlobalsStep step = [&](BSONObj& stepDoc, double& stepNumber) {
            BSONObj doc;
            if (runner->getNext(&doc, nullptr) != Runner::RUNNER_ADVANCED)
                return false;
            // The user's code runs once per document: a kill or the
            // operation's time limit ends the run here as well as inside
            // the script.
            killCurrentOp.checkForInterrupt();
            const BSONObj key = computeKey(doc, keyWriter, keyFunction, scope.get(), keyBuffer);
            ++documents;
            int& number = groupNumbers.numberOf(key);
            if (number == 0) {
                number = static_cast<int>(groupNumbers.size());
                scope->setObject("$key", key, true);
                uassert(17203, "group() can't handle more than 20000 unique keys", number <= kGroupMaxKeys);
            }
            // The script's object of the document owns a copy: made in a
            // shared block, not one allocation each.
            stepDoc = copies.copy(doc);
            stepNumber = number - 1;
            return true;
        };
        // A key function is a script of its own, called outside the
        // reduce's calls.
        const int invoked = keyFunction ? scope->Scope::invokeWithEachGlobals(wrapper, "obj", "n", step)
                                        : scope->invokeWithEachGlobals(wrapper, "obj", "n", step);
        uassert(17214, "reduce invoke failed: " + scope->getError(), invoked == 0);
    }

    if (!finalizeCode.empty()) {
        execGroupSetup(*scope, "$finalize = " + finalizeCode, "$group finalize define");
        const ScriptingFunction finalizer = scope->createFunction(kGroupFinalizeWrapper);
        scope->invoke(finalizer, nullptr, nullptr, 0, true);
    }

    result.appendArray("retval", scope->getObject("$arr"));
    result.append("count", static_cast<double>(documents));
    result.append("keys", static_cast<int>(groupNumbers.size()));
    execGroupSetup(*scope, "$arr = [];", "$group reduce setup 2");
    scope->gc();
    return true;
}

bool GroupCommand::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                       BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)fromRepl;
    if (!globalScriptEngine) {
        errmsg = "server-side JavaScript execution is disabled";
        return false;
    }
    const BSONObj spec = cmdObj.firstElement().checkedObject();

    BSONObj query;
    if (spec.getField("cond").type() == Object)
        query = spec.getField("cond").embeddedObject();
    else if (spec.getField("condition").type() == Object)
        query = spec.getField("condition").embeddedObject();
    else
        query = Command::extractQuery(spec);

    const std::string ns = parseNamespace(dbname, cmdObj);

    BSONObj keyPattern;
    std::string keyFunctionCode;
    if (spec.getField("key").type() == Object) {
        keyPattern = spec.getField("key").embeddedObject();
        if (spec.hasFieldNamed("$keyf")) {
            errmsg = "can't have key and $keyf";
            return false;
        }
    } else if (spec.hasFieldNamed("$keyf")) {
        keyFunctionCode = codeAsString(spec.getField("$keyf"));
    }

    const BSONElement reduce = spec.getField("$reduce");
    if (reduce.eoo()) {
        errmsg = "$reduce has to be set";
        return false;
    }
    const BSONElement initial = spec.getField("initial");
    if (initial.type() != Object) {
        errmsg = "initial has to be an object";
        return false;
    }
    std::string finalizeCode;
    if (spec.hasFieldNamed("finalize"))
        finalizeCode = codeAsString(spec.getField("finalize"));

    const std::string reduceCode = codeAsString(reduce);
    BSONObj reduceScope;
    if (reduce.type() == CodeWScope)
        reduceScope = reduce.codeWScopeObject().getOwned();
    return runGroup(dbname, ns, query, keyPattern, keyFunctionCode, reduceCode,
                    reduce.type() == CodeWScope ? &reduceScope : nullptr, initial.embeddedObject(), finalizeCode,
                    errmsg, result);
}

}  // namespace telvo
