// ScriptCpuProfiler: named CPU profiles of one scope's scripts over V8's
// sampling profiler, each finished profile read back as a document tree.
//
// One per V8Scope, used on the scope's thread inside its entry sequence. The
// engine's profiler is made at the first start and disposed, with every
// stored profile, when the profiler goes (before the scope's isolate does).
// Names are unique: the first profile stopped under a name stays.
#pragma once

#include <v8-profiler.h>
#include <v8.h>

#include <map>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class V8Scope;

class ScriptCpuProfiler {
public:
    explicit ScriptCpuProfiler(v8::Isolate* isolate) : _isolate(isolate) {}
    ~ScriptCpuProfiler();

    ScriptCpuProfiler(const ScriptCpuProfiler&) = delete;
    ScriptCpuProfiler& operator=(const ScriptCpuProfiler&) = delete;

    void start(v8::Local<v8::String> name);
    void stop(v8::Local<v8::String> name);
    // An array document: empty when nothing is stored under name, else one
    // element, the document of the profile's top-down root: "Function",
    // "Source", "Line", "SelfTime" and "TotalTime" (milliseconds), and
    // "Children" when the node has any.
    BSONObj fetch(const std::string& name) const;

private:
    v8::Isolate* const _isolate;
    v8::CpuProfiler* _profiler = nullptr;
    std::map<std::string, v8::CpuProfile*> _profiles;
};

// The script-argument callbacks over a scope's profiler; no scope installs
// them on its own.
v8::Local<v8::Value> startCpuProfilerCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args);
v8::Local<v8::Value> stopCpuProfilerCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args);
v8::Local<v8::Value> getCpuProfileCallback(V8Scope* scope, const v8::FunctionCallbackInfo<v8::Value>& args);

}  // namespace telvo
