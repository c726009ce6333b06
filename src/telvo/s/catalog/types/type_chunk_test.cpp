/*
 * Tests chunk documents through the shared table runner, then two things the table does not show:
 * what a record holds after a failed parse, and a record built through its setters.
 */
#include "telvo/s/catalog/types/type_chunk.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/s/catalog/types/catalog_type_test_support.h"

namespace telvo {
namespace {

using catalog_type_test::Outcome;

// The valid rows cover the version's two names. When both are present with different values, 2|0
// under version wins over 9|9 under lastmod, and the written document carries 2|0 twice. A version
// without an epoch element is written with a zero one. Unknown fields such as extra are dropped,
// and fields come out in the writer's order, not the source's. The key range rows need min and max
// to have the same keys in the same order, with max strictly greater. In "min above max" the types
// decide, because a string sorts after a number in BSON.
TEST(ChunkTypeTest, Documents) {
    catalog_type_test::expectDocumentCases<ChunkType>({
        {"a chunk with its version under both names, and an unknown field",
         "{_id: 'test.foo-a_1', ns: 'test.foo', min: {a: 1}, max: {a: 5}, "
         "version: Timestamp(3, 2), versionEpoch: ObjectId('0123456789abcdef01234567'), "
         "lastmod: Timestamp(3, 2), lastmodEpoch: ObjectId('0123456789abcdef01234567'), "
         "shard: 's0', jumbo: true, extra: 1}",
         Outcome::kValid, "",
         "{_id: 'test.foo-a_1', ns: 'test.foo', min: {a: 1}, max: {a: 5}, "
         "version: Timestamp(3, 2), versionEpoch: ObjectId('0123456789abcdef01234567'), "
         "lastmod: Timestamp(3, 2), lastmodEpoch: ObjectId('0123456789abcdef01234567'), "
         "shard: 's0', jumbo: true}"},
        {"only the older lastmod and lastmodEpoch",
         "{shard: 's0', lastmodEpoch: ObjectId('0123456789abcdef01234567'), lastmod: Timestamp(7, 1), "
         "_id: 'c', ns: 'test.foo', min: {a: -10}, max: {a: 10}}",
         Outcome::kValid, "",
         "{_id: 'c', ns: 'test.foo', min: {a: -10}, max: {a: 10}, "
         "version: Timestamp(7, 1), versionEpoch: ObjectId('0123456789abcdef01234567'), "
         "lastmod: Timestamp(7, 1), lastmodEpoch: ObjectId('0123456789abcdef01234567'), shard: 's0'}"},
        {"version before lastmod",
         "{_id: 'c', ns: 'n', min: {a: 1}, max: {a: 2}, shard: 's0', version: Timestamp(2, 0), "
         "lastmod: Timestamp(9, 9)}",
         Outcome::kValid, "",
         "{_id: 'c', ns: 'n', min: {a: 1}, max: {a: 2}, version: Timestamp(2, 0), "
         "versionEpoch: ObjectId('000000000000000000000000'), lastmod: Timestamp(2, 0), "
         "lastmodEpoch: ObjectId('000000000000000000000000'), shard: 's0'}"},
        {"a version that reads as neither form", "{_id: 'c', ns: 'n', min: {a: 1}, max: {a: 2}, shard: 's0', version: 'x'}",
         Outcome::kInvalid, "missing version field", "{_id: 'c', ns: 'n', min: {a: 1}, max: {a: 2}, shard: 's0'}"},
        {"no field at all", "{}", Outcome::kInvalid, "missing _id field", "{}"},
        {"no shard", "{_id: 'c', ns: 'n', min: {a: 1}, max: {a: 2}, version: Timestamp(1, 0)}", Outcome::kInvalid,
         "missing shard field", nullptr},
        {"no min", "{_id: 'c', ns: 'n', max: {a: 2}, version: Timestamp(1, 0), shard: 's0'}", Outcome::kInvalid,
         "missing min field", nullptr},
        {"min equal to max", "{_id: 'c', ns: 'n', min: {a: 1}, max: {a: 1}, version: Timestamp(1, 0), shard: 's0'}",
         Outcome::kInvalid, "max key must be greater than min key", nullptr},
        {"min above max", "{_id: 'c', ns: 'n', min: {a: 'b'}, max: {a: 5}, version: Timestamp(1, 0), shard: 's0'}",
         Outcome::kInvalid, "max key must be greater than min key", nullptr},
        {"other keys", "{_id: 'c', ns: 'n', min: {a: 1}, max: {b: 5}, version: Timestamp(1, 0), shard: 's0'}",
         Outcome::kInvalid, "min and max must have the same set of keys", nullptr},
        {"the same keys in another order",
         "{_id: 'c', ns: 'n', min: {a: 1, b: 1}, max: {b: 2, a: 2}, version: Timestamp(1, 0), shard: 's0'}",
         Outcome::kInvalid, "min and max must have the same set of keys", nullptr},
        {"more keys in max", "{_id: 'c', ns: 'n', min: {a: 1}, max: {a: 1, b: 1}, version: Timestamp(1, 0), shard: 's0'}",
         Outcome::kInvalid, "min and max have a different number of keys", nullptr},
        {"a numeric namespace", "{_id: 'c', ns: 5, min: {a: 1}}", Outcome::kUnreadable,
         "wrong type for 'ns' field, expected string, found ns: 5", nullptr},
        {"an array as min", "{_id: 'c', min: [1]}", Outcome::kUnreadable,
         "wrong type for 'min' field, expected object, found min: [ 1 ]", nullptr},
        {"a string as jumbo", "{jumbo: 'yes'}", Outcome::kUnreadable,
         "wrong type for 'jumbo' field, expected boolean, found jumbo: \"yes\"", nullptr},
    });
}

// ns is the second field read and has the wrong type, so the parse stops with only the name set.
// The good min, max and shard in the source are not reached, and neither is the version.
TEST(ChunkTypeTest, AFailedReadKeepsTheFieldsBeforeTheWrongOne) {
    ChunkType chunk;
    ASSERT_FALSE(chunk.parseBSON(fromjson("{_id: 'c', ns: 5, min: {a: 1}, max: {a: 2}, shard: 's0'}"), nullptr));
    EXPECT_TRUE(chunk.isNameSet());
    EXPECT_EQ(chunk.getName(), "c");
    EXPECT_FALSE(chunk.isNsSet());
    EXPECT_FALSE(chunk.isMinSet());
    EXPECT_FALSE(chunk.isMaxSet());
    EXPECT_FALSE(chunk.isShardSet());
    EXPECT_FALSE(chunk.isVersionSet());
}

// Builds the record with no parse, so that the setters alone must set the flags isValid looks at.
TEST(ChunkTypeTest, SettersBuildAValidChunkThatOwnsItsKeys) {
    const BSONObj source = fromjson("{min: {a: 1}, max: {a: 9}}");
    ChunkType chunk;
    chunk.setName("test.foo-a_1");
    chunk.setNs("test.foo");
    // An object made from raw bytes is a view into source's buffer. The isOwned check further down
    // therefore shows that the record made its own copy of the key.
    chunk.setMin(BSONObj(source.getField("min").embeddedObject().bytes()));
    chunk.setMax(source.getField("max").embeddedObject());
    chunk.setShard("s1");
    // Everything required but the version is set here, so the refusal turns on the version alone
    // and the next setter makes the chunk valid.
    EXPECT_FALSE(chunk.isValid(nullptr));
    chunk.setVersion(ChunkVersion(2, 3, OID("0123456789abcdef01234567")));
    std::string errMsg;
    EXPECT_TRUE(chunk.isValid(&errMsg)) << errMsg;
    EXPECT_TRUE(chunk.getMin().isOwned());
    EXPECT_EQ(chunk.getVersion().majorNumber(), 2);
    // These names are the stored format: a changed value would no longer match documents already
    // written. The member called name is stored as _id.
    EXPECT_EQ(ChunkType::ConfigNS, "config.chunks");
    EXPECT_EQ(ChunkType::name.name(), "_id");
    EXPECT_EQ(ChunkType::legacyLastmod.name(), "lastmod");
}

}  // namespace
}  // namespace telvo
