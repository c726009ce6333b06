#include <gtest/gtest.h>

#include "telvo/bson/oid.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/script_engine_features.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/util/processinfo.h"

namespace telvo {
namespace {

using unittest::CommandTest;

class EngineWithUtf8 final : public ScriptEngineFeatures {
public:
    bool hasScriptEngine() override {
        return true;
    }
    bool scriptEngineUtf8() override {
        return true;
    }
};

TEST_F(CommandTest, FeaturesShowsTheScriptEngineAndRenewsTheMachineValueOnRequest) {
    {
        unittest::ScopedHook<ScriptEngineFeatures, ScriptEngineFeatures> noEngine;
        const BSONObj plain = run("{features: 1}");
        EXPECT_EQ("oidMachine", std::string(plain.firstElement().fieldName())) << plain.toString();
        EXPECT_EQ(static_cast<int>(OID::machineNumber()), plain.getField("oidMachine").numberInt());
    }
    unittest::ScopedHook<ScriptEngineFeatures, EngineWithUtf8> engine;
    const BSONObj withEngine = run("{features: 1}");
    EXPECT_EQ("{ utf8: true }", withEngine.getField("js").embeddedObject().toString());

    const int before = static_cast<int>(OID::machineNumber());
    const BSONObj reset = run("{features: 1, oidReset: true}");
    BSONObjIterator fields(reset);
    for (const char* field : {"js", "oidMachineOld", "oidMachine", "ok"})
        EXPECT_EQ(field, std::string(fields.next().fieldName())) << reset.toString();
    EXPECT_EQ(before, reset.getField("oidMachineOld").numberInt());
    EXPECT_NE(before, reset.getField("oidMachine").numberInt());
    EXPECT_EQ(static_cast<int>(OID::machineNumber()), reset.getField("oidMachine").numberInt());
}

TEST_F(CommandTest, WithAuthorizationOnOnlyAnAuthenticatedUserMayResetTheMachineValue) {
    authorization.manager().setAuthEnabled(true);
    const int savedTestCommands = enableTestCommands;
    enableTestCommands = 1;
    const int before = static_cast<int>(OID::machineNumber());
    const BSONObj refused = run("{features: 1, oidReset: 1}");
    enableTestCommands = savedTestCommands;
    authorization.manager().setAuthEnabled(false);
    EXPECT_EQ(0.0, refused.getField("ok").numberDouble()) << refused.toString();
    EXPECT_EQ(13, refused.getField("code").numberInt()) << refused.toString();
    EXPECT_EQ(before, static_cast<int>(OID::machineNumber()));
}

TEST_F(CommandTest, HostInfoDescribesThisMachine) {
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    const BSONObj reply = run("{hostInfo: 1}");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    const BSONObj system = reply.getField("system").embeddedObject();
    BSONObjIterator fields(system);
    for (const char* field :
         {"currentTime", "hostname", "cpuAddrSize", "memSizeMB", "numCores", "cpuArch", "numaEnabled"})
        EXPECT_EQ(field, std::string(fields.next().fieldName())) << system.toString();
    EXPECT_EQ(Date, system.getField("currentTime").type());
    EXPECT_EQ(64, system.getField("cpuAddrSize").numberInt());
    EXPECT_EQ(static_cast<int>(ProcessInfo::getNumCores()), system.getField("numCores").numberInt());
    EXPECT_LT(0, system.getField("memSizeMB").numberInt());
    EXPECT_EQ(Bool, system.getField("numaEnabled").type());
    const BSONObj os = reply.getField("os").embeddedObject();
    EXPECT_EQ("Linux", os.getField("type").str());
    EXPECT_FALSE(os.getField("name").str().empty());
    EXPECT_FALSE(os.getField("version").str().empty());
    EXPECT_EQ(NumberLong, reply.getField("extra").embeddedObject().getField("pageSize").type());
    EXPECT_EQ(Command::findCommand("hostInfo"), (*Command::webCommands)["hostInfo"]);
    EXPECT_EQ(Command::findCommand("features"), (*Command::webCommands)["features"]);
}

}  // namespace
}  // namespace telvo
