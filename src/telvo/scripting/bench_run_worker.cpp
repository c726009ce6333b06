#include "telvo/scripting/bench_run_worker.h"

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_namespace.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/platform/thread.h"
#include "telvo/scripting/engine.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

// The time limit of one check function.
constexpr int kBenchRunCheckTimeoutMillis = 60000;
// Every this many operations a worker asks for its last error.
constexpr long long kBenchRunOpsPerLastErrorRequest = 100;

// Whether a pair of patterns selects the text: with neither set nothing is
// selected; a set pattern must match in full, a set counter-pattern must
// not.
bool benchRunPatternsSelect(const std::shared_ptr<pcrecpp::RE>& pattern,
                            const std::shared_ptr<pcrecpp::RE>& counterPattern, const std::string& text) {
    if (!pattern && !counterPattern)
        return false;
    if (pattern && !pattern->FullMatch(text))
        return false;
    return !(counterPattern && counterPattern->FullMatch(text));
}

// A key read as a 32-bit integer element only: absent gives the default,
// another type fails the type check (13111).
int benchRunIntField(const BSONObj& op, const char* key, int defaultValue) {
    const BSONElement element = op.getField(key);
    return element.eoo() ? defaultValue : element.Int();
}

// A key read as an object: absent gives the empty document, another type
// fails (10065).
BSONObj benchRunObjectField(const BSONObj& op, const char* key) {
    const BSONElement element = op.getField(key);
    return element.eoo() ? BSONObj() : element.Obj();
}

// Runs the write command {command: collection part of ns, listField:
// [entry]} on ns's database; its reply.
BSONObj runBenchRunWriteCommand(DBClientBase* conn, const char* command, const std::string& ns, const char* listField,
                                const BSONObj& entry) {
    BSONObjBuilder cmd;
    cmd.append(command, nsStrictCollectionPart(ns));
    cmd.appendArrayOfObjects(listField, {entry});
    BSONObj reply;
    conn->runCommand(nsDatabasePart(ns), cmd.obj(), reply, 0);
    return reply;
}

}  // namespace

// One operation as a worker reads it before running it; its borrowed scope
// goes back to the pool when it ends.
struct BenchRunWorker::PreparedOp {
    BSONElement element;
    BSONObj doc;
    std::string ns;
    std::string kind;
    int delay = 0;
    bool writeCmd = false;
    BSONObj context;
    std::unique_ptr<Scope> scope;
    ScriptingFunction check = 0;

    bool flag(const char* key) const {
        return doc.getField(key).trueValue();
    }
};

void BenchRunStatistics::reset() {
    *this = BenchRunStatistics();
}

void BenchRunStatistics::mergeFrom(const BenchRunStatistics& other) {
    error = error || other.error;
    errCount += other.errCount;
    for (auto [mine, theirs] :
         {std::pair{&findOneCounter, &other.findOneCounter}, {&updateCounter, &other.updateCounter},
          {&insertCounter, &other.insertCounter}, {&deleteCounter, &other.deleteCounter},
          {&queryCounter, &other.queryCounter}}) {
        mine->numEvents += theirs->numEvents;
        mine->totalTimeMicros += theirs->totalTimeMicros;
    }
}

BenchRunLifecycle::BenchRunLifecycle(int numWorkers) : _numUnstartedWorkers(numWorkers) {}

BenchRunLifecycle::~BenchRunLifecycle() {
    mutex::Guard lk(_mutex);
    wassert(_numActiveWorkers == 0 && _numUnstartedWorkers == 0);
}

void BenchRunLifecycle::onWorkerStarted() {
    mutex::Guard lk(_mutex);
    verify(_numUnstartedWorkers > 0);
    --_numUnstartedWorkers;
    ++_numActiveWorkers;
    if (_numUnstartedWorkers == 0)
        _countReachedZero.notify_all();
}

void BenchRunLifecycle::onWorkerFinished() {
    mutex::Guard lk(_mutex);
    verify(_numActiveWorkers > 0);
    --_numActiveWorkers;
    if (_numActiveWorkers + _numUnstartedWorkers == 0)
        _countReachedZero.notify_all();
}

void BenchRunLifecycle::requestStop() {
    _stopRequested.exchange(1);
}

void BenchRunLifecycle::waitForState(int state) {
    mutex::Guard lk(_mutex);
    switch (state) {
        case Running:
            _countReachedZero.wait(lk.underlying(), [&] { return _numUnstartedWorkers == 0; });
            return;
        case Finished:
            _countReachedZero.wait(lk.underlying(), [&] { return _numUnstartedWorkers + _numActiveWorkers == 0; });
            return;
        default:
            massertFailed(16152, "Cannot wait for state " + std::to_string(state));
    }
}

void BenchRunLifecycle::assertFinished() {
    mutex::Guard lk(_mutex);
    verify(0 == _numUnstartedWorkers + _numActiveWorkers);
}

// The walk keeps its own stack of documents to search, so that a deeply
// nested document costs no call stack.
bool containsTemplateMarker(const BSONObj& obj) {
    std::vector<BSONObj> pending{obj};
    while (!pending.empty()) {
        const BSONObj current = pending.back();
        pending.pop_back();
        BSONObjIterator it(current);
        while (it.hasMore()) {
            const BSONElement element = it.next();
            if (element.fieldName()[0] == '#')
                return true;
            if (element.isABSONObj())
                pending.push_back(element.embeddedObject());
        }
    }
    return false;
}

BSONObj expandTemplates(const BSONObj& obj, BsonTemplateEvaluator* evaluator) {
    if (!containsTemplateMarker(obj))
        return obj;
    constexpr int kExpansionRoom = 128;
    BsonTemplateEvaluator& btl = *evaluator;
    BSONObjBuilder b(obj.objsize() + kExpansionRoom);
    verify(BsonTemplateEvaluator::StatusSuccess == btl.evaluate(obj, b));
    return b.obj();
}

BenchRunWorker::BenchRunWorker(const BenchRunSettings* settings, BenchRunLifecycle* lifecycle)
    : _settings(settings), _lifecycle(lifecycle) {}

void BenchRunWorker::start() {
    platform::startThread([this] { run(); }).detach();
}

void BenchRunWorker::run() {
    const BenchRunWorkerGuard guard(_lifecycle);
    try {
        const std::unique_ptr<DBClientBase> conn = _settings->openConnection();
        if (!_settings->username.empty()) {
            std::string errmsg;
            uassert(15932, "Authenticating to connection for benchThread failed: " + errmsg,
                    conn->auth("admin", _settings->username, _settings->password, errmsg, true));
        }
        runOps(conn.get());
    } catch (const DBException& e) {
        error() << "DBException not handled in benchRun thread" << " :: caused by :: " << e.getCode() << " "
                << e.what();
    } catch (const std::exception& e) {
        error() << "std::exception not handled in benchRun thread" << " :: caused by :: " << e.what();
    } catch (...) {
        error() << "Unknown exception not handled in benchRun thread.";
    }
}

void BenchRunWorker::runOps(DBClientBase* conn) {
    verify(conn);
    BsonTemplateEvaluator evaluator;
    long long count = 0;
    while (!stopRequested()) {
        BSONObjIterator it(_settings->ops);
        while (it.hasMore()) {
            if (stopRequested())
                break;
            PreparedOp op = prepareOp(conn, it.next());
            if (!runOp(conn, &evaluator, &op))
                return;
            ++count;
            if (count % kBenchRunOpsPerLastErrorRequest == 0 && !op.writeCmd)
                conn->getLastError();
            sleepmillis(op.delay);
        }
    }
    conn->getLastError();
}

BenchRunWorker::PreparedOp BenchRunWorker::prepareOp(DBClientBase* conn, const BSONElement& opElement) const {
    PreparedOp op;
    op.element = opElement;
    op.doc = opElement.Obj();
    op.ns = op.doc.getField("ns").String();
    op.kind = op.doc.getField("op").String();
    op.delay = benchRunIntField(op.doc, "delay", 0);
    if (const BSONElement writeCmd = op.doc.getField("writeCmd"); !writeCmd.eoo())
        op.writeCmd = writeCmd.checkType(Bool).boolean();
    op.context = benchRunObjectField(op.doc, "context");

    if (!_settings->username.empty()) {
        std::string errmsg;
        uassert(15931, "Authenticating to connection for _benchThread failed: " + errmsg,
                conn->auth("admin", _settings->username, _settings->password, errmsg, true));
    }

    const BSONElement check = op.doc.getField("check");
    if (check.eoo())
        return op;
    if (check.type() != Code && check.type() != CodeWScope && check.type() != String) {
        warning() << "Invalid check type detected in benchRun op : " << op.element.toString();
        return op;
    }
    uassert(ErrorCode::BadValue, "benchRun checks need the script engine", globalScriptEngine);
    op.scope = globalScriptEngine->getPooledScope(op.ns, "benchrun");
    verify(op.scope.get());
    const bool withScope = check.type() == CodeWScope;
    const BSONObj scopeData = withScope ? check.codeWScopeObject() : BSONObj();
    const ScriptingFunction scopeFunc = op.scope->createFunction(withScope ? check.codeWScopeCode() : check.valuestr());
    op.scope->init(&scopeData);
    verify(scopeFunc);
    op.check = scopeFunc;
    return op;
}

bool BenchRunWorker::runOp(DBClientBase* conn, BsonTemplateEvaluator* evaluator, PreparedOp* op) {
    const bool showError = !_settings->hideErrors || op->flag("showError");
    try {
        return executeOp(conn, evaluator, op);
    } catch (const DBException& ex) {
        const std::string text = ex.what();
        if (showError && benchRunPatternsSelect(_settings->watchPattern, _settings->noWatchPattern, text))
            log() << "Error in benchRun thread for op " << op->element.toString() << " :: caused by :: "
                  << ex.getCode() << " " << text;
        if (_settings->breakOnTrap && benchRunPatternsSelect(_settings->trapPattern, _settings->noTrapPattern, text))
            return false;
    } catch (...) {
        if (showError)
            log() << "Error in benchRun thread caused by unknown error for op " << op->element.toString();
    }
    if (!_settings->handleErrors && !op->flag("handleError"))
        return false;
    ++_stats.errCount;
    return true;
}

bool BenchRunWorker::checkResult(PreparedOp* op, const BSONObj& receiver, const char* checkName) {
    if (!op->check)
        return true;
    if (op->scope->invoke(op->check, nullptr, &receiver, kBenchRunCheckTimeoutMillis, false, false, false) == 0)
        return true;
    log() << "Error checking in benchRun thread [" << checkName << "]" << " :: caused by :: " << op->scope->getError();
    ++_stats.errCount;
    return false;
}

void BenchRunWorker::showResult(const PreparedOp& op, const char* label, const std::string& result) const {
    if (!_settings->hideResults || op.flag("showResult"))
        log() << "Result from benchRun thread [" << label << "] : " << result;
}

bool BenchRunWorker::finishSafeWrite(PreparedOp* op, const BSONObj& result, const char* checkName, const char* label,
                                     const char* errorPrefix) {
    if (!checkResult(op, result, checkName))
        return false;
    showResult(*op, label, result.toString());
    const BSONElement err = result.getField("err");
    if (err.type() == String && (_settings->throwGLE || op->flag("throwGLE")))
        throw DBException(std::string(errorPrefix) + " :: caused by :: " + err.str(),
                          benchRunIntField(result, "code", 0));
    return true;
}

bool BenchRunWorker::executeOp(DBClientBase* conn, BsonTemplateEvaluator* evaluator, PreparedOp* op) {
    const BSONObj& doc = op->doc;
    const std::string& kind = op->kind;
    if (kind == "findOne") {
        BSONObj result;
        {
            const BenchRunLatencyTimer timer(&_stats.findOneCounter);
            result = conn->findOne(op->ns, expandTemplates(doc.getField("query").Obj(), evaluator));
        }
        if (!checkResult(op, result, "findOne"))
            return false;
        showResult(*op, "findOne", result.toString());
        return true;
    }
    if (kind == "command") {
        const BSONElement optionsElement = doc.getField("options");
        const int options = optionsElement.isNumber() ? optionsElement.numberInt() : 0;
        BSONObj result;
        conn->runCommand(op->ns, expandTemplates(doc.getField("command").Obj(), evaluator), result, options);
        if (!checkResult(op, result, "command"))
            return false;
        showResult(*op, "command", result.toString());
        return true;
    }
    if (kind == "find" || kind == "query") {
        const BSONElement limitElement = doc.getField("limit");
        const int limit = limitElement.isNumber() ? limitElement.numberInt() : 0;
        const int skip = benchRunIntField(doc, "skip", 0);
        const int options = benchRunIntField(doc, "options", 0);
        const int batchSize = benchRunIntField(doc, "batchSize", 0);
        const BSONObj filter = benchRunObjectField(doc, "filter");
        const int expected = benchRunIntField(doc, "expected", -1);
        const BSONObj query = expandTemplates(doc.getField("query").Obj(), evaluator);
        int count = 0;
        {
            const BenchRunLatencyTimer timer(&_stats.queryCounter);
            if (options & QueryOption_Exhaust) {
                count = static_cast<int>(
                    conn->query(std::function<void(const BSONObj&)>([](const BSONObj&) {}), op->ns, query, &filter, options));
            } else {
                std::unique_ptr<DBClientCursor> cursor =
                    conn->query(op->ns, query, limit, skip, &filter, options, batchSize);
                uassert(ErrorCode::InternalError, "benchRun query on " + op->ns + " could not be started",
                        cursor != nullptr);
                while (cursor->more()) {
                    cursor->next();
                    ++count;
                }
            }
        }
        if (expected >= 0 && count != expected) {
            std::cout << "bench query on: " << op->ns << " expected: " << expected << " got: " << count << std::endl;
            verify(false);
        }
        BSONObjBuilder receiver;
        receiver.append("count", count);
        receiver.append("context", op->context);
        if (!checkResult(op, receiver.obj(), "find"))
            return false;
        showResult(*op, "query", std::to_string(count));
        return true;
    }
    if (kind == "update") {
        const bool multi = op->flag("multi");
        const bool upsert = op->flag("upsert");
        const BSONObj query = benchRunObjectField(doc, "query");
        const BSONObj update = doc.getField("update").Obj();
        const bool safe = op->flag("safe");
        BSONObj result;
        {
            const BenchRunLatencyTimer timer(&_stats.updateCounter);
            if (op->writeCmd) {
                BSONObjBuilder one;
                one.append("q", query);
                one.append("u", update);
                one.append("multi", multi);
                one.append("upsert", upsert);
                result = runBenchRunWriteCommand(conn, "update", op->ns, "updates", one.obj());
            } else {
                conn->update(op->ns, expandTemplates(query, evaluator), update, upsert, multi);
                if (safe)
                    result = conn->getLastErrorDetailed();
            }
        }
        return !safe || finishSafeWrite(op, result, "update", "safe update", "From benchRun GLE");
    }
    if (kind == "insert") {
        const bool safe = op->flag("safe");
        BSONObj result;
        {
            const BenchRunLatencyTimer timer(&_stats.insertCounter);
            const BSONObj insertDoc = expandTemplates(doc.getField("doc").Obj(), evaluator);
            if (op->writeCmd) {
                result = runBenchRunWriteCommand(conn, "insert", op->ns, "documents", insertDoc);
            } else {
                conn->insert(op->ns, insertDoc, 0);
                if (safe)
                    result = conn->getLastErrorDetailed();
            }
        }
        return !safe || finishSafeWrite(op, result, "insert", "safe insert", "From benchRun GLE");
    }
    if (kind == "delete" || kind == "remove") {
        const BSONElement multiElement = doc.getField("multi");
        const bool multi = multiElement.eoo() || multiElement.trueValue();
        const BSONObj query = benchRunObjectField(doc, "query");
        const bool safe = op->flag("safe");
        BSONObj result;
        {
            const BenchRunLatencyTimer timer(&_stats.deleteCounter);
            if (op->writeCmd) {
                BSONObjBuilder one;
                one.append("q", query);
                one.append("limit", multi ? 0 : 1);
                result = runBenchRunWriteCommand(conn, "delete", op->ns, "deletes", one.obj());
            } else {
                conn->remove(op->ns, expandTemplates(query, evaluator), !multi);
                if (safe)
                    result = conn->getLastErrorDetailed();
            }
        }
        return !safe || finishSafeWrite(op, result, "delete", "safe remove", "From benchRun GLE ");
    }
    if (kind == "createIndex") {
        conn->ensureIndex(op->ns, doc.getField("key").Obj(), false, "", false, false, -1, 0);
        return true;
    }
    if (kind == "dropIndex") {
        conn->dropIndex(op->ns, doc.getField("key").Obj());
        return true;
    }
    log() << "don't understand op: " << kind;
    _stats.error = true;
    return false;
}

}  // namespace telvo
