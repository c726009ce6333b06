#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/operation/global_lock.h"
#include "telvo/db/operation/op_debug.h"

namespace telvo {
namespace {

using unittest::elementsOf;
using unittest::WriteCommandTest;

class OperationStatusTest : public WriteCommandTest {
protected:
    BSONObj status() {
        const BSONObj reply = run("{serverStatus: 1}", "admin");
        EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
        return reply;
    }

    static std::vector<std::string> fieldNames(const BSONObj& obj) {
        std::vector<std::string> names;
        for (const BSONElement& e : elementsOf(obj))
            names.push_back(e.fieldName());
        return names;
    }
};

TEST_F(OperationStatusTest, TheGlobalLockSectionReportsTimesQueuesAndActiveClients) {
    const long long lockedBefore = globalLock().stats().timeLockedMicros('W');
    const BSONObj section = status().getObjectField("globalLock").getOwned();
    const long long lockedAfter = globalLock().stats().timeLockedMicros('W');
    EXPECT_EQ((std::vector<std::string>{"totalTime", "lockTime", "currentQueue", "activeClients"}),
              fieldNames(section))
        << section.toString();
    EXPECT_EQ(NumberLong, section.getField("totalTime").type());
    EXPECT_EQ(0, section.getField("totalTime").numberLong() % 1000);
    EXPECT_EQ(NumberLong, section.getField("lockTime").type());
    EXPECT_LE(lockedBefore, section.getField("lockTime").numberLong());
    EXPECT_GE(lockedAfter, section.getField("lockTime").numberLong());
    for (const char* counts : {"currentQueue", "activeClients"}) {
        SCOPED_TRACE(counts);
        const BSONObj c = section.getObjectField(counts);
        EXPECT_EQ((std::vector<std::string>{"total", "readers", "writers"}), fieldNames(c));
        EXPECT_EQ(NumberInt, c.getField("total").type());
        EXPECT_EQ(c.getField("total").numberInt(),
                  c.getField("readers").numberInt() + c.getField("writers").numberInt());
    }
}

TEST_F(OperationStatusTest, TheLocksSectionListsTheGlobalTheNestableAndEveryLockedDatabase) {
    unittest::expectInChild([this] {
        const BSONObj untouched = status().getObjectField("locks").getOwned();
        EXPECT_EQ((std::vector<std::string>{".", "admin", "local"}), fieldNames(untouched)) << untouched.toString();
        for (const BSONElement& lock : elementsOf(untouched))
            EXPECT_EQ((std::vector<std::string>{"timeLockedMicros", "timeAcquiringMicros"}),
                      fieldNames(lock.embeddedObject()));

        run("{insert: 'c', documents: [{_id: 1}]}", "test");
        const BSONObj locked = status().getObjectField("locks").getOwned();
        EXPECT_EQ((std::vector<std::string>{".", "admin", "local", "test"}), fieldNames(locked))
            << locked.toString();
    });
}

TEST_F(OperationStatusTest, OperationMetricsShowTheirCounters) {
    OpDebugMetrics& m = opDebugMetrics();
    const struct {
        const char* path;
        Counter64* counter;
    } metrics[] = {
        {"metrics.document.returned", &m.returned},
        {"metrics.document.updated", &m.updated},
        {"metrics.document.inserted", &m.inserted},
        {"metrics.document.deleted", &m.deleted},
        {"metrics.queryExecutor.scanned", &m.scanned},
        {"metrics.operation.idhack", &m.idhack},
        {"metrics.operation.scanAndOrder", &m.scanAndOrder},
        {"metrics.operation.fastmod", &m.fastmod},
    };
    long long bump = 1;
    for (const auto& row : metrics)
        row.counter->increment(bump++);
    const BSONObj reply = status();
    for (const auto& row : metrics) {
        const BSONElement shown = reply.getFieldByDottedPath(row.path);
        EXPECT_EQ(NumberLong, shown.type()) << row.path;
        EXPECT_EQ(row.counter->get(), shown.numberLong()) << row.path;
    }
}

TEST_F(OperationStatusTest, AHandshakeNamesThePeerAndKeepsTheFieldsItDoesNotRepeat) {
    EXPECT_EQ(1.0, run("{handshake: 4, c: 2, b: 0}").getField("ok").numberDouble());
    const BSONObj reply = run("{handshake: 5, b: 1}");
    EXPECT_EQ("{ ok: 1.0 }", reply.toString());
    EXPECT_EQ("{ _id: 5 }", requireClient().getRemoteID().toString());
    EXPECT_EQ("{ b: 1, c: 2 }", requireClient().getHandshake().toString());

    Command* const handshake = Command::findCommand("handshake");
    ASSERT_NE(nullptr, handshake);
    EXPECT_EQ(0, handshake->lockType());
    EXPECT_TRUE(handshake->slaveOk());
    EXPECT_FALSE(handshake->adminOnly());
    std::ostringstream help;
    handshake->help(help);
    EXPECT_EQ("internal", help.str());
    std::vector<Privilege> privileges;
    handshake->addRequiredPrivileges("test", fromjson("{handshake: 1}"), &privileges);
    ASSERT_EQ(1u, privileges.size());
    EXPECT_TRUE(privileges[0].getResourcePattern().isClusterResourcePattern());
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::internal));
}

}  // namespace
}  // namespace telvo
