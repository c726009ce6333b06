/*
 * Checks findAndModify from its helper functions up to whole requests run against the collection
 * test.c. The first tests call isExactIdQuery, the privilege list and the help text directly; the
 * fixture's tests send commands and compare the replies. The table tests keep each request beside
 * its expected answer, while the last test generates requests and compares the unsorted road with
 * the sorted one. Each looped case that writes fills the collection itself and drops it at the
 * end, so that no case sees the documents of another.
 */
#include "telvo/db/commands/find_and_modify.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

// The rows that are not exact each break one condition: {$gt: 1} starts with an operator, {_id: 5,
// a: 1} has a second field, {a: 5} has another name, and null and arrays are types the function
// does not accept. {_id: {$date: 5}} is exact although it looks like an operator, because fromjson
// turns that form into a date before the function sees it.
TEST(FindAndModifyTest, ExactIdQueries) {
    const struct {
        const char* query;
        bool exact;
    } cases[] = {
        {"{_id: 5}", true},          {"{_id: 'x'}", true},       {"{_id: true}", true},
        {"{_id: {a: 1}}", true},     {"{_id: {$gt: 1}}", false}, {"{_id: 5, a: 1}", false},
        {"{a: 5}", false},           {"{_id: null}", false},     {"{_id: [1]}", false},
        {"{_id: {$date: 5}}", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.exact, isExactIdQuery(fromjson(c.query))) << c.query;
}

TEST(FindAndModifyTest, PrivilegesFollowTheRequest) {
    Command* command = Command::findCommand("findandmodify");
    ASSERT_NE(nullptr, command);
    // Both spellings must resolve to the same object, not to two commands that behave alike.
    EXPECT_EQ(command, Command::findCommand("findAndModify"));
    std::vector<Privilege> privileges;
    command->addRequiredPrivileges("test", fromjson("{findAndModify: 'c', update: {$set: {a: 1}}, upsert: true}"),
                                   &privileges);
    // One Privilege carries all the actions, so the list has size 1. Insert is there because of
    // upsert: true, and remove is absent because the request does not ask for a removal.
    ASSERT_EQ(1u, privileges.size());
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::find));
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::update));
    EXPECT_TRUE(privileges[0].getActions().contains(ActionType::insert));
    EXPECT_FALSE(privileges[0].getActions().contains(ActionType::remove));
    privileges.clear();
    // A name that is not a string makes the call throw, so the code is read from the captured
    // exception. The has_value check has to be an ASSERT, because the line after it dereferences
    // thrown.
    const auto thrown = unittest::thrownException(
        [&] { command->addRequiredPrivileges("test", fromjson("{findAndModify: 1}"), &privileges); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(17137, thrown->code);
}

TEST(FindAndModifyTest, Help) {
    std::ostringstream help;
    Command::findCommand("findAndModify")->help(help);
    // Position 0 pins this text to the start of the help; the next check accepts its line
    // anywhere.
    EXPECT_EQ(0u, help.str().find("{ findAndModify: \"collection\", query: {processed:false}, update:"));
    EXPECT_NE(std::string::npos, help.str().find("Output is in the \"value\" field\n"));
}

class FindAndModifyCommandTest : public unittest::WriteCommandTest {};

// A positional update is run on the found document with the rest of the
// request's query, so that "$" finds its array element.
TEST_F(FindAndModifyCommandTest, APositionalUpdateKeepsTheQuery) {
    run("{insert: 'c', documents: [{_id: 1, a: [1, 2, 3]}]}");
    // {a: 2} matches at index 1 of [1, 2, 3], so 'a.$' stands for a.1 and only that element
    // becomes 20. With a bare {_id: 1} as the query there would be no matched position for "$".
    const BSONObj reply = run("{findAndModify: 'c', query: {a: 2}, update: {$set: {'a.$': 20}}, new: true}");
    EXPECT_EQ("{ _id: 1, a: [ 1, 20, 3 ] }", reply.getObjectField("value").toString()) << reply.toString();
}

TEST_F(FindAndModifyCommandTest, ANameThatIsNoStringIsRefused) {
    // With an empty query and upsert: true, a request whose name was accepted would go on to
    // write, so ok: 0 is what shows the refusal.
    const BSONObj reply = run("{findAndModify: 5, query: {}, update: {$set: {a: 1}}, upsert: true}");
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
}

// Without an _id index two documents may share an _id: the command writes,
// and answers, the document its query found, not the first one of its _id.
TEST_F(FindAndModifyCommandTest, TheFoundDocumentIsWrittenNotItsTwin) {
    // The value column is the document before the write unless the request has new: true; for a
    // removal it is the removed document. The documents column lists what remains by ascending k,
    // the order of the read below. In the upsert rows {_id: 1, k: 3} matches neither twin, so a
    // third document of the same _id is inserted and both twins stay as they were.
    const struct {
        const char* request;
        const char* value;
        std::vector<std::string> documents;
    } cases[] = {
        {"query: {k: 2}, remove: true", "{ _id: 1, k: 2 }", {"{ _id: 1, k: 1 }"}},
        {"query: {k: 2}, update: {$set: {u: 1}}",
         "{ _id: 1, k: 2 }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2, u: 1 }"}},
        {"query: {k: 2}, update: {$set: {u: 1}}, new: true",
         "{ _id: 1, k: 2, u: 1 }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2, u: 1 }"}},
        // The record grows out of its space and moves.
        {"query: {k: 2}, update: {$set: {u: 'a long text that does not fit in the old record'}}, new: true",
         "{ _id: 1, k: 2, u: \"a long text that does not fit in the old record\" }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2, u: \"a long text that does not fit in the old record\" }"}},
        {"query: {_id: 1, k: 3}, update: {$set: {u: 1}}, upsert: true, new: true",
         "{ _id: 1, k: 3, u: 1 }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2 }", "{ _id: 1, k: 3, u: 1 }"}},
        // With a sort that puts the second twin first.
        {"query: {}, sort: {k: -1}, remove: true", "{ _id: 1, k: 2 }", {"{ _id: 1, k: 1 }"}},
        {"query: {}, sort: {k: -1}, update: {$set: {u: 1}}",
         "{ _id: 1, k: 2 }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2, u: 1 }"}},
        {"query: {_id: 1}, sort: {k: -1}, update: {$set: {u: 1}}, new: true",
         "{ _id: 1, k: 2, u: 1 }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2, u: 1 }"}},
        {"query: {}, sort: {k: -1}, update: {$set: {u: 'a long text that does not fit in the old record'}}, "
         "new: true",
         "{ _id: 1, k: 2, u: \"a long text that does not fit in the old record\" }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2, u: \"a long text that does not fit in the old record\" }"}},
        {"query: {_id: 1, k: 3}, sort: {k: -1}, update: {$set: {u: 1}}, upsert: true, new: true",
         "{ _id: 1, k: 3, u: 1 }",
         {"{ _id: 1, k: 1 }", "{ _id: 1, k: 2 }", "{ _id: 1, k: 3, u: 1 }"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Without autoIndexId: false the _id index would refuse the second {_id: 1}, the insert
        // below would not count 2, and there would be no twin to tell apart.
        ASSERT_EQ(1.0, run("{create: 'c', autoIndexId: false}").getField("ok").numberDouble());
        ASSERT_EQ(2, run("{insert: 'c', documents: [{_id: 1, k: 1}, {_id: 1, k: 2}]}").getField("n").numberInt());

        const BSONObj reply = run(fromjson(std::string("{findAndModify: 'c', ") + c.request + "}"));
        EXPECT_EQ(c.value, reply.getObjectField("value").toString()) << reply.toString();
        // Each row writes exactly one document, removals and upserts included.
        EXPECT_EQ(1, reply.getObjectField("lastErrorObject").getField("n").numberInt()) << reply.toString();
        std::vector<std::string> documents;
        DBDirectClient client(DirectPrivilege::kSession);
        // Sorting by k keeps the comparison independent of where the records lie, since a record
        // that grew and moved may come back at another place in stored order.
        const std::unique_ptr<DBClientCursor> cursor = client.query("test.c", Query().sort(fromjson("{k: 1}")));
        while (cursor && cursor->more())
            documents.push_back(cursor->next().toString());
        EXPECT_EQ(c.documents, documents);
        run("{drop: 'c'}");
    }
}

// With a sort the reply summarizes the write as getLastError reports a
// client's write, and the connection's last error is that write.
TEST_F(FindAndModifyCommandTest, SortedRepliesHaveTheLastErrorForm) {
    // A reply takes one of three shapes. A write, or a failed one such as $inc on the string s,
    // has a lastErrorObject. A query that matches nothing and has no upsert answers only value:
    // null with ok: 1.0. A request ended by an exception, such as remove together with update,
    // answers a code and ok: 0.0. An upsert without new answers an empty document as its value,
    // not null.
    const struct {
        const char* request;
        // The reply without its "errmsg" and "syncMillis".
        const char* reply;
        // Empty when the request succeeds. An exception's text starts with "exception: ", while a
        // failed write gives the bare text that also stands in err of lastErrorObject.
        const char* errmsg;
    } cases[] = {
        {"query: {a: 1}, sort: {_id: -1}, update: {$set: {b: 5}}",
         "{ lastErrorObject: { connectionId: 0, updatedExisting: true, n: 1, writtenTo: null, err: null, ok: 1.0 }, "
         "value: { _id: 2, a: 1, s: \"x\" }, ok: 1.0 }",
         ""},
        {"query: {a: 1}, sort: {_id: 1}, update: {$inc: {a: 1}}, new: true, fields: {a: 1}",
         "{ lastErrorObject: { connectionId: 0, updatedExisting: true, n: 1, writtenTo: null, err: null, ok: 1.0 }, "
         "value: { _id: 1, a: 2 }, ok: 1.0 }",
         ""},
        {"query: {a: 1}, sort: {_id: 1}, update: {a: 2, z: 1}, new: true",
         "{ lastErrorObject: { connectionId: 0, updatedExisting: true, n: 1, writtenTo: null, err: null, ok: 1.0 }, "
         "value: { _id: 1, a: 2, z: 1 }, ok: 1.0 }",
         ""},
        {"query: {a: 1}, sort: {_id: 1}, remove: true, fields: {_id: 0, b: 1}",
         "{ lastErrorObject: { connectionId: 0, n: 1, writtenTo: null, err: null, ok: 1.0 }, value: { b: [ 1, 2 ] }, "
         "ok: 1.0 }",
         ""},
        {"query: {b: 2}, sort: {_id: 1}, update: {$set: {a: 3}}, fields: {'b.$': 1}",
         "{ lastErrorObject: { connectionId: 0, updatedExisting: true, n: 1, writtenTo: null, err: null, ok: 1.0 }, "
         "value: { _id: 1, b: [ 2 ] }, ok: 1.0 }",
         ""},
        {"query: {_id: 7}, sort: {_id: 1}, update: {$set: {a: 1}}, upsert: true, new: true",
         "{ lastErrorObject: { connectionId: 0, updatedExisting: false, upserted: 7, n: 1, writtenTo: null, err: null, "
         "ok: 1.0 }, value: { _id: 7, a: 1 }, ok: 1.0 }",
         ""},
        {"query: {_id: 8, a: 9}, sort: {a: 1}, update: {$set: {c: 1}}, upsert: true",
         "{ lastErrorObject: { connectionId: 0, updatedExisting: false, upserted: 8, n: 1, writtenTo: null, err: null, "
         "ok: 1.0 }, value: {}, ok: 1.0 }",
         ""},
        {"query: {_id: 2}, sort: {_id: 1}, update: {$inc: {s: 1}}",
         "{ lastErrorObject: { connectionId: 0, err: \"Cannot apply $inc to a value of non-numeric type. {_id: 2} has "
         "the field 's' of non-numeric type String\", code: 16837, n: 0, ok: 1.0 }, ok: 0.0 }",
         "Cannot apply $inc to a value of non-numeric type. {_id: 2} has the field 's' of non-numeric type String"},
        {"query: {a: 1}, sort: {_id: 1}, remove: true, update: {$set: {a: 1}}", "{ code: 12515, ok: 0.0 }",
         "exception: can't remove and update"},
        {"query: {a: 5}, sort: {_id: 1}, update: {$set: {a: 1}}", "{ value: null, ok: 1.0 }", ""},
        {"query: {a: 1}, sort: {_id: 1}, update: {$set: {a: 1}}, fields: {a: 1, b: 0}", "{ code: 10053, ok: 0.0 }",
         "exception: You cannot currently mix including and excluding fields. Contact us if this is an issue."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Both documents have a: 1, so for {a: 1} the sort alone decides: {_id: -1} finds _id 2
        // and {_id: 1} finds _id 1. Only _id 2 has the string s, which the $inc row needs, and
        // only _id 1 has the array b, which the 'b.$' row needs.
        ASSERT_EQ(2, run("{insert: 'c', documents: [{_id: 1, a: 1, b: [1, 2]}, {_id: 2, a: 1, s: 'x'}]}")
                         .getField("n")
                         .numberInt());
        const BSONObj reply = run(fromjson(std::string("{findAndModify: 'c', ") + c.request + "}"));
        EXPECT_EQ(c.reply, unittest::withoutVaryingFields(reply).toString()) << reply.toString();
        EXPECT_EQ(c.errmsg, reply.getField("errmsg").str());
        const BSONObj written = reply.getObjectField("lastErrorObject");
        // A miss or an exception has no lastErrorObject; the field then reads as an empty object
        // and there is nothing to compare.
        if (!written.isEmpty()) {
            // What the reply summarizes is what the connection's
            // getLastError reports afterwards.
            BSONObjBuilder expected;
            BSONObjIterator fields(written);
            while (fields.hasMore()) {
                const BSONElement e = fields.next();
                // Left out by hand because the getlasterror reply below goes through
                // withoutVaryingFields. The other fields keep their order, which the comparison of
                // strings depends on.
                if (std::string(e.fieldName()) != "syncMillis")
                    expected.append(e);
            }
            // This has to run before the drop, while the write of findAndModify is still the
            // connection's last operation. For the failed $inc it must show the same err, code
            // 16837 and n: 0.
            EXPECT_EQ(expected.obj().toString(),
                      unittest::withoutVaryingFields(run("{getlasterror: 1}")).toString());
        }
        // The next row inserts _id 1 and 2 again and would collide with documents left here.
        run("{drop: 'c'}");
    }
}

// Generated collections without an _id index, some holding documents of one
// _id, and generated requests: a request without a sort and the same request
// sorted in natural order find the same document, so they answer it alike,
// leave the same documents and count the write alike. A fixed seed;
// TELVO_DIFFERENTIAL_CASES sets a longer run.
TEST_F(FindAndModifyCommandTest, SortedAndUnsortedRoadsWriteTheSameDocument) {
    // The seed fixes the engine's sequence, but how uniform_int_distribution maps it is up to the
    // standard library, so the cases can differ between platforms. A failure is best reproduced
    // from the trace below, which holds the documents and the request.
    std::mt19937 random(20261217);
    // Both bounds are inclusive, so the index ranges used below, such as integer(0, 5) for the six
    // queries, must change together with the arrays.
    const auto integer = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const char* const queries[] = {"{}", "{_id: 0}", "{_id: 1}", "{k: 1}", "{k: {$gte: 1}}", "{_id: 1, k: 2}"};
    // An upsert's query names the _id, so that both runs insert the same
    // document.
    const char* const upsertQueries[] = {"{_id: 0}", "{_id: 1}", "{_id: 1, k: 2}"};
    // These cover a new field, a changed field that queries also test, a whole replacement that
    // drops n, and a growing record.
    const char* const updates[] = {"{$set: {u: 1}}", "{$inc: {k: 1}}", "{k: 7}",
                                   "{$set: {s: 'a text long enough to move the record it grows'}}"};

    // The documents of test.c in their stored order.
    const auto contents = [] {
        std::vector<std::string> documents;
        DBDirectClient client(DirectPrivilege::kSession);
        // No sort here: the stored order is part of what the two roads must agree on.
        const std::unique_ptr<DBClientCursor> cursor = client.query("test.c", Query());
        while (cursor && cursor->more())
            documents.push_back(cursor->next().toString());
        return documents;
    };

    const int cases = unittest::differentialCases(60);
    for (int i = 0; i < cases; ++i) {
        // Three possible _id values for up to five documents make twins common, and certain from
        // four documents on. The field n holds the position, so twins with the same k can still be
        // told apart. Two documents may give [{_id: 1, k: 0, n: 0}, {_id: 1, k: 0, n: 1}].
        std::string documents = "[";
        const int count = integer(0, 5);
        for (int d = 0; d < count; ++d) {
            documents += (d ? ", {_id: " : "{_id: ") + std::to_string(integer(0, 2)) +
                         ", k: " + std::to_string(integer(0, 3)) + ", n: " + std::to_string(d) + "}";
        }
        documents += "]";
        std::string request = std::string("query: ") + queries[integer(0, 5)];
        switch (integer(0, 3)) {
            case 0:
                request += ", remove: true";
                break;
            case 1:
                request += std::string(", update: ") + updates[integer(0, 3)];
                break;
            case 2:
                request += std::string(", update: ") + updates[integer(0, 3)] + ", new: true";
                break;
            default:
                // Assigned, not appended: the query drawn above is replaced by one that names an
                // _id. An _id generated by the server would differ between the two runs and make
                // the values unequal.
                request = std::string("query: ") + upsertQueries[integer(0, 2)] +
                          ", update: " + updates[integer(0, 3)] + ", upsert: true, new: true";
                break;
        }
        SCOPED_TRACE("documents " + documents + ", request " + request);

        BSONObj replies[2];
        std::vector<std::string> after[2];
        // Index 0 is the run without a sort and index 1 the sorted one. Each gets a new collection
        // with the same documents, because the first run has already changed its own.
        for (int sorted = 0; sorted < 2; ++sorted) {
            ASSERT_EQ(1.0, run("{create: 'c', autoIndexId: false}").getField("ok").numberDouble());
            // For a count of 0 the request runs on an empty collection, where an upsert inserts
            // and the other requests find nothing.
            if (count > 0) {
                const BSONObj inserted = run(fromjson("{insert: 'c', documents: " + documents + "}"));
                ASSERT_EQ(count, inserted.getField("n").numberInt());
            }
            // The sort goes in as the last field, and its text also brings the brace that closes
            // the command. {$natural: 1} walks the records in stored order, so its first match is
            // the one a plain scan meets first.
            replies[sorted] = run(fromjson("{findAndModify: 'c', " + request +
                                           (sorted ? ", sort: {$natural: 1}}" : "}")));
            after[sorted] = contents();
            run("{drop: 'c'}");
        }
        // The two roads give lastErrorObject in different forms, so only the facts they share are
        // compared: ok, n, updatedExisting, and whether upserted is present, as 1 or 0.
        const auto summary = [](const BSONObj& reply) {
            const BSONObj written = reply.getObjectField("lastErrorObject");
            return reply.getField("ok").toString() + " " + written.getField("n").toString() + " " +
                   written.getField("updatedExisting").toString() + " " +
                   std::to_string(!written.getField("upserted").eoo());
        };
        EXPECT_EQ(replies[0].getField("value").toString(), replies[1].getField("value").toString())
            << replies[0].toString() << " / " << replies[1].toString();
        EXPECT_EQ(summary(replies[0]), summary(replies[1]))
            << replies[0].toString() << " / " << replies[1].toString();
        // The vectors are compared element by element, so a document at another place in stored
        // order fails the case too.
        EXPECT_EQ(after[0], after[1]);
    }
}

}  // namespace
}  // namespace telvo
