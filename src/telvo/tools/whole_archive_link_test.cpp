// The programs of this folder link every area library whole, so that static
// registrations that nothing references stay in. This binary is linked the
// same way (the same CMake function); the ring-of-recent-lines initializer
// "RamLogCatalog", for one, sits in an object nothing here calls into, and a
// plain static link leaves it out.

#include <algorithm>

#include <gtest/gtest.h>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/pagefault.h"
#include "telvo/scripting/engine.h"
#include "telvo/util/options/server_parameters.h"
#include "telvo/foundation/initializer.h"

namespace telvo {
namespace {

TEST(WholeArchiveLinkTest, EveryRegistrationIsLinkedIn) {
    std::vector<std::string> initializers;
    ASSERT_TRUE(getGlobalInitializer().getInitializerDependencyGraph().topSort(&initializers).isOK());
    for (const char* name :
         {"RamLogCatalog", "ToolLogRedirection", "TelvoAdminOptions_Register", "AuthzSchemaParameter"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(initializers.end(), std::find(initializers.begin(), initializers.end(), name));
    }
    const ServerParameterSet::Map& parameters = ServerParameterSet::getGlobal()->getMap();
    for (const char* name : {"quiet", "notablescan", "syncdelay", "logLevel"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(1u, parameters.count(name));
    }
}

// The hooks that lower areas declare and higher ones register from static
// objects: each is installed once the program is linked whole.
TEST(WholeArchiveLinkTest, EveryHookOfTheLinkedAreasIsRegistered) {
    ClientSessionHooks* const sessions = setClientSessionHooks(nullptr);
    setClientSessionHooks(sessions);
    EXPECT_NE(nullptr, sessions);
    WriteLockJournalHooks* const journal = setWriteLockJournalHooks(nullptr);
    setWriteLockJournalHooks(journal);
    EXPECT_NE(nullptr, journal);
    KillOpScriptHooks* const scripts = setKillOpScriptHooks(nullptr);
    setKillOpScriptHooks(scripts);
    EXPECT_NE(nullptr, scripts);
    const RecordTouchFunction touch = setRecordTouchFunction(nullptr);
    setRecordTouchFunction(touch);
    EXPECT_NE(nullptr, touch);
}

class RecordingScriptEngine final : public ScriptEngine {
public:
    void interruptAll() override {
        allInterrupted = true;
    }
    bool allInterrupted = false;

private:
    std::unique_ptr<Scope> createScopeImpl() override {
        return nullptr;
    }
};

TEST(WholeArchiveLinkTest, AKillReachesTheProcessScriptEngine) {
    RecordingScriptEngine engine;
    ScriptEngine* const previous = globalScriptEngine;
    globalScriptEngine = &engine;
    killCurrentOp.killAll();
    killCurrentOp.reset();
    globalScriptEngine = previous;
    EXPECT_TRUE(engine.allInterrupted);
}

}  // namespace
}  // namespace telvo
