#include "telvo/db/catalog/index_legacy.h"

#include <gtest/gtest.h>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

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
        return findFirstDocumentWhere(ctx.db()->getCollection("test.system.namespaces"), shellDoc("{ name: 'test.c' }"))
            .getObjectField("options")
            .getOwned();
    }
};

TEST_F(AfterIndexBuiltTest, ATextIndexRecordsPowerOfTwoSizesInTheCatalogOnce) {
    EXPECT_EQ(optionsAfterTextIndex(0).toString(), "{ flags: 1 }");
}

TEST_F(AfterIndexBuiltTest, ACollectionWithPowerOfTwoSizesKeepsItsEntry) {
    EXPECT_EQ(optionsAfterTextIndex(NamespaceDetails::Flag_UsePowerOf2Sizes).toString(), "{ flags: 1 }");
}

}  // namespace
}  // namespace telvo
