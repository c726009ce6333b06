/*
 * Checks how CollectionType reads config.collections documents, judges them and writes them back.
 * A table gives each document with its expected outcome (valid, readable but invalid, or
 * unreadable), the error message and, for some, the document that toBSON should write. A second
 * test fills a record through its setters, with no parse, to look at the default of dropped.
 */
#include "telvo/s/catalog/types/type_collection.h"

#include <gtest/gtest.h>

#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

// Each invalid document breaks one rule and keeps the others, so the expected message tells which
// check refused it. The two unreadable documents also lack required fields; their message is still
// the wrong type, because parsing fails before missing fields matter.
TEST(CollectionTypeTest, Documents) {
    // The update time and epoch come back under both names: lastmod Date(7) alone is written as
    // updatedAt and lastmod, and updatedAt Date(8) beside lastmod Date(1) gives Date(8) twice. The
    // unknown partitioned field is not written back. An empty primary or key counts as not filled:
    // primary '' with key {} leaves none of the three, while primary 's0' with key {} passes that
    // rule and fails only because unique needs a key.
    catalog_type_test::expectDocumentCases<CollectionType>({
        {"a sharded collection, with an unknown field",
         "{_id: 'test.foo', key: {a: 1}, unique: true, updatedAt: Date(5), noBalance: false, "
         "epoch: ObjectId('0123456789abcdef01234567'), partitioned: true}",
         Outcome::kValid, "",
         "{_id: 'test.foo', key: {a: 1}, unique: true, updatedAt: Date(5), noBalance: false, lastmod: Date(5), "
         "epoch: ObjectId('0123456789abcdef01234567'), lastmodEpoch: ObjectId('0123456789abcdef01234567'), "
         "dropped: false}"},
        {"the older lastmod and lastmodEpoch alone",
         "{_id: 'test.foo', primary: 's0', lastmod: Date(7), lastmodEpoch: ObjectId('0123456789abcdef01234567')}",
         Outcome::kValid, "",
         "{_id: 'test.foo', primary: 's0', updatedAt: Date(7), lastmod: Date(7), "
         "epoch: ObjectId('0123456789abcdef01234567'), lastmodEpoch: ObjectId('0123456789abcdef01234567'), "
         "dropped: false}"},
        {"updatedAt and epoch win over the older names",
         "{_id: 'test.foo', dropped: true, updatedAt: Date(8), lastmod: Date(1), "
         "epoch: ObjectId('0123456789abcdef01234567'), lastmodEpoch: ObjectId('ffffffffffffffffffffffff')}",
         Outcome::kValid, "",
         "{_id: 'test.foo', updatedAt: Date(8), lastmod: Date(8), epoch: ObjectId('0123456789abcdef01234567'), "
         "lastmodEpoch: ObjectId('0123456789abcdef01234567'), dropped: true}"},
        {"no namespace", "{key: {a: 1}, updatedAt: Date(1), epoch: ObjectId('0123456789abcdef01234567')}",
         Outcome::kInvalid, "missing _id field", nullptr},
        {"no update time", "{_id: 'test.foo', key: {a: 1}, epoch: ObjectId('0123456789abcdef01234567')}",
         Outcome::kInvalid, "missing updatedAt field", nullptr},
        {"no epoch", "{_id: 'test.foo', key: {a: 1}, lastmod: Date(1)}", Outcome::kInvalid, "missing epoch field",
         nullptr},
        {"an empty primary, an empty key and not dropped",
         "{_id: 'test.foo', primary: '', key: {}, updatedAt: Date(1), epoch: ObjectId('0123456789abcdef01234567')}",
         Outcome::kInvalid, "one of primary or key or dropped should be filled", nullptr},
        {"both a primary and a key",
         "{_id: 'test.foo', primary: 's0', key: {a: 1}, updatedAt: Date(1), "
         "epoch: ObjectId('0123456789abcdef01234567')}",
         Outcome::kInvalid, "one of primary or key or dropped should be filled", nullptr},
        {"a key and dropped",
         "{_id: 'test.foo', key: {a: 1}, dropped: true, updatedAt: Date(1), "
         "epoch: ObjectId('0123456789abcdef01234567')}",
         Outcome::kInvalid, "one of primary or key or dropped should be filled", nullptr},
        {"unique without a key",
         "{_id: 'test.foo', primary: 's0', key: {}, unique: true, updatedAt: Date(1), "
         "epoch: ObjectId('0123456789abcdef01234567')}",
         Outcome::kInvalid, "missing key field", nullptr},
        {"noBalance without a key",
         "{_id: 'test.foo', primary: 's0', noBalance: true, updatedAt: Date(1), "
         "epoch: ObjectId('0123456789abcdef01234567')}",
         Outcome::kInvalid, "missing key field", nullptr},
        {"unique on a dropped collection",
         "{_id: 'test.foo', dropped: true, unique: true, updatedAt: Date(1), "
         "epoch: ObjectId('0123456789abcdef01234567')}",
         Outcome::kValid, "", nullptr},
        {"a number as the older lastmod", "{_id: 'test.foo', lastmod: 5}", Outcome::kUnreadable,
         "wrong type for 'lastmod' field, expected date, found lastmod: 5", nullptr},
        {"a string as epoch", "{_id: 'test.foo', epoch: 'e'}", Outcome::kUnreadable,
         "wrong type for 'epoch' field, expected OID, found epoch: \"e\"", nullptr},
    });
}

// With no parse to give dropped a value, toBSON has to supply the false itself; writing the field
// only when set would fail here.
TEST(CollectionTypeTest, ARecordNeverDroppedWritesDroppedFalse) {
    CollectionType collection;
    collection.setNs("test.foo");
    // An empty key still marks the field set, so it is written as key: {}, although isValid treats
    // such a key as absent.
    collection.setKeyPattern(BSONObj());
    EXPECT_FALSE(collection.isDroppedSet());
    // The update time and epoch were never set, so none of their four names appears: toBSON writes
    // a record that isValid would refuse.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{_id: 'test.foo', key: {}, dropped: false}"), collection.toBSON()));
}

}  // namespace
}  // namespace telvo
