/*
 * Checks the operation layer's status sections, metrics and handshake command from the outside,
 * through replies and the command registry. Values that other work in the process can move are
 * either bracketed between two readings or, for the list of locked databases, examined in a child
 * process. Field lists are compared as ordered vectors, so a reordered section fails as surely as
 * one with a field missing.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "telvo/db/commands/server_status_test_support.h"
#include "telvo/db/operation/global_lock.h"
#include "telvo/db/operation/op_debug.h"

namespace telvo {
namespace {

using unittest::elementsOf;
using unittest::fieldNames;
using unittest::requiredPrivileges;

using OperationStatusTest = unittest::ServerStatusTest;

TEST_F(OperationStatusTest, TheGlobalLockSectionReportsTimesQueuesAndActiveClients) {
    // The write-lock time may grow while the section is being built, so it is read on both sides
    // of the call. With 100 before and 140 after, a lockTime from 100 to 140 passes.
    const long long lockedBefore = globalLock().stats().timeLockedMicros('W');
    const BSONObj globalLockSection = section("globalLock");
    const long long lockedAfter = globalLock().stats().timeLockedMicros('W');
    EXPECT_EQ((std::vector<std::string>{"totalTime", "lockTime", "currentQueue", "activeClients"}),
              fieldNames(globalLockSection))
        << globalLockSection.toString();
    EXPECT_EQ(NumberLong, globalLockSection.getField("totalTime").type());
    // totalTime must be a whole multiple of 1000: 5000 passes, 5001 does not.
    EXPECT_EQ(0, globalLockSection.getField("totalTime").numberLong() % 1000);
    EXPECT_EQ(NumberLong, globalLockSection.getField("lockTime").type());
    EXPECT_LE(lockedBefore, globalLockSection.getField("lockTime").numberLong());
    EXPECT_GE(lockedAfter, globalLockSection.getField("lockTime").numberLong());
    for (const char* counts : {"currentQueue", "activeClients"}) {
        SCOPED_TRACE(counts);
        const BSONObj c = globalLockSection.getObjectField(counts);
        EXPECT_EQ((std::vector<std::string>{"total", "readers", "writers"}), fieldNames(c));
        EXPECT_EQ(NumberInt, c.getField("total").type());
        // The three counts must agree within one reply, whatever they happen to be: a total of 3
        // may be 2 readers and 1 writer.
        EXPECT_EQ(c.getField("total").numberInt(),
                  c.getField("readers").numberInt() + c.getField("writers").numberInt());
    }
}

TEST_F(OperationStatusTest, TheLocksSectionListsTheGlobalTheNestableAndEveryLockedDatabase) {
    // The section depends on which databases the process has locked. In a child, the insert below
    // does not add "test" to the list that the parent's other tests see.
    unittest::expectInChild([this] {
        const BSONObj untouched = section("locks");
        // The entries expected before the insert: the global lock "." and the two nestable
        // databases, admin and local.
        EXPECT_EQ((std::vector<std::string>{".", "admin", "local"}), fieldNames(untouched)) << untouched.toString();
        for (const BSONElement& lock : elementsOf(untouched))
            EXPECT_EQ((std::vector<std::string>{"timeLockedMicros", "timeAcquiringMicros"}),
                      fieldNames(lock.embeddedObject()));

        // Inserting takes the lock of database test for the first time here, which is what adds
        // the fourth entry.
        run("{insert: 'c', documents: [{_id: 1}]}", "test");
        const BSONObj locked = section("locks");
        EXPECT_EQ((std::vector<std::string>{".", "admin", "local", "test"}), fieldNames(locked))
            << locked.toString();
    });
}

TEST_F(OperationStatusTest, OperationMetricsShowTheirCounters) {
    OpDebugMetrics& m = opDebugMetrics();
    // Each path is paired with the counter it must show, so two registrations swapped by mistake
    // would be caught. The leading "metrics." is not part of the registered name; the status reply
    // puts the fields under it.
    expectMetricsShowTheirCounters<Counter64>({
        {"metrics.document.returned", &m.returned},
        {"metrics.document.updated", &m.updated},
        {"metrics.document.inserted", &m.inserted},
        {"metrics.document.deleted", &m.deleted},
        {"metrics.queryExecutor.scanned", &m.scanned},
        {"metrics.operation.idhack", &m.idhack},
        {"metrics.operation.scanAndOrder", &m.scanAndOrder},
        {"metrics.operation.fastmod", &m.fastmod},
    });
}

TEST_F(OperationStatusTest, AHandshakeNamesThePeerAndKeepsTheFieldsItDoesNotRepeat) {
    EXPECT_EQ(1.0, run("{handshake: 4, c: 2, b: 0}").getField("ok").numberDouble());
    // Repeats b with a new value and leaves out c, so the checks below tell merging from
    // replacing: b must become 1 and c must still be 2.
    const BSONObj reply = run("{handshake: 5, b: 1}");
    EXPECT_EQ("{ ok: 1.0 }", reply.toString());
    // The value of the handshake field itself is kept apart, as the _id of the remote id, and the
    // second one replaces the first.
    EXPECT_EQ("{ _id: 5 }", requireClient().getRemoteID().toString());
    EXPECT_EQ("{ b: 1, c: 2 }", requireClient().getHandshake().toString());

    Command* const handshake = Command::findCommand("handshake");
    ASSERT_NE(nullptr, handshake);
    // Lock type 0 is LockType::kNone, which the command gets from lockFreeProperties together with
    // slaveOk.
    EXPECT_EQ(0, handshake->lockType());
    EXPECT_TRUE(handshake->slaveOk());
    EXPECT_FALSE(handshake->adminOnly());
    std::ostringstream help;
    handshake->help(help);
    EXPECT_EQ("internal", help.str());
    // Asks for the privilege list directly, so the requirement is checked without turning
    // authorization on.
    const std::vector<Privilege> privileges = requiredPrivileges("handshake", "test", "{handshake: 1}");
    ASSERT_EQ(1u, privileges.size());
    EXPECT_TRUE(privileges[0].getResourcePattern().isClusterResourcePattern());
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::internal));
}

}  // namespace
}  // namespace telvo
