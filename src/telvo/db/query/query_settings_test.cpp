/*
 * Checks the filter store with queries that go through real canonicalization, so the tests also
 * pin down which queries share a shape. Small helpers parse JSON into queries and key patterns and
 * flatten pattern lists into text for comparison. The tests cover the miss, matching by shape,
 * replacing and deleting, and the lifetime of stored documents. Each test builds its own settings
 * object, so none depends on another's filters.
 */
#include "telvo/db/query/query_settings.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"

namespace telvo {
namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. The callers dereference the result, so the JSON given here must
// canonicalize.
std::unique_ptr<CanonicalQuery> canonicalizeForSettings(const char* query, const char* sort = "{}",
                                             const char* proj = "{}") {
    std::unique_ptr<CanonicalQuery> cq;
    EXPECT_TRUE(CanonicalQuery::canonicalize("db.c", fromjson(query), fromjson(sort),
                                             fromjson(proj), &cq)
                    .isOK());
    return cq;
}

std::vector<BSONObj> keyPatterns(std::initializer_list<const char*> patterns) {
    std::vector<BSONObj> result;
    for (const char* pattern : patterns)
        result.push_back(fromjson(pattern));
    return result;
}

// Joins in list order, so comparing the text checks the order of the patterns as well as their
// content.
std::string texts(const std::vector<BSONObj>& objects) {
    std::string result;
    for (const BSONObj& obj : objects)
        result += obj.toString() + ";";
    return result;
}

TEST(QuerySettingsTest, NoFilterAnswersFalseAndClearsTheOutput) {
    QuerySettings settings;
    // Starts with a filled pointer; with a null one the test could not tell a reset from an
    // untouched output.
    std::unique_ptr<AllowedIndices> allowed = std::make_unique<AllowedIndices>(keyPatterns({"{a: 1}"}));
    EXPECT_FALSE(settings.getAllowedIndices(*canonicalizeForSettings("{a: 1}"), &allowed));
    EXPECT_EQ(allowed, nullptr);
}

TEST(QuerySettingsTest, AFilterAppliesToItsShapeOnly) {
    QuerySettings settings;
    settings.setAllowedIndices(*canonicalizeForSettings("{a: 1, b: 1}", "{c: 1}", "{a: 1}"),
                               keyPatterns({"{b: 1}", "{a: 1}"}));

    // The first two rows change only values and the order of the fields and still match. The
    // others each differ from the filter's query in sort direction, projection value, missing sort
    // and projection, or path, and must miss.
    struct Case {
        const char* query;
        const char* sort;
        const char* proj;
        bool filtered;
    } cases[] = {
        {"{a: 5, b: 'x'}", "{c: 1}", "{a: 1}", true},
        {"{b: 2, a: 3}", "{c: 1}", "{a: 1}", true},
        {"{a: 1, b: 1}", "{c: -1}", "{a: 1}", false},
        {"{a: 1, b: 1}", "{c: 1}", "{a: 0}", false},
        {"{a: 1, b: 1}", "{}", "{}", false},
        // The same letters in other paths are another shape.
        {"{ab: 1}", "{c: 1}", "{a: 1}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::unique_ptr<AllowedIndices> allowed;
        EXPECT_EQ(settings.getAllowedIndices(*canonicalizeForSettings(c.query, c.sort, c.proj), &allowed),
                  c.filtered);
        if (c.filtered) {
            // A failed ASSERT_NE leaves the test at once, which protects the dereference below it.
            ASSERT_NE(allowed, nullptr);
            EXPECT_EQ(texts(allowed->indexKeyPatterns), "{ b: 1 };{ a: 1 };");
        }
    }
}

TEST(QuerySettingsTest, SetReplacesRemoveAndClearDelete) {
    QuerySettings settings;
    // Three calls leave two entries: {a: 1} and {a: 3} share a shape, so the third call replaces
    // the first, while the projection gives the second a shape of its own.
    settings.setAllowedIndices(*canonicalizeForSettings("{a: 1}"), keyPatterns({"{a: 1}"}));
    settings.setAllowedIndices(*canonicalizeForSettings("{a: 2}", "{}", "{a: 1}"), keyPatterns({"{a: -1}"}));
    settings.setAllowedIndices(*canonicalizeForSettings("{a: 3}"), keyPatterns({"{a: 1, b: 1}"}));

    std::vector<std::unique_ptr<AllowedIndexEntry>> entries = settings.listAllowedIndices();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        // The listing has no fixed order, so the projection tells which of the two entries this
        // is.
        if (entry->projection.isEmpty()) {
            EXPECT_EQ(entry->query.toString(), fromjson("{a: 3}").toString());
            EXPECT_EQ(texts(entry->indexKeyPatterns), "{ a: 1, b: 1 };");
        } else {
            EXPECT_EQ(entry->query.toString(), fromjson("{a: 2}").toString());
            EXPECT_EQ(entry->projection.toString(), fromjson("{a: 1}").toString());
            EXPECT_TRUE(entry->sort.isEmpty());
        }
    }

    // No filter was set for the shape of {b: 1}, so both entries stay. {a: 9} then removes the
    // entry set with {a: 3}, as values do not count, and the one with the projection remains.
    settings.removeAllowedIndices(*canonicalizeForSettings("{b: 1}"));
    EXPECT_EQ(settings.listAllowedIndices().size(), 2u);
    settings.removeAllowedIndices(*canonicalizeForSettings("{a: 9}"));
    std::unique_ptr<AllowedIndices> allowed;
    EXPECT_FALSE(settings.getAllowedIndices(*canonicalizeForSettings("{a: 1}"), &allowed));
    EXPECT_EQ(settings.listAllowedIndices().size(), 1u);

    settings.clearAllowedIndices();
    EXPECT_TRUE(settings.listAllowedIndices().empty());
}

TEST(QuerySettingsTest, StoredDocumentsAreOwnedCopies) {
    QuerySettings settings;
    std::unique_ptr<CanonicalQuery> cq = canonicalizeForSettings("{a: 1}");
    {
        // The pattern's scope ends before the look-up, so the stored copy has to stand without it.
        BSONObj pattern = fromjson("{z: 1}");
        settings.setAllowedIndices(*cq, {pattern});
    }
    std::unique_ptr<AllowedIndices> allowed;
    ASSERT_TRUE(settings.getAllowedIndices(*cq, &allowed));
    // Drops the query too, so the checks below cannot lean on its documents.
    cq.reset();
    ASSERT_EQ(allowed->indexKeyPatterns.size(), 1u);
    EXPECT_TRUE(allowed->indexKeyPatterns[0].isOwned());
    EXPECT_EQ(allowed->indexKeyPatterns[0].toString(), "{ z: 1 }");
    // The listed vector is a temporary that dies with this statement; only the clone lives on for
    // the checks below.
    std::unique_ptr<AllowedIndexEntry> entry = settings.listAllowedIndices()[0]->clone();
    EXPECT_TRUE(entry->query.isOwned());
    EXPECT_EQ(entry->query.toString(), "{ a: 1 }");
}

}  // namespace
}  // namespace telvo
