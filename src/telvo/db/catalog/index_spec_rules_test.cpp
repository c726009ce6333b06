/*
 * Runs the index catalog against small databases and compares its answers by error code and by
 * full reason text, so rewording a refusal fails here as well. Each database test first sets up
 * collections and index slots through the fixture, then asks the catalog, either through validate
 * and expectAnswers or directly under a lock it takes itself. The slots stand for indexes that
 * exist already, finished or still being built, including ones of a type newer than the data
 * files' format. The normalization test calls static functions and needs no database.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

class IndexSpecRulesTest : public unittest::DatabaseTest {
protected:
    // The answer of validateIndexSpec for the collection ns.
    Status validate(const std::string& ns, const BSONObj& spec) {
        // The lock and the context last for this one call, so a test can add index slots between
        // two rounds of expected answers.
        Lock::GlobalWrite lk;
        Client::Context ctx(ns);
        ctx.db()->_initForWrites();
        Collection* collection = ctx.db()->getCollection(ns);
        EXPECT_NE(collection, nullptr) << ns;
        return collection->getIndexCatalog()->validateIndexSpec(spec);
    }

    // A spec for test.c with the given key and name, then the extra fields.
    static BSONObj spec(const BSONObj& key, const std::string& name, const BSONObj& extra = BSONObj()) {
        // The extra fields are appended, not merged, so they must not repeat ns, key or name.
        BSONObjBuilder b;
        b << "ns" << "test.c" << "key" << key << "name" << name;
        BSONObjIterator it(extra);
        while (it.hasMore())
            b.append(it.next());
        return b.obj();
    }

    // The reason is compared as a whole, and is empty for a spec that passes.
    struct Case {
        BSONObj spec;
        ErrorCode::Error code;
        std::string reason;
    };

    void expectAnswers(const std::string& ns, const std::vector<Case>& cases) {
        // The cases share one collection but do not affect each other, since validation creates no
        // index. EXPECT rather than ASSERT lets the remaining cases run after a failure, and the
        // printed spec tells which one failed.
        for (const Case& c : cases) {
            const Status status = validate(ns, c.spec);
            EXPECT_EQ(status.code(), c.code) << c.spec.toString();
            EXPECT_EQ(status.reason(), c.reason) << c.spec.toString();
        }
    }
};

TEST_F(IndexSpecRulesTest, RefusalsOfTheSpecItself) {
    appendDocuments("test.c", {});
    const std::string prefix = "test.c.$";
    // The prefix is 8 bytes long, so this name has 120 bytes and makes an index namespace of 128,
    // one over the limit. The fitting name has 119 and makes exactly 127.
    const std::string tooLong(127 - prefix.size() + 1, 'n');
    const std::string fitting(127 - prefix.size(), 'n');
    const BSONObj a1 = DOC("a" << 1);
    const ErrorCode::Error refused = ErrorCode::CannotCreateIndex;
    // Each refused spec satisfies the rules that come before the one it is aimed at, because the
    // first failing rule gives the answer. A rule moved ahead of another can therefore change the
    // expected reason. The name with the embedded null is built with an explicit length, as a
    // plain C string would end after the "n".
    expectAnswers("test.c",
                  {
                      {DOC("key" << a1 << "name" << "a_1"), refused, "the index spec needs a 'ns' field'"},
                      {DOC("ns" << 5 << "key" << a1 << "name" << "a_1"), refused,
                       "the index spec needs a 'ns' field'"},
                      {DOC("ns" << "test.d" << "key" << a1 << "name" << "a_1"), refused,
                       "the index spec ns does not match"},
                      {DOC("ns" << "test.c" << "key" << a1), refused, "no index name specified"},
                      {spec(a1, ""), refused, "no index name specified"},
                      {spec(a1, std::string("n\0m", 3)), refused, "index names cannot have embedded null characters"},
                      {spec(a1, tooLong), refused,
                       "namespace name generated from index name \"" + prefix + tooLong +
                           "\" is too long (127 byte max)"},
                      {spec(BSONObj(), "e"), refused, "index key is empty"},
                      {DOC("ns" << "test.c" << "name" << "e"), refused, "index key is empty"},
                      {spec(DOC("a" << DOC("b" << 1)), "ab"), refused, "bad index key pattern { a: { b: 1 } }"},
                      {spec(DOC("" << 1), "x"), refused, "Index key cannot be an empty field."},
                      {spec(DOC("a..b" << 1), "x"), refused, "Index key cannot contain an empty field."},
                      {spec(DOC("$a" << 1), "x"), refused,
                       "Index key contains an illegal field name: field name starts with '$'."},
                      {spec(DOC("a.$b" << 1), "x"), refused,
                       "Index key contains an illegal field name: field name starts with '$'."},
                      {spec(DOC("a" << "nosuchtype"), "x"), refused,
                       "Unknown index plugin 'nosuchtype' in index { a: \"nosuchtype\" }"},
                      {spec(a1, fitting), ErrorCode::OK, ""},
                      {spec(DOC("a.$id" << 1), "x"), ErrorCode::OK, ""},
                      // The field-name rules admit "$**" for a text index.
                      {spec(DOC("$**" << "text"), "x"), ErrorCode::OK, ""},
                  });
}

// Passing here means only that the type name is known; validation does not look at the format
// version, so "2dsphere" needs no upgrade first.
TEST_F(IndexSpecRulesTest, EveryKnownTypeCanBeCreated) {
    appendDocuments("test.c", {});
    expectAnswers(
        "test.c",
        {
            {spec(DOC("loc" << "2d"), "x"), ErrorCode::OK, ""},
            {spec(DOC("a" << 1 << "loc" << "2dsphere"), "x"), ErrorCode::OK, ""},
            {spec(DOC("pos" << "geoHaystack" << "type" << 1), "x", DOC("bucketSize" << 1)), ErrorCode::OK, ""},
            {spec(DOC("_fts" << "text" << "_ftsx" << 1), "x"), ErrorCode::OK, ""},
            {spec(DOC("h" << "hashed"), "x"), ErrorCode::OK, ""},
            {spec(DOC("a" << 1 << "b" << -1), "x"), ErrorCode::OK, ""},
        });
}

// Such indexes, written by other programs, are opened with the access
// method of their type.
TEST_F(IndexSpecRulesTest, IndexesOfTheseTypesInTheDataFilesAreOpenedAndListed) {
    // A text index reads its spec's languages from the text-search registry.
    fts::fts_test::runTextSearchInitializers();
    // A document makes the data file whose format the upgrade raises.
    appendDocuments("test.c", {idDocument(1)});
    {
        Lock::GlobalWrite lk;
        Client::Context ctx("test.c");
        IndexCatalog* catalog = ctx.db()->getCollection("test.c")->getIndexCatalog();
        // Done before the slots are added, because an existing 2dsphere index would make the
        // upgrade refuse. Without it the file would stay at version 5, where overridesIndexType
        // treats such an index as ascending. The enclosing block releases the lock and the context
        // before the fixture goes on.
        ASSERT_TRUE(catalog->upgradeMinorVersionIfNeeded("2dsphere").isOK());
    }
    // One index to plant, with the access method name expected for its key. The extra fields are
    // options that belong to the type, such as bucketSize for geoHaystack.
    struct Stored {
        BSONObj key;
        const char* name;
        const char* type;
        BSONObj extraSpecFields;
    };
    const Stored stored[] = {
        {DOC("loc" << "2d"), "loc_2d", "2d", BSONObj()},
        {DOC("geo" << "2dsphere"), "geo_2dsphere", "2dsphere", BSONObj()},
        {DOC("pos" << "geoHaystack" << "type" << 1), "pos_geoHaystack_type_1", "geoHaystack",
         DOC("bucketSize" << 1)},
        {DOC("_fts" << "text" << "_ftsx" << 1), "t_text", "text",
         DOC("weights" << DOC("t" << 1) << "default_language" << "english" << "language_override" << "language"
                       << "textIndexVersion" << 2)},
        {DOC("h" << "hashed"), "h_hashed", "hashed", BSONObj()},
    };
    for (const Stored& s : stored)
        addIndexSlot("test.c", s.key, s.name, s.extraSpecFields);
    // Closing the databases makes the part below open the indexes from the data files instead of
    // finding catalog objects left in memory.
    closeAll();

    Lock::GlobalWrite lk;
    Client::Context ctx("test.c");
    // Shows that the raised version was kept across the close; the checks that follow depend on
    // it.
    ASSERT_EQ(ctx.db()->getExtentManager().getFile(0)->header()->versionMinor, 6);
    IndexCatalog* catalog = ctx.db()->getCollection("test.c")->getIndexCatalog();
    std::vector<std::string> listed;
    IndexCatalog::IndexIterator it = catalog->getIndexIterator(false);
    while (it.more()) {
        const IndexDescriptor* descriptor = it.next();
        listed.push_back(descriptor->indexName());
        // Asked straight after next(), while this descriptor is still the last one the iterator
        // has returned.
        EXPECT_NE(it.accessMethodOfLast(descriptor), nullptr) << descriptor->indexName();
    }
    // Comparing the whole list also fixes the order, which is the one the slots were added in, and
    // catches an index listed twice or left out.
    EXPECT_EQ(listed, (std::vector<std::string>{"loc_2d", "geo_2dsphere", "pos_geoHaystack_type_1", "t_text",
                                                "h_hashed"}));
    for (const Stored& s : stored)
        EXPECT_EQ(catalog->accessMethodNameFor(s.key), s.type) << s.name;
}

TEST_F(IndexSpecRulesTest, CatalogCollectionsAreRefusedBeforeTheSpecIsRead) {
    appendDocuments("test.system.indexes", {});
    appendDocuments("local.oplog.rs", {});
    // Has none of the required fields, so reading it would give the refusal about 'ns'. Getting
    // the collection's own reason instead proves that the collection is judged first.
    const BSONObj garbage = DOC("x" << 1);
    expectAnswers("test.system.indexes",
                  {{garbage, ErrorCode::CannotCreateIndex, "cannot create indexes on the system.indexes collection"}});
    expectAnswers("local.oplog.rs", {{garbage, ErrorCode::CannotCreateIndex, "cannot create indexes on the oplog"}});
    // The freelist answers with the already-exists code, unlike the two collections above. No
    // documents are appended for it, yet validate expects to find the collection.
    expectAnswers("test.$freelist", {{garbage, ErrorCode::IndexAlreadyExists, "cannot index freelist"}});
}

TEST_F(IndexSpecRulesTest, ExistingIndexesAnswerAlreadyExistsOrConflict) {
    appendDocuments("test.c", {});
    addIndexSlot("test.c", DOC("_id" << 1), "_id_");
    addIndexSlot("test.c", DOC("a" << 1), "a_1");
    // The last argument marks the slot as a build in progress, which the case for { b: 1 } below
    // relies on.
    addIndexSlot("test.c", DOC("b" << 1), "b_1", DOC("unique" << true), true);
    const BSONObj a1 = DOC("a" << 1);
    // The first three cases reuse the name a_1 and are decided by the name rule. Those under
    // "other" and "a_double" find no such name and are decided by the pattern. The reasons quote
    // the requested spec: the answer for "other" is "other", and the pattern is printed as { a:
    // 1.0 } although the stored one is { a: 1 }.
    expectAnswers(
        "test.c",
        {
            {spec(a1, "a_1"), ErrorCode::IndexAlreadyExists, "a_1"},
            {spec(DOC("a" << -1), "a_1"), ErrorCode::CannotCreateIndex,
             "Trying to create an index with same name a_1 with different key spec { a: -1 } vs existing spec { a: 1 }"},
            {spec(a1, "a_1", DOC("sparse" << true)), ErrorCode::CannotCreateIndex,
             "Index with name: a_1 already exists with different options"},
            {spec(a1, "other"), ErrorCode::IndexAlreadyExists, "other"},
            {spec(a1, "other", DOC("unique" << true)), ErrorCode::CannotCreateIndex,
             "Index with pattern: { a: 1 } already exists with different options"},
            // Key patterns equal as values are one pattern, which is how the
            // plan cache finds an index again.
            {spec(DOC("a" << 1.0), "a_double", DOC("sparse" << true)), ErrorCode::CannotCreateIndex,
             "Index with pattern: { a: 1.0 } already exists with different options"},
            // A build in progress counts as existing.
            {spec(DOC("b" << 1), "b", DOC("unique" << true)), ErrorCode::IndexAlreadyExists, "b"},
            // The _id index is unique whatever the new spec says.
            {spec(DOC("_id" << 1), "_id_", DOC("unique" << false)), ErrorCode::IndexAlreadyExists, "_id_"},
        });
}

TEST_F(IndexSpecRulesTest, SixtyFourIndexesAreTheMost) {
    appendDocuments("test.c", {});
    // Fills 63 slots, f0 to f62, of which the last three are builds in progress. If the limit
    // counted only finished indexes, the refusal further down would not come.
    for (int i = 0; i < 63; ++i) {
        const std::string field = "f" + std::to_string(i);
        addIndexSlot("test.c", DOC(field << 1), field, BSONObj(), i >= 60);
    }
    // With 63 slots taken there is room for one more. Validating "g" does not use that room, so
    // the same spec can be tried again below.
    expectAnswers("test.c", {{spec(DOC("g" << 1), "g"), ErrorCode::OK, ""}});
    // This is the sixty-fourth slot, also a build in progress, and it alone turns the answer for
    // "g" into a refusal.
    addIndexSlot("test.c", DOC("f63" << 1), "f63", BSONObj(), true);
    expectAnswers("test.c",
                  {{spec(DOC("g" << 1), "g"), ErrorCode::CannotCreateIndex,
                    "add index fails, too many indexes for test.c key:{ g: 1 }"}});
}

// Uses two databases because the format version is kept per database: "test" holds only a hashed
// index, which version 5 allows, while "other" holds a 2dsphere index that does not belong in a
// file of that version.
TEST_F(IndexSpecRulesTest, NewTypesUpgradeOlderDataFilesUnlessAnIndexOfAnUnknownTypeExists) {
    appendDocuments("test.c", {});
    addIndexSlot("test.c", DOC("h" << "hashed"), "h_hashed");
    appendDocuments("other.c", {});
    addIndexSlot("other.c", DOC("t" << "2dsphere"), "t_2dsphere");

    Lock::GlobalWrite lk;
    for (const char* ns : {"test.c", "other.c"}) {
        Client::Context ctx(ns);
        // Both start at version 5, so the later checks show a real change in one database and none
        // in the other.
        ASSERT_EQ(ctx.db()->getExtentManager().getFile(0)->header()->versionMinor, 5);
    }
    {
        Client::Context ctx("other.c");
        const Status refused = ctx.db()->getCollection("other.c")->getIndexCatalog()->upgradeMinorVersionIfNeeded("text");
        EXPECT_EQ(refused.code(), ErrorCode::CannotCreateIndex);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The rest of the printed index spec is left open.
        EXPECT_EQ(refused.reason().rfind("Found pre-existing index { v: 1, key: { t: \"2dsphere\" }", 0), 0u)
            << refused.reason();
        EXPECT_NE(refused.reason().find("with invalid type '2dsphere'. Disallowing creation of new index type 'text'. See "),
                  std::string::npos);
        // The refusal comes out of the scan, before the header is written, so the version must be
        // unchanged.
        EXPECT_EQ(ctx.db()->getExtentManager().getFile(0)->header()->versionMinor, 5);
    }
    {
        Client::Context ctx("test.c");
        IndexCatalog* catalog = ctx.db()->getCollection("test.c")->getIndexCatalog();
        EXPECT_TRUE(catalog->upgradeMinorVersionIfNeeded("2dsphere").isOK());
        EXPECT_EQ(ctx.db()->getExtentManager().getFile(0)->header()->versionMinor, 6);
        // The file is at version 6 by now, so this call returns at the first check without
        // scanning the indexes again.
        EXPECT_TRUE(catalog->upgradeMinorVersionIfNeeded("text").isOK());
    }
}

TEST(IndexSpecNormalizeTest, CanonicalFormOfSpecsAndKeyPatterns) {
    const BSONObj a1 = DOC("a" << 1);
    const BSONObj id1 = DOC("_id" << 1);
    struct Case {
        BSONObj in;
        BSONObj out;
    };
    // Between them the cases cover a default version, versions given as a double and as a 64-bit
    // integer, both values of unique, a dropped _id, and key patterns on _id that are rewritten
    // or, for "hashed", kept.
    const Case cases[] = {
        {DOC("name" << "a_1" << "ns" << "test.c" << "key" << a1),
         DOC("v" << 1 << "key" << a1 << "name" << "a_1" << "ns" << "test.c")},
        {DOC("_id" << 3 << "v" << 1.0 << "unique" << 1 << "name" << "x" << "key" << a1 << "sparse" << true),
         DOC("v" << 1 << "unique" << true << "key" << a1 << "name" << "x" << "sparse" << true)},
        {DOC("v" << 0LL << "unique" << false << "key" << a1 << "name" << "x"),
         DOC("v" << 0 << "key" << a1 << "name" << "x")},
        {DOC("key" << DOC("_id" << -1) << "name" << "whatever"), DOC("v" << 1 << "key" << id1 << "name" << "_id_")},
        {DOC("key" << DOC("_id" << true) << "name" << "whatever"), DOC("v" << 1 << "key" << id1 << "name" << "_id_")},
        {DOC("key" << DOC("_id" << "hashed") << "name" << "h"),
         DOC("v" << 1 << "key" << DOC("_id" << "hashed") << "name" << "h")},
    };
    for (const Case& c : cases) {
        const BSONObj normalized = IndexCatalog::normalizeIndexSpec(c.in);
        // binaryEqual also compares field order and number types, which equal would let pass: a
        // version left as 1.0 instead of the integer 1 fails here.
        EXPECT_TRUE(normalized.binaryEqual(c.out)) << c.in.toString() << " gave " << normalized.toString();
    }

    // 2 is a number, so it gets through checkedNumber and is refused by the version test. The "%g"
    // format prints it without decimals, as the expected message shows.
    const auto badVersion = unittest::thrownException(
        [] { IndexCatalog::normalizeIndexSpec(DOC("v" << 2 << "key" << DOC("a" << 1) << "name" << "x")); });
    ASSERT_TRUE(badVersion);
    EXPECT_EQ(badVersion->code, 14803);
    EXPECT_EQ(badVersion->message, "this version of telvod cannot build new indexes of version number 2");
    // The text "1" is not converted to a number: checkedNumber throws with its own code before the
    // version is compared, hence 13118 and not 14803.
    const auto stringVersion = unittest::thrownException(
        [] { IndexCatalog::normalizeIndexSpec(DOC("v" << "1" << "key" << DOC("a" << 1) << "name" << "x")); });
    ASSERT_TRUE(stringVersion);
    EXPECT_EQ(stringVersion->code, 13118);
}

}  // namespace
}  // namespace telvo
