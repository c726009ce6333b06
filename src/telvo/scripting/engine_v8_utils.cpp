// The global utility functions of every V8 scope: hex_md5, version and
// sleep, native functions that take their arguments as one document.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/md5.h"
#include "telvo/scripting/engine_v8.h"
#include "telvo/scripting/script_cpu_profiler.h"
#include "telvo/util/version.h"

namespace telvo {

namespace {

// A wait of this length or more has no end but a kill.
constexpr double kEndlessSleepMillis = 4294967295.0;

BSONObj hexMd5Native(const BSONObj& args, void*) {
    const BSONElement text = args.firstElement();
    uassert(10261, "hex_md5 takes a single string argument -- hex_md5(string)",
            args.nFields() == 1 && text.type() == String);
    // The text is taken as a C string: the digest stops at its first NUL.
    const char* bytes = text.valuestr();
    md5digest digest;
    MD5State state;
    md5Init(&state);
    md5Append(&state, bytes, static_cast<int>(std::strlen(bytes)));
    md5Finish(&state, digest);
    BSONObjBuilder result;
    result.append("", digestToHex(digest));
    return result.obj();
}

BSONObj versionNative(const BSONObj&, void*) {
    BSONObjBuilder result;
    result.append("", releaseVersion);
    return result.obj();
}

// sleep(milliseconds): the scope's thread waits that long, truncated to whole
// milliseconds, or until the scope is killed. A negative or non-finite
// duration is refused rather than taken as an endless wait.
BSONObj sleepNative(const BSONObj& args, void* data) {
    const BSONElement duration = args.firstElement();
    uassert(16259, "sleep takes a single numeric argument -- sleep(milliseconds)",
            args.nFields() == 1 &&
                (duration.type() == NumberDouble || duration.type() == NumberInt || duration.type() == NumberLong));
    const double millis = duration.type() == NumberLong ? static_cast<double>(duration.numberLong())
                                                        : duration.numberDouble();
    uassert(16259, "sleep takes a non-negative, finite number of milliseconds -- sleep(milliseconds)",
            std::isfinite(millis) && millis >= 0);
    static_cast<V8Scope*>(data)->sleepUnlessKilled(static_cast<long long>(std::min(millis, kEndlessSleepMillis)));
    return BSONObj();
}

}  // namespace

void V8Scope::installGlobalUtils() {
    injectNative("hex_md5", hexMd5Native);
    injectNative("version", versionNative);
    injectNative("sleep", sleepNative, this);
}

bool V8Scope::sleepUnlessKilled(long long millis) {
    mutex::Guard lk(_interruptLock);
    _sleeping = true;
    const auto killed = [this] { return _killPending.load() || ScriptEngine::interrupted(); };
    if (millis >= static_cast<long long>(kEndlessSleepMillis))
        _killSignal.wait(lk.underlying(), killed);
    else
        _killSignal.wait_for(lk.underlying(), std::chrono::milliseconds(millis), killed);
    _sleeping = false;
    return !killed();
}

bool V8Scope::isSleeping() const {
    mutex::Guard lk(_interruptLock);
    return _sleeping;
}

ScriptCpuProfiler& V8Scope::cpuProfiler() {
    if (!_cpuProfiler)
        _cpuProfiler = std::make_unique<ScriptCpuProfiler>(_isolate);
    return *_cpuProfiler;
}

void V8Scope::injectScriptFunction(const char* field, V8Function callback) {
    Entry entry(this);
    injectV8Function(field, callback);
}

}  // namespace telvo
