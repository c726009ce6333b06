/*
 * Feeds JSON replies, well formed and not, to the readers of split keys, suggested moves and data
 * sizes. Each test walks a table of cases holding a reply and the expected answer.
 */
#include "telvo/s/routing/chunk_request_replies.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::thrownException;

TEST(ChunkRequestRepliesTest, SplitKeysOfAReply) {
    struct Case {
        const char* reply;
        std::vector<std::string> points;  // read before any refusal
        bool refused;
    };
    // The embedded document is read like an array, its field name x ignored. The last case keeps
    // {a: 5} although the 3 after it throws, so points are compared even after a refusal.
    const Case cases[] = {
        {"{ok: 1, splitKeys: [{a: 5}, {a: 1}]}", {"{ a: 5 }", "{ a: 1 }"}, false},
        {"{ok: 1, splitKeys: {x: {a: 5}}}", {"{ a: 5 }"}, false},
        {"{ok: 1, splitKeys: 7}", {}, false},
        {"{ok: 1}", {}, false},
        {"{ok: 1, splitKeys: [{a: 5}, 3]}", {"{ a: 5 }"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::vector<BSONObj> points;
        // The parsed reply is a temporary that dies inside the lambda; the points are printed
        // later and so must own their data.
        const auto thrown = thrownException([&] { appendSplitKeys(fromjson(c.reply), points); });
        EXPECT_EQ(thrown.has_value(), c.refused);
        std::vector<std::string> got;
        for (const BSONObj& point : points)
            got.push_back(point.toString());
        EXPECT_EQ(got, c.points);

        const auto first = thrownException([&] {
            const std::optional<BSONObj> key = firstSplitKey(fromjson(c.reply));
            EXPECT_EQ(key ? key->toString() : std::string(), c.points.empty() ? std::string() : c.points[0]);
        });
        // No case makes firstSplitKey throw, not even the one refused above, whose bad element
        // comes second.
        EXPECT_FALSE(first);
    }
    EXPECT_TRUE(thrownException([] { firstSplitKey(fromjson("{splitKeys: [1]}")); }));
}

TEST(ChunkRequestRepliesTest, TheMoveASplitSuggests) {
    struct Case {
        const char* reply;
        bool suggested;
        const char* min;
        const char* max;
    };
    // The field's presence alone makes a suggestion: 'yes' still gives one, with empty bounds.
    const Case cases[] = {
        {"{ok: 1}", false, "", ""},
        {"{ok: 1, shouldMigrate: {min: {a: 15}, max: {a: 20}}}", true, "{ a: 15 }", "{ a: 20 }"},
        {"{ok: 1, shouldMigrate: {min: 3}}", true, "{}", "{}"},
        {"{ok: 1, shouldMigrate: 'yes'}", true, "{}", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::optional<SuggestedMigration> migration = suggestedMigration(fromjson(c.reply));
        ASSERT_EQ(migration.has_value(), c.suggested);
        if (!migration)
            continue;
        EXPECT_EQ(migration->min.toString(), c.min);
        EXPECT_EQ(migration->max.toString(), c.max);
    }
}

TEST(ChunkRequestRepliesTest, DataSizeOfAReply) {
    struct Case {
        const char* reply;
        int size;
    };
    // -2.5 tells truncation from rounding down, which would give -3. 8589934592 is 2^33, whose low
    // 32 bits are zero, so cutting off the high bits would give 0 instead of the maximum.
    const Case cases[] = {
        {"{size: 1536.9}", 1536},
        {"{size: -2.5}", -2},
        {"{size: 'big'}", 0},
        {"{}", 0},
        {"{size: 1e20}", std::numeric_limits<int>::max()},
        {"{size: -1e20}", std::numeric_limits<int>::min()},
        {"{size: {$numberLong: '8589934592'}}", std::numeric_limits<int>::max()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dataSizeFromReply(fromjson(c.reply)), c.size) << c.reply;
}

}  // namespace
}  // namespace telvo
