/*
 * Exercises mergeMembers on hand-built members of a working set: first a merge where source and
 * destination overlap in part, then the preconditions whose breach must throw before the
 * destination changes.
 */
#include "telvo/db/exec/and_common.h"

#include <gtest/gtest.h>

#include <vector>

#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

TEST(MergeMembersTest, AddsTheKeysAndComputedDataTheDestinationLacks) {
    WorkingSet ws;
    WorkingSetMember* dest = ws.get(ws.allocate());
    WorkingSetMember* src = ws.get(ws.allocate());
    for (WorkingSetMember* member : {dest, src}) {
        // Both need one location and a state that has a location, or the merge's checks throw.
        member->loc = DiskLoc(1, 64);
        member->state = WorkingSetMember::LOC_AND_IDX;
    }
    const BSONObj destDoc = DOC("a" << 1);
    dest->obj = destDoc;
    dest->state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
    // The key value 1 differs from the source's 9 for the same pattern, so the result shows whose
    // entry survived.
    dest->keyData.emplace_back(DOC("a" << 1), DOC("" << 1));
    dest->addComputed(std::make_unique<TextScoreComputedData>(2.5));

    // {a: 1.0} equals {a: 1} by value, so only {b: 1} is new.
    src->keyData.emplace_back(DOC("a" << 1.0), DOC("" << 9));
    src->keyData.emplace_back(DOC("b" << 1), DOC("" << 7));
    // The destination already has a text score of 2.5, so 4.0 must be ignored, while the distance
    // is new and must be cloned over.
    src->addComputed(std::make_unique<TextScoreComputedData>(4.0));
    src->addComputed(std::make_unique<GeoDistanceComputedData>(3.0));

    mergeMembers(dest, *src);

    // The destination's own entry stays first and the new one is appended: two entries, not three.
    ASSERT_EQ(dest->keyData.size(), 2u);
    EXPECT_EQ(dest->keyData[0].keyData.firstElement().numberInt(), 1);
    EXPECT_TRUE(dest->keyData[1].indexKeyPattern.equal(DOC("b" << 1)));
    EXPECT_EQ(dest->keyData[1].keyData.firstElement().numberInt(), 7);
    EXPECT_EQ(static_cast<const TextScoreComputedData*>(dest->getComputed(COMPUTED_TEXT_SCORE))
                  ->getScore(),
              2.5);
    EXPECT_EQ(static_cast<const GeoDistanceComputedData*>(
                  dest->getComputed(COMPUTED_GEO_DISTANCE))
                  ->getDist(),
              3.0);
    // Neither side had this kind, so the merge must not create it.
    EXPECT_FALSE(dest->hasComputed(COMPUTED_INDEX_KEY));
    // The destination keeps its own document and state; the source is intact.
    EXPECT_EQ(dest->obj.bytes(), destDoc.bytes());
    EXPECT_EQ(dest->state, WorkingSetMember::LOC_AND_UNOWNED_OBJ);
    // Entries are copied and computed data cloned, so the source still holds everything it had.
    EXPECT_EQ(src->keyData.size(), 2u);
    EXPECT_TRUE(src->hasComputed(COMPUTED_TEXT_SCORE));
}

// Each case breaks one check. In the two cases without a location the DiskLoc values are equal, so
// only the state can cause the failure.
TEST(MergeMembersTest, MembersOfDifferentRecordsAreAnInternalError) {
    struct Case {
        const char* name;
        DiskLoc destLoc;
        WorkingSetMember::State destState;
        WorkingSetMember::State srcState;
    };
    const Case cases[] = {
        {"different locations", DiskLoc(1, 96), WorkingSetMember::LOC_AND_IDX,
         WorkingSetMember::LOC_AND_IDX},
        {"destination without a location", DiskLoc(1, 64), WorkingSetMember::OWNED_OBJ,
         WorkingSetMember::LOC_AND_IDX},
        {"source without a location", DiskLoc(1, 64), WorkingSetMember::LOC_AND_IDX,
         WorkingSetMember::OWNED_OBJ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        WorkingSetMember* dest = ws.get(ws.allocate());
        WorkingSetMember* src = ws.get(ws.allocate());
        dest->loc = c.destLoc;
        dest->state = c.destState;
        src->loc = DiskLoc(1, 64);
        src->state = c.srcState;
        // Gives the source something to merge, so that a key copied before the checks would be
        // visible in the destination.
        src->keyData.emplace_back(DOC("b" << 1), DOC("" << 7));
        EXPECT_THROW(mergeMembers(dest, *src), AssertionException);
        EXPECT_TRUE(dest->keyData.empty());
    }
}

}  // namespace
}  // namespace telvo
