// Scope and ScriptEngine: the server-side script engine as the rest of the
// library reaches it.
//
// A Scope is one script context with its own globals, its own cache of
// compiled functions and its own view of one database's stored functions
// ("<db>.system.js"). A scope is used by one thread at a time; nothing in
// Scope locks. The process-wide version of stored functions (_lastVersion)
// is an atomic counter: a write to any ".system.js" collection moves it, and
// every scope reloads at its next loadStored.
//
// The ScriptEngine makes scopes, lends pooled ones (scope_cache.h) and stops
// the scripts of an operation. At most one engine exists per process,
// reached through globalScriptEngine; it stays null until setup runs, and
// while it is null every script path reports scripting as disabled.
// interrupt and interruptAll may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class DBClientBase;
class DBClientWithCommands;
class Scope;

// A compiled function inside one scope, numbered from 1; 0 is none.
using ScriptingFunction = std::uint64_t;
// Compiled functions by code text, in byte order.
using FunctionCacheMap = std::map<std::string, ScriptingFunction>;
// A function of the program that scripts call: the call's arguments as one
// document ("0", "1", ...) and the data pointer given at injection; the
// result's first element is the call's value.
using NativeFunction = BSONObj (*)(const BSONObj& args, void* data);

// One embedded script: its file name and its source.
struct JSFile {
    const char* name;
    StringData source;
};

class Scope {
public:
    Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    virtual ~Scope();

    // Clears the error and kill state and registers the scope for the
    // current operation; globals and compiled functions stay.
    virtual void reset() = 0;
    // Sets a global per element of data (may be null).
    virtual void init(const BSONObj* data) = 0;
    virtual void localConnect(const char* dbName) = 0;
    virtual void externalSetup() = 0;
    virtual void setLocalDB(const std::string& dbName);

    virtual BSONObj getObject(const char* field) = 0;
    virtual std::string getString(const char* field) = 0;
    virtual bool getBoolean(const char* field) = 0;
    virtual double getNumber(const char* field) = 0;
    // getNumber truncated.
    virtual int getNumberInt(const char* field);
    virtual long long getNumberLongLong(const char* field);

    virtual void setElement(const char* field, const BSONElement& e) = 0;
    virtual void setNumber(const char* field, double value) = 0;
    virtual void setString(const char* field, StringData value) = 0;
    virtual void setObject(const char* field, const BSONObj& obj, bool readOnly = true) = 0;
    virtual void setBoolean(const char* field, bool value) = 0;
    virtual void setFunction(const char* field, const char* code) = 0;

    // The BSON type number of a global's value.
    virtual int type(const char* field) = 0;
    // Appends the global scopeName to builder under fieldName, by its type;
    // user assertion 10206 for a type it cannot take.
    virtual void append(BSONObjBuilder& builder, const char* fieldName, const char* scopeName);
    virtual void rename(const char* from, const char* to) = 0;
    // The last error's text, empty when there is none.
    virtual std::string getError() = 0;
    virtual bool hasOutOfMemoryException() = 0;
    // Injects benchRun, benchRunSync, benchStart and benchFinish.
    virtual void installBenchmarkSystem();
    virtual bool isKillPending() const = 0;
    virtual void gc() = 0;

    // The handle of code compiled in this scope (cached by its text, after a
    // leading block comment is dropped); 0 when an earlier compilation of the
    // same text failed.
    virtual ScriptingFunction createFunction(const char* code);
    // Calls a compiled function with args as its arguments and recv as its
    // receiver (the global object when null); timeoutMs 0 means no limit.
    // 0 on success; failures are user assertions.
    virtual int invoke(ScriptingFunction func, const BSONObj* args, const BSONObj* recv, int timeoutMs = 0,
                       bool ignoreReturn = false, bool readOnlyArgs = false, bool readOnlyRecv = false) = 0;
    // Compiles code and invokes it; user assertion 10207 when it does not
    // compile.
    int invoke(const char* code, const BSONObj* args, const BSONObj* recv, int timeoutMs = 0);
    // Runs a predicate on one document and returns the truth of its result:
    // doc is the function's (writable) receiver and the read-only global
    // "obj", and the global "fullObject" is true. Failures are the user
    // assertions of invoke. This base form is the plain sequence (setObject,
    // setBoolean, invoke, getBoolean of "__returnValue"); an engine may do
    // the same in one crossing into its engine, leaving "__returnValue" as it
    // was.
    virtual bool invokePredicate(ScriptingFunction func, const BSONObj& doc, int timeoutMs);
    // One step of a loop that hands its function a document and a number
    // through two globals: setObject(objectField, doc, true),
    // setNumber(numberField, number), then invoke(func, nullptr, nullptr, 0,
    // true), each with its own failures, in that order; returns invoke's
    // result. The field names are constant texts that outlive the scope.
    // This base form is the plain sequence; an engine may make the three in
    // one entry into its engine.
    virtual int invokeWithGlobals(ScriptingFunction func, const char* objectField, const BSONObj& doc,
                                  const char* numberField, double number);
    // What next gives: the document and the number of one step of
    // invokeWithEachGlobals.
    using GlobalsStep = std::function<bool(BSONObj& doc, double& number)>;
    // Calls next, and while it answers true, invokeWithGlobals(func,
    // objectField, doc, numberField, number) with the doc and number it
    // gave, in that order, until a call answers nonzero; returns that answer,
    // else 0. A failing next or call fails with its own failure, after the
    // steps before it. This base form is the plain sequence; an engine may
    // make all the steps in one crossing into its engine.
    virtual int invokeWithEachGlobals(ScriptingFunction func, const char* objectField, const char* numberField,
                                      const GlobalsStep& next);
    // Calls func on receivers[0], receivers[1] ... in order, each call as
    // invoke(func, nullptr, &receivers[i], 0, true) makes it (no arguments,
    // the receiver writable, no time limit of its own, the return value
    // ignored), and returns the number of calls made. That is count, unless
    // stopInvokeOnEach was asked during a call, which is then the last, or a
    // receiver after the first cannot be converted, which ends the calls
    // before it: the caller calls again from there and meets the failure
    // itself. A failing call fails as invoke does, after the calls before it.
    // This base form is the plain sequence of invokes; an engine may make all
    // the calls in one crossing into its engine.
    virtual std::size_t invokeOnEach(ScriptingFunction func, const BSONObj* receivers, std::size_t count);
    // Asked by a native function a call of invokeOnEach runs: no call
    // follows the one running now.
    virtual void stopInvokeOnEach() {
        _stopInvokeOnEach = true;
    }
    // One call of invokeOnEachGroup: its key is the first element of
    // tuples[0], its values the second elements of tuples[0] ..
    // tuples[count - 1] (count at least one).
    // values, when not null, holds the second element of each tuple as a
    // BSONObjIterator steps to it: an engine may take the values from it
    // instead of stepping through each tuple again.
    struct TupleGroup {
        const BSONObj* tuples;
        std::size_t count;
        const BSONElement* values = nullptr;
    };
    // Calls func(key, values) on groups[0], groups[1] ... in order, each call
    // as invoke(func, &args, nullptr, 0) makes it with args the document
    // {<key>, tuples: [<values>]} (the global object as receiver, the
    // arguments writable, no time limit of its own), and after each call,
    // its result then in "__returnValue", calls afterEach with the group's
    // index. A failing call fails as invoke does, and a failing afterEach
    // with its failure, after the calls before it. This base form is the
    // plain sequence of invokes; an engine may make all the calls in one
    // crossing into its engine.
    virtual void invokeOnEachGroup(ScriptingFunction func, const TupleGroup* groups, std::size_t count,
                                   const std::function<void(std::size_t)>& afterEach);
    virtual void injectNative(const char* field, NativeFunction func, void* data = nullptr) = 0;
    // Runs code under name (shown in errors); true on success. With
    // assertOnError a failure is a user assertion instead of false.
    virtual bool exec(StringData code, const std::string& name, bool printResult, bool reportError,
                      bool assertOnError, int timeoutMs = 0) = 0;
    virtual void execSetup(StringData code, const std::string& name = "setup");
    void execSetup(const JSFile& file);
    // Runs a script file, or every "*.js" entry of a directory; false (after
    // a log line) when the path is missing, unreadable or too large.
    virtual bool execFile(const std::string& filename, bool printResult, bool reportError, int timeoutMs = 0);
    // Loads the stored functions of the scope's database when the process's
    // version moved since the last complete load. Without a database: user
    // assertion 10208 unless ignoreNotConnected.
    virtual void loadStored(bool ignoreNotConnected = false);
    virtual bool isLastReturnNativeFunction() const;
    virtual FunctionCacheMap& functionCache();
    virtual ScriptingFunction createFunctionImpl(const char* code, ScriptingFunction functionNumber) = 0;

    // Removes the globals that scripts defined and forgets compiled and
    // stored functions, so that the scope's next user starts clean; the
    // engine binding's own globals stay. The base scope holds none.
    virtual void clearUserGlobals() {}

    // Gives up what the calling thread's open CallRun keeps of this scope
    // (an engine's lock), so that another thread may enter it at once; the
    // scope's next call in the run takes it again. The base scope keeps
    // nothing.
    virtual void releaseRunHold() {}

    // Runs the embedded scripts of a connected scope.
    void execCoreFiles();

    // Every scope reloads the stored functions before its next use.
    static void storedFunctionsChanged();
    static long long lastVersion();
    // User assertion 10448 unless 24 bytes, 10430 unless all hexadecimal.
    static void validateObjectIdString(const std::string& str);

    // The scope cache counts the times it lends a scope again.
    int timesUsed() const {
        return _numTimeUsed;
    }
    void incTimesUsed() {
        ++_numTimeUsed;
    }
    const std::string& localDBName() const {
        return _localDBName;
    }

    // Where loadStored reads "<db>.system.js"; the process's in-process
    // client (made on first use) unless a test supplies another. Returns the
    // one it replaces (null: the default).
    static DBClientBase* setStoredFunctionsClient(DBClientBase* client);

protected:
    // append's conversion of a value of type t, which read gives as the
    // getter of its type would: number(), text(), object(), boolean(),
    // numberInt() and numberLong(); user assertion 10206 for a type it
    // cannot take.
    template <class Reader>
    static void appendOfType(BSONObjBuilder& builder, const char* fieldName, int t, Reader&& read) {
        switch (t) {
            case NumberDouble:
                builder.append(fieldName, read.number());
                return;
            case String:
                builder.append(fieldName, read.text());
                return;
            case Object:
                builder.append(fieldName, read.object());
                return;
            case Array:
                builder.appendArray(fieldName, read.object());
                return;
            case Undefined:
            case Null:
                builder.appendNull(fieldName);
                return;
            case Bool:
                builder.append(fieldName, read.boolean());
                return;
            case Date:
                // Truncated toward zero; a negative count keeps its sign.
                builder.appendDate(fieldName,
                                   Date_t(static_cast<unsigned long long>(static_cast<long long>(read.number()))));
                return;
            case Code:
                builder.appendCode(fieldName, read.text());
                return;
            case NumberInt:
                builder.append(fieldName, read.numberInt());
                return;
            case NumberLong:
                builder.append(fieldName, read.numberLong());
                return;
            default:
                uassertFailed(10206, "can't append type from: " + std::to_string(t));
        }
    }

    std::string _localDBName;
    long long _loadedVersion = 0;
    std::set<std::string> _storedNames;
    FunctionCacheMap _cachedFunctions;
    int _numTimeUsed = 0;
    bool _lastRetIsNativeCode = false;
    bool _stopInvokeOnEach = false;

private:
    static std::atomic<long long> _lastVersion;
};

class ScriptEngine {
public:
    ScriptEngine() = default;
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;
    virtual ~ScriptEngine() = default;

    // A new scope owned by the caller.
    virtual std::unique_ptr<Scope> newScope() {
        return createScopeImpl();
    }
    virtual void runTest() {}
    // Whether scripts may hold UTF-8 text; the engines of this system do.
    virtual bool utf8Ok() const {
        return true;
    }
    // Stops the scripts that run for the operation with that number; the base
    // engine runs none.
    virtual void interrupt(unsigned opId) {
        (void)opId;
    }
    // Stops every running script.
    virtual void interruptAll() {}

    // A scope borrowed from the process's scope cache, returned there when
    // the caller destroys it; pooled by database and scope type ("dbeval",
    // "where", "group", "mapreduce", "benchrun").
    std::unique_ptr<Scope> getPooledScope(const std::string& db, const std::string& scopeType);

    // Creates the process's engine when there is none, loading the V8
    // engine's module (engine_module.h): user assertion FileNotOpen when
    // the module cannot serve.
    static void setup();

    // Hooks of the embedding program, installed before scripts run; each
    // setter returns the hook it replaces.
    using InterruptCallback = const char* (*)();
    using OpIdCallback = unsigned (*)();
    // Milliseconds left of the current operation's time limit, 0 for none.
    using TimeLeftCallback = std::uint64_t (*)();
    static InterruptCallback setCheckInterruptCallback(InterruptCallback callback) {
        return std::exchange(_checkInterruptCallback, callback);
    }
    static OpIdCallback setGetCurrentOpIdCallback(OpIdCallback callback) {
        return std::exchange(_getCurrentOpIdCallback, callback);
    }
    static void setConnectCallback(void (*callback)(DBClientWithCommands&)) {
        _connectCallback = callback;
    }
    static TimeLeftCallback setOperationTimeLeftCallback(TimeLeftCallback callback) {
        return std::exchange(_operationTimeLeftCallback, callback);
    }
    void setScopeInitCallback(void (*callback)(Scope&)) {
        _scopeInitCallback = callback;
    }

    // The reason the current operation must stop, "" when it may go on.
    static const char* checkInterrupt() {
        return _checkInterruptCallback ? _checkInterruptCallback() : "";
    }
    static bool interrupted() {
        const char* reason = checkInterrupt();
        return reason && reason[0];
    }
    static bool haveGetCurrentOpIdCallback() {
        return _getCurrentOpIdCallback != nullptr;
    }
    // Message assertion 13474 without the callback.
    static unsigned getCurrentOpId();
    static void runConnectCallback(DBClientWithCommands& conn);
    // The time limit of a run asked for with timeoutMs (0: none), shortened
    // to what is left of the current operation's own limit, so that no
    // script outlives its operation.
    static std::uint64_t effectiveTimeLimit(int timeoutMs);

protected:
    virtual std::unique_ptr<Scope> createScopeImpl() = 0;

    void (*_scopeInitCallback)(Scope&) = nullptr;

private:
    static inline InterruptCallback _checkInterruptCallback = nullptr;
    static inline OpIdCallback _getCurrentOpIdCallback = nullptr;
    static inline TimeLeftCallback _operationTimeLeftCallback = nullptr;
    static inline void (*_connectCallback)(DBClientWithCommands&) = nullptr;
};

inline ScriptEngine* globalScriptEngine = nullptr;

// Code text helpers of the function compiler.
// The position after leading white space and "//" line comments.
const char* jsSkipWhiteSpace(const char* raw);
// Whether code holds a "return" statement outside quotes.
bool hasJSReturn(const std::string& code);
// Whether code begins a function definition ("function" then ' ' or '(').
bool isFunctionDefinition(StringData code);

}  // namespace telvo
