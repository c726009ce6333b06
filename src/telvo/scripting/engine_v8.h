// V8ScriptEngine and V8Scope: the scripting interface on the V8 engine.
//
// Every V8Scope owns an isolate of its own with one context; nothing
// script-visible is shared between scopes. Every operation that touches the
// engine runs inside one entry sequence (the isolate's locker, the isolate,
// a handle scope, the context), undone on every way out. A scope is used by
// one thread at a time; other threads only kill it (kill takes the scope's
// "ScopeInterruptLock", never the isolate lock).
//
// Lock order: "GlobalV8InterruptLock" and "DeadlineMonitor" each before
// "ScopeInterruptLock"; a scope's isolate lock before its
// "ScopeInterruptLock".
//
// While a CallRun (call_run.h) is open on the thread, the first entry
// sequence of a scope keeps the isolate's locker (and, when the thread is in
// no other isolate, the isolate entered) until the run ends, so that V8 sets
// up its per-thread state once per run instead of once per call;
// another thread entering the scope meanwhile waits for the run to end. A
// scope gives the kept locker up before it goes back to the pool or away
// (releaseRunHold).
//
// Documents enter scripts as lazily read objects, converted field by field
// as scripts read them; script values come back as documents with "_id"
// first, within a nesting depth of 500 and a size of 16777216 bytes.
#pragma once

#include <v8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvo/foundation/call_run.h"
#include "telvo/foundation/mutex.h"
#include "telvo/scripting/deadline_monitor.h"
#include "telvo/scripting/engine.h"

namespace telvo {

class V8Scope;
class BSONHolder;
struct BSONHolderGroup;
class JSThreadConfig;
class ScriptCpuProfiler;
struct PendingBsonContents;
struct V8ThreadConfigHolder;
struct V8ScopeExtras;
struct V8DBAccess;

// Initializes V8 and its platform once per process; safe from any thread.
void initializeV8Platform();

// Whether bytes are all ASCII: then they are both their own UTF-8 and the
// one-byte form of the script string they spell.
inline bool isAscii(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t byte) { return byte < 0x80; });
}

class V8ScriptEngine final : public ScriptEngine {
public:
    V8ScriptEngine();
    ~V8ScriptEngine() override;

    void interrupt(unsigned opId) override;
    void interruptAll() override;
    // The registered operation ids, listed only at debug level 2; called with
    // _globalInterruptLock held.
    std::string describeKnownOps() const;

    std::string getInterpreterVersionString() const {
        return "V8 3.12.19";
    }

    DeadlineMonitor<V8Scope>& deadlineMonitor() {
        return *_deadlineMonitor;
    }

private:
    friend class V8Scope;

    std::unique_ptr<Scope> createScopeImpl() override;

    mutex _globalInterruptLock{"GlobalV8InterruptLock"};
    std::map<unsigned, V8Scope*> _opScopes;
    std::unique_ptr<DeadlineMonitor<V8Scope>> _deadlineMonitor;
};

// A script-argument callback: the scope and the call's arguments.
using V8Function = v8::Local<v8::Value> (*)(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args);

class V8Scope final : public Scope {
public:
    explicit V8Scope(V8ScriptEngine* engine);
    ~V8Scope() override;

    using Scope::invoke;

    void reset() override;
    void init(const BSONObj* data) override;
    void localConnect(const char* dbName) override;
    void externalSetup() override;

    BSONObj getObject(const char* field) override;
    std::string getString(const char* field) override;
    bool getBoolean(const char* field) override;
    double getNumber(const char* field) override;
    int getNumberInt(const char* field) override;
    long long getNumberLongLong(const char* field) override;

    void setElement(const char* field, const BSONElement& e) override;
    void setNumber(const char* field, double value) override;
    void setString(const char* field, StringData value) override;
    void setObject(const char* field, const BSONObj& obj, bool readOnly = true) override;
    void setBoolean(const char* field, bool value) override;
    void setFunction(const char* field, const char* code) override;

    int type(const char* field) override;
    // The base scope's append over the global read once.
    void append(BSONObjBuilder& builder, const char* fieldName, const char* scopeName) override;
    void rename(const char* from, const char* to) override;
    std::string getError() override {
        return _error;
    }
    bool hasOutOfMemoryException() override;
    bool isKillPending() const override;
    void gc() override;

    int invoke(ScriptingFunction func, const BSONObj* args, const BSONObj* recv, int timeoutMs = 0,
               bool ignoreReturn = false, bool readOnlyArgs = false, bool readOnlyRecv = false) override;
    // One entry sequence per document.
    bool invokePredicate(ScriptingFunction func, const BSONObj& doc, int timeoutMs) override;
    // One entry sequence per step, the names made once.
    int invokeWithGlobals(ScriptingFunction func, const char* objectField, const BSONObj& doc,
                          const char* numberField, double number) override;
    // Without a time limit on the operation, all the steps inside one
    // crossing into the engine: a strict script function of the binding's
    // own calls a native function that runs next and defines the two globals
    // as invokeWithGlobals does, then func, while the native function
    // answers true. What next throws ends the loop and is thrown again, as
    // it was, once the loop has returned. With a time limit, which each
    // call takes as its own, the plain sequence.
    int invokeWithEachGlobals(ScriptingFunction func, const char* objectField, const char* numberField,
                              const GlobalsStep& next) override;
    // All the calls inside one crossing into the engine, made by a script
    // function of the binding's own from receivers converted beforehand. A
    // kill reaches the calls as it reaches one call: at the crossing, at
    // each native function they call, or by terminating them.
    std::size_t invokeOnEach(ScriptingFunction func, const BSONObj* receivers, std::size_t count) override;
    void stopInvokeOnEach() override;
    void invokeOnEachGroup(ScriptingFunction func, const TupleGroup* groups, std::size_t count,
                           const std::function<void(std::size_t)>& afterEach) override;
    void injectNative(const char* field, NativeFunction func, void* data = nullptr) override;
    bool exec(StringData code, const std::string& name, bool printResult, bool reportError, bool assertOnError,
              int timeoutMs = 0) override;
    ScriptingFunction createFunctionImpl(const char* code, ScriptingFunction functionNumber) override;

    // Stops the scope's script: at once when script code runs, else at the
    // next crossing into script code; a sleep ends at once. Any thread.
    void kill();
    void installBSONTypes();
    // Sets hex_md5, version and sleep on the global object.
    void installGlobalUtils();
    // Sets a script-argument callback on the global object under field.
    void injectScriptFunction(const char* field, V8Function callback);

    // Blocks the scope's thread for millis milliseconds (4294967295 or more:
    // without end) or until the scope is killed; false when killed. Called
    // by a native function, while the scope counts as in native code: a kill
    // then marks the scope and ends the wait, and the script stops as the
    // call returns.
    bool sleepUnlessKilled(long long millis);
    // Whether the scope's thread waits in sleepUnlessKilled. Any thread.
    bool isSleeping() const;
    // The scope's profiler, made at first use; inside an entry sequence.
    ScriptCpuProfiler& cpuProfiler();

    // Runs the function of a script thread: args' first field is its code,
    // the further fields (24 at most) its read-only arguments; the global
    // object is its receiver. Returns {ret: value}, undefined (after a log
    // line) when the function throws.
    BSONObj runThreadFunction(const BSONObj& args);
    // The scopes that exist in the process. Any thread.
    static int liveScopes() {
        return _liveScopes.load();
    }
    // Installs DB, DBQuery and DBCollection and the cursor class of a
    // connected scope; the connect installs its form of Telvo.
    void installDBAccess();

    // Kill protocol crossings, on the scope's thread inside its entry
    // sequence; false means the script must stop.
    bool enterNative();
    bool leaveNative();

    // Conversion between BSON and script values, inside an entry sequence.
    // Arrays, and documents read as DBRef objects, are converted whole, at
    // any depth, without a call per level; other documents become lazily
    // read objects.
    v8::Local<v8::Value> bsonElementToJs(const BSONElement& e, bool readOnly);
    v8::Local<v8::Object> bsonObjectToJs(const BSONObj& obj, bool readOnly);
    BSONObj jsObjectToBson(v8::Local<v8::Object> obj, int depth = 0);
    void jsValueToBsonElement(BSONObjBuilder& b, StringData name, v8::Local<v8::Value> value, int depth,
                              const BSONObj* source);

    // A persistent V8 string of a constant text, made once per scope.
    v8::Local<v8::String> literalString(const char* text);
    // literalString(field) for invokeWithGlobals's global of that slot.
    v8::Local<v8::String> withGlobalsName(std::size_t slot, const char* field);
    // The UTF-8 text of the name a lazily read object's getter was asked
    // for, valid until the next call: a scan reads the same few names of
    // every document, and the text of the last one is kept with it.
    StringData lazyReadNameText(v8::Local<v8::String> name);
    v8::Isolate* isolate() const {
        return _isolate;
    }
    v8::Local<v8::Context> context() const {
        return _context.Get(_isolate);
    }
    // The scope of the isolate the calling callback runs in.
    static V8Scope* fromIsolate(v8::Isolate* isolate) {
        return static_cast<V8Scope*>(isolate->GetData(0));
    }
    // Raises a script Error with that message.
    void throwError(const std::string& message);
    // obj[key], or user assertion 16722 with the script's error text when
    // the script's code that the read runs throws.
    v8::Local<v8::Value> readProperty(v8::Local<v8::Object> obj, v8::Local<v8::Value> key);
    v8::Local<v8::String> v8String(StringData text);
    // The script number of value, the one v8::Number::New makes: a whole
    // value of 32 bits other than -0 is made as that integer, which V8 makes
    // without entering the engine.
    v8::Local<v8::Number> v8Number(double value) {
        // Compared in the range first: out of it (or NaN) the conversion to
        // an integer is undefined.
        if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
            value <= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
            const auto whole = static_cast<std::int32_t>(value);
            if (static_cast<double>(whole) == value && (whole != 0 || !std::signbit(value)))
                return v8::Integer::New(_isolate, whole);
        }
        return v8::Number::New(_isolate, value);
    }

    // Lazily read objects are clones of a blank instance of their class
    // (the default), or new instances of the class's template without: the
    // two make the same objects, the clone in a copy of a few words.
    void setLazyObjectsCloned(bool cloned) {
        _cloneLazyObjects = cloned;
    }

    // An array of scalars only (numbers, strings, booleans, null) is made
    // whole at once (the default) or element by element as every other
    // array: the two make the same array.
    void setFlatArraysAtOnce(bool atOnce) {
        _flatArraysAtOnce = atOnce;
    }

    // The strings of short string values are kept by their bytes and
    // answered again when the same bytes come back (the default), or made
    // anew at each conversion: a script cannot tell two strings of one text
    // apart, so the two make the same values.
    void setValueStringsKept(bool kept) {
        _keepValueStrings = kept;
    }

    // A native function's arguments that are all numbers and short ASCII
    // strings are written as their bytes (the default), or appended one by
    // one as every other argument: the two make the same document.
    void setNativeArgumentsWritten(bool written) {
        _nativeArgumentsWritten = written;
    }

    // Removes the globals that scripts defined (the binding's own stay) and
    // forgets the compiled and stored functions: what the scope cache does
    // before it lends a scope to another database user.
    void clearUserGlobals() override;

    void releaseRunHold() override;

private:
    friend class V8ScriptEngine;
    friend struct V8TypeCallbacks;
    friend struct V8ThreadCallbacks;
    friend struct V8ThreadConfigHolder;
    friend class V8DBAccessNatives;
    class Entry;
    class KeptLocker;

    // Keeps the isolate's locker for the calling thread's open run, unless
    // the thread holds the isolate already.
    void keepLockerForRun();
    // Asks V8 to stop the running script (or the next one) and notes the
    // request, which only the next outermost entry of a run drops
    // (dropTerminationRequest): an entry with none to drop leaves V8 alone.
    void requestTermination();
    void dropTerminationRequest();
    // The scope's entry in the engine's deadline monitor, made at its first
    // timed run and dropped when the scope goes.
    DeadlineMonitor<V8Scope>::Entry& deadlineEntry();

    void registerOpId();
    void unregisterOpId();
    void disposeIsolate();
    // Notes every current global as the binding's own.
    void noteBuiltinGlobals();
    // Whether the crossing must stop the script; after the crossing set
    // _inNativeCode.
    bool crossingRefused();
    // Notes a refused run in _error; always false.
    bool runRefused(bool reportError);

    // The field of value under a name known to hold no NUL, at a depth known
    // to be within the limit: jsValueToBsonElement once its checks passed.
    void appendJsValue(BSONObjBuilder& b, StringData name, v8::Local<v8::Value> value, int depth,
                       const BSONObj* source);
    // The decimal text of an index, the field name of a native function's
    // argument or of an array's element, made without the heap.
    class IndexName {
    public:
        explicit IndexName(std::uint32_t index);
        StringData text() const {
            return StringData(_digits + _first, sizeof(_digits) - _first);
        }

    private:
        char _digits[10];
        std::size_t _first = sizeof(_digits);
    };

    bool checkExecutionError(bool emptyResult, v8::TryCatch& tryCatch, bool reportError, bool assertOnError);
    // Reading a script's value may run its code (a getter, a proxy's trap):
    // what that code throws fails the read as a script error, user
    // assertion 16722 with the script's error text.
    [[noreturn]] void scriptCodeFailed(v8::TryCatch& tryCatch);
    bool hasOwnProperty(v8::Local<v8::Object> obj, v8::Local<v8::Name> key);
    std::string describeException(v8::TryCatch& tryCatch);
    v8::Local<v8::Function> compileFunction(const char* code, ScriptingFunction functionNumber);
    v8::Local<v8::Value> functionFromCode(StringData code);
    // The script value of e or of obj. An array, or a document read as a
    // DBRef object, comes back without its contents, which are queued on
    // open; convertPendingBsonContents converts them, and theirs, in
    // document order.
    v8::Local<v8::Value> bsonElementToJsShallow(const BSONElement& e, bool readOnly,
                                                std::vector<PendingBsonContents>& open);
    v8::Local<v8::Object> bsonObjectToJsShallow(const BSONObj& obj, bool readOnly,
                                                std::vector<PendingBsonContents>& open);
    void convertPendingBsonContents(std::vector<PendingBsonContents>& open, bool readOnly);
    // Whether every element of elements is a scalar that converts alone.
    static bool holdsOnlyScalars(const BSONObj& elements);
    // The script array of elements, all scalars, made in one call.
    v8::Local<v8::Array> flatArrayToJs(const BSONObj& elements);
    // The script array of the values of group (the second elements of its
    // tuples), as converting the array of those elements makes it.
    v8::Local<v8::Array> tupleValuesToJs(const TupleGroup& group);
    v8::Local<v8::Object> makeObjectId(const OID& oid);
    v8::Local<v8::Object> construct(v8::Global<v8::FunctionTemplate>& ft, int argc, v8::Local<v8::Value>* argv);
    bool isInstance(v8::Global<v8::FunctionTemplate>& ft, v8::Local<v8::Value> value);
    // A function, not a callable instance of a script class.
    bool isScriptFunction(v8::Local<v8::Value> value);
    // type's answer for value, read from the global field.
    int typeOf(v8::Local<v8::Value> value, const char* field);
    void appendJsObject(BSONObjBuilder& b, StringData name, v8::Local<v8::Object> obj, int depth);
    void appendJsNumber(BSONObjBuilder& b, StringData name, v8::Local<v8::Value> value, const BSONObj* source);
    OID jsObjectIdToOid(v8::Local<v8::Object> obj);
    // The 64-bit value of a NumberLong instance, and the shape that stores
    // one (floatApprox alone when exact there, else with top and bottom).
    long long numberLongValue(v8::Local<v8::Object> obj);
    void setNumberLongValue(v8::Local<v8::Object> obj, long long value);
    // The hidden value of a NumberInt instance (0 when it has none).
    v8::Local<v8::Private> numberIntKey();
    int numberIntValue(v8::Local<v8::Object> obj);
    std::string toUtf8(v8::Local<v8::Value> value);
    void appendJsBinData(BSONObjBuilder& b, StringData name, v8::Local<v8::Object> obj);
    // The name of a global, internalized: a property lookup by a new plain
    // string would first find its internalized twin itself.
    v8::Local<v8::String> globalName(const char* field);
    v8::Local<v8::Value> getGlobal(const char* field);
    void setGlobal(const char* field, v8::Local<v8::Value> value);
    // Whether the global now holds value as a plain data property: false
    // when the definition was refused and the global is as it was.
    bool setGlobal(v8::Local<v8::String> field, v8::Local<v8::Value> value);
    // The compiled function numbered func; user assertion 10232 for none.
    v8::Local<v8::Function> compiledFunction(ScriptingFunction func);
    // Calls function outside native code under the run's time limit; the
    // kill and error checks of every invoke, whose failures are user
    // assertions.
    v8::Local<v8::Value> callFunction(v8::Local<v8::Function> function, v8::Local<v8::Value> receiver, int argc,
                                      v8::Local<v8::Value>* argv, int timeoutMs, v8::TryCatch& tryCatch);
    // Gives "obj" and "fullObject" the values of a call of the predicate
    // func on doc, as defining them would (read-only object of doc; true).
    void predicateGlobalsFor(ScriptingFunction func, const BSONObj& doc);
    // Notes that "obj" or "fullObject" made its value, and that the running
    // predicate read it.
    void notePredicateGlobalRead();
    // Whether the global object's own property name is still the untouched
    // lazy data property that predicateGlobalsFor left: an accessor, and
    // neither made its value since. An assignment turns it into a data
    // property, a delete removes it, and whatever else a script does to it
    // (a definition, sealing or freezing the global object) reads its value
    // first, which makes it a data property too: each way it is defined
    // again.
    bool holdsLazyGlobal(v8::Local<v8::Context> ctx, v8::Local<v8::Object> global, v8::Local<v8::String> name);
    // Makes name the global object's lazy data property that read makes the
    // value of; false when the definition fails (the property made
    // non-configurable).
    bool defineLazyGlobal(v8::Local<v8::Context> ctx, v8::Local<v8::Object> global, v8::Local<v8::String> name,
                          v8::AccessorNameGetterCallback read);
    static void readPredicateObject(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
    // The native function of invokeWithEachGlobals's loop: one step.
    static void nextGlobalsStep(const v8::FunctionCallbackInfo<v8::Value>& info);
    // Defines the two globals of invokeWithGlobals: made (the read-only
    // object of its document) under objectField, then number under
    // numberField, each as setGlobal defines it, what a refused definition
    // throws dropped from tryCatch.
    void defineStepGlobals(v8::TryCatch& tryCatch, const char* objectField, v8::Local<v8::Object> made,
                           const char* numberField, double number);
    // The same with the context, the global object and the two names given.
    void defineStepGlobals(v8::TryCatch& tryCatch, v8::Local<v8::Context> ctx, v8::Local<v8::Object> global,
                           v8::Local<v8::String> objectName, v8::Local<v8::Object> made,
                           v8::Local<v8::String> numberName, double number);
    static void readPredicateFullObject(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
    // Notes (and logs) whether result is a function of the binding, as
    // isLastReturnNativeFunction tells.
    bool noteNativeReturn(v8::Local<v8::Value> result);
    // A new lazily read object of doc, read-only or not, with its holder.
    v8::Local<v8::Object> makeLazyObject(const BSONObj& doc, bool readOnly);
    // The open group of holders, a new one when there is none.
    BSONHolderGroup& openHolderGroup();
    // Makes the open group take no more holders (none: nothing happens).
    void closeHolderGroup();
    // Deletes group and its holders.
    void freeHolderGroup(BSONHolderGroup* group);
    static void holderGroupCollected(const v8::WeakCallbackInfo<BSONHolderGroup>& info);
    v8::Local<v8::FunctionTemplate> makeFunctionTemplate(V8Function callback);
    v8::Local<v8::FunctionTemplate> injectV8Function(const char* name, V8Function callback,
                                                     v8::Local<v8::Object> target);
    v8::Local<v8::FunctionTemplate> injectV8Function(const char* name, V8Function callback);
    void installLazyTemplates();
    void installEachCaller();
    // The function the script makerSource makes when called with the
    // engine's Reflect.apply, a frozen empty argument list and extra: made
    // when the scope is, a caller of script functions that no script run
    // later can redirect.
    v8::Local<v8::Function> madeCaller(const char* makerSource, v8::Local<v8::Value> extra);
    // Attaches config to obj under key, freeing the one attached before;
    // the scope frees it when obj is collected or the scope goes.
    void attachThreadConfig(v8::Local<v8::Object> obj, std::unique_ptr<JSThreadConfig> config,
                            v8::Local<v8::Private> key);
    void freeThreadConfigs();
    // The connection template of the local or the external form, set as
    // the global Telvo.
    void installConnection(bool local);
    // Sets _telvo to a new local connection and db to its database dbName.
    void connectLocalDatabase(const char* dbName);
    // Removes the shell's test-support globals (jsTest, jsTestOptions,
    // TestData ...), which carry the test harness's password and key file:
    // a server-side scope holds none of them, so the scripts it runs must
    // not require them.
    void removeShellTestSupport();

    static void v8Callback(const v8::FunctionCallbackInfo<v8::Value>& info);
    static v8::Local<v8::Value> nativeCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args);
    // The document {"0": args[0], "1": args[1], ...} a native function
    // gets.
    BSONObj nativeArguments(const v8::FunctionCallbackInfo<v8::Value>& args);
    // That document written as its bytes into made, when there are at most
    // ten arguments, each a number or an ASCII string of fewer than 64
    // characters, and the document is small; false, made untouched,
    // otherwise. A string that is the one valueString handed out last is
    // written from the text it was made of.
    bool writeNativeArguments(const v8::FunctionCallbackInfo<v8::Value>& args, BSONObj* made);

    V8ScriptEngine* const _engine;
    std::unique_ptr<V8ScopeExtras> _extras;
    // The database access classes of a connected scope; null until then.
    std::unique_ptr<V8DBAccess> _dbAccess;
    v8::Isolate* _isolate = nullptr;
    std::unique_ptr<v8::ArrayBuffer::Allocator> _allocator;
    v8::Global<v8::Context> _context;
    v8::Global<v8::Object> _global;
    // The global object behind the proxy _global: defining a property on
    // either defines it there. Its getters run with the proxy as receiver, so
    // reads go through _global.
    v8::Global<v8::Object> _globalObject;
    std::string _error;
    // The script objects the conversions to BSON running now are inside of.
    int _objectsInConversion = 0;
    std::vector<v8::Global<v8::Function>> _compiledFunctions;
    int _connectState = 0;

    v8::Global<v8::FunctionTemplate> _objectIdFT, _dbRefFT, _dbPointerFT, _binDataFT, _numberLongFT, _numberIntFT,
        _timestampFT, _minKeyFT, _maxKeyFT, _lazyBsonFT, _readOnlyBsonFT;
    // The instance templates of _lazyBsonFT and _readOnlyBsonFT.
    v8::Global<v8::ObjectTemplate> _lazyBsonInstance, _readOnlyBsonInstance;
    // A blank instance (no holder) of each, never shown to scripts, which
    // makeLazyObject clones.
    v8::Global<v8::Object> _blankLazyBson, _blankReadOnlyBson;
    bool _cloneLazyObjects = true;
    bool _flatArraysAtOnce = true;
    bool _nativeArgumentsWritten = true;
    bool _keepValueStrings = true;
    v8::Global<v8::Function> _regExpConstructor;

    std::unordered_map<const char*, v8::Global<v8::String>> _literalStrings;
    // The names globalName made last and their texts, replaced in turn: a
    // command sets the same few globals for every document, and a name kept
    // is the internalized string a new one of its text would find.
    struct KeptGlobalName {
        std::string text;
        v8::Global<v8::String> name;
    };
    static constexpr std::size_t kKeptGlobalNames = 8;
    std::array<KeptGlobalName, kKeptGlobalNames> _keptGlobalNames;
    std::size_t _nextKeptGlobalName = 0;
    // The script string of a string value's text: one kept in
    // _keptValueStrings when the text is short and came before, else a new
    // one.
    v8::Local<v8::String> valueString(StringData text);
    // The index in _keptValueStrings of the set of a text of 1 to
    // kKeptValueStringBytes bytes.
    static std::size_t keptValueStringSetOf(const char* bytes, std::size_t size);
    // Strings of short value texts by their bytes, in sets of two. A text is
    // kept when its set has an entry free, or once it comes twice in a row
    // of the texts its set sees that are not kept, in place of the entry of
    // the set not found last; so a text seen once drives none out. Made at
    // the first use.
    // A set is one cache line, all a text found in it reads and writes;
    // the text last seen and not kept, read only when none is found, is
    // apart in _valueStringCandidates.
    static constexpr std::size_t kKeptValueStringBytes = 16;
    static constexpr std::size_t kKeptValueStringSets = 2048;
    struct alignas(64) KeptValueStringSet {
        struct Entry {
            std::uint8_t size = 0;
            // The text is ASCII: the string's characters are its bytes.
            bool ascii = false;
            // This entry is the one of its set found (or kept) last.
            bool foundLast = false;
            char text[kKeptValueStringBytes];
            v8::Global<v8::String> string;
        };
        Entry entries[2];
    };
    static_assert(sizeof(KeptValueStringSet) == 64, "a set of kept value strings is one cache line");
    struct ValueStringCandidate {
        std::uint8_t size = 0;
        char text[kKeptValueStringBytes];
    };
    std::unique_ptr<KeptValueStringSet[]> _keptValueStrings;
    std::unique_ptr<ValueStringCandidate[]> _valueStringCandidates;
    // The entry of _keptValueStrings valueString handed out last, null
    // before; its string is always the one made of its text. An argument of
    // a native call is most often a value just read (emit(this.w, 1)).
    const KeptValueStringSet::Entry* _lastValueString = nullptr;
    // The name lazyReadNameText was last asked for and its text; the same
    // string object is the same text.
    v8::Global<v8::String> _lastLazyReadName;
    std::string _lastLazyReadNameText;
    // The groups of the native sides of lazily read objects not yet
    // collected (each group holds its own), the last made first, and the one new
    // holders join (null: the next holder starts one).
    BSONHolderGroup* _holderGroups = nullptr;
    BSONHolderGroup* _openHolderGroup = nullptr;
    // The caller of invokeOnEach's calls, made before any script of the
    // scope runs (so that it calls through the engine's own Reflect.apply),
    // and the word of memory it reads after each call: nonzero when
    // stopInvokeOnEach was asked.
    v8::Global<v8::Function> _eachCaller;
    std::shared_ptr<v8::BackingStore> _eachStopWord;
    // The loop of invokeWithEachGlobals's steps and its native function,
    // made at their first use, and the run whose steps that function takes
    // (none outside a run).
    struct GlobalsStepRun;
    v8::Global<v8::Function> _globalsStepCaller;
    v8::Global<v8::Function> _globalsStep;
    GlobalsStepRun* _globalsStepRun = nullptr;
    // The names invokePredicate and invoke set per call, made once.
    v8::Global<v8::String> _objName, _fullObjectName, _returnValueName;
    // The names of the two globals invokeWithGlobals set last (its object's
    // first, its number's second), by the texts' addresses, as
    // literalString keeps them, without its lookup per call.
    std::array<const char*, 2> _withGlobalsFields{};
    std::array<v8::Global<v8::String>, 2> _withGlobalsNames;
    // The bytes of the document init defined the globals of last, when
    // small, and the internalized names of its fields, in order, as far as
    // init made them: a code-with-scope $where runs init with one document
    // before each document it tests.
    static constexpr int kInitNamesKeptBelow = 4096;
    std::string _initDocument;
    std::vector<v8::Global<v8::String>> _initNames;
    // invokePredicate leaves "obj" and "fullObject" as lazy data properties
    // (predicateGlobalsFor), which make their values at their first read:
    // the document the read-only object of "obj" reads; whether either
    // made its value since the last predicate call (a script may then have
    // replaced the data property it became by anything); the predicate
    // running now (0: none); and, by function number, the predicates that
    // read either while they ran, whose calls define both at once instead,
    // as they would otherwise define each twice per call.
    BSONObj _predicateDocument;
    bool _predicateGlobalMade = false;
    // While invokeOnEachGroup's afterEach runs: the value "__returnValue"
    // was just defined to hold, when it is no object (its reading runs no
    // script code) and the definition held. The scope's next entry drops
    // it; an append of "__returnValue" before that reads it instead of the
    // global, which holds it.
    v8::Local<v8::Value> _definedReturnValue;
    ScriptingFunction _runningPredicate = 0;
    std::vector<bool> _predicateReadsGlobals;
    // The globals the binding itself installs, kept by clearUserGlobals.
    std::set<std::string> _builtinGlobals;

    // Held by kill and reset, and by a sleeping script's wait; the
    // crossings take no lock (kill tells why).
    mutable mutex _interruptLock{"ScopeInterruptLock"};
    std::atomic<bool> _inNativeCode{true};
    std::atomic<bool> _killPending{false};
    unsigned _opId = 0;
    // Signalled, under _interruptLock, by every kill; sleeping scripts wait
    // on it.
    std::condition_variable _killSignal;
    bool _sleeping = false;
    std::unique_ptr<ScriptCpuProfiler> _cpuProfiler;
    std::set<V8ThreadConfigHolder*> _threadConfigs;
    // The locker an open run keeps; read and written only by the thread
    // that holds the isolate.
    KeptLocker* _keptLocker = nullptr;
    // The entry sequences open on the thread that holds the isolate.
    int _entryDepth = 0;
    DeadlineMonitor<V8Scope>::Entry* _deadlineEntry = nullptr;
    static inline std::atomic<int> _liveScopes{0};
};

// The entry sequence: locker, isolate, handle scope, context. Inside an open
// run the locker is the run's (kept at the first entry), and the entry's own
// is a nested one that does nothing. Each outermost entry starts as the
// first entry of a thread does, with no termination request left from the
// last one: a locker that was given up dropped it.
class V8Scope::Entry {
public:
    explicit Entry(V8Scope* scope)
        : _scope(scope),
          _keep(scope),
          _locker(scope->_isolate),
          _isolateScope(scope->_isolate),
          _handles(scope->_isolate),
          _contextScope(scope->context()) {
        _scope->_definedReturnValue.Clear();
        if (_scope->_entryDepth++ == 0 && _scope->_keptLocker)
            _scope->dropTerminationRequest();
    }
    ~Entry() {
        --_scope->_entryDepth;
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

private:
    struct KeepForRun {
        explicit KeepForRun(V8Scope* scope) {
            if (CallRun::open() && !v8::Locker::IsLocked(scope->_isolate))
                scope->keepLockerForRun();
        }
    };

    V8Scope* const _scope;
    KeepForRun _keep;
    v8::Locker _locker;
    v8::Isolate::Scope _isolateScope;
    v8::HandleScope _handles;
    v8::Context::Scope _contextScope;
};

}  // namespace telvo
