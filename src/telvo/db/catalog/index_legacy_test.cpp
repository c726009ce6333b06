/*
 * Checks the index-type rules: spec adjustment on plain documents, the flag change of a text index
 * through a real index creation and the stored namespaces entry, and the value for a missing field
 * through a table of specs. Each row of that table is asked without a collection, in an older
 * database and in a current one, and expects either a value or an error code.
 */
#include "telvo/db/catalog/index_legacy.h"

#include <gtest/gtest.h>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/db/index/hash_access_method.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// Comparing bytes() compares addresses, so a plain spec must come back on the same buffer and not
// as an equal copy. A spec without a key has an empty pattern, which is not text. In the text spec
// the field t gives way to the pair _fts and _ftsx.
TEST(AdjustSpecForTypeTest, ATextSpecIsNormalizedAndEveryOtherComesBackItself) {
    fts::fts_test::runTextSearchInitializers();
    const BSONObj plain = shellDoc("{ key: { a: 1 }, name: 'a_1' }");
    EXPECT_EQ(adjustSpecForType(plain).bytes(), plain.bytes());
    const BSONObj noKey = shellDoc("{ name: 'x' }");
    EXPECT_EQ(adjustSpecForType(noKey).bytes(), noKey.bytes());

    const BSONObj text = shellDoc("{ key: { a: 1, t: 'text' }, name: 't' }");
    EXPECT_TRUE(adjustSpecForType(text).binaryEqual(fts::FTSSpec::fixSpec(text)));
    EXPECT_EQ(adjustSpecForType(text).getObjectField("key").toString(), "{ a: 1, _fts: \"text\", _ftsx: 1 }");
}

class AfterIndexBuiltTest : public unittest::DatabaseTest {
protected:
    // The "options" of ns's entry in system.namespaces after a text index
    // is built on ns, created with the given user flags.
    BSONObj optionsAfterTextIndex(int flags) {
        fts::fts_test::runTextSearchInitializers();
        Lock::GlobalWrite lk;
        Client::Context ctx("test.c");
        const BSONObj options = shellDoc("{ flags: " + std::to_string(flags) + " }");
        Collection* collection = ctx.db()->createCollection("test.c", false, &options);
        const BSONObj spec = shellDoc("{ key: { t: 'text' }, name: 't_text', ns: 'test.c' }");
        EXPECT_TRUE(collection->getIndexCatalog()->createIndex(spec, false, false).isOK());
        EXPECT_EQ(collection->details()->userFlags(), NamespaceDetails::Flag_UsePowerOf2Sizes);
        // The document found lies in the collection's storage, so its options are copied with
        // getOwned before the context and the lock end with this function.
        return findFirstDocumentWhere(ctx.db()->getCollection("test.system.namespaces"), shellDoc("{ name: 'test.c' }"))
            .getObjectField("options")
            .getOwned();
    }
};

// The entry starts with flags 0, so it can show 1 only if the build had it rewritten.
TEST_F(AfterIndexBuiltTest, ATextIndexRecordsPowerOfTwoSizesInTheCatalogOnce) {
    EXPECT_EQ(optionsAfterTextIndex(0).toString(), "{ flags: 1 }");
}

// The flag is already set, so the build has nothing to change and the entry keeps the flags it was
// created with.
TEST_F(AfterIndexBuiltTest, ACollectionWithPowerOfTwoSizesKeepsItsEntry) {
    EXPECT_EQ(optionsAfterTextIndex(NamespaceDetails::Flag_UsePowerOf2Sizes).toString(), "{ flags: 1 }");
}

class MissingFieldValueTest : public unittest::DatabaseTest {};

// The value an index holds for a missing field, by the spec's key pattern
// and where it is asked: without a collection, in a database of the older
// data-file format, and in one of the current format.
TEST_F(MissingFieldValueTest, HashedIndexesHoldTheHashOfNullAndOthersNull) {
    appendDocuments("older.c", {idDocument(1)});
    appendDocuments("current.c", {idDocument(1)});
    // Held to the end of the test, so that both collection pointers can still be used after the
    // contexts that found them are gone.
    Lock::GlobalWrite lk;
    Collection* older = nullptr;
    Collection* current = nullptr;
    {
        Client::Context ctx("older.c");
        older = ctx.db()->getCollection("older.c");
    }
    {
        Client::Context ctx("current.c");
        current = ctx.db()->getCollection("current.c");
        // Only this database is raised to the newer file format; the other stays as it was
        // created.
        ASSERT_TRUE(current->getIndexCatalog()->upgradeMinorVersionIfNeeded("2dsphere").isOK());
    }
    const auto hashOfNull = [](int seed) {
        const BSONObj null = shellDoc("{ '': null }");
        BSONObjBuilder b;
        b.append("", HashAccessMethod::makeSingleHash(null.firstElement(), seed, 0));
        return b.obj();
    };
    const BSONObj null = shellDoc("{ '': null }");
    // The answer, or the code of the failure, in each place.
    struct Answer {
        BSONObj value;
        int code = 0;
    };
    // The first string in a key pattern decides its type: {a: 1, h: 'hashed', b: '2d'} is hashed,
    // {a: '2d', h: 'hashed'} is not. Type names are case-sensitive, so 'Hashed' is unknown and an
    // error only in current files. Hash version 1 fails in all three places, because the hashing
    // itself refuses it.
    const struct {
        const char* spec;
        Answer withoutCollection;
        Answer olderFiles;
        Answer currentFiles;
    } cases[] = {
        {"{ key: { h: 'hashed' } }", {hashOfNull(0)}, {hashOfNull(0)}, {hashOfNull(0)}},
        {"{ key: { h: 'hashed' }, seed: 7.9 }", {hashOfNull(7)}, {hashOfNull(7)}, {hashOfNull(7)}},
        {"{ key: { a: 1, h: 'hashed' } }", {hashOfNull(0)}, {hashOfNull(0)}, {hashOfNull(0)}},
        {"{ key: { a: 1, h: 'hashed', b: '2d' } }", {hashOfNull(0)}, {hashOfNull(0)}, {hashOfNull(0)}},
        {"{ key: { a: '2d', h: 'hashed' } }", {null}, {null}, {null}},
        {"{ key: { a: 1 } }", {null}, {null}, {null}},
        {"{ key: {} }", {null}, {null}, {null}},
        {"{ key: { h: 'Hashed' } }", {null}, {null}, {BSONObj(), 17197}},
        {"{ key: { h: 'hashed' }, hashVersion: 1 }", {BSONObj(), 16767}, {BSONObj(), 16767}, {BSONObj(), 16767}},
    };
    for (const auto& c : cases) {
        const BSONObj spec = shellDoc(c.spec);
        const std::pair<Collection*, const Answer*> places[] = {
            {nullptr, &c.withoutCollection}, {older, &c.olderFiles}, {current, &c.currentFiles}};
        for (const auto& [place, answer] : places) {
            // A name of its own for the lambda below to capture.
            Collection* const collection = place;
            SCOPED_TRACE(std::string(c.spec) + " in " + (collection ? collection->ns() : std::string("no collection")));
            // A context needs a namespace even where no collection is passed; older.c merely fills
            // that place.
            Client::Context ctx(collection ? collection->ns() : std::string("older.c"));
            BSONObj value;
            const auto thrown = unittest::thrownException([&] { value = missingFieldValue(collection, spec); });
            EXPECT_EQ(thrown ? thrown->code : 0, answer->code);
            if (answer->code == 0) {
                EXPECT_TRUE(value.binaryEqual(answer->value)) << value.toString();
                EXPECT_EQ(value.firstElement().type(), answer->value.firstElement().type());
            }
        }
    }
}

}  // namespace
}  // namespace telvo
