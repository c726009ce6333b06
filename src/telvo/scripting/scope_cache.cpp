#include "telvo/scripting/scope_cache.h"

#include "telvo/logger/log.h"

namespace telvo {

ScopeCache& scopeCache() {
    // Never destroyed: scopes still idle at exit go with the process.
    static ScopeCache* const cache = new ScopeCache();
    return *cache;
}

// The cache's mutex is held only while the list changes: a scope is reset,
// cleared and destroyed outside it, since those take the scope's engine
// lock, which a running script holds while it takes database locks.
std::shared_ptr<Scope> ScopeCache::tryAcquire(const std::string& pool) {
    std::shared_ptr<Scope> scope;
    {
        mutex::Guard lk(_mutex);
        for (auto it = _pools.begin(); it != _pools.end(); ++it) {
            if (it->pool != pool)
                continue;
            scope = std::move(it->scope);
            _pools.erase(it);
            break;
        }
    }
    if (!scope)
        return nullptr;
    scope->incTimesUsed();
    scope->reset();
    // The next user must not see what earlier users' scripts left behind.
    scope->clearUserGlobals();
    return scope;
}

void ScopeCache::release(const std::string& pool, std::shared_ptr<Scope> scope) {
    std::deque<ScopeAndPool> dropped;
    if (scope->hasOutOfMemoryException()) {
        log() << "Clearing all idle JS contexts due to out of memory";
        mutex::Guard lk(_mutex);
        dropped.swap(_pools);
        return;
    }
    if (scope->timesUsed() > kMaxTimesUsed)
        return;
    if (!scope->getError().empty())
        return;
    mutex::Guard lk(_mutex);
    if (_pools.size() >= kMaxIdleScopes) {
        dropped.push_back(std::move(_pools.back()));
        _pools.pop_back();
    }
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
