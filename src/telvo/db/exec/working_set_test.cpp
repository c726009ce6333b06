/*
 * Checks the member table, the members and the two free functions that work on members. Row-driven
 * tests build a fresh WorkingSet or member for each row, so no free list or slot carries over from
 * one row to the next. Refused calls go through failsVerify together with the text of the
 * condition expected to fail, so rewording such a condition in the implementation means changing
 * the text here too. Only the fetchAndInvalidate test needs a stored record; the others work on
 * documents built in memory.
 */
#include "telvo/db/exec/working_set.h"

#include <gtest/gtest.h>

#include <vector>

#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/catalog_fixture.h"
#include "telvo/unittest/log_to_stderr.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::failsVerify;

TEST(WorkingSetTest, AllocatesDenseIdsAndReusesTheLastFreedFirst) {
    // Each row starts from ids 0 to 4. toFree is freed from left to right, and nextAllocations
    // lists the ids that the following calls must return.
    struct Case {
        std::vector<WorkingSetID> toFree;
        std::vector<WorkingSetID> nextAllocations;
    };
    // In the second row, freeing 3 and then 1 leaves 1 at the head of the free list with 3 behind
    // it. The allocations take 1, then 3, and with the list empty the table of five grows and
    // gives 5.
    const Case cases[] = {
        {{0}, {0, 5}},
        {{3, 1}, {1, 3, 5}},
        {{}, {5, 6}},
        {{4, 2, 0}, {0, 2, 4, 5}},
    };
    for (const Case& c : cases) {
        WorkingSet ws;
        for (WorkingSetID expected = 0; expected < 5; ++expected)
            ASSERT_EQ(ws.allocate(), expected);
        for (WorkingSetID id : c.toFree) {
            // A new member is already INVALID and empty, so the checks on reused ids would pass
            // even if free cleared nothing. Dirtying the member first gives them something to
            // catch.
            ws.get(id)->state = WorkingSetMember::OWNED_OBJ;
            ws.get(id)->obj = DOC("x" << 1);
            ws.free(id);
        }
        for (WorkingSetID expected : c.nextAllocations) {
            WorkingSetID id = ws.allocate();
            EXPECT_EQ(id, expected);
            WorkingSetMember* member = ws.get(id);
            EXPECT_EQ(member->state, WorkingSetMember::INVALID);
            EXPECT_TRUE(member->obj.isEmpty());
            EXPECT_TRUE(member->keyData.empty());
        }
    }
}

TEST(WorkingSetTest, MembersKeepTheirAddressWhileTheTableGrows) {
    WorkingSet ws;
    WorkingSetID first = ws.allocate();
    WorkingSetMember* member = ws.get(first);
    // The table holds one slot in place, so these allocations make it move its slots repeatedly.
    // Only the pointers in the slots move; the members stay where they were created.
    for (int i = 0; i < 1000; ++i)
        ws.allocate();
    EXPECT_EQ(ws.get(first), member);
}

TEST(WorkingSetTest, RefusedFreesLeaveTheFreeListAsItWas) {
    struct Case {
        WorkingSetID id;
        const char* expression;
    };
    // Once 1 is freed its slot holds the end of the free list instead of its own id, which is how
    // a second free is recognised. The table has three slots, so 7 fails the bounds check, and
    // INVALID_ID, with all its bits set, fails the same one.
    const Case cases[] = {
        {1, "holder.nextFreeOrSelf == i"},  // already freed
        {7, "i < _data.size()"},
        {WorkingSet::INVALID_ID, "i < _data.size()"},
    };
    for (const Case& c : cases) {
        WorkingSet ws;
        ws.allocate();
        ws.allocate();
        ws.allocate();
        ws.free(1);
        EXPECT_TRUE(failsVerify([&] { ws.free(c.id); }, c.expression)) << c.id;
        // Id 1 must come out exactly once. Had the refused free linked it in again, its slot would
        // point to itself and the second allocation would return 1 instead of growing the table to
        // 3.
        EXPECT_EQ(ws.allocate(), 1u);
        EXPECT_EQ(ws.allocate(), 3u);
    }
}

TEST(WorkingSetTest, AFreedMemberKeepsItsLocButHasNone) {
    WorkingSet ws;
    WorkingSetID id = ws.allocate();
    WorkingSetMember* member = ws.get(id);
    member->loc = DiskLoc(0, 4096);
    member->state = WorkingSetMember::LOC_AND_IDX;
    member->keyData.emplace_back(DOC("a" << 1), DOC("" << 1));
    member->addComputed(std::make_unique<TextScoreComputedData>(2.5));
    ws.free(id);
    // The old location is still readable after free, so code must ask hasLoc, which goes by the
    // state, before it uses loc.
    EXPECT_EQ(member->loc, DiskLoc(0, 4096));
    EXPECT_FALSE(member->hasLoc());
    EXPECT_FALSE(member->hasObj());
    EXPECT_TRUE(member->keyData.empty());
    EXPECT_FALSE(member->hasComputed(COMPUTED_TEXT_SCORE));
    // The member handed out again drops what it is given next as well.
    ASSERT_EQ(ws.allocate(), id);
    // The first free reset _holdsComputed along with the slots, so addComputed has to set it again
    // for the second free to find this datum.
    member->addComputed(std::make_unique<GeoDistanceComputedData>(1.0));
    ws.free(id);
    EXPECT_FALSE(member->hasComputed(COMPUTED_GEO_DISTANCE));
}

TEST(WorkingSetTest, StatePredicates) {
    struct Case {
        WorkingSetMember::State state;
        bool hasLoc, hasObj, hasOwnedObj, hasUnownedObj;
    };
    // The members below get a state and nothing else, so the answers can come only from the state,
    // not from whether loc or obj is filled. LOC_AND_UNOWNED_OBJ is the one state with both a
    // location and a document.
    const Case cases[] = {
        {WorkingSetMember::INVALID, false, false, false, false},
        {WorkingSetMember::LOC_AND_IDX, true, false, false, false},
        {WorkingSetMember::LOC_AND_UNOWNED_OBJ, true, true, false, true},
        {WorkingSetMember::OWNED_OBJ, false, true, true, false},
    };
    for (const Case& c : cases) {
        WorkingSetMember member;
        member.state = c.state;
        EXPECT_EQ(member.hasLoc(), c.hasLoc) << c.state;
        EXPECT_EQ(member.hasObj(), c.hasObj) << c.state;
        EXPECT_EQ(member.hasOwnedObj(), c.hasOwnedObj) << c.state;
        EXPECT_EQ(member.hasUnownedObj(), c.hasUnownedObj) << c.state;
    }
}

TEST(WorkingSetTest, FlaggingNeedsAnOwnedObjectAndEndsWithFree) {
    WorkingSet ws;
    WorkingSetID id = ws.allocate();
    ws.get(id)->state = WorkingSetMember::LOC_AND_IDX;
    EXPECT_TRUE(failsVerify([&] { ws.flagForReview(id); },
                            "WorkingSetMember::OWNED_OBJ == member->state"));
    // The refused call must not have recorded the id before its check failed.
    EXPECT_FALSE(ws.isFlagged(id));

    ws.get(id)->state = WorkingSetMember::OWNED_OBJ;
    ws.flagForReview(id);
    EXPECT_TRUE(ws.isFlagged(id));
    EXPECT_EQ(ws.getFlagged().size(), 1u);

    // The id is handed to a new member, which must not read as flagged.
    ws.free(id);
    // The freed id is alone on the free list, so it comes straight back. That reuse is what would
    // expose a flag left behind by free.
    EXPECT_EQ(ws.allocate(), id);
    EXPECT_FALSE(ws.isFlagged(id));
    EXPECT_TRUE(ws.getFlagged().empty());
}

TEST(WorkingSetDeathTest, IsFlaggedOutsideTheTableEndsTheProcess) {
    // The table holds only id 0, so 1 is the first id outside it. This check ends the process
    // instead of raising a failure that failsVerify could catch, hence the death test, which runs
    // the block in a child process.
    EXPECT_DEATH(
        {
            WorkingSet ws;
            ws.allocate();
            ws.isFlagged(1);
        },
        "");
}

TEST(WorkingSetTest, ComputedDataHasOneSlotPerKind) {
    WorkingSetMember member;
    // Callers must ask hasComputed first: an empty slot is a failed check, not a null result.
    EXPECT_TRUE(failsVerify([&] { member.getComputed(COMPUTED_GEO_DISTANCE); },
                            "_computed[type]"));
    member.addComputed(std::make_unique<GeoDistanceComputedData>(3.0));
    EXPECT_TRUE(failsVerify(
        [&] { member.addComputed(std::make_unique<GeoDistanceComputedData>(4.0)); },
        "!hasComputed(data->type())"));
    // The refused datum of 4.0 is destroyed and the first one stays in its slot. The cast relies
    // on the slot index matching the datum's type, which holds because addComputed files each
    // datum under its own type.
    EXPECT_EQ(
        static_cast<const GeoDistanceComputedData*>(member.getComputed(COMPUTED_GEO_DISTANCE))
            ->getDist(),
        3.0);
    EXPECT_FALSE(member.hasComputed(COMPUTED_TEXT_SCORE));
}

TEST(WorkingSetTest, ObjectValuedComputedDataOwnsItsObject) {
    BSONObj source = DOC("a" << 1 << "b" << 2);
    // view receives only a pointer to the bytes of source. The getOwned call in each constructor
    // is what gives the datum a buffer of its own; without it the datum would depend on source
    // staying alive.
    BSONObj view(source.bytes());
    IndexKeyComputedData key(view);
    GeoNearPointComputedData point(view);
    EXPECT_TRUE(key.getKey().isOwned());
    EXPECT_TRUE(point.getPoint().isOwned());
    EXPECT_EQ(key.getKey().woCompare(source), 0);
    EXPECT_EQ(point.getPoint().woCompare(source), 0);
}

TEST(WorkingSetTest, CopyMemberClonesEveryComputedDatum) {
    WorkingSetMember source;
    source.loc = DiskLoc(1, 64);
    source.obj = DOC("a" << 1);
    source.state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
    source.keyData.emplace_back(DOC("a" << 1), DOC("" << 1));
    source.addComputed(std::make_unique<TextScoreComputedData>(1.5));
    source.addComputed(std::make_unique<IndexKeyComputedData>(DOC("a" << 1)));

    WorkingSetMember destination;
    copyMember(&destination, source);
    EXPECT_EQ(destination.loc, source.loc);
    // Equal addresses, not just equal contents, show that the document's buffer is shared. Compare
    // the computed data below, where the addresses must differ because each member owns its own
    // datum.
    EXPECT_EQ(destination.obj.bytes(), source.obj.bytes());
    EXPECT_EQ(destination.state, source.state);
    ASSERT_EQ(destination.keyData.size(), 1u);
    ASSERT_TRUE(destination.hasComputed(COMPUTED_TEXT_SCORE));
    EXPECT_NE(destination.getComputed(COMPUTED_TEXT_SCORE), source.getComputed(COMPUTED_TEXT_SCORE));
    EXPECT_EQ(static_cast<const TextScoreComputedData*>(destination.getComputed(COMPUTED_TEXT_SCORE))
                  ->getScore(),
              1.5);
    EXPECT_TRUE(destination.hasComputed(COMPUTED_INDEX_KEY));
    // A kind that source lacks stays empty in the copy. For the kinds it has, destination's slots
    // must be empty beforehand, since addComputed refuses a filled one.
    EXPECT_FALSE(destination.hasComputed(COMPUTED_GEO_DISTANCE));
}

TEST(WorkingSetTest, GetFieldDottedReadsKeysByWholePatternFieldName) {
    WorkingSetMember member;
    member.state = WorkingSetMember::LOC_AND_IDX;
    // Field b stands in this pattern and in the next one. The entries are searched in order, so b
    // yields the string x from here and not 6 from the second entry.
    member.keyData.emplace_back(DOC("a" << 1 << "b" << 1), DOC("" << 5 << "" << "x"));
    member.keyData.emplace_back(DOC("b" << 1 << "c.d" << 1), DOC("" << 6 << "" << 7));
    member.keyData.emplace_back(DOC("cd" << 1), DOC("" << 8));
    struct Case {
        const char* field;
        bool found;
        int expectedNumber;  // 0 with a string
    };
    // The names c, cd and cde guard against prefix matches and against ignoring the dot: c must
    // not match c.d, cde must not match cd, and cd must find 8 rather than the 7 under c.d.
    const Case cases[] = {
        {"a", true, 5},   {"b", true, 0},    {"c.d", true, 7}, {"c", false, 0},
        {"a.b", false, 0}, {"cd", true, 8}, {"cde", false, 0}, {"", false, 0},
    };
    for (const Case& c : cases) {
        BSONElement out;
        ASSERT_EQ(member.getFieldDotted(c.field, &out), c.found) << c.field;
        if (c.found && c.expectedNumber != 0) {
            EXPECT_EQ(out.numberInt(), c.expectedNumber) << c.field;
        }
        if (c.found && c.expectedNumber == 0) {
            EXPECT_EQ(out.str(), "x") << c.field;
        }
    }

    // With a document, the document answers every field.
    member.obj = DOC("c" << DOC("e" << 1));
    member.state = WorkingSetMember::OWNED_OBJ;
    BSONElement out;
    // The key data still holds 5 for a, yet the document has no such field, so the answer is true
    // with an end-of-object element. Callers must not take true to mean that the field exists.
    ASSERT_TRUE(member.getFieldDotted("a", &out));
    EXPECT_TRUE(out.eoo());
    ASSERT_TRUE(member.getFieldDotted("c.e", &out));
    EXPECT_EQ(out.numberInt(), 1);
}

TEST(WorkingSetTest, AKeyShorterThanItsPatternFailsItsCheck) {
    WorkingSetMember member;
    member.state = WorkingSetMember::LOC_AND_IDX;
    // The search for b steps through pattern and key together: a pairs with 5, and then the key
    // has nothing left for b.
    member.keyData.emplace_back(DOC("a" << 1 << "b" << 1), DOC("" << 5));
    BSONElement out;
    EXPECT_TRUE(failsVerify([&] { member.getFieldDotted("b", &out); }, "keyDataIt.more()"));
    // The first field of the pattern is checked the same way.
    member.keyData.clear();
    // This key has no elements at all, so the check must also come before the very first element
    // is read.
    member.keyData.emplace_back(DOC("a" << 1), BSONObj());
    EXPECT_TRUE(failsVerify([&] { member.getFieldDotted("a", &out); }, "keyDataIt.more()"));
}

class FetchAndInvalidateTest : public unittest::CatalogTest {};

TEST_F(FetchAndInvalidateTest, CopiesTheRecordOnlyForAMemberWithALocation) {
    const BSONObj stored = DOC("_id" << 1 << "a" << "stored");
    const DiskLoc loc = insertDocument(stored);

    struct Case {
        WorkingSetMember::State state;
        bool answer;
        WorkingSetMember::State after;
        const char* objAfter;  // the "a" field after, "" for none
    };
    // INVALID is the one state refused. The two states with a location end as OWNED_OBJ with the
    // stored text, while an already owned document keeps its own.
    const Case cases[] = {
        {WorkingSetMember::LOC_AND_IDX, true, WorkingSetMember::OWNED_OBJ, "stored"},
        {WorkingSetMember::LOC_AND_UNOWNED_OBJ, true, WorkingSetMember::OWNED_OBJ, "stored"},
        {WorkingSetMember::OWNED_OBJ, true, WorkingSetMember::OWNED_OBJ, "own"},
        {WorkingSetMember::INVALID, false, WorkingSetMember::INVALID, ""},
    };
    for (const Case& c : cases) {
        WorkingSetMember member;
        // Every row gets a valid location, even those whose state says there is none. The INVALID
        // row must still answer false, which shows that the state decides and not loc.
        member.loc = loc;
        member.state = c.state;
        member.keyData.emplace_back(DOC("a" << 1), DOC("" << "stored"));
        // This text differs from the stored one, so a needless fetch for an owned member would
        // show up as stored.
        if (c.state == WorkingSetMember::OWNED_OBJ)
            member.obj = DOC("a" << "own");
        EXPECT_EQ(fetchAndInvalidate(&member), c.answer) << c.state;
        EXPECT_EQ(member.state, c.after) << c.state;
        EXPECT_EQ(member.keyData.size(), 1u) << c.state;
        EXPECT_EQ(member.obj.getField("a").str(), std::string(c.objAfter)) << c.state;
        if (c.after == WorkingSetMember::OWNED_OBJ) {
            EXPECT_TRUE(member.obj.isOwned()) << c.state;
            EXPECT_FALSE(member.hasLoc()) << c.state;
        }
        // Only the two rows that fetched get a null loc. An owned member is left untouched,
        // including the stale location it was given above.
        if (c.state != WorkingSetMember::OWNED_OBJ && c.answer) {
            EXPECT_TRUE(member.loc.isNull()) << c.state;
        }
    }
}

}  // namespace
}  // namespace telvo
