/*
 * Pins down, through direct calls and without a database, what the checks before an insert accept,
 * refuse and rewrite. Most tests walk a table of inputs and compare the exact reason text as well
 * as the error code, so rewording a message in the checks breaks them. Every comparison carries
 * the row's input, which names the failing row. Documents come from JSON text except in the size
 * test, which needs an exact byte count.
 */
#include "telvo/db/ops/insert.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/json.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

// Some rows come in pairs that differ in one part: "system.roles" passes in admin but not in test,
// and "system.replset" passes in local but not in admin. "test.System.js" expects a case-sensitive
// match, and "test.a.system.b" expects a refusal even when "system" is not the first part of the
// collection name.
TEST(UserAllowedWriteNS, AllowsUserAndServerListedCollectionsOnly) {
    struct Case {
        const char* ns;
        const char* refusal;  // null: allowed
    } cases[] = {
        {"test.coll", nullptr},
        {"test.coll.sub", nullptr},
        {"test.system.indexes", nullptr},
        {"test.system.js", nullptr},
        {"test.system.profile", nullptr},
        {"test.system.users", nullptr},
        {"test.system.namespaces", "cannot write to 'test.system.namespaces'"},
        {"admin.system.version", nullptr},
        {"admin.system.roles", nullptr},
        {"admin.system.new_users", nullptr},
        {"admin.system.backup_users", nullptr},
        {"test.system.roles", "cannot write to 'test.system.roles'"},
        {"local.system.replset", nullptr},
        {"admin.system.replset", "cannot write to 'admin.system.replset'"},
        {"test.System.js", nullptr},
        {"test.a.system.b", "cannot write to 'test.a.system.b'"},
        {"system.x", "cannot use 'system' database"},
        {".coll", "db cannot be blank"},
        {"te st.coll", "invalid db name"},
        {"test.", "collection cannot be blank"},
        {"test.co$ll", "invalid collection name"},
    };
    for (const Case& c : cases) {
        // Both whole-namespace overloads must give the same answer for each row. A name without a
        // dot can't be a row here, because the StringData form throws for it while the other
        // returns a status.
        for (const Status& status : {userAllowedWriteNS(c.ns), userAllowedWriteNS(NamespaceString(c.ns))}) {
            // The null of an allowed row must not reach the text comparison below.
            if (!c.refusal) {
                EXPECT_TRUE(status.isOK()) << c.ns << ": " << status.reason();
                continue;
            }
            EXPECT_EQ(status.code(), ErrorCode::BadValue) << c.ns;
            EXPECT_EQ(status.reason(), c.refusal) << c.ns;
        }
    }
}

// With the parts given separately nothing is split: the dot in "a.b" belongs to the collection,
// and the dot in "te.st" makes the database name invalid.
TEST(UserAllowedWriteNS, TheTwoPartFormTakesTheCollectionWhole) {
    EXPECT_TRUE(userAllowedWriteNS("test", "a.b").isOK());
    EXPECT_EQ(userAllowedWriteNS("te.st", "coll").reason(), "invalid db name");
}

TEST(UserAllowedWriteNS, ANamespaceWithoutADot) {
    EXPECT_EQ(userAllowedWriteNS(NamespaceString("test")).reason(), "db cannot be blank");
    try {
        userAllowedWriteNS(StringData("test"));
        // Without this line a call that returned normally would let the test pass.
        ADD_FAILURE() << "nothing was thrown";
    } catch (const MsgAssertionException& e) {
        EXPECT_EQ(e.getCode(), 16886);
        EXPECT_STREQ(e.what(), "nsToCollectionSubstring: no .");
    }
}

// The "testing.c" row guards against a bare prefix comparison: it begins with "test" but lies in
// another database.
TEST(CheckIndexNamespace, TheIndexedCollectionLiesInTheDatabaseOfItsSystemIndexes) {
    const struct {
        const char* indexDoc;
        const char* reason;  // empty: accepted
    } cases[] = {
        {"{ns: 'test.c', key: {a: 1}, name: 'a_1'}", ""},
        {"{ns: 'test.c.d', key: {a: 1}, name: 'a_1'}", ""},
        {"{key: {a: 1}, name: 'a_1'}", "tried to create an index without specifying namespace"},
        {"{ns: 5, key: {a: 1}, name: 'a_1'}", "tried to create an index without specifying namespace"},
        {"{ns: 'other.c'}", "cannot create an index on other.c from database test"},
        {"{ns: 'testing.c'}", "cannot create an index on testing.c from database test"},
        {"{ns: 'c'}", "cannot create an index on c from database test"},
    };
    for (const auto& c : cases) {
        const Status status = checkIndexNamespace("test.system.indexes", fromjson(c.indexDoc));
        EXPECT_EQ(status.reason(), c.reason) << c.indexDoc;
        EXPECT_EQ(status.code(), *c.reason ? ErrorCode::BadValue : ErrorCode::OK) << c.indexDoc;
    }
}

// A leading "_id" is not enough to keep a document unchanged: {_id: 1, a: 2, _id: 3} still has to
// be copied to lose its second "_id". When several exist the first one wins, wherever it stands,
// and the other fields keep their order.
TEST(FixDocumentForInsert, PutsIdFirstAndDropsLaterIds) {
    struct Case {
        const char* doc;
        const char* expected;  // "{}": stored unchanged
    } cases[] = {
        {"{_id: 1, a: 2}", "{}"},
        {"{_id: {a: 1}}", "{}"},
        {"{a: 2, _id: 1}", "{_id: 1, a: 2}"},
        {"{_id: 1, a: 2, _id: 3}", "{_id: 1, a: 2}"},
        {"{a: 2, _id: 1, b: 3, _id: 4}", "{_id: 1, a: 2, b: 3}"},
    };
    for (const Case& c : cases) {
        const StatusWith<BSONObj> fixed = fixDocumentForInsert(fromjson(c.doc));
        ASSERT_TRUE(fixed.isOK()) << c.doc << ": " << fixed.getStatus().reason();
        // The text form shows fields in sequence, so a misplaced "_id" fails here too.
        EXPECT_EQ(fixed.getValue().toString(), fromjson(c.expected).toString()) << c.doc;
    }
}

TEST(FixDocumentForInsert, MakesAnObjectIdWhenThereIsNoId) {
    const StatusWith<BSONObj> fixed = fixDocumentForInsert(fromjson("{a: 2}"));
    ASSERT_TRUE(fixed.isOK());
    const BSONObj doc = fixed.getValue();
    EXPECT_STREQ(doc.firstElement().fieldName(), "_id");
    EXPECT_EQ(doc.firstElement().type(), ObjectId);
    EXPECT_EQ(doc.getField("a").numberInt(), 2);
    // Two fields in all: the new "_id" and "a", with nothing else added.
    EXPECT_EQ(doc.nFields(), 2);
}

TEST(FixDocumentForInsert, FillsEveryZeroTimestamp) {
    const StatusWith<BSONObj> fixed =
        fixDocumentForInsert(fromjson("{_id: 1, ts: Timestamp(0, 0), a: 1, t2: Timestamp(0, 0), t3: Timestamp(5, 1)}"));
    ASSERT_TRUE(fixed.isOK());
    // Walking the fields in sequence also checks that filling in time stamps moves none of them.
    BSONObjIterator it(fixed.getValue());
    EXPECT_EQ(it.next().toString(), "_id: 1");
    const BSONElement ts = it.next();
    EXPECT_STREQ(ts.fieldName(), "ts");
    EXPECT_EQ(ts.type(), Timestamp);
    EXPECT_NE(ts.timestampMillis(), 0u);
    EXPECT_EQ(it.next().toString(), "a: 1");
    const BSONElement t2 = it.next();
    EXPECT_STREQ(t2.fieldName(), "t2");
    EXPECT_NE(t2.timestampMillis(), 0u);
    // Each zero time stamp gets an operation time of its own.
    EXPECT_NE(std::make_pair(t2.timestampMillis(), t2.timestampIncrement()),
              std::make_pair(ts.timestampMillis(), ts.timestampIncrement()));
    const BSONElement t3 = it.next();
    // Timestamp(5, 1) is 5 seconds, read back as 5000 milliseconds with increment 1: a time stamp
    // that isn't zero stays as the client sent it.
    EXPECT_EQ(t3.timestampMillis(), 5000u);
    EXPECT_EQ(t3.timestampIncrement(), 1u);
    EXPECT_FALSE(it.hasMore());
}

// The checks do not stop at a zero time stamp: the fields after it are
// refused as they would be anywhere else.
TEST(FixDocumentForInsert, RefusesTopLevelDollarNamesAndUnusableIds) {
    struct Case {
        const char* doc;
        const char* reason;
    } cases[] = {
        {"{a: 1, $b: 2}", "Document can't have $ prefixed field names: $b"},
        {"{ts: Timestamp(0, 0), $b: 2}", "Document can't have $ prefixed field names: $b"},
        {"{ts: Timestamp(0, 0), _id: [1]}", "can't use an array for _id"},
        {"{_id: [1]}", "can't use an array for _id"},
        {"{_id: /x/}", "can't use a regex for _id"},
        {"{_id: undefined}", "can't use a undefined for _id"},
        {"{a: 1, _id: /x/}", "can't use a regex for _id"},
    };
    // The rows with a bad "_id" after another field expect the same refusal as those where it
    // comes first, so moving "_id" to the front must not skip its check.
    for (const Case& c : cases) {
        const StatusWith<BSONObj> fixed = fixDocumentForInsert(fromjson(c.doc));
        EXPECT_EQ(fixed.getStatus().code(), ErrorCode::BadValue) << c.doc;
        EXPECT_EQ(fixed.getStatus().reason(), c.reason) << c.doc;
    }
}

TEST(FixDocumentForInsert, SixteenMegabytesIsTheLargestDocument) {
    // {_id: 1, s: <string>} is 22 bytes around the string's characters.
    const auto documentOfSize = [](int size) {
        BSONObjBuilder builder;
        builder.append("_id", 1);
        // The 22 bytes are 4 for the document length, 9 for the "_id" element (type, name with its
        // terminator, 4-byte integer), 8 around the characters of "s" (type, 2 for the name, 4 for
        // the length, a terminator) and 1 for the end of the document.
        builder.append("s", StringData(std::string(size - 22, 'x')));
        BSONObj doc = builder.obj();
        // Checks that sum, since a wrong overhead would put both calls below on the wrong side of
        // the limit.
        EXPECT_EQ(doc.objsize(), size);
        return doc;
    };
    // The limit itself is accepted and one byte more is refused, which catches an off-by-one in
    // either direction.
    EXPECT_TRUE(fixDocumentForInsert(documentOfSize(BSONObjMaxUserSize)).isOK());
    const StatusWith<BSONObj> tooLarge = fixDocumentForInsert(documentOfSize(BSONObjMaxUserSize + 1));
    EXPECT_EQ(tooLarge.getStatus().code(), ErrorCode::BadValue);
    // 16777217 is 16 * 1024 * 1024 + 1, the size of the refused document; the message joins it to
    // the text without a space.
    EXPECT_EQ(tooLarge.getStatus().reason(), "object to insert too large16777217");
}

}  // namespace
}  // namespace telvo
