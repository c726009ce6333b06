#include "telvo/db/catalog/index_legacy.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace telvo
