// The cost of the script road.
//
// A query with $where "this.a > 5" over a collection of 100,000 documents
// beside the query {a: {$gt: 5}} over the same collection (no index on a, so
// both scan every document and answer the same 40,000): what running a
// script per document costs over the matcher.
//
// The same query with the predicate as code with a scope of three fields,
// which become globals before every document.
//
// A scope's predicate call per document (invokePredicate, what $where runs
// for each document) over 100,000 documents held in memory, beside a bare V8
// call per document of the same predicate with a plain object of the
// document's three fields as its receiver: what the scope adds per document
// to what V8 itself needs. The scope's calls are timed alone, each entering
// the engine, and inside one run of calls (CallRun), as a query's batch
// makes them.
//
// A scope's invoke of a small function, per call (the entry sequence, the
// argument converted in, the result kept as a global), beside calling the
// same compiled function in a bare V8 isolate with a number argument: what
// the scope interface adds to a call into V8.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_authorization.h"
#include "bench_client.h"
#include "bench_data_directory.h"
#include "bench_initializers.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/call_run.h"
#include "telvo/scripting/engine_v8.h"

namespace telvo {
namespace {

constexpr int kScriptBenchDocuments = 100000;
constexpr int kScriptBenchMatches = 40000;
constexpr const char* kScriptBenchNs = "scriptbench.c";
constexpr const char* kSmallFunction = "function (x) { return x + 1; }";

void ensureScriptBenchCollection() {
    static const bool filled = [] {
        Client::WriteContext context(kScriptBenchNs);
        Database* db = context.ctx().db();
        massert(0, "drop", db->dropCollection(kScriptBenchNs).isOK());
        Collection* collection = db->createCollection(kScriptBenchNs);
        for (int i = 0; i < kScriptBenchDocuments; ++i) {
            BSONObjBuilder document;
            document.append("_id", i);
            document.append("a", i % 10);
            document.append("name", "doc-" + std::to_string(i));
            massert(0, "insert", collection->insertDocument(document.obj(), false).isOK());
        }
        return true;
    }();
    (void)filled;
}

void runScriptBenchQuery(benchmark::State& state, const BSONObj& query) {
    ensureBenchInitializers();
    benchAuthorizationManager();
    ScriptEngine::setup();
    BenchClient client("scriptbench");
    UsingDataDirectory directory;
    ensureScriptBenchCollection();
    DBDirectClient direct(DirectPrivilege::kInternal);
    for (auto _ : state) {
        std::unique_ptr<DBClientCursor> cursor = direct.query(kScriptBenchNs, Query(query));
        massert(0, "cursor", cursor.get());
        int matched = 0;
        while (cursor->more()) {
            const BSONObj doc = cursor->next();
            massert(0, doc.toString(), doc.getField("$err").eoo());
            ++matched;
        }
        massert(0, "matched " + std::to_string(matched), matched == kScriptBenchMatches);
    }
    state.SetItemsProcessed(state.iterations() * kScriptBenchDocuments);
}

void BM_QueryWhereScript(benchmark::State& state) {
    runScriptBenchQuery(state, BSONObjBuilder().append("$where", "this.a > 5").obj());
}
BENCHMARK(BM_QueryWhereScript)->Unit(benchmark::kMillisecond);

// The same test as code with a scope, whose fields become globals before
// every document.
void BM_QueryWhereCodeWithScope(benchmark::State& state) {
    const BSONObj limits = BSONObjBuilder().append("low", 5).append("high", 10).append("label", "a").obj();
    runScriptBenchQuery(state, BSONObjBuilder().appendCodeWScope("$where", "this.a > low", limits).obj());
}
BENCHMARK(BM_QueryWhereCodeWithScope)->Unit(benchmark::kMillisecond);

void BM_QueryMatcherGreaterThan(benchmark::State& state) {
    runScriptBenchQuery(state, BSONObjBuilder().append("a", BSONObjBuilder().append("$gt", 5).obj()).obj());
}
BENCHMARK(BM_QueryMatcherGreaterThan)->Unit(benchmark::kMillisecond);

void BM_ScopeInvokeSmallFunction(benchmark::State& state) {
    ScriptEngine::setup();
    std::unique_ptr<Scope> scope = globalScriptEngine->newScope();
    const ScriptingFunction function = scope->createFunction(kSmallFunction);
    const BSONObj args = BSONObjBuilder().append("0", 41).obj();
    for (auto _ : state) {
        scope->invoke(function, &args, nullptr);
        benchmark::DoNotOptimize(function);
    }
    massert(0, "result", scope->getNumber("__returnValue") == 42);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScopeInvokeSmallFunction);

// Runs body in an isolate of its own, entered once, with the function that
// code (a function expression) compiles to.
void inBareIsolate(const std::string& code,
                   const std::function<void(v8::Isolate*, v8::Local<v8::Context>, v8::Local<v8::Function>)>& body) {
    initializeV8Platform();
    std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = allocator.get();
    v8::Isolate* isolate = v8::Isolate::New(params);
    {
        v8::Locker locker(isolate);
        v8::Isolate::Scope isolateScope(isolate);
        v8::HandleScope handles(isolate);
        v8::Local<v8::Context> ctx = v8::Context::New(isolate);
        v8::Context::Scope contextScope(ctx);
        const std::string expression = "(" + code + ")";
        v8::Local<v8::Script> script =
            v8::Script::Compile(ctx, v8::String::NewFromUtf8(isolate, expression.c_str()).ToLocalChecked())
                .ToLocalChecked();
        body(isolate, ctx, script->Run(ctx).ToLocalChecked().As<v8::Function>());
    }
    isolate->Dispose();
}

// The anchor: the same function compiled in an isolate of its own and called
// with a handle scope per call, the isolate entered once.
void BM_BareV8CallSmallFunction(benchmark::State& state) {
    inBareIsolate(kSmallFunction, [&](v8::Isolate* isolate, v8::Local<v8::Context> ctx,
                                      v8::Local<v8::Function> function) {
        double last = 0;
        for (auto _ : state) {
            v8::HandleScope perCall(isolate);
            v8::Local<v8::Value> argv[] = {v8::Number::New(isolate, 41)};
            last = function->Call(ctx, ctx->Global(), 1, argv).ToLocalChecked()->NumberValue(ctx).FromJust();
            benchmark::DoNotOptimize(last);
        }
        massert(0, "result", last == 42);
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareV8CallSmallFunction);

constexpr const char* kWherePredicate = "this.a > 5";

// The documents of the scan, in memory.
const std::vector<BSONObj>& scriptBenchDocuments() {
    static const std::vector<BSONObj> documents = [] {
        std::vector<BSONObj> made;
        made.reserve(kScriptBenchDocuments);
        for (int i = 0; i < kScriptBenchDocuments; ++i)
            made.push_back(BSONObjBuilder()
                               .append("_id", i)
                               .append("a", i % 10)
                               .append("name", "doc-" + std::to_string(i))
                               .obj());
        return made;
    }();
    return documents;
}

void runScopePredicatePerDocument(benchmark::State& state) {
    ScriptEngine::setup();
    std::unique_ptr<Scope> scope = globalScriptEngine->newScope();
    const ScriptingFunction function = scope->createFunction(kWherePredicate);
    const std::vector<BSONObj>& documents = scriptBenchDocuments();
    for (auto _ : state) {
        int matched = 0;
        for (const BSONObj& doc : documents)
            matched += scope->invokePredicate(function, doc, 60000) ? 1 : 0;
        massert(0, "matched " + std::to_string(matched), matched == kScriptBenchMatches);
    }
    state.SetItemsProcessed(state.iterations() * kScriptBenchDocuments);
}

void BM_ScopePredicatePerDocument(benchmark::State& state) {
    runScopePredicatePerDocument(state);
}
BENCHMARK(BM_ScopePredicatePerDocument)->Unit(benchmark::kMillisecond);

void BM_ScopePredicatePerDocumentInRun(benchmark::State& state) {
    const CallRun run;
    runScopePredicatePerDocument(state);
}
BENCHMARK(BM_ScopePredicatePerDocumentInRun)->Unit(benchmark::kMillisecond);

// The anchor: per document a handle scope, a plain object with the
// document's fields and a call of the compiled predicate with it as the
// receiver, the isolate entered once.
void BM_BareV8PredicatePerDocument(benchmark::State& state) {
    const std::string code = std::string("function () { return ") + kWherePredicate + "; }";
    inBareIsolate(code, [&](v8::Isolate* isolate, v8::Local<v8::Context> ctx, v8::Local<v8::Function> function) {
        v8::Local<v8::String> idName = v8::String::NewFromUtf8Literal(isolate, "_id", v8::NewStringType::kInternalized);
        v8::Local<v8::String> aName = v8::String::NewFromUtf8Literal(isolate, "a", v8::NewStringType::kInternalized);
        v8::Local<v8::String> nameName =
            v8::String::NewFromUtf8Literal(isolate, "name", v8::NewStringType::kInternalized);
        const std::vector<BSONObj>& documents = scriptBenchDocuments();
        for (auto _ : state) {
            int matched = 0;
            for (const BSONObj& doc : documents) {
                v8::HandleScope perDocument(isolate);
                v8::Local<v8::Object> receiver = v8::Object::New(isolate);
                BSONObjIterator fields(doc);
                receiver->Set(ctx, idName, v8::Number::New(isolate, fields.next().numberDouble())).Check();
                receiver->Set(ctx, aName, v8::Number::New(isolate, fields.next().numberDouble())).Check();
                const BSONElement name = fields.next();
                receiver
                    ->Set(ctx, nameName,
                          v8::String::NewFromUtf8(isolate, name.valuestr(), v8::NewStringType::kNormal,
                                                  name.valuestrsize() - 1)
                              .ToLocalChecked())
                    .Check();
                matched += function->Call(ctx, receiver, 0, nullptr).ToLocalChecked()->BooleanValue(isolate) ? 1 : 0;
            }
            massert(0, "matched " + std::to_string(matched), matched == kScriptBenchMatches);
        }
    });
    state.SetItemsProcessed(state.iterations() * kScriptBenchDocuments);
}
BENCHMARK(BM_BareV8PredicatePerDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo
