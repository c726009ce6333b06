// The query operators the matcher leaves to higher areas (the geo
// operators, $text and $where) reach their parsers once the program's
// initializer graph has run, as main runs it: through the in-process client,
// with no parser put into a slot by hand.
#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

constexpr const char* kStartupGeoNs = "test.startup_geo";

class ParserExtensionsAtStartupTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    }
};

TEST_F(ParserExtensionsAtStartupTest, TheInitializersInstallEveryParser) {
    EXPECT_NE(geoParseHook.get(), nullptr);
    EXPECT_NE(textParseHook.get(), nullptr);
    EXPECT_NE(whereParseHook.get(), nullptr);
}

TEST_F(ParserExtensionsAtStartupTest, AGeoQueryThroughTheInProcessClientIsAnswered) {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert(kStartupGeoNs, fromjson("{_id: 1, loc: [1, 1]}"));
    client.insert(kStartupGeoNs, fromjson("{_id: 2, loc: [5, 5]}"));
    client.insert(kStartupGeoNs, fromjson("{_id: 3, loc: [2, 0.5]}"));
    const BSONObj query = fromjson("{loc: {$geoWithin: {$box: [[0, 0], [3, 3]]}}}");
    EXPECT_EQ(2u, client.count(kStartupGeoNs, query));
    std::unique_ptr<DBClientCursor> cursor = client.query(kStartupGeoNs, Query(query));
    ASSERT_NE(cursor, nullptr);
    int found = 0;
    while (cursor->more()) {
        const BSONObj doc = cursor->next();
        EXPECT_TRUE(doc.getField("$err").eoo()) << doc.toString();
        EXPECT_NE(2, doc.getField("_id").numberInt());
        ++found;
    }
    EXPECT_EQ(2, found);
}

}  // namespace
}  // namespace telvo
