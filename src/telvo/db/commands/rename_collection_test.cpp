/*
 * Sends renameCollection through the command fixture and checks the reply, the document counts and
 * the indexes left behind. SetUp fills test.c with five documents and the index a_1, and the tests
 * move it within its database, into another one, or onto a target that exists already. Refused
 * requests must leave it as it was. The last test keeps an index build running while the command
 * is refused or throws, and expects the build to be restarted on the source.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/stopped_index_builds_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/fail_point_on.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {

// Declared outside the unnamed namespace, where the command's file defines it. Moved inside, it
// would name a different object that has no definition.
extern FailPoint renameCollectionThrows;

namespace {

class RenameCollectionTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        DBDirectClient client(DirectPrivilege::kInternal);
        for (int i = 0; i < 5; ++i)
            client.insert("test.c", DOC("_id" << i << "a" << i));
        run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}");
    }
    // The command is admin-only, so it is sent to "admin" whatever databases the names belong to.
    BSONObj rename(const char* json) {
        return run(json, "admin");
    }
    // A collection that does not exist counts as 0, which is how the tests see that a source is
    // gone.
    static unsigned long long count(const std::string& ns) {
        DBDirectClient client(DirectPrivilege::kInternal);
        return client.count(ns);
    }
};

TEST_F(RenameCollectionTest, BadNamesAreRefusedBeforeAnything) {
    struct Case {
        const char* request;
        const char* errmsg;
    };
    // The request without "to" expects the name error because that check runs before the one for
    // empty names.
    const std::vector<Case> cases = {
        {"{renameCollection: 'test.c', to: 'test.a$b'}", "invalid collection name: test.a$b"},
        {"{renameCollection: 'test.c', to: 'nodot'}", "invalid collection name: nodot"},
        {"{renameCollection: 'test.c', to: 'test.'}", "invalid collection name: test."},
        {"{renameCollection: 'test.c'}", "invalid collection name: "},
        {"{renameCollection: '', to: 'test.d'}", "invalid command syntax"},
        {"{renameCollection: 'test.nothere', to: 'test.d'}", "source namespace does not exist"},
        {"{renameCollection: 'test.c', to: 'test.c', dropTarget: true}", "can't rename a collection to itself"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rename(c.request).getField("errmsg").str(), c.errmsg) << c.request;
    // Checked after the whole list: none of the refusals may have cost the source a document or
    // its index.
    EXPECT_EQ(count("test.c"), 5u);
    EXPECT_TRUE(unittest::hasFinishedIndex("test.c", "a_1"));
}

TEST_F(RenameCollectionTest, WithinADatabaseAndAcrossDatabases) {
    EXPECT_EQ(rename("{renameCollection: 'test.c', to: 'test.d'}").toString(), "{ ok: 1.0 }");
    EXPECT_EQ(count("test.d"), 5u);
    EXPECT_EQ(count("test.c"), 0u);
    // Starts from the first rename's result, so the index must survive both the catalog rename and
    // the copy. Finding "_id_" as well shows that it came over with the copied specifications.
    EXPECT_EQ(rename("{renameCollection: 'test.d', to: 'other.e'}").toString(), "{ ok: 1.0 }");
    EXPECT_EQ(count("other.e"), 5u);
    EXPECT_EQ(count("test.d"), 0u);
    EXPECT_TRUE(unittest::hasFinishedIndex("other.e", "a_1"));
    EXPECT_TRUE(unittest::hasFinishedIndex("other.e", "_id_"));
}

TEST_F(RenameCollectionTest, ACappedSourceGivesACappedTargetOfItsExtentsSize) {
    EXPECT_EQ(run("{convertToCapped: 'c', size: 100000}").getField("ok").numberDouble(), 1);
    long long sourceSize = 0;
    {
        // The size is read before the rename, since the source is gone afterwards. The block
        // closes the read context before the command needs its write lock.
        Client::ReadContext ctx("test.c");
        sourceSize = ctx.ctx().db()->getCollection("test.c")->storageSize();
    }
    EXPECT_EQ(rename("{renameCollection: 'test.c', to: 'other.k'}").toString(), "{ ok: 1.0 }");
    Client::ReadContext ctx("other.k");
    Collection* target = ctx.ctx().db()->getCollection("other.k");
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->isCapped());
    EXPECT_GE(target->storageSize(), sourceSize);
    EXPECT_EQ(target->numRecords(), 5);
}

TEST_F(RenameCollectionTest, AnExistingTargetNeedsDropTarget) {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert("test.t", DOC("_id" << 1));
    for (const char* request : {"{renameCollection: 'test.c', to: 'test.t'}",
                                "{renameCollection: 'test.c', to: 'test.t', dropTarget: 0}"})
        EXPECT_EQ(rename(request).getField("errmsg").str(), "target namespace exists") << request;
    EXPECT_EQ(rename("{renameCollection: 'test.c', to: 'test.t', dropTarget: true}").toString(), "{ ok: 1.0 }");
    // Five documents and not six: the old target was replaced, not merged.
    EXPECT_EQ(count("test.t"), 5u);
}

TEST_F(RenameCollectionTest, EveryFailureRestartsTheBuildsItStopped) {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert("test.t", DOC("_id" << 1));
    struct Case {
        const char* request;
        bool throws;
    };
    // The first request is refused after the builds were stopped, because its target exists; the
    // second throws at the fail point. They build on different fields, so the second does not meet
    // an index left by the first.
    for (const Case& c : {Case{"{renameCollection: 'test.c', to: 'test.t'}", false},
                          Case{"{renameCollection: 'test.c', to: 'other.t'}", true}}) {
        unittest::RunningIndexBuild build("test.c", c.throws ? "y" : "x");
        // Created anew for each case, so the count of 1 below covers this command alone.
        unittest::LogCapture logs;
        {
            if (c.throws)
                renameCollectionThrows.setMode(FailPoint::alwaysOn);
            EXPECT_EQ(rename(c.request).getField("ok").numberDouble(), 0) << c.request;
            // Switched off at once, so that the fail point can't affect anything that runs later.
            renameCollectionThrows.setMode(FailPoint::off);
        }
        EXPECT_TRUE(build.finish()) << c.request;
        EXPECT_EQ(logs.count("restarting 1 index build(s)"), 1) << c.request;
        EXPECT_TRUE(unittest::indexAppears("test.c", c.throws ? "y_1" : "x_1")) << c.request;
        EXPECT_TRUE(unittest::hasFinishedIndex("test.c", "a_1")) << c.request;
        EXPECT_EQ(count("test.c"), 5u) << c.request;
    }
}

}  // namespace
}  // namespace telvo
