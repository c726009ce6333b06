#include "telvo/scripting/engine_v8.h"

#include <libplatform/libplatform.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/same_bytes.h"
#include "telvo/logger/log.h"
#include "telvo/scripting/embedded_scripts.h"
#include "telvo/scripting/engine_v8_db.h"
#include "telvo/scripting/engine_v8_holder.h"
#include "telvo/scripting/script_cpu_profiler.h"
#include "telvo/scripting/script_thread.h"

namespace telvo {

// What a function made by the binding calls: a script-argument callback, or
// a NativeFunction with its data behind nativeCallback. Named outside the
// file's anonymous namespace because V8ScopeExtras, declared in the header,
// holds it.
struct V8CallbackData {
    V8Function function = nullptr;
    NativeFunction native = nullptr;
    void* nativeData = nullptr;
};

namespace {

const char* const kTerminated = "JavaScript execution terminated";
constexpr int kNativeArgumentsInitialBytes = 64;

logger::MessageLogDomain* javascriptOutputDomain() {
    static logger::MessageLogDomain* const domain = logger::globalLogManager()->getNamedDomain("javascriptOutput");
    return domain;
}

void logGcStatistics(v8::Isolate* isolate, bool prologue) {
    if (!logger::globalLogDomain()->shouldLog(logger::LogSeverity::Debug(1)))
        return;
    v8::HeapStatistics stats;
    isolate->GetHeapStatistics(&stats);
    log() << "V8 GC " << (prologue ? "prologue" : "epilogue") << " heap stats - "
          << " total: " << stats.total_heap_size() << " exec: " << stats.total_heap_size_executable()
          << " used: " << stats.used_heap_size() << " limit: " << stats.heap_size_limit();
}

void gcPrologue(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags) {
    logGcStatistics(isolate, true);
}

void gcEpilogue(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags) {
    logGcStatistics(isolate, false);
}

v8::Local<v8::Value> printCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
    std::ostringstream line;
    for (int i = 0; i < args.Length(); ++i) {
        if (i)
            line << ' ';
        v8::Local<v8::Value> arg = args[i];
        if (arg.IsEmpty()) {
            line << "[unknown type]";
        } else if (arg->IsExternal()) {
            line << "[telvo internal]";
        } else {
            v8::String::Utf8Value text(scope->isolate(), arg);
            line << (*text ? *text : "");
        }
    }
    LogstreamBuilder(javascriptOutputDomain(), getThreadName(), logger::LogSeverity::Log()) << line.str();
    return v8::Undefined(scope->isolate());
}

v8::Local<v8::Value> versionCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>&) {
    return v8::String::NewFromUtf8(scope->isolate(), v8::V8::GetVersion()).ToLocalChecked();
}

v8::Local<v8::Value> gcCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>&) {
    scope->gc();
    return v8::Undefined(scope->isolate());
}

// The shell's load: runs each argument's file; an Error at the first that
// does not run.
v8::Local<v8::Value> loadCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
    for (int i = 0; i < args.Length(); ++i) {
        v8::String::Utf8Value text(scope->isolate(), args[i]);
        massert(16686, "error converting js type to Utf8Value", *text);
        const std::string name(*text, text.length());
        if (!scope->execFile(name, false, true)) {
            scope->throwError("error loading js file: " + name);
            return v8::Local<v8::Value>();
        }
    }
    return v8::True(scope->isolate());
}

}  // namespace

// The binding's per-scope state that the header need not show.
struct V8ScopeExtras {
    v8::Isolate* isolate = nullptr;
    std::vector<std::unique_ptr<V8CallbackData>> callbacks;
    std::atomic<bool> outOfMemory{false};
    // Set after every termination request of the binding, on whichever
    // thread made it; cleared by the entry or reset that drops it.
    std::atomic<bool> terminationRequested{false};
};

namespace {

// Out of heap: the script ends instead of the process, and the scope reports
// it. The limit is raised so that the unwinding can allocate.
size_t nearHeapLimit(void* data, size_t currentLimit, size_t) {
    auto* extras = static_cast<V8ScopeExtras*>(data);
    extras->outOfMemory.store(true);
    extras->isolate->TerminateExecution();
    extras->terminationRequested.store(true);
    return currentLimit * 2;
}

}  // namespace

void initializeV8Platform() {
    static std::once_flag once;
    std::call_once(once, [] {
        static std::unique_ptr<v8::Platform> platform = v8::platform::NewDefaultPlatform();
        v8::V8::InitializePlatform(platform.get());
        v8::V8::Initialize();
    });
}

V8ScriptEngine::V8ScriptEngine() : _deadlineMonitor(std::make_unique<DeadlineMonitor<V8Scope>>()) {
    initializeV8Platform();
}

V8ScriptEngine::~V8ScriptEngine() = default;

std::unique_ptr<Scope> V8ScriptEngine::createScopeImpl() {
    return std::make_unique<V8Scope>(this);
}

std::string V8ScriptEngine::describeKnownOps() const {
    if (!logger::globalLogDomain()->shouldLog(logger::LogSeverity::Debug(2)))
        return "";
    std::ostringstream text;
    text << "  known ops: \n";
    for (const auto& [opId, scope] : _opScopes)
        text << "  " << opId << "\n";
    return text.str();
}

void V8ScriptEngine::interrupt(unsigned opId) {
    mutex::Guard lk(_globalInterruptLock);
    auto found = _opScopes.find(opId);
    if (found == _opScopes.end()) {
        LOG(1) << "received interrupt request for unknown op: " << opId << describeKnownOps();
        return;
    }
    LOG(1) << "interrupting op: " << opId << describeKnownOps();
    found->second->kill();
}

void V8ScriptEngine::interruptAll() {
    mutex::Guard lk(_globalInterruptLock);
    for (const auto& [opId, scope] : _opScopes)
        scope->kill();
}

V8Scope::V8Scope(V8ScriptEngine* engine) : _engine(engine), _extras(std::make_unique<V8ScopeExtras>()) {
    initializeV8Platform();
    fassert(17184, _isolate == nullptr);
    _allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = _allocator.get();
    _isolate = v8::Isolate::New(params);
    _isolate->SetData(0, this);
    try {
        v8::Locker locker(_isolate);
        v8::Isolate::Scope isolateScope(_isolate);
        v8::HandleScope handles(_isolate);
        v8::Local<v8::Context> ctx = v8::Context::New(_isolate);
        _context.Reset(_isolate, ctx);
        v8::Context::Scope contextScope(ctx);
        _isolate->AddGCPrologueCallback(gcPrologue, v8::kGCTypeMarkSweepCompact);
        _isolate->AddGCEpilogueCallback(gcEpilogue, v8::kGCTypeMarkSweepCompact);
        _extras->isolate = _isolate;
        _isolate->AddNearHeapLimitCallback(nearHeapLimit, _extras.get());

        _global.Reset(_isolate, ctx->Global());
        const v8::Local<v8::Value> globalObject = ctx->Global()->GetPrototype();
        verify(globalObject->IsObject());
        _globalObject.Reset(_isolate, globalObject.As<v8::Object>());
        v8::Local<v8::Value> regexp = ctx->Global()->Get(ctx, literalString("RegExp")).ToLocalChecked();
        verify(regexp->IsFunction());
        _regExpConstructor.Reset(_isolate, regexp.As<v8::Function>());
        _objName.Reset(_isolate, literalString("obj"));
        _fullObjectName.Reset(_isolate, literalString("fullObject"));
        _returnValueName.Reset(_isolate, literalString("__returnValue"));

        installLazyTemplates();
        installEachCaller();
        injectV8Function("print", printCallback);
        injectV8Function("version", versionCallback);
        injectV8Function("gc", gcCallback);
        installBSONTypes();
        const EmbeddedScripts& scripts = embeddedScripts();
        if (scripts.assertScript)
            execSetup(*scripts.assertScript);
        if (scripts.typesScript)
            execSetup(*scripts.typesScript);
        if (_engine->_scopeInitCallback)
            _engine->_scopeInitCallback(*this);
        installGlobalUtils();
        noteBuiltinGlobals();
        registerOpId();
        ++_liveScopes;
    } catch (...) {
        disposeIsolate();
        throw;
    }
}

// The isolate's locker, kept by an open run of the thread that took it, and
// the isolate entered with it when the thread is in no isolate: each entry
// of the run then enters an isolate the thread is in already, which V8
// answers without looking up its per-thread data. Inside another isolate
// (a native function of one scope calling another scope's script) only the
// locker is kept: V8 takes the thread's current isolate for what it makes
// without being told one (an Error to throw), and that isolate must stay
// the one whose code runs when the call returns.
class V8Scope::KeptLocker final : public CallRun::Kept {
public:
    explicit KeptLocker(V8Scope* scope) : _scope(scope), _locker(scope->_isolate) {
        if (!v8::Isolate::TryGetCurrent())
            _isolateScope.emplace(scope->_isolate);
        _scope->_keptLocker = this;
    }
    ~KeptLocker() override {
        _scope->_keptLocker = nullptr;
    }

private:
    V8Scope* const _scope;
    v8::Locker _locker;
    std::optional<v8::Isolate::Scope> _isolateScope;
};

void V8Scope::keepLockerForRun() {
    CallRun::keep(std::make_unique<KeptLocker>(this));
}

void V8Scope::releaseRunHold() {
    // _keptLocker belongs to whichever thread holds the isolate: only that
    // thread may read it.
    if (v8::Locker::IsLocked(_isolate) && _keptLocker)
        CallRun::release(_keptLocker);
}

V8Scope::~V8Scope() {
    // The isolate cannot go while this thread's run keeps it locked.
    releaseRunHold();
    _engine->deadlineMonitor().forget(this);
    unregisterOpId();
    disposeIsolate();
    --_liveScopes;
}

void V8Scope::disposeIsolate() {
    {
        v8::Locker locker(_isolate);
        v8::Isolate::Scope isolateScope(_isolate);
        std::size_t uncollected = 0;
        for (const BSONHolderGroup* group = _holderGroups; group; group = group->nextGroup)
            uncollected += group->holderCount;
        if (uncollected != 0) {
            LOG(1) << "freeing " << uncollected << " uncollected " << typeid(BSONHolder).name() << " objects";
        }
        while (_holderGroups)
            freeHolderGroup(_holderGroups);
        freeThreadConfigs();
        _cpuProfiler.reset();
        _dbAccess.reset();
        _compiledFunctions.clear();
        _literalStrings.clear();
        _lastLazyReadName.Reset();
        _lastValueString = nullptr;
        _keptValueStrings.reset();
        _valueStringCandidates.reset();
        for (KeptGlobalName& kept : _keptGlobalNames)
            kept.name.Reset();
        _initNames.clear();
        for (auto* name : {&_objName, &_fullObjectName, &_returnValueName})
            name->Reset();
        for (v8::Global<v8::String>& name : _withGlobalsNames)
            name.Reset();
        _eachCaller.Reset();
        _eachStopWord.reset();
        _globalsStepCaller.Reset();
        _globalsStep.Reset();
        for (auto* ft : {&_objectIdFT, &_dbRefFT, &_dbPointerFT, &_binDataFT, &_numberLongFT, &_numberIntFT,
                         &_timestampFT, &_minKeyFT, &_maxKeyFT, &_lazyBsonFT, &_readOnlyBsonFT})
            ft->Reset();
        _lazyBsonInstance.Reset();
        _readOnlyBsonInstance.Reset();
        _blankLazyBson.Reset();
        _blankReadOnlyBson.Reset();
        _regExpConstructor.Reset();
        _global.Reset();
        _globalObject.Reset();
        _context.Reset();
    }
    _isolate->Dispose();
    _isolate = nullptr;
}

void V8Scope::registerOpId() {
    mutex::Guard lk(_engine->_globalInterruptLock);
    if (ScriptEngine::haveGetCurrentOpIdCallback()) {
        _opId = ScriptEngine::getCurrentOpId();
        _engine->_opScopes[_opId] = this;
    } else {
        _opId = 0;
    }
    LOG(2) << "V8Scope " << static_cast<const void*>(this) << " registered for op " << _opId;
}

void V8Scope::unregisterOpId() {
    mutex::Guard lk(_engine->_globalInterruptLock);
    LOG(2) << "V8Scope " << static_cast<const void*>(this) << " unregistered for op " << _opId;
    if (ScriptEngine::haveGetCurrentOpIdCallback() || _opId != 0) {
        _engine->_opScopes.erase(_opId);
    }
}

DeadlineMonitor<V8Scope>::Entry& V8Scope::deadlineEntry() {
    if (!_deadlineEntry)
        _deadlineEntry = &_engine->deadlineMonitor().entryFor(this);
    return *_deadlineEntry;
}

void V8Scope::requestTermination() {
    _isolate->TerminateExecution();
    // After the request: an entry that sees the note finds the request made.
    _extras->terminationRequested.store(true);
}

void V8Scope::dropTerminationRequest() {
    if (_extras->terminationRequested.exchange(false))
        _isolate->CancelTerminateExecution();
}

void V8Scope::kill() {
    mutex::Guard lk(_interruptLock);
    // The mark before the look at the crossing flag, and each crossing sets
    // its flag before it looks at the mark: whichever of the two comes
    // second sees the other, so that a script either is terminated or is
    // refused at its crossing.
    _killPending.store(true);
    if (!_inNativeCode.load()) {
        requestTermination();
        LOG(1) << "killing v8 scope.  isolate: " << static_cast<const void*>(_isolate);
    }
    LOG(1) << "marking v8 scope for death.  isolate: " << static_cast<const void*>(_isolate);
    _killSignal.notify_all();
}

bool V8Scope::isKillPending() const {
    return _killPending.load() || ScriptEngine::interrupted();
}

bool V8Scope::crossingRefused() {
    if (_isolate->IsExecutionTerminating()) {
        LOG(2) << "v8 execution interrupted.  isolate: " << static_cast<const void*>(_isolate);
        return true;
    }
    if (_killPending.load() || ScriptEngine::interrupted()) {
        LOG(2) << "marked for death while leaving callback.  isolate: " << static_cast<const void*>(_isolate);
        requestTermination();
        return true;
    }
    return false;
}

bool V8Scope::enterNative() {
    _inNativeCode.store(true);
    if (!crossingRefused())
        return true;
    _inNativeCode.store(false);
    return false;
}

bool V8Scope::leaveNative() {
    _inNativeCode.store(false);
    return !crossingRefused();
}

void V8Scope::reset() {
    Entry entry(this);
    unregisterOpId();
    _error.clear();
    {
        mutex::Guard lk(_interruptLock);
        _inNativeCode.store(true);
        _killPending.store(false);
        // A kill that came as the last script returned leaves a termination
        // request behind; it must not end the next user's script.
        _extras->terminationRequested.store(false);
        _isolate->CancelTerminateExecution();
    }
    registerOpId();
}

void V8Scope::noteBuiltinGlobals() {
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Array> names = ctx->Global()->GetOwnPropertyNames(ctx).ToLocalChecked();
    for (uint32_t i = 0; i < names->Length(); ++i)
        _builtinGlobals.insert(toUtf8(names->Get(ctx, i).ToLocalChecked()));
}

void V8Scope::clearUserGlobals() {
    Entry entry(this);
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Object> global = ctx->Global();
    v8::Local<v8::Array> names = global->GetOwnPropertyNames(ctx).ToLocalChecked();
    for (uint32_t i = 0; i < names->Length(); ++i) {
        v8::Local<v8::Value> name = names->Get(ctx, i).ToLocalChecked();
        if (_builtinGlobals.count(toUtf8(name)))
            continue;
        // Globals declared with var or function cannot be deleted; their
        // values go instead.
        if (!global->Delete(ctx, name).FromMaybe(false))
            global->Set(ctx, name, v8::Undefined(_isolate)).FromMaybe(false);
    }
    _compiledFunctions.clear();
    _cachedFunctions.clear();
    _storedNames.clear();
    _loadedVersion = 0;
    _predicateReadsGlobals.clear();
}

v8::Local<v8::String> V8Scope::literalString(const char* text) {
    auto found = _literalStrings.find(text);
    if (found != _literalStrings.end())
        return found->second.Get(_isolate);
    v8::Local<v8::String> made = v8::String::NewFromUtf8(_isolate, text, v8::NewStringType::kInternalized).ToLocalChecked();
    _literalStrings[text].Reset(_isolate, made);
    return made;
}

v8::Local<v8::String> V8Scope::withGlobalsName(std::size_t slot, const char* field) {
    v8::Global<v8::String>& name = _withGlobalsNames[slot];
    if (_withGlobalsFields[slot] != field || name.IsEmpty()) {
        name.Reset(_isolate, literalString(field));
        _withGlobalsFields[slot] = field;
    }
    return name.Get(_isolate);
}

v8::Local<v8::String> V8Scope::v8String(StringData text) {
    // ASCII is its own one-byte form: made from its bytes as they are, it
    // is the string the decoding of its UTF-8 makes, without the decoding.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.rawData());
    if (isAscii(bytes, text.size()))
        return v8::String::NewFromOneByte(_isolate, bytes, v8::NewStringType::kNormal, static_cast<int>(text.size()))
            .ToLocalChecked();
    return v8::String::NewFromUtf8(_isolate, text.rawData(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
        .ToLocalChecked();
}

inline std::size_t V8Scope::keptValueStringSetOf(const char* bytes, std::size_t size) {
    // Mixed a word at a time, as two words that overlap when the text is
    // shorter than their sum (of eight bytes each from eight bytes on, of
    // four each from four on) or as its first, middle and last bytes; the
    // set is the product's top bits.
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t first;
    std::uint64_t last;
    if (size >= 8) {
        first = loadWord<std::uint64_t>(bytes);
        last = loadWord<std::uint64_t>(bytes + size - 8);
    } else if (size >= 4) {
        first = loadWord<std::uint32_t>(bytes);
        last = loadWord<std::uint32_t>(bytes + size - 4);
    } else {
        const auto byteAt = [bytes](std::size_t at) {
            return static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[at]));
        };
        first = byteAt(0) | byteAt(size / 2) << 8 | byteAt(size - 1) << 16;
        last = 0;
    }
    static_assert(std::has_single_bit(kKeptValueStringSets), "the set is a number of the product's top bits");
    constexpr int kSetBits = std::countr_zero(kKeptValueStringSets);
    const std::uint64_t mixed = ((first * kMultiplier) ^ last ^ size) * kMultiplier;
    return static_cast<std::size_t>(mixed >> (64 - kSetBits));
}

v8::Local<v8::String> V8Scope::valueString(StringData text) {
    const std::size_t size = text.size();
    if (!_keepValueStrings || size == 0 || size > kKeptValueStringBytes)
        return v8String(text);
    if (!_keptValueStrings) {
        _keptValueStrings = std::make_unique<KeptValueStringSet[]>(kKeptValueStringSets);
        _valueStringCandidates = std::make_unique<ValueStringCandidate[]>(kKeptValueStringSets);
    }
    const char* const bytes = text.rawData();
    const std::size_t setIndex = keptValueStringSetOf(bytes, size);
    KeptValueStringSet& set = _keptValueStrings[setIndex];
    for (std::uint8_t i = 0; i < 2; ++i) {
        KeptValueStringSet::Entry& entry = set.entries[i];
        if (entry.size == size && sameBytes(entry.text, bytes, size)) {
            entry.foundLast = true;
            set.entries[i ^ 1].foundLast = false;
            _lastValueString = &entry;
            return entry.string.Get(_isolate);
        }
    }
    const v8::Local<v8::String> made = v8String(text);
    // The entry not found last is the one replaced: the second while only
    // the first is kept.
    const std::uint8_t replaced = set.entries[0].size == 0 ? 0 : (set.entries[0].foundLast ? 1 : 0);
    ValueStringCandidate& candidate = _valueStringCandidates[setIndex];
    if (set.entries[replaced].size == 0 || (candidate.size == size && sameBytes(candidate.text, bytes, size))) {
        KeptValueStringSet::Entry& entry = set.entries[replaced];
        entry.string.Reset(_isolate, made);
        std::memcpy(entry.text, bytes, size);
        entry.size = static_cast<std::uint8_t>(size);
        entry.ascii = isAscii(reinterpret_cast<const std::uint8_t*>(bytes), size);
        _lastValueString = &entry;
        entry.foundLast = true;
        set.entries[replaced ^ 1].foundLast = false;
        candidate.size = 0;
    } else {
        std::memcpy(candidate.text, bytes, size);
        candidate.size = static_cast<std::uint8_t>(size);
    }
    return made;
}

v8::Local<v8::String> V8Scope::globalName(const char* field) {
    // The result every invoke leaves, which the callers read once or twice
    // after each: its name is made once.
    if (std::strcmp(field, "__returnValue") == 0)
        return _returnValueName.Get(_isolate);
    const std::size_t length = std::strlen(field);
    for (const KeptGlobalName& kept : _keptGlobalNames)
        if (kept.text.size() == length && !kept.name.IsEmpty() && std::memcmp(kept.text.data(), field, length) == 0)
            return kept.name.Get(_isolate);
    v8::Local<v8::String> made =
        v8::String::NewFromUtf8(_isolate, field, v8::NewStringType::kInternalized).ToLocalChecked();
    KeptGlobalName& slot = _keptGlobalNames[_nextKeptGlobalName];
    _nextKeptGlobalName = (_nextKeptGlobalName + 1) % kKeptGlobalNames;
    slot.text.assign(field, length);
    slot.name.Reset(_isolate, made);
    return made;
}

std::string V8Scope::toUtf8(v8::Local<v8::Value> value) {
    v8::String::Utf8Value text(_isolate, value);
    massert(16686, "error converting js type to Utf8Value", *text);
    return std::string(*text, text.length());
}

void V8Scope::throwError(const std::string& message) {
    _isolate->ThrowException(v8::Exception::Error(v8String(message)));
}

v8::Local<v8::Value> V8Scope::getGlobal(const char* field) {
    v8::Local<v8::Context> ctx = context();
    // A getter a script defined may throw: the global then reads as
    // undefined rather than ending the process.
    v8::TryCatch tryCatch(_isolate);
    v8::Local<v8::Value> value;
    if (!ctx->Global()->Get(ctx, globalName(field)).ToLocal(&value))
        return v8::Undefined(_isolate);
    return value;
}

void V8Scope::setGlobal(const char* field, v8::Local<v8::Value> value) {
    setGlobal(globalName(field), value);
}

bool V8Scope::setGlobal(v8::Local<v8::String> field, v8::Local<v8::Value> value) {
    v8::Local<v8::Context> ctx = context();
    // Defined, not assigned: a read-only global of that name is replaced by
    // a plain writable one.
    v8::TryCatch tryCatch(_isolate);
    // A failed definition (a throwing proxy, say) leaves the global as it
    // was, as a failed assignment would. CreateDataProperty is the definition
    // of a writable, enumerable, configurable value in one lookup, where
    // DefineOwnProperty first reads the old descriptor back. The definition
    // goes to the global object itself, not through the proxy scripts see
    // as this, which would forward it there after an access check.
    return _globalObject.Get(_isolate)->CreateDataProperty(ctx, field, value).FromMaybe(false);
}

v8::Local<v8::FunctionTemplate> V8Scope::makeFunctionTemplate(V8Function callback) {
    auto data = std::make_unique<V8CallbackData>();
    data->function = callback;
    v8::Local<v8::FunctionTemplate> ft =
        v8::FunctionTemplate::New(_isolate, v8Callback, v8::External::New(_isolate, data.get()));
    _extras->callbacks.push_back(std::move(data));
    ft->Set(literalString("_v8_function"), v8::True(_isolate),
            static_cast<v8::PropertyAttribute>(v8::ReadOnly | v8::DontEnum));
    return ft;
}

v8::Local<v8::FunctionTemplate> V8Scope::injectV8Function(const char* name, V8Function callback,
                                                          v8::Local<v8::Object> target) {
    v8::Local<v8::FunctionTemplate> ft = makeFunctionTemplate(callback);
    ft->SetClassName(v8String(name));
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Function> f = ft->GetFunction(ctx).ToLocalChecked();
    f->SetName(v8String(name));
    target->Set(ctx, v8String(name), f).Check();
    if (target == ctx->Global())
        _builtinGlobals.insert(name);
    return ft;
}

v8::Local<v8::FunctionTemplate> V8Scope::injectV8Function(const char* name, V8Function callback) {
    return injectV8Function(name, callback, context()->Global());
}

void V8Scope::injectNative(const char* field, NativeFunction func, void* data) {
    Entry entry(this);
    v8::Local<v8::FunctionTemplate> ft = makeFunctionTemplate(nativeCallback);
    V8CallbackData* callback = _extras->callbacks.back().get();
    callback->native = func;
    callback->nativeData = data;
    ft->Set(literalString("_native_function"), v8::True(_isolate),
            static_cast<v8::PropertyAttribute>(v8::ReadOnly | v8::DontEnum));
    ft->SetClassName(v8String(field));
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Function> f = ft->GetFunction(ctx).ToLocalChecked();
    f->SetName(v8String(field));
    setGlobal(field, f);
}

void V8Scope::v8Callback(const v8::FunctionCallbackInfo<v8::Value>& info) {
    // The engine calls a function callback inside a handle scope of its own,
    // closed when the callback returns: the handles made here go with it.
    V8Scope* scope = fromIsolate(info.GetIsolate());
    auto* data = static_cast<V8CallbackData*>(info.Data().As<v8::External>()->Value());
    if (!scope->enterNative())
        return;
    std::string failure;
    bool failed = false;
    v8::Local<v8::Value> result;
    try {
        result = data->function(scope, info);
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
    } catch (...) {
        failed = true;
        failure = data->native ? "unknown exception in V8Scope::nativeCallback"
                               : "unknown exception in V8Scope::v8Callback";
    }
    if (!scope->leaveNative())
        return;
    if (failed) {
        scope->throwError(failure);
        return;
    }
    if (!result.IsEmpty())
        info.GetReturnValue().Set(result);
}

v8::Local<v8::Value> V8Scope::nativeCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
    auto* data = static_cast<V8CallbackData*>(args.Data().As<v8::External>()->Value());
    const BSONObj argsObj = scope->nativeArguments(args);
    const BSONObj result = data->native(argsObj, data->nativeData);
    if (result.isEmpty())
        return v8::Null(scope->isolate());
    return scope->bsonElementToJs(result.firstElement(), false);
}

BSONObj V8Scope::nativeArguments(const v8::FunctionCallbackInfo<v8::Value>& args) {
    BSONObj written;
    if (_nativeArgumentsWritten && writeNativeArguments(args, &written))
        return written;
    // Sized for the few small arguments of most calls (an emit's key and
    // value): what a native function keeps of them (mapReduce keeps every
    // emit) then holds little more than its bytes.
    // An argument's name is its index and its depth 0: the checks of
    // jsValueToBsonElement on both always pass.
    BSONObjBuilder argsBuilder(kNativeArgumentsInitialBytes);
    for (int i = 0; i < args.Length(); ++i)
        appendJsValue(argsBuilder, IndexName(static_cast<std::uint32_t>(i)).text(), args[i], 0, nullptr);
    return argsBuilder.obj();
}

bool V8Scope::writeNativeArguments(const v8::FunctionCallbackInfo<v8::Value>& args, BSONObj* made) {
    // The fields appendJsValue makes of these values: a string's bytes are
    // its UTF-8 when ASCII, and a number, the source document absent, is
    // always a double. Reading the values runs no script code. The names
    // are the indexes of one digit, "0" to "9".
    constexpr int kWrittenArguments = 10;
    constexpr int kWrittenStringCharacters = 64;
    constexpr std::size_t kWrittenBytes = 256;
    constexpr std::size_t kTypeAndNameBytes = 3;
    const int count = args.Length();
    if (count > kWrittenArguments)
        return false;
    char bytes[kWrittenBytes];
    std::size_t size = 4;
    const auto putTypeAndName = [&](BSONType type, int index) {
        bytes[size] = static_cast<char>(type);
        bytes[size + 1] = static_cast<char>('0' + index);
        bytes[size + 2] = '\0';
        size += kTypeAndNameBytes;
    };
    for (int i = 0; i < count; ++i) {
        const v8::Local<v8::Value> value = args[i];
        if (value->IsString()) {
            const v8::Local<v8::String> text = value.As<v8::String>();
            // The string made last of an ASCII text has that text for its
            // characters: they need not be read out of the string.
            const KeptValueStringSet::Entry* const kept = _lastValueString;
            const bool keptText = kept && kept->ascii && kept->string == text;
            if (!keptText && !text->IsOneByte())
                return false;
            const int characters = keptText ? kept->size : text->Length();
            if (characters >= kWrittenStringCharacters)
                return false;
            const std::size_t length = static_cast<std::size_t>(characters);
            if (size + kTypeAndNameBytes + 4 + length + 1 + 1 > kWrittenBytes)
                return false;
            putTypeAndName(String, i);
            const std::int32_t valueBytes = characters + 1;
            std::memcpy(bytes + size, &valueBytes, 4);
            size += 4;
            auto* chars = reinterpret_cast<std::uint8_t*>(bytes + size);
            if (keptText) {
                std::memcpy(chars, kept->text, length);
            } else {
                text->WriteOneByte(_isolate, chars, 0, characters, v8::String::NO_NULL_TERMINATION);
                if (!isAscii(chars, length))
                    return false;
            }
            size += length;
            bytes[size++] = '\0';
        } else if (value->IsNumber()) {
            if (size + kTypeAndNameBytes + 8 + 1 > kWrittenBytes)
                return false;
            putTypeAndName(NumberDouble, i);
            const double number = value.As<v8::Number>()->Value();
            std::memcpy(bytes + size, &number, 8);
            size += 8;
        } else {
            return false;
        }
    }
    bytes[size++] = static_cast<char>(EOO);
    const std::int32_t total = static_cast<std::int32_t>(size);
    std::memcpy(bytes, &total, 4);
    SharedBSONBuffer* buffer = SharedBSONBuffer::allocate(total);
    if (!buffer)
        throw std::bad_alloc();
    std::memcpy(buffer->data(), bytes, size);
    *made = BSONObj(buffer);
    return true;
}

bool V8Scope::hasOutOfMemoryException() {
    return _extras->outOfMemory.load();
}

bool V8Scope::checkExecutionError(bool emptyResult, v8::TryCatch& tryCatch, bool reportError, bool assertOnError) {
    if (tryCatch.HasCaught() && tryCatch.CanContinue())
        _error = describeException(tryCatch);
    else if (hasOutOfMemoryException())
        _error = "JavaScript execution failed -- v8 is out of memory";
    else if (emptyResult || tryCatch.HasCaught())
        _error = "JavaScript execution failed";
    else
        return false;
    if (reportError)
        log() << _error;
    uassert(16722, _error, !assertOnError);
    return true;
}

std::string V8Scope::describeException(v8::TryCatch& tryCatch) {
    v8::Local<v8::Context> ctx = context();
    std::string text = toUtf8(tryCatch.Exception());
    v8::Local<v8::Message> message = tryCatch.Message();
    if (message.IsEmpty())
        return text;
    v8::Local<v8::Value> resourceValue = message->GetScriptResourceName();
    if (resourceValue.IsEmpty() || resourceValue->IsUndefined())
        return text;
    const std::string resource = toUtf8(resourceValue);
    if (resource.empty() || resource == "undefined")
        return text;
    const int line = message->GetLineNumber(ctx).FromMaybe(0);
    if (!StringData(resource).startsWith("_funcs")) {
        if (!StringData(resource).startsWith("(shell")) {
            text += " at " + resource;
            if (line != 1)
                text += ":" + std::to_string(line);
        }
        return text;
    }
    ScriptingFunction number = 0;
    for (std::size_t i = 6; i < resource.size() && std::isdigit(static_cast<unsigned char>(resource[i])); ++i)
        number = number * 10 + (resource[i] - '0');
    std::string code;
    for (const auto& [cachedCode, handle] : functionCache()) {
        if (handle == number) {
            code = cachedCode;
            break;
        }
    }
    if (code.empty())
        return text;
    const long long startPosition = message->GetStartPosition();
    const long long endPosition = message->GetEndPosition();
    const long long start = std::max(0LL, startPosition - 20);
    long long length = endPosition - start;
    if (static_cast<long long>(code.size()) >= endPosition + 20)
        length += 20;
    if (static_cast<long long>(code.size()) < start || static_cast<long long>(code.size()) < length)
        return text;
    std::string excerpt = code.substr(start, length);
    for (std::size_t newline = excerpt.find('\n'); newline != std::string::npos; newline = excerpt.find('\n')) {
        if (static_cast<long long>(newline) > length - 20) {
            excerpt = excerpt.substr(0, newline == 0 ? 0 : newline - 1);
            break;
        }
        excerpt[newline] = ' ';
    }
    excerpt.erase(0, excerpt.find_first_not_of(' ') == std::string::npos ? excerpt.size()
                                                                          : excerpt.find_first_not_of(' '));
    text += " near '" + excerpt + "' ";
    if (line != 1)
        text += " (line " + std::to_string(line) + ")";
    return text;
}

bool V8Scope::runRefused(bool reportError) {
    _error = kTerminated;
    if (reportError)
        log() << _error;
    return false;
}

bool V8Scope::exec(StringData code, const std::string& name, bool printResult, bool reportError, bool assertOnError,
                   int timeoutMs) {
    Entry entry(this);
    v8::Local<v8::Context> ctx = context();
    v8::TryCatch tryCatch(_isolate);
    v8::ScriptOrigin origin(_isolate, v8String(name));
    v8::Local<v8::Script> script;
    const bool compiled = v8::Script::Compile(ctx, v8String(code), &origin).ToLocal(&script);
    if (checkExecutionError(!compiled, tryCatch, reportError, assertOnError))
        return false;

    if (!leaveNative()) {
        runRefused(reportError);
        uassert(13475, _error, !assertOnError);
        return false;
    }
    const std::uint64_t timeLimit = ScriptEngine::effectiveTimeLimit(timeoutMs);
    if (timeLimit)
        _engine->deadlineMonitor().setDeadline(deadlineEntry(), timeLimit);
    v8::Local<v8::Value> result;
    const bool ran = script->Run(ctx).ToLocal(&result);
    if (timeLimit)
        _engine->deadlineMonitor().clearDeadline(deadlineEntry());
    if (!enterNative()) {
        runRefused(reportError);
        uassert(16721, _error, !assertOnError);
        return false;
    }
    if (checkExecutionError(!ran, tryCatch, reportError, assertOnError))
        return false;

    setGlobal(literalString("__lastres__"), result);
    if (printResult && !result->IsUndefined()) {
        std::cout << toUtf8(result) << std::endl;
    }
    return true;
}

v8::Local<v8::Function> V8Scope::compileFunction(const char* raw, ScriptingFunction functionNumber) {
    v8::EscapableHandleScope handles(_isolate);
    v8::Local<v8::Context> ctx = context();
    v8::TryCatch tryCatch(_isolate);
    std::string code = jsSkipWhiteSpace(raw);
    if (!isFunctionDefinition(code)) {
        const std::size_t firstSemicolon = code.find(';');
        if (code.find('\n') == std::string::npos && !hasJSReturn(code) &&
            (firstSemicolon == std::string::npos || firstSemicolon == code.size() - 1))
            code = "return " + code;
        code = "function(){ " + code + "}";
    }
    const std::string name = "_funcs" + std::to_string(functionNumber);
    v8::ScriptOrigin origin(_isolate, v8String(name));
    v8::Local<v8::Script> script;
    const bool compiled = v8::Script::Compile(ctx, v8String(name + " = " + code), &origin).ToLocal(&script);
    checkExecutionError(!compiled, tryCatch, true, true);
    v8::Local<v8::Value> result;
    const bool ran = script->Run(ctx).ToLocal(&result);
    checkExecutionError(!ran, tryCatch, true, true);
    v8::Local<v8::Value> f = ctx->Global()->Get(ctx, v8String(name)).ToLocalChecked();
    uassert(10232, "not a function", f->IsFunction());
    return handles.Escape(f.As<v8::Function>());
}

ScriptingFunction V8Scope::createFunctionImpl(const char* code, ScriptingFunction functionNumber) {
    Entry entry(this);
    v8::Local<v8::Function> f = compileFunction(code, functionNumber);
    if (_compiledFunctions.size() < functionNumber)
        _compiledFunctions.resize(functionNumber);
    _compiledFunctions[functionNumber - 1].Reset(_isolate, f);
    return functionNumber;
}

void V8Scope::setFunction(const char* field, const char* code) {
    Entry entry(this);
    setGlobal(field, compileFunction(code, functionCache().size() + 1));
}

v8::Local<v8::Function> V8Scope::compiledFunction(ScriptingFunction func) {
    uassert(10232, "not a function",
            func >= 1 && func <= _compiledFunctions.size() && !_compiledFunctions[func - 1].IsEmpty());
    return _compiledFunctions[func - 1].Get(_isolate);
}

v8::Local<v8::Value> V8Scope::callFunction(v8::Local<v8::Function> function, v8::Local<v8::Value> receiver, int argc,
                                           v8::Local<v8::Value>* argv, int timeoutMs, v8::TryCatch& tryCatch) {
    v8::Local<v8::Context> ctx = context();
    if (!leaveNative()) {
        runRefused(true);
        uassertFailed(16711, _error);
    }
    const std::uint64_t timeLimit = ScriptEngine::effectiveTimeLimit(timeoutMs);
    if (timeLimit)
        _engine->deadlineMonitor().setDeadline(deadlineEntry(), timeLimit);
    v8::Local<v8::Value> result;
    const bool ran = function->Call(ctx, receiver, argc, argv).ToLocal(&result);
    if (timeLimit)
        _engine->deadlineMonitor().clearDeadline(deadlineEntry());
    if (!enterNative()) {
        runRefused(true);
        uassertFailed(16712, _error);
    }
    checkExecutionError(!ran, tryCatch, true, true);
    return result;
}

bool V8Scope::noteNativeReturn(v8::Local<v8::Value> result) {
    v8::Local<v8::Object> asObject;
    _lastRetIsNativeCode = result->IsFunction() && result->ToObject(context()).ToLocal(&asObject) &&
                           asObject->Has(context(), literalString("_v8_function")).FromMaybe(false);
    if (_lastRetIsNativeCode)
        log() << "storing native function as return value";
    return _lastRetIsNativeCode;
}

int V8Scope::invoke(ScriptingFunction func, const BSONObj* args, const BSONObj* recv, int timeoutMs,
                    bool ignoreReturn, bool readOnlyArgs, bool readOnlyRecv) {
    Entry entry(this);
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Function> function = compiledFunction(func);
    v8::TryCatch tryCatch(_isolate);
    const int argc = args ? args->nFields() : 0;
    uassert(16862, "Too many arguments. Max is 24", argc <= 24);
    v8::Local<v8::Value> argv[24];
    if (args) {
        int i = 0;
        for (BSONObjIterator it(*args); it.hasMore(); ++i)
            argv[i] = bsonElementToJs(it.next(), readOnlyArgs);
    }
    v8::Local<v8::Value> receiver = recv ? v8::Local<v8::Value>(bsonObjectToJs(*recv, readOnlyRecv))
                                         : v8::Local<v8::Value>(ctx->Global());
    v8::Local<v8::Value> result = callFunction(function, receiver, argc, argv, timeoutMs, tryCatch);
    if (!ignoreReturn) {
        noteNativeReturn(result);
        setGlobal(_returnValueName.Get(_isolate), result);
    }
    return 0;
}

bool V8Scope::invokePredicate(ScriptingFunction func, const BSONObj& doc, int timeoutMs) {
    Entry entry(this);
    v8::Local<v8::Function> function = compiledFunction(func);
    v8::TryCatch tryCatch(_isolate);
    // Both objects read one copy of a document that is not owned.
    const BSONObj owned = doc.getOwned();
    predicateGlobalsFor(func, owned);
    v8::Local<v8::Value> receiver = bsonObjectToJs(owned, false);
    struct RunningPredicate {
        RunningPredicate(ScriptingFunction& running, ScriptingFunction func)
            : _running(running), _outer(std::exchange(running, func)) {}
        ~RunningPredicate() {
            _running = _outer;
        }
        ScriptingFunction& _running;
        const ScriptingFunction _outer;
    };
    const RunningPredicate running(_runningPredicate, func);
    v8::Local<v8::Value> result = callFunction(function, receiver, 0, nullptr, timeoutMs, tryCatch);
    noteNativeReturn(result);
    return result->BooleanValue(_isolate);
}

void V8Scope::defineStepGlobals(v8::TryCatch& tryCatch, const char* objectField, v8::Local<v8::Object> made,
                                const char* numberField, double number) {
    defineStepGlobals(tryCatch, context(), _globalObject.Get(_isolate), withGlobalsName(0, objectField), made,
                      withGlobalsName(1, numberField), number);
}

void V8Scope::defineStepGlobals(v8::TryCatch& tryCatch, v8::Local<v8::Context> ctx, v8::Local<v8::Object> global,
                                v8::Local<v8::String> objectName, v8::Local<v8::Object> made,
                                v8::Local<v8::String> numberName, double number) {
    (void)global->CreateDataProperty(ctx, objectName, made).FromMaybe(false);
    tryCatch.Reset();
    (void)global->CreateDataProperty(ctx, numberName, v8Number(number)).FromMaybe(false);
    tryCatch.Reset();
}

int V8Scope::invokeWithGlobals(ScriptingFunction func, const char* objectField, const BSONObj& doc,
                               const char* numberField, double number) {
    Entry entry(this);
    const v8::Local<v8::Object> made = bsonObjectToJs(doc, true);
    // Both defined as setGlobal defines, and the call made, under one
    // TryCatch: what a refused definition throws is dropped before the
    // next step.
    v8::TryCatch tryCatch(_isolate);
    defineStepGlobals(tryCatch, objectField, made, numberField, number);
    v8::Local<v8::Function> function = compiledFunction(func);
    // The receiver is the context's global proxy, which _global holds.
    callFunction(function, _global.Get(_isolate), 0, nullptr, 0, tryCatch);
    return 0;
}

struct V8Scope::GlobalsStepRun {
    // What every step defines its globals with, the same for the whole run.
    v8::Local<v8::Context> ctx;
    v8::Local<v8::Object> global;
    v8::Local<v8::String> objectName;
    v8::Local<v8::String> numberName;
    const Scope::GlobalsStep* next;
    std::exception_ptr failure;
};

void V8Scope::nextGlobalsStep(const v8::FunctionCallbackInfo<v8::Value>& info) {
    V8Scope* const scope = fromIsolate(info.GetIsolate());
    GlobalsStepRun* const run = scope->_globalsStepRun;
    // Outside its run the function has no step to take.
    if (!run) {
        info.GetReturnValue().Set(false);
        return;
    }
    // Crossed as every native function of the binding is crossed.
    if (!scope->enterNative())
        return;
    bool more = false;
    try {
        BSONObj doc;
        double number = 0;
        more = (*run->next)(doc, number);
        if (more) {
            const v8::Local<v8::Object> made = scope->bsonObjectToJs(doc, true);
            v8::TryCatch tryCatch(scope->_isolate);
            scope->defineStepGlobals(tryCatch, run->ctx, run->global, run->objectName, made, run->numberName, number);
        }
    } catch (...) {
        run->failure = std::current_exception();
        more = false;
    }
    if (!scope->leaveNative())
        return;
    info.GetReturnValue().Set(more);
}

int V8Scope::invokeWithEachGlobals(ScriptingFunction func, const char* objectField, const char* numberField,
                                   const GlobalsStep& next) {
    const bool compiled = func >= 1 && func <= _compiledFunctions.size() && !_compiledFunctions[func - 1].IsEmpty();
    if (!compiled || ScriptEngine::effectiveTimeLimit(0) != 0)
        return Scope::invokeWithEachGlobals(func, objectField, numberField, next);
    Entry entry(this);
    const v8::Local<v8::Context> ctx = context();
    if (_globalsStep.IsEmpty())
        _globalsStep.Reset(_isolate, v8::Function::New(ctx, nextGlobalsStep).ToLocalChecked());
    v8::Local<v8::Value> argv[] = {_globalsStep.Get(_isolate), compiledFunction(func), _global.Get(_isolate)};
    GlobalsStepRun run{ctx,
                       _globalObject.Get(_isolate),
                       withGlobalsName(0, objectField),
                       withGlobalsName(1, numberField),
                       &next,
                       nullptr};
    struct RunningSteps {
        RunningSteps(GlobalsStepRun*& running, GlobalsStepRun* run)
            : _running(running), _outer(std::exchange(running, run)) {}
        ~RunningSteps() {
            _running = _outer;
        }
        GlobalsStepRun*& _running;
        GlobalsStepRun* const _outer;
    };
    v8::TryCatch tryCatch(_isolate);
    try {
        const RunningSteps running(_globalsStepRun, &run);
        callFunction(_globalsStepCaller.Get(_isolate), v8::Undefined(_isolate), 3, argv, 0, tryCatch);
    } catch (...) {
        if (run.failure)
            std::rethrow_exception(run.failure);
        throw;
    }
    if (run.failure)
        std::rethrow_exception(run.failure);
    return 0;
}

void V8Scope::installEachCaller() {
    constexpr const char* kEachCallerMaker =
        "(function(apply, noArguments, stop) {"
        "  return function(f, receivers) {"
        "    var calls = 0;"
        "    while (calls < receivers.length) {"
        "      apply(f, receivers[calls++], noArguments);"
        "      if (stop[0] !== 0)"
        "        break;"
        "    }"
        "    return calls;"
        "  };"
        "})";
    v8::Local<v8::ArrayBuffer> stopBuffer = v8::ArrayBuffer::New(_isolate, sizeof(std::int32_t));
    _eachStopWord = stopBuffer->GetBackingStore();
    _eachCaller.Reset(_isolate, madeCaller(kEachCallerMaker, v8::Int32Array::New(stopBuffer, 0, 1)));

    // invokeWithEachGlobals's loop. Strict, so that no script reaches the
    // native step function through the arguments of its caller; each call
    // has the receiver a call of the plain road has, the context's global
    // proxy, whether the function is strict or not.
    constexpr const char* kStepCallerMaker =
        "(function(apply, noArguments) {"
        "  'use strict';"
        "  return function(next, f, receiver) {"
        "    while (next())"
        "      apply(f, receiver, noArguments);"
        "  };"
        "})";
    _globalsStepCaller.Reset(_isolate, madeCaller(kStepCallerMaker, v8::Undefined(_isolate)));
}

v8::Local<v8::Function> V8Scope::madeCaller(const char* makerSource, v8::Local<v8::Value> extra) {
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Value> maker =
        v8::Script::Compile(ctx, v8String(makerSource)).ToLocalChecked()->Run(ctx).ToLocalChecked();
    v8::Local<v8::Value> reflect = ctx->Global()->Get(ctx, literalString("Reflect")).ToLocalChecked();
    verify(reflect->IsObject());
    v8::Local<v8::Value> apply = reflect.As<v8::Object>()->Get(ctx, literalString("apply")).ToLocalChecked();
    verify(maker->IsFunction() && apply->IsFunction());
    v8::Local<v8::Array> noArguments = v8::Array::New(_isolate, 0);
    noArguments->SetIntegrityLevel(ctx, v8::IntegrityLevel::kFrozen).Check();
    v8::Local<v8::Value> makerArguments[] = {apply, noArguments, extra};
    v8::Local<v8::Value> caller =
        maker.As<v8::Function>()->Call(ctx, v8::Undefined(_isolate), 3, makerArguments).ToLocalChecked();
    verify(caller->IsFunction());
    return caller.As<v8::Function>();
}

std::size_t V8Scope::invokeOnEach(ScriptingFunction func, const BSONObj* receivers, std::size_t count) {
    if (count == 0)
        return 0;
    Entry entry(this);
    v8::Local<v8::Function> function = compiledFunction(func);
    v8::TryCatch tryCatch(_isolate);
    std::vector<v8::Local<v8::Value>> converted;
    converted.reserve(count);
    converted.push_back(bsonObjectToJs(receivers[0], false));
    for (std::size_t i = 1; i < count; ++i) {
        // A receiver that cannot be converted fails when the calls before it
        // have run, as in a sequence of invokes: the caller comes back to it.
        try {
            converted.push_back(bsonObjectToJs(receivers[i], false));
        } catch (const std::exception&) {
            tryCatch.Reset();
            break;
        }
    }
    static_cast<std::int32_t*>(_eachStopWord->Data())[0] = 0;
    v8::Local<v8::Value> argv[] = {function,
                                   v8::Array::New(_isolate, converted.data(), converted.size())};
    v8::Local<v8::Value> calls =
        callFunction(_eachCaller.Get(_isolate), v8::Undefined(_isolate), 2, argv, 0, tryCatch);
    verify(calls->IsUint32());
    return calls.As<v8::Uint32>()->Value();
}

void V8Scope::invokeOnEachGroup(ScriptingFunction func, const TupleGroup* groups, std::size_t count,
                                const std::function<void(std::size_t)>& afterEach) {
    if (count == 0)
        return;
    Entry entry(this);
    v8::Local<v8::Function> function = compiledFunction(func);
    v8::Local<v8::Value> receiver = context()->Global();
    v8::Local<v8::String> returnValueName = _returnValueName.Get(_isolate);
    for (std::size_t i = 0; i < count; ++i) {
        const TupleGroup& group = groups[i];
        // The next group's tuples, and the list of the group after it, are
        // on their way while this one is called.
        if (i + 2 < count)
            __builtin_prefetch(groups[i + 2].tuples);
        if (i + 1 < count)
            for (std::size_t t = 0; t < groups[i + 1].count; ++t)
                __builtin_prefetch(groups[i + 1].tuples[t].bytes());
        v8::HandleScope handles(_isolate);
        v8::TryCatch tryCatch(_isolate);
        v8::Local<v8::Value> key = bsonElementToJs(group.tuples[0].firstElement(), false);
        v8::Local<v8::Value> argv[] = {key, tupleValuesToJs(group)};
        v8::Local<v8::Value> result = callFunction(function, receiver, 2, argv, 0, tryCatch);
        noteNativeReturn(result);
        const bool defined = setGlobal(returnValueName, result);
        struct DefinedReturnValue {
            explicit DefinedReturnValue(V8Scope* scope, v8::Local<v8::Value> value) : _scope(scope) {
                _scope->_definedReturnValue = value;
            }
            ~DefinedReturnValue() {
                _scope->_definedReturnValue.Clear();
            }
            V8Scope* const _scope;
        };
        const DefinedReturnValue kept(this, defined && !result->IsObject() ? result : v8::Local<v8::Value>());
        afterEach(i);
    }
}

void V8Scope::stopInvokeOnEach() {
    // The plain sequence of the base scope stops too.
    Scope::stopInvokeOnEach();
    static_cast<std::int32_t*>(_eachStopWord->Data())[0] = 1;
}

void V8Scope::predicateGlobalsFor(ScriptingFunction func, const BSONObj& doc) {
    if (func <= _predicateReadsGlobals.size() && _predicateReadsGlobals[func - 1]) {
        setGlobal(_objName.Get(_isolate), bsonObjectToJs(doc, true));
        setGlobal(_fullObjectName.Get(_isolate), v8::True(_isolate));
        return;
    }
    // Most predicates read only their receiver: the read-only object of
    // "obj" is made when a script first reads it, and a global left as it
    // was is not defined again. A definition that fails (the property made
    // non-configurable) leaves the global as it was, and so the document
    // its object would read.
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Object> global = _globalObject.Get(_isolate);
    v8::Local<v8::String> objName = _objName.Get(_isolate);
    if (holdsLazyGlobal(ctx, global, objName) || defineLazyGlobal(ctx, global, objName, readPredicateObject))
        _predicateDocument = doc;
    v8::Local<v8::String> fullObjectName = _fullObjectName.Get(_isolate);
    if (!holdsLazyGlobal(ctx, global, fullObjectName))
        (void)defineLazyGlobal(ctx, global, fullObjectName, readPredicateFullObject);
    _predicateGlobalMade = false;
}

bool V8Scope::holdsLazyGlobal(v8::Local<v8::Context> ctx, v8::Local<v8::Object> global, v8::Local<v8::String> name) {
    return !_predicateGlobalMade && global->HasRealNamedCallbackProperty(ctx, name).FromMaybe(false);
}

bool V8Scope::defineLazyGlobal(v8::Local<v8::Context> ctx, v8::Local<v8::Object> global, v8::Local<v8::String> name,
                               v8::AccessorNameGetterCallback read) {
    // What a refused definition throws is not the predicate's failure.
    v8::TryCatch tryCatch(_isolate);
    return global->SetLazyDataProperty(ctx, name, read).FromMaybe(false);
}

void V8Scope::notePredicateGlobalRead() {
    _predicateGlobalMade = true;
    if (_runningPredicate == 0)
        return;
    if (_predicateReadsGlobals.size() < _runningPredicate)
        _predicateReadsGlobals.resize(_runningPredicate);
    _predicateReadsGlobals[_runningPredicate - 1] = true;
}

void V8Scope::readPredicateObject(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
    V8Scope* scope = fromIsolate(info.GetIsolate());
    // No exception may cross the engine's frames: a failure is the
    // script's.
    try {
        scope->notePredicateGlobalRead();
        info.GetReturnValue().Set(scope->bsonObjectToJs(scope->_predicateDocument, true));
    } catch (const DBException& e) {
        scope->throwError(e.toString());
    } catch (...) {
        scope->throwError("error getting property obj");
    }
}

void V8Scope::readPredicateFullObject(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
    V8Scope* scope = fromIsolate(info.GetIsolate());
    try {
        scope->notePredicateGlobalRead();
        info.GetReturnValue().Set(true);
    } catch (...) {
        scope->throwError("error getting property fullObject");
    }
}

void V8Scope::localConnect(const char* dbName) {
    {
        Entry entry(this);
        uassert(12510, "externalSetup already called, can't call localConnect", _connectState != 2);
        if (_connectState == 1) {
            uassert(12511, "localConnect previously called with name " + _localDBName, _localDBName == dbName);
            return;
        }
        installDBAccess();
        // Server-side scopes get no "load": it would run any file the server
        // can read on behalf of whoever sends the script.
        installConnection(true);
        execCoreFiles();
        connectLocalDatabase(dbName);
        removeShellTestSupport();
        noteBuiltinGlobals();
        _connectState = 1;
        _localDBName = dbName;
    }
    loadStored(false);
}

void V8Scope::externalSetup() {
    Entry entry(this);
    if (_connectState == 2)
        return;
    uassert(12512, "localConnect already called, can't call externalSetup", _connectState != 1);
    installDBAccess();
    injectV8Function("load", loadCallback);
    installScriptThreadInjectors(*this);
    installConnection(false);
    execCoreFiles();
    noteBuiltinGlobals();
    _connectState = 2;
}

void V8Scope::gc() {
    // Asked for from outside a script too: the collection holds the
    // isolate as every other use of it does.
    Entry entry(this);
    // The holders of the open group go with their objects too.
    closeHolderGroup();
    _isolate->LowMemoryNotification();
}

std::string V8Scope::getString(const char* field) {
    Entry entry(this);
    // A conversion that throws in the script answers as for undefined.
    v8::TryCatch tryCatch(_isolate);
    return toUtf8(getGlobal(field));
}

bool V8Scope::getBoolean(const char* field) {
    Entry entry(this);
    // A conversion that throws in the script answers as for undefined.
    v8::TryCatch tryCatch(_isolate);
    return getGlobal(field)->BooleanValue(_isolate);
}

double V8Scope::getNumber(const char* field) {
    Entry entry(this);
    // A conversion that throws in the script answers as for undefined.
    v8::TryCatch tryCatch(_isolate);
    return getGlobal(field)->NumberValue(context()).FromMaybe(0);
}

int V8Scope::getNumberInt(const char* field) {
    Entry entry(this);
    // A conversion that throws in the script answers as for undefined.
    v8::TryCatch tryCatch(_isolate);
    return getGlobal(field)->Int32Value(context()).FromMaybe(0);
}

long long V8Scope::getNumberLongLong(const char* field) {
    Entry entry(this);
    // A conversion that throws in the script answers as for undefined.
    v8::TryCatch tryCatch(_isolate);
    return getGlobal(field)->IntegerValue(context()).FromMaybe(0);
}

void V8Scope::setNumber(const char* field, double value) {
    Entry entry(this);
    setGlobal(field, v8::Number::New(_isolate, value));
}

void V8Scope::setString(const char* field, StringData value) {
    Entry entry(this);
    setGlobal(field, v8String(value));
}

void V8Scope::setBoolean(const char* field, bool value) {
    Entry entry(this);
    setGlobal(field, v8::Boolean::New(_isolate, value));
}

void V8Scope::rename(const char* from, const char* to) {
    Entry entry(this);
    const v8::Local<v8::Value> value = getGlobal(from);
    setGlobal(to, value);
    setGlobal(from, v8::Undefined(_isolate));
}

}  // namespace telvo
