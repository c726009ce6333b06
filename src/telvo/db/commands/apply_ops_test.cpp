/*
 * Drives the applyOps command through the fixture's dispatch and checks three things together: the
 * reply, the operations that reached the applier, and the commands left in the replication log. A
 * request travels as JSON text through apply() to the command; the hooked-in RecordingApplier
 * takes the place of real writes, and a recording write listener collects the log entries. Both
 * recordings belong to the fixture object, which gtest makes anew for each test, so they build up
 * within one test only.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// Applies nothing; records each operation it is given. An update whose "o2"
// has {missing: true} finds no document; an operation with "boom" throws.
struct RecordingApplier : ReplicationFace {
    bool applyOperation(const BSONObj& op, bool fromRepl, bool convertUpdateToUpsert) override {
        EXPECT_FALSE(fromRepl);
        // Checked before the operation is recorded, so one that throws never shows up in applied.
        if (op.hasFieldNamed("boom"))
            uassertFailed(12345, "boom");
        // Takes an owned copy, so that the record does not depend on the request's buffer.
        applied.push_back(op.getOwned());
        // True means the operation failed: {missing: true} without upsert gives true here, and
        // results then shows false. With convertUpdateToUpsert set the answer is false, whatever
        // o2 holds.
        return !convertUpdateToUpsert && op.getObjectField("o2").getField("missing").trueValue();
    }
    std::vector<BSONObj> applied;
};

class ApplyOpsTest : public unittest::CommandTest {
protected:
    BSONObj apply(const char* json, bool fromRepl = false) {
        return dispatch("admin.$cmd", fromjson(json), fromRepl);
    }
    // Gives each logged command as namespace, space and object text; entries whose op is not "c"
    // are left out.
    std::vector<std::string> loggedCommands() const {
        std::vector<std::string> out;
        for (const auto& entry : replication->entries) {
            if (entry.op == "c")
                out.push_back(entry.ns + " " + entry.obj.toString());
        }
        return out;
    }

    unittest::ScopedHook<ReplicationFace, RecordingApplier> applier;
    unittest::ScopedWriteListener<unittest::RecordingWriteListener> replication;
};

TEST_F(ApplyOpsTest, MalformedOperationsApplyNothingAndLogNothing) {
    struct Case {
        const char* request;
        const char* errmsg;
    };
    const std::vector<Case> cases = {
        {"{applyOps: {}}", "ops has to be an array"},
        {"{applyOps: [1]}", "op not an object: 0"},
        {"{applyOps: [{op: 'i', ns: 'test.c', o: {_id: 1}}, {op: 'i', ns: 5, o: {}}]}", "op has no ns string: 1"},
        {"{applyOps: [{op: 'i', ns: 'test.c', o: {_id: 1}}, {op: 'x', ns: 'test.c', o: {}}]}",
         "op has no known op type: 1"},
        {"{applyOps: [{op: 'i', ns: 'test.c', o: {_id: 1}}, {op: 'i', ns: 'test.c', o: 3}]}", "op has no o object: 1"},
        {"{applyOps: [{op: 'u', ns: 'test.c', o: {$set: {a: 1}}}]}", "update op has no o2 object: 0"},
    };
    // Where the bad operation comes second, a valid insert stands at index 0: the checks after the
    // loop show that the whole list is verified before the first operation is applied.
    for (const Case& c : cases) {
        const BSONObj reply = apply(c.request);
        EXPECT_EQ(reply.getField("errmsg").str(), c.errmsg) << c.request;
        EXPECT_EQ(reply.getField("ok").numberDouble(), 0) << c.request;
    }
    EXPECT_TRUE(applier->applied.empty());
    EXPECT_TRUE(loggedCommands().empty());
}

TEST_F(ApplyOpsTest, AnOperationThrowingMidwayLogsWhatWasApplied) {
    const BSONObj reply =
        apply("{applyOps: [{op: 'i', ns: 'test.c', o: {_id: 1}}, {op: 'i', ns: 'test.c', o: {_id: 2}, boom: 1}]}");
    EXPECT_EQ(reply.getField("ok").numberDouble(), 0);
    EXPECT_EQ(applier->applied.size(), 1u);
    EXPECT_EQ(loggedCommands(),
              (std::vector<std::string>{"admin.$cmd { applyOps: [ { op: \"i\", ns: \"test.c\", o: { _id: 1 } } ] }"}));
}

TEST_F(ApplyOpsTest, PreconditionsAreCheckedBeforeAnything) {
    const BSONObj failed = apply(
        "{applyOps: [{op: 'i', ns: 'test.c', o: {_id: 1}}], preCondition: [{ns: 'test.c', q: {_id: 1}, res: {x: 1}}]}");
    EXPECT_EQ(failed.getField("errmsg").str(), "pre-condition failed");
    // The query finds nothing, so got is {}, which differs from res {x: 1}.
    EXPECT_EQ(failed.getObjectField("got").toString(), "{}");
    EXPECT_EQ(failed.getObjectField("whatFailed").toString(), "{ ns: \"test.c\", q: { _id: 1 }, res: { x: 1 } }");
    EXPECT_TRUE(applier->applied.empty());
    EXPECT_TRUE(loggedCommands().empty());

    // With res {} the same empty result matches. The logged command keeps alwaysUpsert but drops
    // preCondition.
    const BSONObj passed = apply(
        "{applyOps: [{op: 'i', ns: 'test.c', o: {_id: 1}}], preCondition: [{ns: 'test.c', q: {_id: 1}, res: {}}], "
        "alwaysUpsert: true}");
    EXPECT_EQ(passed.toString(), "{ applied: 1, results: [ true ], ok: 1.0 }");
    EXPECT_EQ(loggedCommands(),
              (std::vector<std::string>{
                  "admin.$cmd { applyOps: [ { op: \"i\", ns: \"test.c\", o: { _id: 1 } } ], alwaysUpsert: true }"}));
}

TEST_F(ApplyOpsTest, AFailedUpdateIsReportedAndTheOthersStillApply) {
    const BSONObj reply = apply(
        "{applyOps: [{op: 'u', ns: 'test.c', o2: {missing: true}, o: {$set: {a: 1}}}, "
        "{op: 'i', ns: 'test.c', o: {_id: 1}}], alwaysUpsert: false}");
    // applied counts both attempts, the failed one included; one false in results is enough for ok
    // 0.
    EXPECT_EQ(reply.toString(), "{ applied: 2, results: [ false, true ], ok: 0.0, errmsg: \"\" }");
    EXPECT_EQ(applier->applied.size(), 2u);
    EXPECT_EQ(loggedCommands().size(), 1u);
}

TEST_F(ApplyOpsTest, AnEmptyListIsLoggedButNotFromReplication) {
    EXPECT_EQ(apply("{applyOps: []}").toString(), "{ applied: 0, results: [], ok: 1.0 }");
    EXPECT_EQ(loggedCommands(), (std::vector<std::string>{"admin.$cmd { applyOps: [] }"}));
    // Marked as coming from replication, the empty list adds no entry: the count stays at the 1
    // logged above.
    apply("{applyOps: []}", true);
    EXPECT_EQ(loggedCommands().size(), 1u);
}

}  // namespace
}  // namespace telvo
