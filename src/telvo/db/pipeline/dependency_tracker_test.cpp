/*
 * Checks both outputs of DependencyTracker with tables of cases, each giving a set of paths and
 * the expected result as JSON text. Expected and actual objects are both printed through
 * jsonString before they are compared, so field order and number types written in the text count
 * as well. The extraction cases run the whole way from paths to selection to extracted document.
 */
#include "telvo/db/pipeline/dependency_tracker.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"

namespace telvo {
namespace dependency_tracker_test {

struct ProjectionCase {
    std::set<std::string> fields;
    bool wholeDocument;
    bool textScore;
    const char* projection;
};

TEST(DependencyTrackerTest, AsProjection) {
    // The set sorts its paths, so {"ab", "a.b", "a"} is read as a, a.b, ab: a.b is covered by a,
    // while ab stays.
    const ProjectionCase cases[] = {
        {{"a", "a.b", "_id.x", "c"}, false, false, "{a: 1, c: 1, _id: 1}"},
        {{"a"}, false, false, "{a: 1, _id: 0}"},
        {{}, false, false, "{_id: 0, $noFieldsNeeded: 1}"},
        {{"_id"}, false, false, "{_id: 1}"},
        {{"ab", "a.b", "a"}, false, false, "{a: 1, ab: 1, _id: 0}"},
        {{"a"}, true, false, "{}"},
        {{"a"}, true, true, "{$textScore: {$meta: 'textScore'}}"},
        {{"a"}, false, true, "{$textScore: {$meta: 'textScore'}, a: 1, _id: 0}"},
    };
    for (const ProjectionCase& c : cases) {
        DependencyTracker deps;
        deps.fields = c.fields;
        deps.needsWholeDocument = c.wholeDocument;
        deps.needsTextScore = c.textScore;
        EXPECT_EQ(fromjson(c.projection).jsonString(), deps.asProjection().jsonString()) << c.projection;
    }
}

TEST(DependencyTrackerTest, NoSelectionWhenWholeDocumentOrScoreNeeded) {
    DependencyTracker whole;
    whole.needsWholeDocument = true;
    // With no selection the caller has to build full documents, even though no field path was
    // recorded here.
    EXPECT_FALSE(whole.asFieldSelection());
    DependencyTracker score;
    score.needsTextScore = true;
    EXPECT_FALSE(score.asFieldSelection());
}

struct ExtractCase {
    std::set<std::string> fields;
    const char* input;
    const char* extracted;
};

TEST(DependencyTrackerTest, ExtractSelectedFields) {
    // The order of the input object decides the output order, as the case with "z" and "a" shows.
    const ExtractCase cases[] = {
        {{"a"}, "{a: [1, {b: 2}], c: 3}", "{a: [1, {b: 2}]}"},
        {{"a.b"}, "{a: [1, {b: 2, c: 3}, [{b: 4}]]}", "{a: [{b: 2}, [{b: 4}]]}"},
        {{"a", "a.b"}, "{a: {b: 1, c: 2}}", "{a: {b: 1, c: 2}}"},
        {{"a.b"}, "{a: 5, z: 1}", "{}"},
        {{"z", "a"}, "{a: 1, q: 2, z: 3}", "{a: 1, z: 3}"},
        {{"_id"}, "{_id: 7, x: 1}", "{_id: 7}"},
        {{}, "{a: 1}", "{}"},
    };
    for (const ExtractCase& c : cases) {
        DependencyTracker deps;
        deps.fields = c.fields;
        std::optional<FieldSelection> selection = deps.asFieldSelection();
        // Stops the test before the empty optional would be dereferenced below. An empty path set
        // still gives a selection, one that extracts {}.
        ASSERT_TRUE(selection);
        EXPECT_EQ(fromjson(c.extracted).jsonString(),
                  extractSelectedFields(fromjson(c.input), *selection).toBson().jsonString())
            << c.input;
    }
}

}  // namespace dependency_tracker_test
}  // namespace telvo
