/*
 * Tests the explain record by writing records out, parsing them back, cloning, listing and
 * clearing them, and reading fields that are not set. Most tests start from fullRecord, which
 * fills a record and its nested ones with a given count, and then compare whole documents with
 * binaryEqual. That comparison is on the bytes, so field order and number types count as well as
 * values. IDHack and stats are set apart from fullRecord where a test needs them, because parsing
 * ignores both.
 */
#include "telvo/db/query/type_explain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// A record with every serialized field set, its counts all count, and one
// clause, one candidate plan and an old plan.
std::unique_ptr<TypeExplain> fullRecord(long long count) {
    auto record = std::make_unique<TypeExplain>();
    // Built in a unique_ptr and released in the call, because addToClauses takes ownership. The
    // plan and the old plan below are handed over the same way.
    auto clause = std::make_unique<TypeExplain>();
    clause->setN(count);
    record->addToClauses(clause.release());
    record->setCursor("BtreeCursor a_1");
    record->setIsMultiKey(true);
    record->setN(count);
    record->setNScannedObjects(count);
    record->setNScanned(count);
    record->setNScannedObjectsAllPlans(count);
    record->setNScannedAllPlans(count);
    record->setScanAndOrder(false);
    record->setIndexOnly(true);
    record->setNYields(count);
    record->setNChunkSkips(count);
    record->setMillis(count);
    record->setIndexBounds(DOC("a" << DOC("min" << 1)));
    auto plan = std::make_unique<TypeExplain>();
    plan->setCursor("BasicCursor");
    record->addToAllPlans(plan.release());
    auto oldPlan = std::make_unique<TypeExplain>();
    oldPlan->setNScanned(count);
    record->setOldPlan(oldPlan.release());
    record->setServer("host:27017");
    return record;
}

// Shows that the zeros in the document and the is-set flags are separate things: toBSON writes 0
// for the three main counts while isValid still reports them missing.
TEST(TypeExplain, ANewRecordWritesOnlyZeroCountsAndIsNotValid) {
    TypeExplain record;
    EXPECT_TRUE(record.toBSON().binaryEqual(DOC("n" << 0 << "nscannedObjects" << 0 << "nscanned" << 0)))
        << record.toString();
    std::string errMsg;
    EXPECT_FALSE(record.isValid(&errMsg));
    EXPECT_EQ(errMsg, "missing n field");
    record.setN(1);
    // With n and nscanned set, the one in between is missing, so the message must move on to
    // nscannedObjects. This pins the order of the checks.
    record.setNScanned(1);
    EXPECT_FALSE(record.isValid(&errMsg));
    EXPECT_EQ(errMsg, "missing nscannedObjects field");
    record.setNScannedObjects(1);
    EXPECT_TRUE(record.isValid(nullptr));
}

TEST(TypeExplain, WritesEveryFieldInItsOrder) {
    const std::unique_ptr<TypeExplain> record = fullRecord(5);
    // Set so that the byte comparison would fail if IDHack were ever written.
    record->setIDHack(true);
    record->stats = DOC("type" << "IXSCAN");
    BSONObjBuilder expected;
    {
        // The array builder lives in its own block so that it is finished before the next field
        // goes into expected.
        BSONArrayBuilder clauses(expected.subarrayStart("clauses"));
        // The clause had just its n set, yet its document carries the other two counts as 0, since
        // nested records are written by the same rules.
        clauses.append(DOC("n" << 5 << "nscannedObjects" << 0 << "nscanned" << 0));
    }
    expected.appendElements(DOC("cursor" << "BtreeCursor a_1" << "isMultiKey" << true << "n" << 5 << "nscannedObjects"
                                         << 5 << "nscanned" << 5 << "nscannedObjectsAllPlans" << 5
                                         << "nscannedAllPlans" << 5 << "scanAndOrder" << false << "indexOnly" << true
                                         << "nYields" << 5 << "nChunkSkips" << 5 << "millis" << 5 << "indexBounds"
                                         << DOC("a" << DOC("min" << 1))));
    {
        BSONArrayBuilder plans(expected.subarrayStart("allPlans"));
        plans.append(DOC("cursor" << "BasicCursor" << "n" << 0 << "nscannedObjects" << 0 << "nscanned" << 0));
    }
    expected.append("oldPlan", DOC("n" << 0 << "nscannedObjects" << 0 << "nscanned" << 5));
    expected.append("server", "host:27017");
    expected.append("stats", DOC("type" << "IXSCAN"));
    const BSONObj actual = record->toBSON();
    EXPECT_TRUE(actual.binaryEqual(expected.obj())) << actual.toString();
}

// Pins both sides of each limit. 2^30 - 1 = 1073741823 is still a 32-bit integer and 2^30 a
// double; 2^40 - 1 is still a double and 2^40 a 64-bit integer.
TEST(TypeExplain, CountsAreWrittenInTheSmallestFittingNumberType) {
    struct Case {
        long long count;
        BSONType type;
    };
    const Case cases[] = {
        {5, NumberInt},
        {-1073741823, NumberInt},
        {1073741823, NumberInt},
        {1073741824, NumberDouble},
        {1LL << 31, NumberDouble},
        {(1LL << 40) - 1, NumberDouble},
        {1LL << 40, NumberLong},
        {1LL << 41, NumberLong},
    };
    for (const Case& c : cases) {
        TypeExplain record;
        record.setNScanned(c.count);
        record.setMillis(c.count);
        const BSONObj doc = record.toBSON();
        // nscanned is written whether set or not and millis just when set, so the two fields cover
        // both ways a count reaches the document.
        for (const char* field : {"nscanned", "millis"}) {
            EXPECT_EQ(doc.getField(field).type(), c.type) << field << " " << c.count;
            // The value must survive the type choice. A double holds integers up to 2^53 exactly,
            // so 2^40 - 1 comes back unchanged.
            EXPECT_EQ(doc.getField(field).numberLong(), c.count) << field << " " << c.count;
        }
    }
}

// Every count size the writer chooses a type for reads back as it was.
TEST(TypeExplain, ParsesItsOwnOutputForEveryCountSize) {
    // The values cover the three number types: 0 and 5 go out as 32-bit integers, 2^30 + 1, 2^40 -
    // 1 and -2^35 as doubles, and 2^40 + 1 as a 64-bit integer. The negative one shows that the
    // limit is on magnitude.
    for (long long count : {0LL, 5LL, (1LL << 30) + 1, (1LL << 40) - 1, (1LL << 40) + 1, -(1LL << 35)}) {
        const std::unique_ptr<TypeExplain> written = fullRecord(count);
        const BSONObj doc = written->toBSON();
        TypeExplain parsed;
        std::string errMsg;
        ASSERT_TRUE(parsed.parseBSON(doc, &errMsg)) << count << ": " << errMsg;
        EXPECT_TRUE(parsed.isValid(nullptr)) << count;
        EXPECT_EQ(parsed.getN(), count);
        EXPECT_EQ(parsed.getNScannedObjectsAllPlans(), count);
        EXPECT_EQ(parsed.getMillis(), count);
        EXPECT_EQ(parsed.getClausesAt(0)->getN(), count);
        EXPECT_EQ(parsed.getOldPlan()->getNScanned(), count);
        // The parsed record may have more flags set than the written one, since counts that went
        // out as a default 0 read back as set. The bytes still agree, because a set 0 and an unset
        // count are written alike.
        EXPECT_TRUE(parsed.toBSON().binaryEqual(doc)) << count << ": " << parsed.toString();
    }
}

TEST(TypeExplain, ParsingLeavesAbsentFieldsUnsetAndNeverReadsStatsOrIDHack) {
    TypeExplain parsed;
    // Given a value beforehand, so the last check can tell "left alone" from both "cleared" and
    // "read from the document".
    parsed.stats = DOC("kept" << 1);
    ASSERT_TRUE(parsed.parseBSON(DOC("nscanned" << 3LL << "stats" << DOC("type" << "COLLSCAN")), nullptr));
    EXPECT_FALSE(parsed.isNSet());
    EXPECT_TRUE(parsed.isNScannedSet());
    EXPECT_EQ(parsed.getNScanned(), 3);
    EXPECT_FALSE(parsed.isClausesSet());
    EXPECT_FALSE(parsed.isIDHackSet());
    EXPECT_FALSE(parsed.isOldPlanSet());
    EXPECT_TRUE(parsed.stats.binaryEqual(DOC("kept" << 1)));

    // An empty array is not the same as an absent field: the list exists with size 0, so
    // sizeClauses may be called. The record is reused here, which relies on parseBSON clearing it
    // first.
    BSONObjBuilder emptyClauses;
    emptyClauses.appendArray("clauses", BSONArrayBuilder().arr());
    ASSERT_TRUE(parsed.parseBSON(emptyClauses.obj(), nullptr));
    EXPECT_TRUE(parsed.isClausesSet());
    EXPECT_EQ(parsed.sizeClauses(), 0u);
}

TEST(TypeExplain, AWrongTypedFieldStopsParsingAndIsNamed) {
    struct Case {
        BSONObj doc;
        std::string errMsg;
    };
    // Puts a valid cursor before the bad array, so that parsing gets past one good field before it
    // fails.
    const auto withArray = [](const char* name, const BSONObj& array) {
        BSONObjBuilder b;
        b.append("cursor", "BasicCursor");
        b.appendArray(name, array);
        return b.obj();
    };
    // The element is 3.0 but the expected message ends in "found 1": it shows BSON's type number
    // for a double instead of the value.
    const auto arrayOfDouble = [] {
        BSONArrayBuilder a;
        a.append(3.0);
        return a.obj();
    };
    // The error arises inside a nested record. Its message is passed up unchanged, so it names 'n'
    // and not 'allPlans'.
    const auto arrayOfBadRecord = [] {
        BSONArrayBuilder a;
        a.append(DOC("n" << "five"));
        return a.obj();
    };
    const Case cases[] = {
        {DOC("cursor" << "BasicCursor" << "n" << "five"),
         "wrong type for 'n' field, expected number, found n: \"five\""},
        {DOC("cursor" << 1), "wrong type for 'cursor' field, expected string, found cursor: 1"},
        {DOC("cursor" << "BasicCursor" << "isMultiKey" << 1),
         "wrong type for 'isMultiKey' field, expected boolean, found isMultiKey: 1"},
        {DOC("cursor" << "BasicCursor" << "indexBounds" << 2),
         "wrong type for 'indexBounds' field, expected object, found indexBounds: 2"},
        {DOC("cursor" << "BasicCursor" << "allPlans" << 2),
         "wrong type for 'allPlans' field, expected vector array, found allPlans: 2"},
        {DOC("cursor" << "BasicCursor" << "oldPlan" << 2),
         "wrong type for 'oldPlan' field, expected Object/Array, found oldPlan: 2"},
        {withArray("clauses", arrayOfDouble()),
         "wrong type for 'clauses' field contents, expected object, found 1"},
        {withArray("allPlans", arrayOfBadRecord()),
         "wrong type for 'n' field, expected number, found n: \"five\""},
    };
    for (const Case& c : cases) {
        TypeExplain parsed;
        std::string errMsg;
        EXPECT_FALSE(parsed.parseBSON(c.doc, &errMsg)) << c.doc.toString();
        EXPECT_EQ(errMsg, c.errMsg) << c.doc.toString();
        // For the bad allPlans cases this also shows that a list which failed to parse is not left
        // behind half filled.
        EXPECT_FALSE(parsed.isAllPlansSet()) << c.doc.toString();
        EXPECT_FALSE(parsed.isServerSet()) << c.doc.toString();
    }

    TypeExplain parsed;
    // A failed parse does not roll back. cursor comes before n and stays set, while server comes
    // after it and is not reached. The null errMsg must be accepted on failure too.
    EXPECT_FALSE(parsed.parseBSON(DOC("cursor" << "BasicCursor" << "n" << false << "server" << "h:1"), nullptr));
    EXPECT_EQ(parsed.getCursor(), "BasicCursor") << "fields before the bad one stay parsed";
    EXPECT_FALSE(parsed.isServerSet());
}

TEST(TypeExplain, CloneCopiesEveryFieldDeeplyButNotStats) {
    std::unique_ptr<TypeExplain> source = fullRecord(7);
    source->addToClauses(new TypeExplain());
    source->setIDHack(true);
    source->stats = DOC("type" << "FETCH");
    TypeExplain clone;
    // A leftover that cloneTo must replace: the source has nYields 7, so a surviving 99 would
    // break the document comparison below.
    clone.setNYields(99);
    source->cloneTo(&clone);

    EXPECT_TRUE(clone.stats.isEmpty());
    EXPECT_TRUE(clone.getIDHack());
    ASSERT_EQ(clone.sizeClauses(), 2u);
    EXPECT_NE(clone.getClausesAt(0), source->getClausesAt(0));
    EXPECT_TRUE(clone.getClausesAt(0)->toBSON().binaryEqual(source->getClausesAt(0)->toBSON()));
    EXPECT_NE(clone.getOldPlan(), source->getOldPlan());
    // The clone has no stats, so the source's are dropped to make the two documents comparable.
    source->stats = BSONObj();
    EXPECT_TRUE(clone.toBSON().binaryEqual(source->toBSON())) << clone.toString();
    // Destroys the source before reading the clone again. A clause shared between them would now
    // be dangling.
    source.reset();
    EXPECT_EQ(clone.getClausesAt(0)->getN(), 7) << "the clone owns its clauses";
}

TEST(TypeExplain, SettingAListCopiesTheGivenRecords) {
    TypeExplain record;
    record.addToClauses(new TypeExplain());
    TypeExplain first;
    first.setN(1);
    TypeExplain second;
    second.setN(2);
    // first and second live on the stack, so the list has to copy them; taking ownership would
    // destroy them twice. Changing first afterwards must not reach the copy, which keeps n = 1.
    record.setAllPlans({&first, &second});
    first.setN(10);

    EXPECT_EQ(record.sizeClauses(), 1u);
    ASSERT_EQ(record.sizeAllPlans(), 2u);
    EXPECT_EQ(record.getAllPlansAt(0)->getN(), 1);
    EXPECT_EQ(record.getAllPlansAt(1)->getN(), 2);
}

TEST(TypeExplain, ClearUnsetsEverythingButStats) {
    const std::unique_ptr<TypeExplain> record = fullRecord(3);
    record->stats = DOC("type" << "SORT");
    record->clear();
    EXPECT_FALSE(record->isCursorSet());
    EXPECT_FALSE(record->isClausesSet());
    EXPECT_FALSE(record->isAllPlansSet());
    EXPECT_FALSE(record->isOldPlanSet());
    EXPECT_FALSE(record->isIndexBoundsSet());
    EXPECT_TRUE(record->stats.binaryEqual(DOC("type" << "SORT")));
    // The three counts were 3 before and are back to the default 0, because clear resets the flags
    // and toBSON writes them regardless.
    EXPECT_TRUE(record->toBSON().binaryEqual(
        DOC("n" << 0 << "nscannedObjects" << 0 << "nscanned" << 0 << "stats" << DOC("type" << "SORT"))));
}

TEST(TypeExplain, ReadingWhatIsNotSetFailsItsCheck) {
    TypeExplain record;
    EXPECT_TRUE(unittest::failsVerify([&] { record.getCursor(); }, "_isCursorSet"));
    EXPECT_TRUE(unittest::failsVerify([&] { record.getNYields(); }, "_isNYieldsSet"));
    EXPECT_TRUE(unittest::failsVerify([&] { record.getIDHack(); }, "_isIDHackSet"));
    EXPECT_TRUE(unittest::failsVerify([&] { record.sizeClauses(); }, "_clauses.get()"));
    EXPECT_TRUE(unittest::failsVerify([&] { record.getOldPlan(); }, "_oldPlan.get()"));
    // With one plan in the list the list check passes, so position 1, the first one past the end,
    // has to fail the bounds check instead.
    record.addToAllPlans(new TypeExplain());
    EXPECT_TRUE(unittest::failsVerify([&] { record.getAllPlansAt(1); }, "_allPlans->size() > pos"));
}

}  // namespace
}  // namespace telvo
