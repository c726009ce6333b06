/*
 * Sends plan-cache and index-filter commands as JSON requests and checks the replies. cacheAShape
 * sets up the common state: it indexes and fills a collection, then queries it so that one shape
 * lands in the plan cache. The first group of tests covers listing, dropping, clearing and
 * refusals; the second reuses the fixture for filters and their effect on cached plans. Tables of
 * bad requests pin the exact error texts.
 */
#include "telvo/db/commands/plan_cache_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

// Commands name the collection 'c' while the index documents and the direct query spell out
// 'test.c'; both mean the same collection.
class PlanCacheCommandsTest : public unittest::WriteCommandTest {
protected:
    // Two indexes that can answer {a: 1, b: 1}: its plans are ranked and
    // cached.
    void cacheAShape() {
        // Both indexes must exist before the query below, because running that query is what fills
        // the cache.
        run("{insert: 'system.indexes', documents: [{ns: 'test.c', key: {a: 1}, name: 'a_1'}]}");
        run("{insert: 'system.indexes', documents: [{ns: 'test.c', key: {b: 1}, name: 'b_1'}]}");
        // Index a_1 finds documents 1 and 2 and b_1 finds 1 and 3, so either index leads to two
        // documents of which one matches.
        run("{insert: 'c', documents: [{_id: 1, a: 1, b: 1}, {_id: 2, a: 1, b: 2}, {_id: 3, a: 2, b: 1}]}");
        DBDirectClient client(DirectPrivilege::kSession);
        const std::unique_ptr<DBClientCursor> cursor = client.query("test.c", Query(fromjson("{a: 1, b: 1}")));
        // Reading to the end lets the query finish. A null cursor skips the loop, and the missing
        // shape then shows up in the calling test.
        while (cursor && cursor->more())
            cursor->next();
    }
};

TEST_F(PlanCacheCommandsTest, ListShowsTheCachedShapeAndDropRemovesIt) {
    // The insert creates the collection; without it the listing would fail with "no such
    // collection" instead of returning an empty array.
    run("{insert: 'c', documents: [{_id: 0}]}");
    EXPECT_TRUE(unittest::sameDocument(fromjson("{shapes: [], ok: 1.0}"), run("{planCacheListQueryShapes: 'c'}")));
    cacheAShape();
    EXPECT_TRUE(unittest::sameDocument(fromjson("{shapes: [{query: {a: 1, b: 1}, sort: {}, projection: {}}], ok: 1.0}"),
                                       run("{planCacheListQueryShapes: 'c'}")));

    // sort: {} is spelled out although the cached query had no sort. Both give the same shape, so
    // the entry is found.
    const BSONObj plans = run("{planCacheListPlans: 'c', query: {a: 1, b: 1}, sort: {}}");
    ASSERT_EQ(1.0, plans.getField("ok").numberDouble()) << plans.toString();
    const BSONObj first = plans.getObjectField("plans").firstElement().embeddedObject();
    // The first plan is the one that carries feedback fields. Nothing has been recorded yet, so
    // the unset average and deviation appear as zeros.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{nfeedback: 0, averageScore: 0.0, stdDevScore: 0.0, scores: []}"),
                                       first.getObjectField("feedback")))
        << plans.toString();
    EXPECT_FALSE(first.getField("filterSet").boolean());
    EXPECT_TRUE(first.getObjectField("details").hasFieldNamed("solution"));
    EXPECT_EQ(NumberDouble, first.getObjectField("reason").getField("score").type());

    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1.0}"), run("{planCacheDrop: 'c', query: {a: 1, b: 1}}")));
    // The shape is gone after the first drop. Both commands now report the same text but different
    // codes: 2 from the drop and 4 from the plan listing.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 0.0, code: 2, errmsg: 'no such key in LRU key-value store'}"),
                                       run("{planCacheDrop: 'c', query: {a: 1, b: 1}}")));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 0.0, code: 4, errmsg: 'no such key in LRU key-value store'}"),
                                       run("{planCacheListPlans: 'c', query: {a: 1, b: 1}}")));
}

TEST_F(PlanCacheCommandsTest, ClearEmptiesTheCache) {
    cacheAShape();
    // The clear reply holds ok and nothing more, so the listing that follows is what proves the
    // cache is empty.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1.0}"), run("{planCacheClear: 'c'}")));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{shapes: [], ok: 1.0}"), run("{planCacheListQueryShapes: 'c'}")));
}

TEST_F(PlanCacheCommandsTest, Refusals) {
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 0.0, code: 2, errmsg: 'no such collection'}"),
                                       run("{planCacheClear: 'none'}")));
    // The collection is looked up before the request's fields are parsed, so it must exist for the
    // cases below to reach their own messages.
    run("{insert: 'c', documents: [{_id: 0}]}");
    // In the last row query: [] passes, since arrays are accepted as objects, and the projection
    // is what gets refused.
    const struct {
        const char* command;
        const char* errmsg;
    } cases[] = {
        {"{planCacheDrop: 'c'}", "required field query missing"},
        {"{planCacheDrop: 'c', query: 1}", "required field query must be an object"},
        {"{planCacheListPlans: 'c', query: {}, sort: 1}", "optional field sort must be an object"},
        {"{planCacheListPlans: 'c', query: [], projection: 'x'}", "optional field projection must be an object"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.errmsg, run(c.command).getField("errmsg").str()) << c.command;
}

}  // namespace
}  // namespace telvo

namespace telvo {
namespace {

// Inherits cacheAShape and gives the filter tests a suite name of their own.
class IndexFilterCommandsTest : public PlanCacheCommandsTest {};

TEST_F(IndexFilterCommandsTest, SetReplacesListShowsClearRemoves) {
    cacheAShape();
    EXPECT_TRUE(unittest::sameDocument(fromjson("{filters: [], ok: 1.0}"), run("{planCacheListFilters: 'c'}")));
    // The two requests name one shape, first without a sort and then with sort: {}. The second
    // therefore replaces the first, and the listing shows a single filter with its indexes in the
    // order b, a.
    run("{planCacheSetFilter: 'c', query: {a: 1, b: 1}, indexes: [{a: 1}]}");
    run("{planCacheSetFilter: 'c', query: {a: 1, b: 1}, sort: {}, indexes: [{b: 1}, {a: 1}]}");
    EXPECT_TRUE(unittest::sameDocument(
        fromjson("{filters: [{query: {a: 1, b: 1}, sort: {}, projection: {}, indexes: [{b: 1}, {a: 1}]}], ok: 1.0}"),
        run("{planCacheListFilters: 'c'}")));
    // The shape's cached plans went with the new filter.
    EXPECT_EQ(4, run("{planCacheListPlans: 'c', query: {a: 1, b: 1}}").getField("code").numberInt());

    // A sort without a query is refused, while the request below, with no shape at all, removes
    // the collection's filters.
    EXPECT_EQ("sort or projection provided without query",
              run("{planCacheClearFilters: 'c', sort: {a: 1}}").getField("errmsg").str());
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1.0}"), run("{planCacheClearFilters: 'c'}")));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{filters: [], ok: 1.0}"), run("{planCacheListFilters: 'c'}")));
}

TEST_F(IndexFilterCommandsTest, BadIndexLists) {
    run("{insert: 'c', documents: [{_id: 0}]}");
    // The row with query: 5 and indexes: ['a'] is wrong twice and expects the message about
    // indexes, which pins that the index list is checked before the query.
    const struct {
        const char* command;
        const char* errmsg;
    } cases[] = {
        {"{planCacheSetFilter: 'c', query: {a: 1}}", "required field indexes missing"},
        {"{planCacheSetFilter: 'c', query: {a: 1}, indexes: {a: 1}}", "required field indexes must be an array"},
        {"{planCacheSetFilter: 'c', query: {a: 1}, indexes: []}",
         "required field indexes must contain at least one index"},
        {"{planCacheSetFilter: 'c', query: {a: 1}, indexes: [{}]}", "index specification cannot be empty"},
        {"{planCacheSetFilter: 'c', query: 5, indexes: ['a']}", "each item in indexes must be an object"},
        {"{planCacheListFilters: 'none'}", "no such collection"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.errmsg, run(c.command).getField("errmsg").str()) << c.command;
}

}  // namespace
}  // namespace telvo
