#include "telvo/scripting/scope_cache.h"

#include "telvo/logger/log.h"

namespace telvo {

ScopeCache& scopeCache() {
    // Never destroyed: scopes still idle at exit go with the process.
    static ScopeCache* const cache = new ScopeCache();
    return *cache;
}

std::shared_ptr<Scope> ScopeCache::tryAcquire(const std::string& pool) {
    mutex::Guard lk(_mutex);
    for (auto it = _pools.begin(); it != _pools.end(); ++it) {
        if (it->pool != pool)
            continue;
        std::shared_ptr<Scope> scope = std::move(it->scope);
        _pools.erase(it);
        scope->incTimesUsed();
        scope->reset();
        // The next user must not see what earlier users' scripts left behind.
        scope->clearUserGlobals();
        return scope;
    }
    return nullptr;
}

void ScopeCache::release(const std::string& pool, std::shared_ptr<Scope> scope) {
    mutex::Guard lk(_mutex);
    if (scope->hasOutOfMemoryException()) {
        log() << "Clearing all idle JS contexts due to out of memory";
        _pools.clear();
        return;
    }
    if (scope->timesUsed() > kMaxTimesUsed)
        return;
    if (!scope->getError().empty())
        return;
    if (_pools.size() >= kMaxIdleScopes)
        _pools.pop_back();
    _pools.push_front({std::move(scope), pool});
}

std::size_t ScopeCache::idleCount() {
    mutex::Guard lk(_mutex);
    return _pools.size();
}

PooledScope::PooledScope(const std::string& pool, std::shared_ptr<Scope> real)
    : _pool(pool), _real(std::move(real)) {
    _real->loadStored(true);
}

PooledScope::~PooledScope() {
    // The next borrower may be another thread: it must not wait for the end
    // of this thread's run.
    _real->releaseRunHold();
    scopeCache().release(_pool, std::move(_real));
}

std::unique_ptr<Scope> ScriptEngine::getPooledScope(const std::string& db, const std::string& scopeType) {
    const std::string pool = db + scopeType;
    std::shared_ptr<Scope> scope = scopeCache().tryAcquire(pool);
    if (!scope)
        scope = newScope();
    auto pooled = std::make_unique<PooledScope>(pool, std::move(scope));
    pooled->setLocalDB(db);
    pooled->loadStored(true);
    return pooled;
}

}  // namespace telvo
