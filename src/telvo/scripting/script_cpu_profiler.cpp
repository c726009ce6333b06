/*
 * Lets scripts record V8 CPU profiles under a name and read them back as BSON call trees. The
 * callbacks check their argument and pass it to the calling scope's profiler: start begins
 * sampling, stop keeps the finished profile, and fetch returns an array holding the root node with
 * its children nested inside. Until a profile of that name has been stopped, fetch gives an empty
 * array.
 */
#include "telvo/scripting/script_cpu_profiler.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/scripting/engine_v8.h"

namespace telvo {

namespace {

std::string profileText(v8::Isolate* isolate, v8::Local<v8::String> text) {
    v8::String::Utf8Value utf8(isolate, text);
    // A failed conversion leaves a null pointer, which becomes empty text.
    return *utf8 ? std::string(*utf8, utf8.length()) : std::string();
}

unsigned subtreeHits(const v8::CpuProfileNode* node) {
    unsigned hits = node->GetHitCount();
    for (int i = 0; i < node->GetChildrenCount(); ++i)
        hits += subtreeHits(node->GetChild(i));
    return hits;
}

void appendProfileNode(v8::Isolate* isolate, BSONArrayBuilder& parent, const v8::CpuProfileNode* node,
                       double millisPerSample) {
    if (!node)
        return;
    BSONObjBuilder doc;
    doc.append("Function", profileText(isolate, node->GetFunctionName()));
    doc.append("Source", profileText(isolate, node->GetScriptResourceName()));
    doc.append("Line", node->GetLineNumber());
    doc.append("SelfTime", node->GetHitCount() * millisPerSample);
    // At 1.5 ms a sample, a node with 2 hits of its own and leaf children with 3 and 5 gets
    // SelfTime 3 and TotalTime 15.
    doc.append("TotalTime", subtreeHits(node) * millisPerSample);
    if (node->GetChildrenCount() > 0) {
        BSONArrayBuilder children(doc.subarrayStart("Children"));
        for (int i = 0; i < node->GetChildrenCount(); ++i)
            appendProfileNode(isolate, children, node->GetChild(i), millisPerSample);
        // The children are written into doc's own buffer, so their array must be closed before
        // doc.obj().
        children.done();
    }
    parent.append(doc.obj());
}

std::string profileNameArgument(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args,
                                const char* message) {
    if (args.Length() != 1 || !args[0]->IsString())
        throw std::invalid_argument(message);
    v8::String::Utf8Value name(scope->isolate(), args[0]);
    return std::string(*name, name.length());
}

}  // namespace

ScriptCpuProfiler::~ScriptCpuProfiler() {
    // V8 deletes a profile through its profiler, so the profiles go before Dispose.
    for (auto& [name, profile] : _profiles)
        profile->Delete();
    if (_profiler)
        _profiler->Dispose();
}

void ScriptCpuProfiler::start(v8::Local<v8::String> name) {
    if (!_profiler)
        _profiler = v8::CpuProfiler::New(_isolate);
    // true keeps the samples; without them GetSamplesCount is 0 and fetch would report zero times.
    _profiler->StartProfiling(name, true);
}

void ScriptCpuProfiler::stop(v8::Local<v8::String> name) {
    if (!_profiler)
        return;
    v8::CpuProfile* profile = _profiler->StopProfiling(name);
    if (!profile)
        return;
    // The first profile kept under a name stays; a later one does not enter the map and is freed
    // here.
    if (!_profiles.emplace(profileText(_isolate, name), profile).second)
        profile->Delete();
}

BSONObj ScriptCpuProfiler::fetch(const std::string& name) const {
    BSONArrayBuilder result;
    auto found = _profiles.find(name);
    if (found != _profiles.end() && found->second) {
        const v8::CpuProfile* profile = found->second;
        // V8 reports samples, not times: each sample stands for an equal
        // share of the profile's duration.
        const int samples = profile->GetSamplesCount();
        // V8 gives microseconds: 6000 over 4 samples makes 1.5 ms each. No samples gives 0 instead
        // of a division by zero.
        const double millisPerSample =
            samples > 0 ? static_cast<double>(profile->GetEndTime() - profile->GetStartTime()) / 1000.0 / samples : 0;
        appendProfileNode(_isolate, result, profile->GetTopDownRoot(), millisPerSample);
    }
    return result.arr();
}

v8::Local<v8::Value> startCpuProfilerCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
    // Called for its check alone: the As<v8::String> cast below needs a string.
    profileNameArgument(scope, args, "startCpuProfiler takes a string argument");
    scope->cpuProfiler().start(args[0].As<v8::String>());
    return v8::Undefined(scope->isolate());
}

v8::Local<v8::Value> stopCpuProfilerCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
    profileNameArgument(scope, args, "stopCpuProfiler takes a string argument");
    scope->cpuProfiler().stop(args[0].As<v8::String>());
    return v8::Undefined(scope->isolate());
}

v8::Local<v8::Value> getCpuProfileCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args) {
    const std::string name = profileNameArgument(scope, args, "getCpuProfile takes a string argument");
    BSONObjBuilder holder;
    holder.appendArray("", scope->cpuProfiler().fetch(name));
    // Keeps the bytes alive that the element handed to bsonElementToJs points into.
    const BSONObj wrapped = holder.obj();
    return scope->bsonElementToJs(wrapped.firstElement(), false);
}

}  // namespace telvo
