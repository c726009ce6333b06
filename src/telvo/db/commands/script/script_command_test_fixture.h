// ScriptCommandTest: the command fixture with the process's script engine
// set up (the command fixture alone has none), and an
// in-process client for the test's own reads and writes. The scopes the
// test's commands gave back to the pool are forgotten at its end. For tests
// only; one thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <atomic>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/scripting/engine_v8_test_support.h"
#include "telvo/scripting/scope_cache.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo::unittest {

class ScriptCommandTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        ASSERT_TRUE(runGlobalInitializersOnce().isOK());
        _previousEngine = std::exchange(globalScriptEngine, &v8TestEngine());
        _previousClient = Scope::setStoredFunctionsClient(&client);
    }
    void TearDown() override {
        for (const char* pool : {"testgroup", "testmapreduce"})
            while (scopeCache().tryAcquire(pool)) {
            }
        Scope::setStoredFunctionsClient(_previousClient);
        globalScriptEngine = _previousEngine;
        CommandTest::TearDown();
    }

    // Whether the documents hold the same fields and values, numbers of
    // different types compared by value.
    static ::testing::AssertionResult sameValues(const char* expectedJson, const BSONObj& actual) {
        const BSONObj expected = fromjson(expectedJson);
        if (expected.woCompare(actual) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "expected " << expected.toString() << ", got " << actual.toString();
    }

    BSONObj run(const std::string& json, const std::string& db = "test") {
        return CommandTest::run(fromjson(json), db);
    }
    using CommandTest::run;

    // The reply of a command that runs on a client thread of its own and is
    // killed once its operation has started.
    BSONObj runKilled(const std::string& json) {
        std::atomic<Client*> workerClient{nullptr};
        std::atomic<unsigned> idleOpId{0};
        BSONObj reply;
        {
            ClientThread worker([&] {
                DBDirectClient workerDirect(DirectPrivilege::kInternal);
                idleOpId = cc().curop()->opNum();
                workerClient = &cc();
                workerDirect.runCommand("test", fromjson(json), reply);
                reply = reply.getOwned();
            });
            // The worker's client is read under the registry's lock and only
            // while it is listed: the worker may end, and free it, at any time.
            unsigned runningOpId = 0;
            const bool started = waitUntil([&] {
                Client::LockedRegistry registry;
                Client* running = workerClient.load();
                if (!running || !registry.clients().count(running) || !running->curop())
                    return false;
                runningOpId = running->curop()->opNum();
                return runningOpId != idleOpId.load();
            });
            EXPECT_TRUE(started);
            if (started)
                EXPECT_TRUE(killCurrentOp.kill(runningOpId));
            EXPECT_TRUE(worker.finishes());
            worker.rethrow();
        }
        return reply;
    }

    void insertAll(const std::string& ns, const std::vector<const char*>& docs) {
        for (const char* doc : docs)
            client.insert(ns, fromjson(doc));
    }

    DBDirectClient client{DirectPrivilege::kInternal};

private:
    ScriptEngine* _previousEngine = nullptr;
    DBClientBase* _previousClient = nullptr;
};

}  // namespace telvo::unittest
