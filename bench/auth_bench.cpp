// Authorization on the request path: every request of an authenticated
// connection asks its session whether the users' roles grant the
// privilege, so the check is measured with 1, 10 and 100 roles beside a
// std::unordered_set lookup of the same privilege strings (one key, and the
// keys of every pattern that covers the namespace checked); and every
// authentication and user refresh goes through the manager's user cache,
// measured under 8 threads beside a std::shared_mutex-guarded
// std::unordered_map.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bench_client.h"
#include "bench_initializers.h"
#include "telvo/bson/json.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/user.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

const BSONObj kNoWriteConcern;

std::string databaseOfRole(int role) {
    return "db" + std::to_string(role);
}

// A manager over the in-memory store holding user "u@test" with `roles`
// user-defined roles, role i granting find on every collection of
// database i.
std::unique_ptr<AuthorizationManager> managerWithRoles(int roles) {
    // The start-up registrations the store's updates need.
    ensureBenchInitializers();
    auto store = std::make_unique<AuthzManagerExternalStateMock>();
    store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
    std::string roleList;
    for (int i = 0; i < roles; ++i) {
        const std::string name = "r" + std::to_string(i);
        const std::string doc = "{_id: 'test." + name + "', role: '" + name + "', db: 'test', roles: [], privileges: "
                                "[{resource: {db: '" + databaseOfRole(i) + "', collection: ''}, actions: ['find']}]}";
        uassertStatusOK(store->insert(authz::rolesNs, fromjson(doc), kNoWriteConcern));
        roleList += std::string(i ? ", " : "") + "{role: '" + name + "', db: 'test'}";
    }
    uassertStatusOK(store->insert(
        authz::usersNs,
        fromjson("{user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: [" + roleList + "]}"),
        kNoWriteConcern));
    uassertStatusOK(store->initialize());
    auto manager = std::make_unique<AuthorizationManager>(std::move(store));
    manager->setAuthEnabled(true);
    return manager;
}

// The privilege of the last role: the one found last.
void BM_SessionIsAuthorizedForPrivilege(benchmark::State& state) {
    BenchClient client("authbench");
    const int roles = static_cast<int>(state.range(0));
    const std::unique_ptr<AuthorizationManager> manager = managerWithRoles(roles);
    AuthorizationSession session(std::make_unique<AuthzSessionExternalStateTelvod>(manager.get()));
    uassertStatusOK(session.addAndAuthorizeUser(UserName("u", "test")));
    const Privilege privilege(
        ResourcePattern::forExactNamespace(NamespaceString(databaseOfRole(roles - 1) + ".c")), ActionType::find);
    for (auto _ : state) {
        session.startRequest();
        const bool granted = session.isAuthorizedForPrivilege(privilege);
        benchmark::DoNotOptimize(granted);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionIsAuthorizedForPrivilege)->Arg(1)->Arg(10)->Arg(100);

// The anchor: the same privileges as "<namespace pattern>:<action>" strings.
void BM_UnorderedSetPrivilegeLookup(benchmark::State& state) {
    const int roles = static_cast<int>(state.range(0));
    std::unordered_set<std::string> privileges;
    for (int i = 0; i < roles; ++i)
        privileges.insert("<database " + databaseOfRole(i) + ">:find");
    const std::string wanted = "<database " + databaseOfRole(roles - 1) + ">:find";
    for (auto _ : state) {
        const bool granted = privileges.count(wanted) > 0;
        benchmark::DoNotOptimize(granted);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedSetPrivilegeLookup)->Arg(1)->Arg(10)->Arg(100);

// The anchor asked what the session is asked: whether any pattern that
// covers the namespace "<database>.c" holds find. The keys of the search
// list (every resource, every normal resource, the database, the collection
// name, the namespace) are made before the loop and probed in that order
// until one is found, the database's being the one granted.
void BM_UnorderedSetSearchListLookup(benchmark::State& state) {
    const int roles = static_cast<int>(state.range(0));
    std::unordered_set<std::string> privileges;
    for (int i = 0; i < roles; ++i)
        privileges.insert("<database " + databaseOfRole(i) + ">:find");
    const std::string database = databaseOfRole(roles - 1);
    const std::string searchList[] = {"<all resources>:find", "<all normal resources>:find",
                                      "<database " + database + ">:find", "<collection c>:find",
                                      "<" + database + ".c>:find"};
    for (auto _ : state) {
        bool granted = false;
        for (const std::string& key : searchList) {
            if (privileges.count(key) > 0) {
                granted = true;
                break;
            }
        }
        benchmark::DoNotOptimize(granted);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedSetSearchListLookup)->Arg(1)->Arg(10)->Arg(100);

// One manager for every thread of the run, with a reference held so that
// the user stays cached.
struct SharedCache {
    SharedCache() : manager(managerWithRoles(1)) {
        uassertStatusOK(manager->acquireUser(UserName("u", "test"), &held));
    }
    std::unique_ptr<AuthorizationManager> manager;
    User* held = nullptr;
};

SharedCache& sharedCache() {
    static SharedCache cache;
    return cache;
}

void BM_UserCacheAcquireRelease(benchmark::State& state) {
    AuthorizationManager& manager = *sharedCache().manager;
    const UserName name("u", "test");
    for (auto _ : state) {
        User* user = nullptr;
        uassertStatusOK(manager.acquireUser(name, &user));
        manager.releaseUser(user);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserCacheAcquireRelease)->Threads(8)->UseRealTime();

// The anchor: a reference count per name in a map behind a shared mutex,
// counted up and down under its exclusive lock, as the cache does.
std::shared_mutex anchorCacheMutex;
std::unordered_map<std::string, int> anchorCache{{"u@test", 1}};

void BM_SharedMutexMapAcquireRelease(benchmark::State& state) {
    const std::string name = "u@test";
    for (auto _ : state) {
        {
            std::unique_lock lock(anchorCacheMutex);
            ++anchorCache.find(name)->second;
        }
        {
            std::unique_lock lock(anchorCacheMutex);
            --anchorCache.find(name)->second;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexMapAcquireRelease)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace telvo
