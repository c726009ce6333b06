/*
 * Builds text indexes through the catalog of a fixture collection and checks the stored spec, the
 * keys and the refusals. The tests create an index, insert documents before or after it, and read
 * the whole index back through a btree cursor. Errors arrive by two routes: a Status returned from
 * insert or create, and an exception thrown by create for a bad language.
 */
#include "telvo/db/index/fts_access_method.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/db/index/index_test_fixture.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

class TextIndexTest : public unittest::CatalogIndexTest {
protected:
    static void SetUpTestSuite() {
        fts::fts_test::runTextSearchInitializers();
    }

    Status insert(const char* document) {
        return collection->insertDocument(shellDoc(document), false).getStatus();
    }

    // Every key of the index, in key order.
    std::vector<std::string> keys(const std::string& name) {
        const IndexDescriptor* descriptor = catalog()->findIndexByName(name);
        EXPECT_TRUE(descriptor) << name;
        // EXPECT_TRUE only records the failure and carries on, so a null descriptor is also
        // stopped here, before it reaches getIndex.
        if (!descriptor)
            return {};
        IndexCursor* raw = nullptr;
        EXPECT_TRUE(catalog()->getIndex(descriptor)->newCursor(&raw).isOK());
        // newCursor hands the cursor back through a raw pointer; the unique_ptr takes it over so
        // that it is deleted on return.
        std::unique_ptr<BtreeIndexCursor> cursor(static_cast<BtreeIndexCursor*>(raw));
        EXPECT_TRUE(cursor->setOptions(CursorOptions()).isOK());
        // MinKey sorts below every other BSON value, so the seek lands on the first key and the
        // loop walks the index from its start.
        BSONObjBuilder lowest;
        lowest.appendMinKey("");
        EXPECT_TRUE(cursor->seek(lowest.obj()).isOK());
        std::vector<std::string> found;
        for (; !cursor->isEOF(); cursor->next())
            found.push_back(cursor->getKey().toString());
        return found;
    }
};

TEST_F(TextIndexTest, ATextIndexIsStoredNormalizedAndHoldsTheScoredTermsOfItsDocuments) {
    // This document goes in before the index exists and the next one after it, so both the build
    // and the insert path make keys.
    ASSERT_TRUE(insert("{ _id: 1, title: 'Running', body: 'the dogs' }").isOK());
    ASSERT_TRUE(create("t", shellDoc("{ title: 'text', body: 'text' }"), shellDoc("{ weights: { title: 10 } }")).isOK());
    // A language override in the document is honoured: "none" stems nothing.
    ASSERT_TRUE(insert("{ _id: 2, title: 'running', language: 'none' }").isOK());

    const IndexDescriptor* descriptor = catalog()->findIndexByName("t");
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->keyPattern().toString(), "{ _fts: \"text\", _ftsx: 1 }");
    EXPECT_EQ(descriptor->infoObj().getObjectField("weights").toString(), "{ body: 1, title: 10 }");
    EXPECT_EQ(descriptor->infoObj().getField("textIndexVersion").numberInt(), 2);
    // Document 1 gives "run" at the title weight 10 and "dog" at the body weight 1, and "the"
    // gives no key. Document 2 keeps "running" whole, at 11.0.
    EXPECT_EQ(keys("t"), (std::vector<std::string>{"{ : \"dog\", : 1.0 }", "{ : \"run\", : 10.0 }",
                                                   "{ : \"running\", : 11.0 }"}));

    const auto* access = dynamic_cast<const FTSAccessMethod*>(catalog()->getIndex(descriptor));
    ASSERT_TRUE(access);
    EXPECT_EQ(access->getSpec().weights().at("title"), 10);

    // The refused insert must leave no record behind: the count below stays at documents 1 and 2.
    const Status badOverride = insert("{ _id: 3, title: 'x', language: 'klingon' }");
    EXPECT_EQ(badOverride.code(), 17262);
    EXPECT_NE(badOverride.reason().find("language override unsupported: klingon"), std::string::npos)
        << badOverride.reason();
    EXPECT_EQ(collection->numRecords(), 2);
}

TEST_F(TextIndexTest, ASecondTextIndexAndABadLanguageAreRefused) {
    ASSERT_TRUE(create("first", shellDoc("{ title: 'text' }")).isOK());
    // Every text index has the key pattern { _fts: "text", _ftsx: 1 }: a
    // second one on the collection meets the first under the catalog's rule
    // for an existing key pattern, whatever its text fields and weights.
    const Status second = create("second", shellDoc("{ body: 'text' }"));
    EXPECT_EQ(second.code(), ErrorCode::IndexAlreadyExists);
    EXPECT_EQ(second.reason(), "second");
    // The same key pattern with a differing option is told apart from the plain duplicate above:
    // CannotCreateIndex instead of IndexAlreadyExists.
    const Status sparse = create("sparse", shellDoc("{ body: 'text' }"), shellDoc("{ sparse: true }"));
    EXPECT_EQ(sparse.code(), ErrorCode::CannotCreateIndex);
    EXPECT_EQ(sparse.reason(), "Index with pattern: { _fts: \"text\", _ftsx: 1 } already exists with different options");
    EXPECT_FALSE(catalog()->findIndexByName("second", true));
    EXPECT_FALSE(catalog()->findIndexByName("sparse", true));

    // create throws here instead of returning a Status, so the call is wrapped to capture the code
    // and the message.
    const auto badLanguage = unittest::thrownException(
        [&] { create("third", shellDoc("{ other: 'text', a: 1 }"), shellDoc("{ default_language: 'klingon' }")); });
    ASSERT_TRUE(badLanguage);
    EXPECT_EQ(badLanguage->code, 17264);
    EXPECT_EQ(badLanguage->message, "default_language is not valid");
    EXPECT_FALSE(catalog()->findIndexByName("third", true));
}

}  // namespace
}  // namespace telvo
