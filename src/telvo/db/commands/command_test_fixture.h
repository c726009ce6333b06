// CommandTest: a database fixture whose thread has a client record and the
// process an authorization manager (authorization off unless a test turns
// it on), with helpers that run a command through the in-process client or
// straight through the dispatcher, and the base of a test's own commands.
// For tests only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/auth/authorization_manager_test_support.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/commands/command_dispatcher.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/runner/new_find.h"
#include "telvo/foundation/hook_slot_test_support.h"

namespace telvo::unittest {

// The base of a test's own commands: the given name and lock type, allowed
// on a secondary, needing no privilege.
class DispatchTestCommand : public Command {
public:
    DispatchTestCommand(StringData name, int lock) : Command(name), _lock(lock) {}
    int lockType() const override {
        return _lock;
    }
    bool slaveOk() const override {
        return true;
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}

private:
    int _lock;
};

class CommandTest : public DatabaseTest {
protected:
    void SetUp() override {
        // Tests of other units that share the binary may keep a client
        // record on the test thread; this fixture makes its own.
        if (currentClient())
            Client::detachThread(std::string());
        DatabaseTest::SetUp();
    }

    // The reply of cmd on database db through the in-process client.
    BSONObj run(const BSONObj& cmd, const std::string& db = "test") {
        DBDirectClient client(DirectPrivilege::kSession);
        BSONObj info;
        client.runCommand(db, cmd, info);
        return info.getOwned();
    }
    BSONObj run(const char* json, const std::string& db = "test") {
        return run(fromjson(json), db);
    }

    // The reply of the dispatcher itself for the request on ns.
    static BSONObj dispatch(const std::string& ns, BSONObj request, bool fromRepl = false, int options = 0) {
        BufBuilder out;
        BSONObjBuilder result;
        EXPECT_TRUE(runCommandQuery(ns.c_str(), request, out, result, fromRepl, options));
        return BSONObj(out.buf()).getOwned();
    }

    ScopedGlobalAuthorizationManager authorization{false};
    ScopedHook<CommandPath, DispatcherCommandPath> dispatcherPath;
};

}  // namespace telvo::unittest
