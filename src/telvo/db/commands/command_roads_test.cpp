// The query and write commands over both transports of the dispatcher: the
// in-process client and a client connection to a thread that serves the
// dispatcher on a loopback messaging port. Each row of the table runs on a
// fresh collection through each road, and both must give the row's reply
// (its error texts and times aside) and leave the row's documents.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/ops/dispatcher_transports_test_support.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

// All documents are kept as JSON text and parsed when the row runs. before and after hold an
// array, command and reply a single document.
struct CommandRoadCase {
    const char* name;
    // The documents of test.c before the command.
    const char* before;
    // Runs on database "test". The spelling of the first field matters: findAndModifyReturnsOld
    // says "findandmodify" on purpose of its row, so the old name is exercised as well.
    const char* command;
    // The reply without its "errmsg" and "timems" fields.
    const char* reply;
    // The documents of test.c afterwards, in _id order; null: not checked.
    const char* after;
};

// The two duplicate inserts show how to read the counts: {_id: 1} comes twice, so index 1 fails
// with 11000. Unordered goes on to {_id: 2} and gives n 2, ordered stops there with n 1. In
// updateMulti, n is 3 for the documents matched but nModified is 2, because setting a to 2 on _id
// 3 changes nothing.
const CommandRoadCase kCommandRoadCases[] = {
    {"insertUnorderedDuplicate", "[]", "{insert: 'c', documents: [{_id: 1}, {_id: 1}, {_id: 2}], ordered: false}",
     "{ok: 1, n: 2, writeErrors: [{index: 1, code: 11000}]}", "[{_id: 1}, {_id: 2}]"},
    {"insertOrderedDuplicate", "[]", "{insert: 'c', documents: [{_id: 1}, {_id: 1}, {_id: 2}]}",
     "{ok: 1, n: 1, writeErrors: [{index: 1, code: 11000}]}", "[{_id: 1}]"},
    {"insertSilent", "[]", "{insert: 'c', documents: [{_id: 1}, {_id: 1}], writeConcern: {w: 0}}", "{ok: 1}",
     "[{_id: 1}]"},
    {"insertReplicatedConcernRefused", "[]", "{insert: 'c', documents: [{_id: 1}], writeConcern: {w: 2}}",
     "{ok: 0, code: 2}", "[]"},
    {"insertBadConcern", "[]", "{insert: 'c', documents: [{_id: 1}], writeConcern: {w: true}}", "{ok: 0, code: 2}",
     "[]"},
    {"insertUnparsable", "[]", "{insert: 'c', documents: [1]}", "{ok: 0.0, code: 9}", "[]"},
    {"insertBadCollectionName", "[]", "{insert: '.c', documents: [{_id: 1}]}", "{code: 17246, ok: 0.0}", nullptr},
    {"upsertMatchingNothing", "[{_id: 1, a: 1}]",
     "{update: 'c', updates: [{q: {_id: 5}, u: {$set: {a: 2}}, upsert: true}]}",
     "{ok: 1, nModified: 0, n: 1, upserted: [{index: 0, _id: 5}]}", "[{_id: 1, a: 1}, {_id: 5, a: 2}]"},
    {"updateMulti", "[{_id: 1, a: 1}, {_id: 2, a: 1}, {_id: 3, a: 2}]",
     "{update: 'c', updates: [{q: {a: 1}, u: {$set: {b: 1}}, multi: true}, {q: {_id: 3}, u: {$set: {a: 2}}}]}",
     "{ok: 1, nModified: 2, n: 3}", "[{_id: 1, a: 1, b: 1}, {_id: 2, a: 1, b: 1}, {_id: 3, a: 2}]"},
    {"updateOrderedStopsAtFailure", "[{_id: 1, a: 1}]",
     "{update: 'c', updates: [{q: {_id: 1}, u: {$inc: {a: 'x'}}}, {q: {_id: 1}, u: {$set: {b: 1}}}]}",
     "{ok: 1, nModified: 0, n: 0, writeErrors: [{index: 0, code: 16840}]}", "[{_id: 1, a: 1}]"},
    {"deleteLimits", "[{_id: 1, a: 1}, {_id: 2, a: 1}, {_id: 3, a: 2}, {_id: 4, a: 2}]",
     "{delete: 'c', deletes: [{q: {a: 1}, limit: 1}, {q: {a: 2}, limit: 0}]}", "{ok: 1, n: 3}", "[{_id: 2, a: 1}]"},
    {"indexInsert", "[{_id: 1, a: 1}]",
     "{insert: 'system.indexes', documents: [{ns: 'test.c', key: {a: 1}, name: 'a_1'}]}", "{ok: 1, n: 1}",
     "[{_id: 1, a: 1}]"},
    {"indexInsertOutsideTheDatabase", "[]",
     "{insert: 'system.indexes', documents: [{ns: 'other.c', key: {a: 1}, name: 'a_1'}]}",
     "{ok: 1, n: 0, writeErrors: [{index: 0, code: 2}]}", "[]"},
    {"findAndModifyIncrementReturnsNew", "[{_id: 1, a: 1, b: 1}, {_id: 2, a: 2, b: 1}]",
     "{findAndModify: 'c', query: {a: 1}, update: {$inc: {b: 1}}, new: true}",
     "{value: {_id: 1, a: 1, b: 2}, lastErrorObject: {updatedExisting: true, n: 1}, ok: 1.0}",
     "[{_id: 1, a: 1, b: 2}, {_id: 2, a: 2, b: 1}]"},
    {"findAndModifyReturnsOld", "[{_id: 1, a: 1, b: 1}]",
     "{findandmodify: 'c', query: {a: 1}, update: {$set: {b: 5}}, fields: {b: 1, _id: 0}}",
     "{value: {b: 1}, lastErrorObject: {updatedExisting: true, n: 1}, ok: 1.0}", "[{_id: 1, a: 1, b: 5}]"},
    {"findAndModifyRemoveUnsorted", "[{_id: 1, a: 1}, {_id: 2, a: 1}]",
     "{findAndModify: 'c', query: {a: 1}, remove: true}", "{value: {_id: 1, a: 1}, lastErrorObject: {n: 1}, ok: 1.0}",
     "[{_id: 2, a: 1}]"},
    {"findAndModifyRemoveSortedReturnsOld", "[{_id: 1, a: 1}, {_id: 2, a: 1}]",
     "{findAndModify: 'c', query: {a: 1}, sort: {_id: -1}, remove: true}",
     "{lastErrorObject: {connectionId: 0, n: 1, writtenTo: null, err: null, ok: 1.0}, value: {_id: 2, a: 1}, ok: 1.0}",
     "[{_id: 1, a: 1}]"},
    {"findAndModifyRemoveAndNewRefused", "[{_id: 1, a: 1}]",
     "{findAndModify: 'c', query: {a: 1}, remove: true, new: true}", "{ok: 0.0}", "[{_id: 1, a: 1}]"},
    {"findAndModifySortedRemoveAndNewRefused", "[{_id: 1, a: 1}]",
     "{findAndModify: 'c', query: {a: 1}, sort: {a: 1}, remove: true, new: true}", "{ok: 0.0}", "[{_id: 1, a: 1}]"},
    {"findAndModifyNeedsRemoveOrUpdate", "[]", "{findAndModify: 'c', query: {a: 1}, update: {}}", "{ok: 0.0}", "[]"},
    {"findAndModifySortedNothingFound", "[]", "{findAndModify: 'c', query: {a: 1}, sort: {}, update: {}}",
     "{value: null, ok: 1.0}", "[]"},
    {"findAndModifyUpsertReturnsNew", "[]",
     "{findAndModify: 'c', query: {_id: 7}, update: {$set: {a: 1}}, upsert: true, new: true}",
     "{value: {_id: 7, a: 1}, lastErrorObject: {updatedExisting: false, n: 1, upserted: 7}, ok: 1.0}",
     "[{_id: 7, a: 1}]"},
    {"findAndModifyUpsertReturnsOldNull", "[]",
     "{findAndModify: 'c', query: {_id: 7}, update: {$set: {a: 1}}, upsert: true}",
     "{value: null, lastErrorObject: {updatedExisting: false, n: 1, upserted: 7}, ok: 1.0}", "[{_id: 7, a: 1}]"},
    {"findAndModifySortedUpsertNeedsQuery", "[]",
     "{findAndModify: 'c', query: {}, sort: {a: 1}, update: {$set: {a: 1}}, upsert: true}",
     "{code: 13330, ok: 0.0}", "[]"},
    {"distinctNumbersCompareByValue", "[{_id: 1, a: 1}, {_id: 2, a: 1.0}, {_id: 3, a: '1'}]",
     "{distinct: 'c', key: 'a'}",
     "{values: [1, '1'], stats: {n: 3, nscanned: 3, nscannedObjects: 3, cursor: 'BasicCursor'}, ok: 1.0}",
     nullptr},
    {"distinctArraysAndQuery", "[{_id: 1, a: [3, 1, 3], x: 1}, {_id: 2, a: [{b: 1}], x: 2}, {_id: 3, a: 2, x: 1}]",
     "{distinct: 'c', key: 'a', query: 5, q: {x: 1}}",
     "{values: [1, 3, 2], stats: {n: 2, nscanned: 3, nscannedObjects: 3, cursor: 'BasicCursor'}, ok: 1.0}",
     nullptr},
    {"distinctMissingCollection", "[]", "{distinct: 'none', key: 'a'}",
     "{values: [], stats: {n: 0, nscanned: 0, nscannedObjects: 0}, ok: 1.0}", nullptr},
    {"aggregateInline", "[{_id: 1, a: 1}, {_id: 2, a: 2}, {_id: 3, a: 1}]",
     "{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$limit: 5}]}", "{result: [{_id: 1, a: 1}, {_id: 3, a: 1}], ok: 1.0}",
     nullptr},
    {"aggregateCursorEndsWithinTheFirstBatch", "[{_id: 1, a: 1}, {_id: 2, a: 2}]",
     "{aggregate: 'c', pipeline: [{$match: {}}], cursor: {batchSize: 5}}",
     "{cursor: {id: NumberLong(0), ns: 'test.c', firstBatch: [{_id: 1, a: 1}, {_id: 2, a: 2}]}, ok: 1.0}", nullptr},
    {"aggregateCursorNotAnObject", "[{_id: 1}]", "{aggregate: 'c', cursor: 1}", "{code: 16954, ok: 0.0}", nullptr},
    {"aggregateOut", "[{_id: 1, a: 1}, {_id: 2, a: 2}]", "{aggregate: 'c', pipeline: [{$match: {a: 2}}, {$out: 'c'}]}",
     "{result: [], ok: 1.0}", "[{_id: 2, a: 2}]"},
    {"geoNearWithoutGeoIndex", "[{_id: 1, loc: [0, 0]}]", "{geoNear: 'c', near: [0, 0]}", "{ok: 0.0}", nullptr},
};

// A further value needs its own branch in openRoad and in the name generator of the suite, as both
// treat whatever is not kDirect as the port.
enum class Road { kDirect, kPort };

// gtest builds one fixture for each test and parameter, so all rows of a road share this object
// and its database. That is why the test empties the collection itself before each row.
class CommandRoadsTest : public unittest::WriteCommandTest, public ::testing::WithParamInterface<Road> {
protected:
    // The caller owns the transport, and it closes when the pointer goes out of scope. GetParam is
    // valid only within a parameterized test.
    std::unique_ptr<unittest::Transport> openRoad() {
        if (GetParam() == Road::kDirect)
            return std::make_unique<unittest::DirectTransport>();
        return std::make_unique<unittest::PortTransport>();
    }

    // Gives the documents the same array form that the parsed after text has, so the two can be
    // compared as one value. No documents give an empty array, which matches "[]".
    static BSONObj asArray(const std::vector<BSONObj>& docs) {
        BSONArrayBuilder array;
        for (const BSONObj& doc : docs)
            array.append(doc);
        return array.arr();
    }

    // A member and not a local of the test, so it is in place before the first row is prepared and
    // outlives the transport that each row opens.
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> _rights{true};
};

// For each row: drop the collection, fill it in process, run the command over the road under test,
// then compare reply and documents. The filling does not use the road, so a fault in a transport
// shows in the command's own result.
TEST_P(CommandRoadsTest, EachRowGivesItsReplyOnThisRoad) {
    for (const CommandRoadCase& c : kCommandRoadCases) {
        // All rows run within one test, so this trace is what tells a failure which row it belongs
        // to.
        SCOPED_TRACE(c.name);
        {
            {
                // The inner block ends the lock and the context before anything else runs. On the
                // port road another thread serves the command, and it would wait for a database
                // lock still held here. The lock is declared first and so is released last, after
                // the context that works under it.
                Lock::DBWrite lock("test.c");
                Client::Context context("test.c");
                // A failed drop ends the test for this road, since the row would otherwise run on
                // the documents of the row before.
                ASSERT_TRUE(context.db()->dropCollection("test.c").isOK());
            }
            DBDirectClient direct(DirectPrivilege::kSession);
            // The array text is wrapped to make it a document for the parser: "[{_id: 1}]" becomes
            // "{a: [{_id: 1}]}", and field a is taken out again.
            const BSONObj before = fromjson(std::string("{a: ") + c.before + "}");
            BSONObjIterator docs(before.getObjectField("a"));
            // Inserts in the order of the text, which unsorted rows lean on:
            // findAndModifyRemoveUnsorted matches both documents and expects _id 1, the first one
            // in, to go. For "[]" the loop does not run and nothing is inserted.
            while (docs.hasMore())
                direct.insert("test.c", docs.next().embeddedObject().getOwned());
        }
        // Declared outside the block below because it is examined after the transport is gone.
        BSONObj reply;
        {
            // A new transport for each row, so no state of a connection carries over from one
            // command to the next.
            const std::unique_ptr<unittest::Transport> road = openRoad();
            // The returned success flag is left aside: many rows expect ok 0, and the comparison
            // of the reply covers both outcomes.
            road->client().runCommand("test", fromjson(c.command), reply);
            // Copies the reply while the transport still exists, so that it does not depend on a
            // buffer that goes away with the connection.
            reply = reply.getOwned();
        }
        // The varying fields are removed from the actual reply only, so a row that listed errmsg
        // or timems could not match. The failure prints the full reply, with the error text that
        // the comparison leaves out.
        EXPECT_TRUE(unittest::sameDocument(fromjson(c.reply), unittest::withoutVaryingFields(reply)))
            << "full reply " << reply.toString();
        // Null and "[]" differ: null skips the check, while "[]" demands that the collection is
        // empty.
        if (c.after) {
            const BSONObj after = fromjson(std::string("{a: ") + c.after + "}");
            // Reading in _id order makes the result independent of where the documents lie in
            // storage, so a row must list them by _id and not in the order of insertion.
            EXPECT_TRUE(unittest::sameDocument(after.getObjectField("a"), asArray(unittest::documentsInIdOrder("test.c"))));
        }
    }
}

// Runs the whole table once for each road, as two separate tests, so a failure on one road does
// not keep the other from running.
INSTANTIATE_TEST_SUITE_P(BothRoads, CommandRoadsTest, ::testing::Values(Road::kDirect, Road::kPort),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             // gtest wants names that are unique and made of letters, digits and
                             // underscores. They become the test's suffix, as in "/InProcess", in
                             // place of the default index.
                             return info.param == Road::kDirect ? std::string("InProcess") : std::string("Port");
                         });

}  // namespace
}  // namespace telvo
