/*
 * Pins the exact text of the slow-operation line and the fields of the profile entry for chosen
 * states of an OpDebug, and checks what recordStats adds to the process-wide metrics. Most tests
 * set fields on the record of the current operation and then pass that same operation to report or
 * append, which take yields, lock times and the stored query from it. Where one record serves
 * several cases, reset runs before each of them. Several cases plant a secret in a request on
 * credentials and require that it does not come out.
 */
#include "telvo/db/operation/op_debug.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/util/net/message.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// An object of one integer field, such as { a: 1 }, enough to tell in the output which document
// was shown.
BSONObj doc(StringData name, int value) {
    BSONObjBuilder b;
    b.append(name, value);
    return b.obj();
}

// GoogleTest builds a new fixture, and with it a new client scope, for each test. op and debug
// look up the current operation on each call instead of keeping a pointer to it.
class OpDebugTest : public ::testing::Test {
protected:
    CurOp& op() {
        return *cc().curop();
    }
    OpDebug& debug() {
        return op().debug();
    }
    unittest::ClientScope _scope{"opdebugtest"};
};

// One row: a name for failure messages, the changes made to a record that has been reset and given
// dbQuery and test.c, and the whole line expected from it.
struct OpDebugReportCase {
    const char* name;
    std::function<void(OpDebug&)> set;
    const char* line;
};

TEST_F(OpDebugTest, SlowOperationLineForEachState) {
    // The first row shows what a line holds when nothing else is set. keyUpdates starts at 0, not
    // -1, so it prints. The two spaces before 0ms are the one after numYields and the one before
    // the time, with an empty lock report between them.
    const std::vector<OpDebugReportCase> cases = {
        {"fresh query", [](OpDebug&) {}, "query test.c keyUpdates:0 numYields:0  0ms"},
        {"query document and plan",
         [](OpDebug& d) {
             d.query = doc("a", 1);
             d.planSummary = "COLLSCAN";
             d.nscanned = 7;
             // nreturned comes after the lock report and brings its own leading space, so here the
             // double space falls before it and not before the time.
             d.nreturned = 2;
             d.responseLength = 120;
             d.executionTime = 153;
         },
         "query test.c query: { a: 1 } planSummary: COLLSCAN nscanned:7 keyUpdates:0 numYields:0  "
         "nreturned:2 reslen:120 153ms"},
        {"every count and flag in order",
         [](OpDebug& d) {
             // The assignments follow the order in which report prints the fields.
             d.op = dbUpdate;
             d.updateobj = doc("b", 2);
             // Zero is a set value: cursorid:0 here and nmoved:0 below must both appear in the
             // line.
             d.cursorid = 0;
             d.ntoreturn = 3;
             d.ntoskip = 4;
             d.exhaust = true;
             d.nscanned = 5;
             d.idhack = true;
             d.scanAndOrder = true;
             d.nmoved = 0;
             d.nupdated = 6;
             d.nModified = 7;
             d.ninserted = 8;
             d.ndeleted = 9;
             d.fastmod = true;
             d.fastmodinsert = true;
             d.upsert = true;
             d.keyUpdates = 10;
         },
         "update test.c update: { b: 2 } cursorid:0 ntoreturn:3 ntoskip:4 exhaust:1 nscanned:5 idhack:1 "
         "scanAndOrder:1 nmoved:0 nupdated:6 nModified:7 ninserted:8 ndeleted:9 fastmod:1 fastmodinsert:1 "
         "upsert:1 keyUpdates:10 numYields:0  0ms"},
        {"key updates that read negative are left out",
         [](OpDebug& d) { d.keyUpdates = 0xffffffffu; },
         "query test.c numYields:0  0ms"},
        {"command without a command object",
         [](OpDebug& d) {
             // report looks at iscommand before the operation code, so the line starts with
             // command although op still holds dbQuery.
             d.iscommand = true;
             d.query = doc("count", 1);
         },
         "command test.c command: { count: 1 } keyUpdates:0 numYields:0  0ms"},
        {"a command's secrets are blanked",
         [](OpDebug& d) {
             // Only nonce and key are blanked; authenticate keeps its 1, so the line still tells
             // which command ran.
             d.iscommand = true;
             d.query = DOC("authenticate" << 1 << "nonce" << "n" << "key" << "secret");
         },
         "command test.c command: { authenticate: 1, nonce: \"xxx\", key: \"xxx\" } keyUpdates:0 numYields:0  0ms"},
        {"a password nested in a command is blanked",
         [](OpDebug& d) {
             d.iscommand = true;
             d.ns = "admin.$cmd";
             // The password sits inside an object within an array element. The redaction has to
             // reach it there and leave the user name and the rest of the entry readable.
             d.query = fromjson("{applyOps: [{op: 'i', ns: 'test.c', o: {user: 'u', pwd: 'secret'}}]}");
         },
         "command admin.$cmd command: { applyOps: [ { op: \"i\", ns: \"test.c\", o: { user: \"u\", "
         "pwd: \"xxx\" } } ] } keyUpdates:0 numYields:0  0ms"},
        {"a user command shows no value",
         [](OpDebug& d) {
             d.iscommand = true;
             // Here the user name is blanked as well as the password, and only the field names
             // remain.
             d.query = DOC("createUser" << "u" << "pwd" << "secret");
         },
         "command test.c command: { createUser: \"xxx\", pwd: \"xxx\" } keyUpdates:0 numYields:0  0ms"},
        {"applyOps on credentials shows no value",
         [](OpDebug& d) {
             d.iscommand = true;
             d.ns = "admin.$cmd";
             // The same command as in the applyOps row above, but its entry names
             // admin.system.users. The whole array gives way to one xxx, so not even the entry's
             // namespace is shown.
             d.query = fromjson("{applyOps: [{op: 'i', ns: 'admin.system.users', o: {user: 'u', pwd: 'secret'}}]}");
         },
         "command admin.$cmd command: { applyOps: \"xxx\" } keyUpdates:0 numYields:0  0ms"},
        {"a command on credentials shows no update",
         [](OpDebug& d) {
             d.iscommand = true;
             // The flag makes hidesValues true whatever the namespace is. The query of this row
             // arrives with its values already blanked, while updateobj still holds the secret and
             // must come out as the marker.
             d.credentialCommand = true;
             d.ns = "admin.$cmd";
             d.query = fromjson("{findAndModify: 'system.users', query: 'xxx', update: 'xxx'}");
             d.updateobj = fromjson("{$set: {'credentials.TELVODB-CR': 'secret'}}");
         },
         "command admin.$cmd command: { findAndModify: \"system.users\", query: \"xxx\", update: \"xxx\" } "
         "update: { <redacted> } keyUpdates:0 numYields:0  0ms"},
        {"the documents of a credential namespace are not shown",
         [](OpDebug& d) {
             // No command this time: the namespace decides, and both documents are replaced whole,
             // field names included.
             d.op = dbUpdate;
             d.ns = "admin.system.users";
             d.query = DOC("user" << "u");
             d.updateobj = DOC("$set" << DOC("pwd" << "secret"));
         },
         "update admin.system.users query: { <redacted> } update: { <redacted> } keyUpdates:0 numYields:0  0ms"},
        {"extra text and an exception with a code",
         [](OpDebug& d) {
             // report writes the space before the extra text itself, and places the text between
             // the counts and the exception.
             d.extra << "note here";
             d.exceptionInfo = ExceptionInfo("boom", 11000);
         },
         "query test.c keyUpdates:0 note here exception: boom code:11000 numYields:0  0ms"},
        {"an exception without a code and an empty reply",
         [](OpDebug& d) {
             // Code 0 is treated as no code and a reply of 0 bytes as no length, so neither code:
             // nor reslen: may appear.
             d.exceptionInfo = ExceptionInfo("bad", 0);
             d.responseLength = 0;
         },
         "query test.c keyUpdates:0 exception: bad numYields:0  0ms"},
        {"an exception about a credential namespace quotes no document",
         [](OpDebug& d) {
             d.op = dbUpdate;
             d.ns = "admin.system.users";
             // The message quotes a piece of the document. The words around the braces and the
             // code stay, and the braces with their content become the marker.
             d.exceptionInfo = ExceptionInfo("found a String instead. not {$set: \"secret\"}", 17009);
         },
         "update admin.system.users keyUpdates:0 exception: found a String instead. not { <redacted> } code:17009 "
         "numYields:0  0ms"},
    };
    for (const OpDebugReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset has to come before the defaults and the row's own changes. Without it a field
        // set by one row, such as upsert, would still print in the rows after it.
        debug().reset();
        debug().op = dbQuery;
        debug().ns = "test.c";
        c.set(debug());
        EXPECT_EQ(c.line, debug().report(op()));
    }
}

TEST_F(OpDebugTest, LineCarriesYieldsAndLockTimes) {
    debug().op = dbQuery;
    debug().ns = "test.c";
    // Yields and lock times are kept by the current operation, not by its OpDebug, so they are
    // recorded on op() and reach report through its argument.
    op().yielded();
    op().yielded();
    op().lockStat().recordLockTimeMicros('r', 1520);
    EXPECT_EQ("query test.c keyUpdates:0 numYields:2 locks(micros) r:1520 0ms", debug().report(op()));
}

TEST_F(OpDebugTest, ResetEmptiesExtraTextAndExecStats) {
    debug().extra << "left over";
    debug().execStats = doc("works", 3);
    debug().reset();
    debug().op = dbInsert;
    debug().ns = "test.c";
    EXPECT_EQ("insert test.c keyUpdates:0 numYields:0  0ms", debug().report(op()));
    // The line does not show execStats, so whether reset emptied it can be seen only in the
    // profile entry.
    BSONObjBuilder b;
    ASSERT_TRUE(debug().append(op(), b, 1024));
    EXPECT_FALSE(b.obj().hasFieldNamed("execStats"));
}

// A new record's statistics start as reset leaves a used one: the same
// line and the same profile fields, with every count unset.
TEST_F(OpDebugTest, ANewRecordStartsAsResetLeavesAUsedOne) {
    // The assignments move each field off its start value. A field added to OpDebug needs a value
    // here too, or the test cannot notice that reset leaves it out.
    OpDebug used;
    used.extra << "left over";
    used.op = dbUpdate;
    used.iscommand = true;
    used.credentialCommand = true;
    used.ns = "test.c";
    used.query = doc("a", 1);
    used.updateobj = doc("b", 2);
    used.cursorid = 7;
    used.ntoreturn = used.ntoskip = 3;
    used.exhaust = used.idhack = used.scanAndOrder = used.fastmod = used.fastmodinsert = used.upsert = true;
    used.nscanned = used.nupdated = used.nModified = used.nmoved = used.ninserted = used.ndeleted = 4;
    used.keyUpdates = 5;
    used.planSummary = "IXSCAN";
    used.execStats = doc("works", 3);
    used.exceptionInfo = ExceptionInfo("boom", 5);
    used.executionTime = used.nreturned = used.responseLength = 6;
    used.reset();
    OpDebug fresh;
    // Both name the empty namespace, though only reset fills every byte of
    // the name.
    EXPECT_EQ(0u, fresh.ns.size());
    EXPECT_EQ("", fresh.ns.toString());
    EXPECT_TRUE(fresh.ns == used.ns);
    // Both records get the same operation and namespace, so any difference in the outputs below
    // comes from what reset or the constructor left behind.
    for (OpDebug* debug : {&used, &fresh}) {
        debug->op = dbQuery;
        debug->ns = "test.c";
    }
    EXPECT_EQ(used.report(op()), fresh.report(op()));
    BSONObjBuilder usedEntry;
    BSONObjBuilder freshEntry;
    ASSERT_TRUE(used.append(op(), usedEntry, 1024));
    ASSERT_TRUE(fresh.append(op(), freshEntry, 1024));
    EXPECT_EQ(usedEntry.obj().toString(), freshEntry.obj().toString());
    // This compares the bytes behind the end of the name as well. They match only if assigning
    // test.c fills them, since the constructor does not.
    EXPECT_EQ(0, std::memcmp(&used.ns, &fresh.ns, sizeof(NamespaceName)));
    // The braces need one element type, so the int fields are cast to long long and the exception
    // code is widened by adding 0LL.
    for (const long long count : {fresh.cursorid, fresh.nscanned, fresh.nupdated, fresh.nModified, fresh.nmoved,
                                  fresh.ninserted, fresh.ndeleted, static_cast<long long>(fresh.ntoreturn),
                                  static_cast<long long>(fresh.ntoskip), static_cast<long long>(fresh.nreturned),
                                  static_cast<long long>(fresh.responseLength), fresh.exceptionInfo.code + 0LL})
        EXPECT_EQ(-1, count);
    EXPECT_FALSE(fresh.iscommand || fresh.credentialCommand || fresh.exhaust || fresh.idhack ||
                 fresh.scanAndOrder || fresh.fastmod || fresh.fastmodinsert || fresh.upsert);
    EXPECT_EQ(0u, fresh.keyUpdates);
    EXPECT_EQ(0, fresh.executionTime);
    EXPECT_TRUE(fresh.exceptionInfo.msg.empty() && fresh.planSummary.empty());
}

TEST_F(OpDebugTest, ProfileFieldsWhenSet) {
    debug().op = dbUpdate;
    debug().ns = "test.c";
    debug().query = doc("a", 1);
    debug().updateobj = doc("b", 2);
    debug().nmoved = 2;
    // No documents returned is still a set count: nreturned is expected in the entry, while
    // responseLength, left at -1, is not.
    debug().nreturned = 0;
    debug().executionTime = 12;
    debug().exceptionInfo = ExceptionInfo("boom", 5);
    debug().execStats = doc("works", 3);
    BSONObjBuilder b;
    ASSERT_TRUE(debug().append(op(), b, 1024));
    const BSONObj entry = b.obj();
    std::vector<std::string> names;
    BSONObjIterator it(entry);
    while (it.hasMore())
        names.push_back(it.next().fieldName());
    // The fields are compared in the order they were added, so this also fixes their places: the
    // documents right after op and ns, and execStats last.
    const std::vector<std::string> expected = {"op",     "ns",          "query",     "updateobj",     "moved",
                                               "nmoved", "keyUpdates",  "numYield",  "lockStats",     "exception",
                                               "exceptionCode", "nreturned", "millis", "execStats"};
    EXPECT_EQ(expected, names);
    EXPECT_EQ("update", entry.getField("op").String());
    EXPECT_EQ("test.c", entry.getField("ns").String());
    EXPECT_TRUE(entry.getField("moved").trueValue());
    EXPECT_EQ(2, entry.getField("nmoved").numberInt());
    // The field is a long long, yet a 2 is stored as a 32-bit integer, because appendFittingNumber
    // picks the type by the value.
    EXPECT_EQ(NumberInt, entry.getField("nmoved").type());
}

TEST_F(OpDebugTest, NoMovedFieldForZeroMoves) {
    debug().nmoved = 0;
    BSONObjBuilder b;
    ASSERT_TRUE(debug().append(op(), b, 1024));
    const BSONObj entry = b.obj();
    EXPECT_FALSE(entry.hasFieldNamed("moved"));
    EXPECT_EQ(0, entry.getField("nmoved").numberInt());
}

TEST_F(OpDebugTest, LargeDocumentsAreAbbreviated) {
    debug().op = dbUpdate;
    debug().ns = "test.c";
    BSONObjBuilder u;
    // The object takes 203 bytes: 4 for its length, 1 for the type, 2 for the name, 4 for the
    // string length, 191 for the text with its final null and 1 for the end. That is over the
    // limit of 100 used below.
    u.append("b", std::string(190, 'x'));
    debug().updateobj = u.obj();
    ASSERT_GT(debug().updateobj.objsize(), 100);
    BSONObjBuilder b;
    EXPECT_FALSE(debug().append(op(), b, 100));
    const BSONObj entry = b.obj();
    // Only op, ns and updateobj: append returns before the statistics, so even keyUpdates is
    // missing.
    EXPECT_EQ(3, entry.nFields());
    const std::string text = debug().updateobj.toString();
    EXPECT_EQ(text.substr(0, 60) + "...", entry.getField("updateobj").String());
}

TEST_F(OpDebugTest, AProfileEntryOfACredentialNamespaceQuotesNoDocumentInItsException) {
    // The same message is stored under both namespaces. The ordinary one shows that the namespace,
    // not the wording of the message, brings about the redaction.
    for (const char* ns : {"admin.system.users", "test.c"}) {
        debug().reset();
        debug().op = dbUpdate;
        debug().ns = ns;
        debug().exceptionInfo = ExceptionInfo("not {$set: \"secret\"}", 17009);
        BSONObjBuilder b;
        ASSERT_TRUE(debug().append(op(), b, 1024));
        const BSONObj entry = b.obj();
        const bool credential = StringData(ns) == "admin.system.users";
        EXPECT_EQ(credential ? "not { <redacted> }" : "not {$set: \"secret\"}", entry.getField("exception").str()) << ns;
        EXPECT_EQ(17009, entry.getField("exceptionCode").numberInt()) << ns;
    }
}

// The plan statistics of an operation on credentials keep their stages and
// counts, and show of the index bounds the names of the bounded fields only.
TEST_F(OpDebugTest, AProfileEntryOnCredentialsShowsNoValueOfItsRequest) {
    // The bounds lie two children arrays below the root, once as strings and once as numbers, so
    // the redaction must descend through each level and must not depend on the type of the values.
    const BSONObj stats = fromjson(
        "{type: 'FETCH', works: 2, children: [{type: 'OR', children: [{type: 'IXSCAN', keyPattern: '{ user: 1 }',"
        " bounds: {user: [['secret', 'secret']]}, children: []}, {type: 'IXSCAN', bounds: {db: [[1, 2]]},"
        " children: []}]}]}");
    // Differs from stats only in the bounds. keyPattern stays because it names the indexed field
    // and holds no value of the request.
    const BSONObj shown = fromjson(
        "{type: 'FETCH', works: 2, children: [{type: 'OR', children: [{type: 'IXSCAN', keyPattern: '{ user: 1 }',"
        " bounds: {user: 'xxx'}, children: []}, {type: 'IXSCAN', bounds: {db: 'xxx'}, children: []}]}]}");
    const struct {
        const char* name;
        std::function<void(OpDebug&)> set;
        bool shownAsIs;
    } cases[] = {
        {"a query on a credential namespace", [](OpDebug& d) { d.ns = "admin.system.users"; }, false},
        {"a command on credentials",
         [](OpDebug& d) {
             d.iscommand = true;
             d.credentialCommand = true;
             d.ns = "admin.$cmd";
             d.query = fromjson("{findAndModify: 'system.users', query: 'xxx'}");
             d.updateobj = fromjson("{$set: {'credentials.TELVODB-CR': 'secret'}}");
         },
         false},
        {"a query elsewhere", [](OpDebug& d) { d.ns = "test.c"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        debug().reset();
        debug().op = dbQuery;
        c.set(debug());
        debug().execStats = stats;
        BSONObjBuilder b;
        // The limit is measured against the query and the update alone, so the size of execStats
        // cannot turn this into the abbreviated entry.
        ASSERT_TRUE(debug().append(op(), b, 1024));
        const BSONObj entry = b.obj();
        EXPECT_EQ(0, entry.getObjectField("execStats").woCompare(c.shownAsIs ? stats : shown)) << entry.toString();
        // Searches the text of the whole entry and not just the statistics, so in the command row
        // it would also find the secret from updateobj.
        EXPECT_EQ(c.shownAsIs, entry.toString().find("secret") != std::string::npos) << entry.toString();
    }
}

TEST_F(OpDebugTest, StoredQueryStandsInForAnEmptyQuery) {
    // The record's own query stays empty and iscommand false, which is when append turns to the
    // stored query. The stored object goes in whole under query, so z is reached through query
    // twice.
    op().setQuery("test.c", BSONObjBuilder().append("query", doc("z", 9)).obj());
    BSONObjBuilder b;
    ASSERT_TRUE(debug().append(op(), b, 1024));
    EXPECT_EQ(9, b.obj().getObjectField("query").getObjectField("query").getField("z").numberInt());
}

TEST_F(OpDebugTest, RecordStatsAddsOnlyPositiveCounts) {
    OpDebugMetrics& m = opDebugMetrics();
    // The metrics belong to the whole process and may already have been raised by other code, so
    // the test compares with the values read here and not with 0.
    const long long inserted = m.inserted.get();
    const long long idhack = m.idhack.get();
    debug().ninserted = 5;
    debug().idhack = true;
    debug().recordStats();
    EXPECT_EQ(inserted + 5, m.inserted.get());
    EXPECT_EQ(idhack + 1, m.idhack.get());
    // An unset -1 would take one off the total if it were added. The reset also clears idhack, so
    // that metric must not move either.
    for (long long unset : {-1LL, 0LL}) {
        debug().reset();
        debug().ninserted = unset;
        debug().recordStats();
        EXPECT_EQ(inserted + 5, m.inserted.get());
        EXPECT_EQ(idhack + 1, m.idhack.get());
    }
}

}  // namespace
}  // namespace telvo
