/*
 * Installs small fake parsers into the process-wide slots and then parses real queries, so the
 * checks cover the path from installer through slot to the parser that reads it. The fixture's
 * hook guard runs first, since an install succeeds only on an empty slot.
 */
#include "telvo/db/matcher/expression_parser_extensions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

// Each fake answers a node of its own kind, so a parse shows which was met.
StatusWithMatchExpression fakeGeo(const char*, int, const BSONObj&) {
    return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(std::make_unique<AtomicMatchExpression>()));
}
// Fails instead of building a node, so had it replaced fakeGeo, the parse would give its reason
// text instead of "$atomic".
StatusWithMatchExpression otherGeo(const char*, int, const BSONObj&) {
    return StatusWithMatchExpression(ErrorCode::InternalError, "the second geo parser");
}
StatusWithMatchExpression fakeText(const BSONObj&) {
    return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(std::make_unique<FalseMatchExpression>()));
}
StatusWithMatchExpression fakeWhere(const BSONElement&) {
    return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(std::make_unique<AtomicMatchExpression>()));
}

// Starts every test with empty slots and puts back what was there.
class ParserExtensionsTest : public ::testing::Test {
protected:
    // Folds both outcomes into one string: the tree's debug text on success, the error reason
    // otherwise. A $near query thus gives "$atomic\n" with fakeGeo installed and "geo not linked
    // in" with an empty slot.
    static std::string parsedText(const char* query) {
        StatusWithMatchExpression result = MatchExpressionParser::parse(fromjson(query));
        if (!result.isOK())
            return result.getStatus().reason();
        return result.getValue()->toString();
    }

private:
    ScopedParseHooks _emptySlots{nullptr, nullptr, nullptr};
};

TEST_F(ParserExtensionsTest, AnInstalledParserIsReached) {
    ASSERT_TRUE(installGeoParser(fakeGeo).isOK());
    ASSERT_TRUE(installTextParser(fakeText).isOK());
    ASSERT_TRUE(installWhereParser(fakeWhere).isOK());
    EXPECT_EQ(parsedText("{a: {$near: [0, 0]}}"), "$atomic\n");
    EXPECT_EQ(parsedText("{$text: {$search: 'coffee'}}"), "$false\n");
    EXPECT_EQ(parsedText("{$where: 'this.a'}"), "$atomic\n");
}

TEST_F(ParserExtensionsTest, ASecondInstallIsRefusedAndKeepsTheFirst) {
    ASSERT_TRUE(installGeoParser(fakeGeo).isOK());
    ASSERT_TRUE(installTextParser(fakeText).isOK());
    ASSERT_TRUE(installWhereParser(fakeWhere).isOK());
    // The second installs run while this array is initialised, after the three first ones have
    // succeeded. Text and where offer the same function again, which shows that an occupied slot
    // refuses even an identical parser.
    struct Case {
        Status second;
        const char* initializerName;
    } cases[] = {{installGeoParser(otherGeo), "MatchExpressionParserGeo"},
                 {installTextParser(fakeText), "MatchExpressionParserText"},
                 {installWhereParser(fakeWhere), "MatchExpressionWhere"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.second.code(), ErrorCode::DuplicateKey) << c.initializerName;
        EXPECT_EQ(c.second.reason(), c.initializerName);
    }
    EXPECT_EQ(geoParseHook.get(), &fakeGeo);
    EXPECT_EQ(parsedText("{a: {$near: [0, 0]}}"), "$atomic\n");
}

TEST_F(ParserExtensionsTest, ANullParserIsRefused) {
    const Status status = installGeoParser(nullptr);
    EXPECT_EQ(status.code(), ErrorCode::BadValue);
    EXPECT_EQ(parsedText("{a: {$geoWithin: {$box: [[0, 0], [1, 1]]}}}"), "geo not linked in");
    // The refused null must not use up the slot's single install.
    EXPECT_TRUE(installGeoParser(fakeGeo).isOK());
}

}  // namespace
}  // namespace telvo
