/*
 * Runs script functions on native threads, with everything that crosses between scopes passed as
 * BSON. A script's init packs its arguments into a JSThreadConfig and ties it to the script object
 * through a private External, by which start, join and returnData find it again. The thread makes
 * a new V8 scope from globalScriptEngine, runs the function there and leaves {ret: value} in state
 * it owns jointly with the configuration. A failure on the thread is logged and gives an undefined
 * result. Scripts call init, then start, then join or returnData.
 */
#include "telvo/scripting/script_thread.h"

#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/scripting/engine_v8.h"

namespace telvo {

namespace {

constexpr int kScriptThreadErrorCode = 16664;
// Counts the arguments after the function itself: of 30 passed, the first 24 reach the function
// and the rest are dropped.
constexpr int kMaxThreadArguments = 24;
const char* const kThreadTerminated = "JavaScript execution terminated";

}  // namespace

// What the thread and the configuration share: the thread keeps it alive
// when the configuration goes first.
struct JSThreadConfig::Shared {
    BSONObj arguments;
    BSONObj returnData;
};

JSThreadConfig::JSThreadConfig(const BSONObj& args) : _shared(std::make_shared<Shared>()) {
    // Owned, because the caller's buffer may go before the thread reads it.
    _shared->arguments = args.getOwned();
}

// A std::thread destroyed while joinable ends the process, so an unjoined one is detached and runs
// on with its own reference to Shared.
JSThreadConfig::~JSThreadConfig() {
    if (_thread.joinable())
        _thread.detach();
}

void JSThreadConfig::start() {
    uassert(kScriptThreadErrorCode, "Thread already started", !_started);
    // The lambda holds a copy of the pointer and not this, which may be freed while the thread
    // runs. _started is set last, so a std::thread that fails to start leaves the configuration
    // startable.
    std::shared_ptr<Shared> shared = _shared;
    _thread = std::thread([shared] { JSThread(*shared); });
    _started = true;
}

void JSThreadConfig::join() {
    // A std::thread can be joined once; _done turns a second attempt into a user assertion.
    uassert(kScriptThreadErrorCode, "Thread not running", _started && !_done);
    _thread.join();
    _done = true;
}

BSONObj JSThreadConfig::returnData() {
    if (!_done)
        join();
    return _shared->returnData;
}

void JSThreadConfig::JSThread(Shared& shared) {
    // An exception that left the thread function would end the process, so it is stopped here. The
    // scope lives inside the try block and is freed before the thread ends, whether by return or
    // by exception.
    try {
        uassert(kScriptThreadErrorCode, "no script engine", globalScriptEngine);
        std::unique_ptr<Scope> scope = globalScriptEngine->newScope();
        auto* v8Scope = dynamic_cast<V8Scope*>(scope.get());
        uassert(kScriptThreadErrorCode, "script threads need a V8 scope", v8Scope);
        shared.returnData = v8Scope->runThreadFunction(shared.arguments).getOwned();
        return;
    } catch (const DBException& e) {
        log() << "js thread threw c++ exception: " << e.getCode() << " " << e.what();
    } catch (const std::exception& e) {
        log() << "js thread threw c++ exception: " << e.what();
    } catch (...) {
        log() << "js thread threw c++ non-exception";
    }
    // After a failure returnData still needs a first element to read, so ret is stored as
    // undefined.
    BSONObjBuilder undefinedResult;
    undefinedResult.appendUndefined("ret");
    shared.returnData = undefinedResult.obj();
}

// The native methods a thread prototype gets; a friend of V8Scope.
struct V8ThreadCallbacks {
    static JSThreadConfig& configOf(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Value> held;
        // On an object that init was not called on, the private property reads as undefined and
        // not as an External, which ends in "Thread not running".
        const bool attached = args.This()->GetPrivate(scope->context(), threadConfigKey(scope)).ToLocal(&held) &&
                              held->IsExternal();
        uassert(kScriptThreadErrorCode, "Thread not running", attached);
        return *static_cast<JSThreadConfig*>(held.As<v8::External>()->Value());
    }

    static v8::Local<v8::Private> threadConfigKey(V8Scope* scope) {
        return v8::Private::ForApi(scope->isolate(), scope->literalString("_JSThreadConfig"));
    }

    static v8::Local<v8::Value> init(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        uassert(kScriptThreadErrorCode, "need at least one argument", args.Length() > 0);
        uassert(kScriptThreadErrorCode, "first argument must be a function", args[0]->IsFunction());
        BSONObjBuilder arguments;
        for (int i = 0; i < args.Length(); ++i)
            scope->jsValueToBsonElement(arguments, "arg" + std::to_string(i), args[i], 0, nullptr);
        scope->attachThreadConfig(args.This(), std::make_unique<JSThreadConfig>(arguments.obj()),
                                  threadConfigKey(scope));
        return v8::Undefined(scope->isolate());
    }

    static v8::Local<v8::Value> start(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        configOf(scope, args).start();
        return v8::Undefined(scope->isolate());
    }

    static v8::Local<v8::Value> join(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        configOf(scope, args).join();
        return v8::Undefined(scope->isolate());
    }

    static v8::Local<v8::Value> returnData(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        const BSONObj data = configOf(scope, args).returnData();
        // Conversion reads an undefined element as null; a thread's
        // undefined result stays undefined.
        if (data.firstElement().type() == Undefined)
            return v8::Undefined(scope->isolate());
        return scope->bsonElementToJs(data.firstElement(), true);
    }

    static v8::Local<v8::Object> prototypeArgument(const v8::FunctionCallbackInfo<v8::Value>& args) {
        uassert(kScriptThreadErrorCode, "threadInject takes exactly 1 argument", args.Length() == 1);
        uassert(kScriptThreadErrorCode, "threadInject needs to be passed a prototype", args[0]->IsObject());
        return args[0].As<v8::Object>();
    }

    static v8::Local<v8::Value> threadInject(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        v8::Local<v8::Object> prototype = prototypeArgument(args);
        scope->injectV8Function("init", init, prototype);
        scope->injectV8Function("start", start, prototype);
        scope->injectV8Function("join", join, prototype);
        scope->injectV8Function("returnData", returnData, prototype);
        return v8::Undefined(scope->isolate());
    }

    static v8::Local<v8::Value> scopedThreadInject(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
        // The prototype gets init alone. The argument check is shared, so its messages say
        // threadInject here too.
        scope->injectV8Function("init", init, prototypeArgument(args));
        return v8::Undefined(scope->isolate());
    }
};

void installScriptThreadInjectors(V8Scope& scope) {
    scope.injectScriptFunction("_threadInject", V8ThreadCallbacks::threadInject);
    scope.injectScriptFunction("_scopedThreadInject", V8ThreadCallbacks::scopedThreadInject);
}

// A configuration's tie to the script object it is attached to: the scope
// frees the configuration when the object is collected.
struct V8ThreadConfigHolder {
    V8Scope* scope;
    std::unique_ptr<JSThreadConfig> config;
    v8::Global<v8::Object> object;

    // V8 requires the handle to be reset in this callback; deleting the holder does that through
    // v8::Global's destructor. It also frees the configuration, which detaches a thread not yet
    // joined.
    static void collected(const v8::WeakCallbackInfo<V8ThreadConfigHolder>& info) {
        V8ThreadConfigHolder* holder = info.GetParameter();
        holder->scope->_threadConfigs.erase(holder);
        delete holder;
    }
};

void V8Scope::attachThreadConfig(v8::Local<v8::Object> obj, std::unique_ptr<JSThreadConfig> config,
                                 v8::Local<v8::Private> key) {
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Value> previous;
    // A second init on the same object: the External still holds the old configuration's address,
    // which finds the holder to free. This must come before SetPrivate overwrites that address.
    if (obj->GetPrivate(ctx, key).ToLocal(&previous) && previous->IsExternal()) {
        for (auto it = _threadConfigs.begin(); it != _threadConfigs.end(); ++it) {
            if ((*it)->config.get() == previous.As<v8::External>()->Value()) {
                delete *it;
                _threadConfigs.erase(it);
                break;
            }
        }
    }
    auto* holder = new V8ThreadConfigHolder{this, std::move(config), {}};
    obj->SetPrivate(ctx, key, v8::External::New(_isolate, holder->config.get())).Check();
    holder->object.Reset(_isolate, obj);
    // Weak, so that the holder does not itself keep the script object alive.
    holder->object.SetWeak(holder, V8ThreadConfigHolder::collected, v8::WeakCallbackType::kParameter);
    _threadConfigs.insert(holder);
}

// Needs a live isolate, since deleting a holder resets its V8 handle.
void V8Scope::freeThreadConfigs() {
    for (V8ThreadConfigHolder* holder : _threadConfigs)
        delete holder;
    _threadConfigs.clear();
}

BSONObj V8Scope::runThreadFunction(const BSONObj& args) {
    Entry entry(this);
    v8::Local<v8::Context> ctx = context();
    BSONObjIterator it(args);
    verify(it.hasMore());
    const BSONElement code = it.next();
    // valuestrsize counts the closing NUL, which is not part of the source text.
    v8::Local<v8::Value> function = functionFromCode(StringData(code.valuestr(), code.valuestrsize() - 1));
    uassert(10232, "not a function", function->IsFunction());
    v8::Local<v8::Value> argv[kMaxThreadArguments];
    int argc = 0;
    while (it.hasMore() && argc < kMaxThreadArguments)
        argv[argc++] = bsonElementToJs(it.next(), true);

    v8::TryCatch tryCatch(_isolate);
    v8::Local<v8::Value> result;
    bool ran = false;
    if (leaveNative()) {
        ran = function.As<v8::Function>()->Call(ctx, ctx->Global(), argc, argv).ToLocal(&result);
        // enterNative stands first so that it is called even when the function threw; if it
        // returns false, a completed call counts as not run.
        ran = enterNative() && ran;
    }
    if (!ran || tryCatch.HasCaught()) {
        // After a termination CanContinue is false and there is no script exception to describe,
        // so the fixed text is logged.
        const std::string text = tryCatch.HasCaught() && tryCatch.CanContinue() ? describeException(tryCatch)
                                                                                : std::string(kThreadTerminated);
        log() << "js thread raised js exception: " << text;
        result = v8::Undefined(_isolate);
    }
    BSONObjBuilder returned;
    jsValueToBsonElement(returned, "ret", result, 0, nullptr);
    return returned.obj();
}

}  // namespace telvo
