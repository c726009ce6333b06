// Proves that the V8 of the project-local libnode links and runs: the
// process's platform, one isolate, one context, one script.

#include <gtest/gtest.h>

#include <v8.h>

#include "telvo/scripting/engine_v8.h"

namespace {

TEST(V8Embedding, RunsAScriptInAFreshContext) {
    telvo::initializeV8Platform();
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = v8::ArrayBuffer::Allocator::NewDefaultAllocator();
    v8::Isolate* isolate = v8::Isolate::New(params);
    int result = 0;
    {
        v8::Isolate::Scope isolateScope(isolate);
        v8::HandleScope handleScope(isolate);
        v8::Local<v8::Context> context = v8::Context::New(isolate);
        v8::Context::Scope contextScope(context);
        v8::Local<v8::String> source =
            v8::String::NewFromUtf8Literal(isolate, "6*7");
        v8::Local<v8::Script> script =
            v8::Script::Compile(context, source).ToLocalChecked();
        result = script->Run(context).ToLocalChecked()->Int32Value(context).FromJust();
    }
    isolate->Dispose();
    delete params.array_buffer_allocator;

    EXPECT_EQ(42, result);
}

}  // namespace
