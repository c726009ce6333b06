/*
 * Runs the compact command against a collection of 50 documents with one finished index. The tests
 * cover the refusals and their texts, successful compactions with different options, and a
 * compaction that fails while an index build is in progress. The failure is produced by the
 * command's own fail point, which is reached after the builds have been stopped.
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

// Defined in compact.cpp outside its unnamed namespace, which is what lets this declaration link
// to it.
extern FailPoint compactFails;

namespace {

class CompactTest : public unittest::CommandTest {
protected:
    // The base set-up must come first, as the client and run() below work on what it prepares.
    // Each test starts with _id and a from 0 to 49 and the index a_1.
    void SetUp() override {
        CommandTest::SetUp();
        DBDirectClient client(DirectPrivilege::kInternal);
        for (int i = 0; i < 50; ++i)
            client.insert("test.c", DOC("_id" << i << "a" << i));
        run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}");
    }
};

TEST_F(CompactTest, RequestsAreCheckedBeforeAnyLock) {
    struct Case {
        const char* request;
        const char* errmsg;
    };
    // The numbers sit just outside the limits: 4.01 over 4.0, 1048577 over 1024 * 1024. The last
    // request passes the checks on its text and is refused only under the lock, when the
    // collection is looked up.
    const std::vector<Case> cases = {
        {"{compact: ''}", "no collection name specified"},
        {"{compact: 'a$b'}", "bad namespace name"},
        {"{compact: 'system.indexes'}", "can't compact a system namespace"},
        {"{compact: 'c', preservePadding: true, paddingFactor: 1.5}",
         "cannot mix preservePadding and paddingFactor|paddingBytes"},
        {"{compact: 'c', paddingFactor: 4.01}", "invalid padding factor"},
        {"{compact: 'c', paddingFactor: 0.5}", "invalid padding factor"},
        {"{compact: 'c', paddingBytes: 1048577}", "invalid padding bytes"},
        {"{compact: 'c', paddingBytes: -1}", "invalid padding bytes"},
        {"{compact: 'nothere'}", "namespace does not exist"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.request).getField("errmsg").str(), c.errmsg) << c.request;
    // This name holds a '$' like 'a$b' above, yet the namespace check lets it pass, so the answer
    // comes from the lookup.
    EXPECT_EQ(run("{compact: 'oplog.$main'}", "local").getField("errmsg").str(), "namespace does not exist");
}

TEST_F(CompactTest, CompactionKeepsDocumentsAndIndexes) {
    // Default options, both padding limits at their highest allowed value, and a false
    // preservePadding that must not conflict with a factor.
    for (const char* request : {"{compact: 'c'}", "{compact: 'c', paddingFactor: 4.0, paddingBytes: 1048576}",
                                "{compact: 'c', preservePadding: false, paddingFactor: 1.5, validate: false}"}) {
        // The whole reply is compared, so an invalidObjects field would fail the test too.
        EXPECT_EQ(run(request).toString(), "{ ok: 1.0 }") << request;
        DBDirectClient client(DirectPrivilege::kInternal);
        EXPECT_EQ(client.count("test.c"), 50u) << request;
        EXPECT_TRUE(unittest::hasFinishedIndex("test.c", "a_1")) << request;
    }
}

TEST_F(CompactTest, AFailedCompactionRestartsTheBuildsItStopped) {
    unittest::RunningIndexBuild build("test.c", "x");
    unittest::LogCapture logs;
    {
        unittest::FailPointOn failing(&compactFails);
        EXPECT_EQ(run("{compact: 'c'}").getField("errmsg").str(), "fail point: compactFails");
    }
    EXPECT_TRUE(build.finish());
    // One, for the build on x; the finished index a_1 is not a build to restart.
    EXPECT_EQ(logs.count("restarting 1 index build(s)"), 1);
    EXPECT_TRUE(unittest::indexAppears("test.c", "x_1"));
    EXPECT_TRUE(unittest::hasFinishedIndex("test.c", "a_1"));
}

}  // namespace
}  // namespace telvo
