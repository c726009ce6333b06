// ScopeCache and PooledScope: the process's idle script scopes, lent by
// database and kind of work.
//
// ScriptEngine::getPooledScope takes an idle scope that served the same pool
// (the database name directly followed by the scope type) or makes a new
// one, and wraps it in a PooledScope; destroying the PooledScope offers the
// scope back. The cache keeps at most 10 idle scopes, the most recently
// returned first, and refuses a scope that was lent more than 10 times again,
// ended with an error or ran out of memory (which also empties the cache).
// A reused scope is reset and loses the globals that earlier users' scripts
// defined before it is lent again.
//
// Any thread may borrow and return scopes; the cache's mutex ("ScopeCache")
// covers each whole acquire and release. A borrowed scope belongs to the
// borrowing thread until its PooledScope is destroyed.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "telvo/foundation/mutex.h"
#include "telvo/scripting/engine.h"

namespace telvo {

class ScopeCache {
public:
    static constexpr std::size_t kMaxIdleScopes = 10;
    static constexpr int kMaxTimesUsed = 10;

    // A scope of that pool, reset for its next user; null when none is idle.
    std::shared_ptr<Scope> tryAcquire(const std::string& pool);
    void release(const std::string& pool, std::shared_ptr<Scope> scope);

    std::size_t idleCount();

private:
    struct ScopeAndPool {
        std::shared_ptr<Scope> scope;
        std::string pool;
    };

    std::deque<ScopeAndPool> _pools;
    mutex _mutex{"ScopeCache"};
};

// The process's one cache.
ScopeCache& scopeCache();

// A borrowed scope: every operation acts on the real scope, which returns to
// the cache when this object is destroyed.
class PooledScope final : public Scope {
public:
    PooledScope(const std::string& pool, std::shared_ptr<Scope> real);
    ~PooledScope() override;

    using Scope::invoke;

    void reset() override {
        _real->reset();
    }
    void init(const BSONObj* data) override {
        _real->init(data);
    }
    void localConnect(const char* dbName) override {
        _real->localConnect(dbName);
    }
    void externalSetup() override {
        _real->externalSetup();
    }
    void setLocalDB(const std::string& dbName) override {
        _real->setLocalDB(dbName);
    }
    BSONObj getObject(const char* field) override {
        return _real->getObject(field);
    }
    std::string getString(const char* field) override {
        return _real->getString(field);
    }
    bool getBoolean(const char* field) override {
        return _real->getBoolean(field);
    }
    double getNumber(const char* field) override {
        return _real->getNumber(field);
    }
    void setElement(const char* field, const BSONElement& e) override {
        _real->setElement(field, e);
    }
    void setNumber(const char* field, double value) override {
        _real->setNumber(field, value);
    }
    void setString(const char* field, StringData value) override {
        _real->setString(field, value);
    }
    void setObject(const char* field, const BSONObj& obj, bool readOnly = true) override {
        _real->setObject(field, obj, readOnly);
    }
    void setBoolean(const char* field, bool value) override {
        _real->setBoolean(field, value);
    }
    void setFunction(const char* field, const char* code) override {
        _real->setFunction(field, code);
    }
    int type(const char* field) override {
        return _real->type(field);
    }
    void append(BSONObjBuilder& builder, const char* fieldName, const char* scopeName) override {
        _real->append(builder, fieldName, scopeName);
    }
    void rename(const char* from, const char* to) override {
        _real->rename(from, to);
    }
    std::string getError() override {
        return _real->getError();
    }
    bool hasOutOfMemoryException() override {
        return _real->hasOutOfMemoryException();
    }
    bool isKillPending() const override {
        return _real->isKillPending();
    }
    void gc() override {
        _real->gc();
    }
    ScriptingFunction createFunction(const char* code) override {
        return _real->createFunction(code);
    }
    int invoke(ScriptingFunction func, const BSONObj* args, const BSONObj* recv, int timeoutMs = 0,
               bool ignoreReturn = false, bool readOnlyArgs = false, bool readOnlyRecv = false) override {
        return _real->invoke(func, args, recv, timeoutMs, ignoreReturn, readOnlyArgs, readOnlyRecv);
    }
    bool invokePredicate(ScriptingFunction func, const BSONObj& doc, int timeoutMs) override {
        return _real->invokePredicate(func, doc, timeoutMs);
    }
    int invokeWithGlobals(ScriptingFunction func, const char* objectField, const BSONObj& doc,
                          const char* numberField, double number) override {
        return _real->invokeWithGlobals(func, objectField, doc, numberField, number);
    }
    int invokeWithEachGlobals(ScriptingFunction func, const char* objectField, const char* numberField,
                              const GlobalsStep& next) override {
        return _real->invokeWithEachGlobals(func, objectField, numberField, next);
    }
    std::size_t invokeOnEach(ScriptingFunction func, const BSONObj* receivers, std::size_t count) override {
        return _real->invokeOnEach(func, receivers, count);
    }
    void stopInvokeOnEach() override {
        _real->stopInvokeOnEach();
    }
    void invokeOnEachGroup(ScriptingFunction func, const TupleGroup* groups, std::size_t count,
                           const std::function<void(std::size_t)>& afterEach) override {
        _real->invokeOnEachGroup(func, groups, count, afterEach);
    }
    void injectNative(const char* field, NativeFunction func, void* data = nullptr) override {
        _real->injectNative(field, func, data);
    }
    bool exec(StringData code, const std::string& name, bool printResult, bool reportError, bool assertOnError,
              int timeoutMs = 0) override {
        return _real->exec(code, name, printResult, reportError, assertOnError, timeoutMs);
    }
    bool execFile(const std::string& filename, bool printResult, bool reportError, int timeoutMs = 0) override {
        return _real->execFile(filename, printResult, reportError, timeoutMs);
    }
    void loadStored(bool ignoreNotConnected = false) override {
        _real->loadStored(ignoreNotConnected);
    }
    bool isLastReturnNativeFunction() const override {
        return _real->isLastReturnNativeFunction();
    }
    FunctionCacheMap& functionCache() override {
        return _real->functionCache();
    }
    ScriptingFunction createFunctionImpl(const char* code, ScriptingFunction functionNumber) override {
        return _real->createFunctionImpl(code, functionNumber);
    }
    void releaseRunHold() override {
        _real->releaseRunHold();
    }
    void clearUserGlobals() override {
        _real->clearUserGlobals();
    }

private:
    const std::string _pool;
    std::shared_ptr<Scope> _real;
};

}  // namespace telvo
