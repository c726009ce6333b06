/*
 * Sends plans to the stageDebug command as a client would and checks what comes back. The fixture
 * fills two small collections with known _id values, and its helpers reduce a reply to one
 * comparable value: the _id values in order, or the error code. The tree tests are tables of plan
 * and expected value, so a new case is a new row. The remaining tests look at a request without a
 * plan and at the properties the command declares: lock, use on a secondary, and privileges.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/commands/server_status_test_support.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

using unittest::elementsOf;

// test.c holds {_id: i, a: i} for i = 1 .. 5 in insertion order, with an
// index on a; test.t holds two documents under a text index.
class StageDebugTest : public unittest::WriteCommandTest {
protected:
    // The text-search languages are registered by the start-up graph.
    static void SetUpTestSuite() {
        // This has to come before the suite's own set-up and before any text index or text query,
        // which need the languages.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        WriteCommandTest::SetUpTestSuite();
    }

    // The documents go in before the indexes, so each index is built over existing data. The base
    // set-up comes first because the inserts below depend on it.
    void SetUp() override {
        WriteCommandTest::SetUp();
        run("{insert: 'c', documents: [{_id: 1, a: 1}, {_id: 2, a: 2}, {_id: 3, a: 3}, {_id: 4, a: 4}, "
            "{_id: 5, a: 5}]}");
        run("{insert: 't', documents: [{_id: 1, body: 'red apples'}, {_id: 2, body: 'green pears'}]}");
        for (const char* index : {"{ns: 'test.c', key: {a: 1}, name: 'a_1'}",
                                  "{ns: 'test.t', key: {body: 'text'}, name: 'body_text'}"}) {
            const BSONObj reply = run(("{insert: 'system.indexes', documents: [" + std::string(index) + "]}").c_str());
            // A refused index insert stops the set-up here; otherwise it would show up later as a
            // puzzling 16890 or 17194 in the tables.
            ASSERT_EQ(1, reply.getField("n").numberInt()) << reply.toString();
        }
    }

    // The _id values of "results", in order; the reply when the run failed.
    std::string results(const std::string& plan) {
        // The plan is spliced in as text, so a row holds just the value of the "stageDebug" field.
        // On failure the whole reply is returned; it cannot equal a list of ids, so the mismatch
        // prints the server's error.
        const BSONObj reply = run(("{stageDebug: " + plan + "}").c_str());
        if (reply.getField("ok").numberDouble() != 1.0)
            return reply.toString();
        std::string ids;
        // The order is kept on purpose, since several rows differ in nothing but scan direction.
        // An empty result gives an empty string.
        for (const BSONElement& doc : elementsOf(reply.getObjectField("results")))
            ids += (ids.empty() ? "" : " ") + std::to_string(doc.embeddedObject().getField("_id").numberInt());
        return ids;
    }

    // The code of a failed run, 0 for a success.
    int code(const std::string& plan) {
        const BSONObj reply = run(("{stageDebug: " + plan + "}").c_str());
        return reply.getField("ok").numberDouble() == 1.0 ? 0 : reply.getField("code").numberInt();
    }
};

// How some rows come out: the ixscan from 2 to 4 leaves out its end key and gives 2 3. The or has
// one branch matching 1 and another matching 1 and 2, and dedup reports 1 once. The andHash
// intersects 2 to 5 with 1 to 3, leaving 2 3. The mergeSort merges 4 5 with 1 on a, giving 1 4 5.
// The text search for 'apple' finds 'red apples' through stemming.
TEST_F(StageDebugTest, TreesRunAsDescribed) {
    const struct {
        // The value of the "stageDebug" field, in the shell's relaxed JSON.
        const char* plan;
        // The expected _id values, separated by single spaces.
        const char* ids;
    } cases[] = {
        {"{cscan: {args: {name: 'c', direction: 1}}}", "1 2 3 4 5"},
        {"{cscan: {args: {name: 'c', direction: -1}}}", "5 4 3 2 1"},
        {"{cscan: {args: {name: 'c', direction: 5}}}", "5 4 3 2 1"},
        {"{cscan: {args: {name: 'c', direction: 1}, filter: {a: {$gte: 4}}}}", "4 5"},
        {"{cscan: {args: {name: 'c', direction: 1}, filter: {a: 1}, filter: {a: 2}}}", "2"},
        {"{ixscan: {args: {name: 'c', keyPattern: {a: 1}, startKey: {'': 2}, endKey: {'': 4}, "
         "endKeyInclusive: false, direction: 1}}}",
         "2 3"},
        {"{ixscan: {args: {name: 'c', keyPattern: {a: 1}, startKey: {'': 4}, endKey: {'': 2}, "
         "endKeyInclusive: true, direction: -1}}}",
         "4 3 2"},
        {"{limit: {args: {num: 2, node: {cscan: {args: {name: 'c', direction: 1}}}}}}", "1 2"},
        {"{skip: {args: {num: 3, node: {cscan: {args: {name: 'c', direction: 1}}}}}}", "4 5"},
        {"{fetch: {filter: {a: {$lt: 3}}, args: {node: {cscan: {args: {name: 'c', direction: 1}}}}}}", "1 2"},
        {"{or: {args: {dedup: true, nodes: []}}}", ""},
        {"{or: {args: {dedup: true, nodes: [{cscan: {args: {name: 'c', direction: 1}, filter: {a: 1}}}, "
         "{cscan: {args: {name: 'c', direction: 1}, filter: {a: {$lte: 2}}}}]}}}",
         "1 2"},
        {"{andHash: {args: {nodes: [{cscan: {args: {name: 'c', direction: 1}, filter: {a: {$gte: 2}}}}, "
         "{cscan: {args: {name: 'c', direction: 1}, filter: {a: {$lte: 3}}}}]}}}",
         "2 3"},
        {"{andSorted: {args: {nodes: ["
         "{ixscan: {args: {name: 'c', keyPattern: {a: 1}, startKey: {'': 2}, endKey: {'': 2}, "
         "endKeyInclusive: true, direction: 1}}}, "
         "{ixscan: {args: {name: 'c', keyPattern: {a: 1}, startKey: {'': 1}, endKey: {'': 3}, "
         "endKeyInclusive: true, direction: 1}}}]}}}",
         "2"},
        // The merge takes no filter: the node's filter is not applied.
        {"{mergeSort: {filter: {a: 99}, args: {pattern: {a: 1}, nodes: ["
         "{ixscan: {args: {name: 'c', keyPattern: {a: 1}, startKey: {'': 4}, endKey: {'': 5}, "
         "endKeyInclusive: true, direction: 1}}}, "
         "{ixscan: {args: {name: 'c', keyPattern: {a: 1}, startKey: {'': 1}, endKey: {'': 1}, "
         "endKeyInclusive: true, direction: 1}}}]}}}",
         "1 4 5"},
        {"{text: {args: {name: 'test.t', search: 'apple'}}}", "1"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.plan);
        // One side is a std::string, so the contents are compared, not the pointers.
        EXPECT_EQ(row.ids, results(row.plan));
    }
}

// Each plan is broken in one chosen way, and the rows rely on the order of the parser's checks.
// The ixscan rows carry no bounds, because the collection and the index are looked up first. The
// cscan on 'test.c' fails since the database name is added again, giving test.test.c. The limit
// and skip rows with filter: {} show that even an empty filter is refused.
TEST_F(StageDebugTest, RefusedTreesNameTheirFault) {
    const struct {
        const char* plan;
        int code;
    } cases[] = {
        {"{nosuch: {}}", 16911},
        {"{cscan: {args: {name: 'c', direction: 1}, other: {}}}", 16910},
        // A scalar parameter makes the node unparseable, whatever its name.
        {"{cscan: {args: {name: 'c', direction: 1}, other: 1}}", 16911},
        {"{cscan: {args: {name: 'test.c', direction: 1}}}", 16962},
        {"{cscan: {args: {name: 'c'}}}", 16963},
        {"{ixscan: {args: {name: 'test.c', keyPattern: {a: 1}}}}", 16913},
        {"{ixscan: {args: {name: 'c', keyPattern: {b: 1}}}}", 16890},
        {"{andHash: {args: {}}}", 16921},
        {"{andHash: {args: {nodes: [1]}}}", 16922},
        {"{andHash: {args: {nodes: [{nosuch: {}}]}}}", 16923},
        {"{andHash: {args: {nodes: [{cscan: {args: {name: 'c', direction: 1}}}]}}}", 16927},
        {"{andSorted: {args: {}}}", 16924},
        {"{andSorted: {args: {nodes: [{cscan: {args: {name: 'c', direction: 1}}}]}}}", 16928},
        {"{or: {args: {dedup: true}}}", 16934},
        {"{or: {args: {nodes: []}}}", 16935},
        {"{or: {args: {dedup: true, nodes: [{nosuch: {}}]}}}", 16936},
        {"{fetch: {args: {}}}", 16929},
        {"{limit: {filter: {}, args: {num: 1, node: {cscan: {args: {name: 'c', direction: 1}}}}}}", 16937},
        {"{limit: {args: {num: 1}}}", 16930},
        {"{limit: {args: {node: {cscan: {args: {name: 'c', direction: 1}}}}}}", 16931},
        {"{skip: {filter: {}, args: {num: 1, node: {cscan: {args: {name: 'c', direction: 1}}}}}}", 16938},
        {"{skip: {args: {num: 1}}}", 16932},
        {"{skip: {args: {num: 'x', node: {cscan: {args: {name: 'c', direction: 1}}}}}}", 16933},
        {"{mergeSort: {args: {pattern: {a: 1}}}}", 16971},
        {"{mergeSort: {args: {nodes: []}}}", 16972},
        {"{mergeSort: {args: {pattern: {a: 1}, nodes: [1]}}}", 16973},
        {"{mergeSort: {args: {pattern: {a: 1}, nodes: [{nosuch: {}}]}}}", 16974},
        {"{text: {args: {name: 'test.none', search: 'apple'}}}", 17193},
        {"{text: {args: {name: 'test.c', search: 'apple'}}}", 17194},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.plan);
        // A plan that unexpectedly succeeds yields 0, which matches no row.
        EXPECT_EQ(row.code, code(row.plan));
    }
    // A text node names a full namespace; a bare name is no namespace of
    // the database, which the collection lookup refuses.
    const BSONObj bare = run("{stageDebug: {text: {args: {name: 't', search: 'apple'}}}}");
    // Just the failure is checked, not a code, because the refusal comes from the collection
    // lookup and not from a check in the parser.
    EXPECT_EQ(0.0, bare.getField("ok").numberDouble()) << bare.toString();
}

// The plan is a number, so run() returns false before it parses anything and leaves the error text
// empty.
TEST_F(StageDebugTest, ARequestWithoutAPlanFailsWithoutAMessage) {
    const BSONObj reply = run("{stageDebug: 1}");
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
    EXPECT_EQ("", reply.getField("errmsg").str());
}

TEST_F(StageDebugTest, TheCommandReadsUnderItsDatabasesLockOnAnyMember) {
    Command* const command = Command::findCommand("stageDebug");
    ASSERT_NE(nullptr, command);
    // -1 stands for the read lock.
    EXPECT_EQ(-1, command->lockType());
    EXPECT_TRUE(command->slaveOk());
    EXPECT_TRUE(command->slaveOverrideOk());
    EXPECT_FALSE(command->adminOnly());
    // The plan is empty here: the privileges are worked out without a valid tree. One privilege on
    // the whole database covers trees that name several of its collections.
    const std::vector<Privilege> privileges = unittest::requiredPrivileges("stageDebug", "test", "{stageDebug: {}}");
    ASSERT_EQ(1u, privileges.size());
    EXPECT_TRUE(privileges[0].getResourcePattern().isDatabasePattern());
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::find));
}

}  // namespace
}  // namespace telvo
