/*
 * Checks matching against null, the error for a refused query, and that a matcher does not depend
 * on the bytes its query was viewed from.
 */
#include "telvo/db/matcher/matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

TEST(Matcher2Test, InWithNullMatchesMissingAndNullButNotUndefined) {
    const Matcher2 matcher(fromjson("{a: {$in: [null]}}"));
    EXPECT_TRUE(matcher.matches(fromjson("{}")));
    EXPECT_TRUE(matcher.matches(fromjson("{a: null}")));
    EXPECT_FALSE(matcher.matches(fromjson("{a: undefined}")));
    EXPECT_FALSE(matcher.matches(fromjson("{a: 1}")));
}

TEST(Matcher2Test, ARefusedQueryThrowsBadQuery) {
    const auto thrown = unittest::thrownException([] { Matcher2 matcher(fromjson("{a: {$mod: [0, 1]}}")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16810, thrown->code);
    EXPECT_EQ("bad query: BadValue divisor cannot be 0", thrown->message);
}

TEST(Matcher2Test, KeepsItsOwnCopyOfAQueryItWasGivenAsAView) {
    std::unique_ptr<Matcher2> matcher;
    {
        const BSONObj owned = fromjson("{name: 'abc', n: {$gt: 2}}");
        std::string bytes(owned.bytes(), owned.objsize());
        matcher = std::make_unique<Matcher2>(BSONObj(bytes.data()));
        // Overwritten at the same size and then freed, the viewed bytes no longer hold 'abc' or 2,
        // so a matcher still reading them could not pass by luck.
        bytes.assign(bytes.size(), '\0');
    }
    EXPECT_TRUE(matcher->matches(fromjson("{name: 'abc', n: 3}")));
    // The name matches here, so only the kept bound of 2 can reject n: 1.
    EXPECT_FALSE(matcher->matches(fromjson("{name: 'abc', n: 1}")));
}

}  // namespace
}  // namespace telvo
