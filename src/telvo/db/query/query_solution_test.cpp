/*
 * Builds small solution trees by hand and compares the orders, field coverage, record order and
 * text they report with literal strings. A shared helper makes each index scan from a key pattern,
 * a direction and interval lists, then calls computeProperties, since getSort answers from what
 * that call took. Sort sets are flattened to text so that one comparison covers content and order.
 * A randomized test checks scans with disordered interval lists against scans whose lists follow
 * the key pattern.
 */
#include "telvo/db/query/query_solution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// Each order is followed by one space, the last too, so expected strings end in a space and an
// empty set gives "". The sequence is the set's own: { a: 1 } comes before { a: 1, b: 1 }, and
// both before { b: 1, c: 1 }.
std::string sortsText(const BSONObjSet& sorts) {
    std::string text;
    for (const BSONObj& sort : sorts)
        text += sort.toString() + " ";
    return text;
}

OrderedIntervalList pointList(const char* name, int value) {
    OrderedIntervalList oil(name);
    oil.intervals.push_back(IndexBoundsBuilder::makePointInterval(DOC("" << value)));
    return oil;
}

// Both ends are inclusive and are kept in the order given: a descending field passes the larger
// value first, as in ("b", 5, 1).
OrderedIntervalList rangeList(const char* name, int start, int end) {
    OrderedIntervalList oil(name);
    oil.intervals.push_back(IndexBoundsBuilder::makeRangeInterval(DOC("" << start << "" << end), true, true));
    return oil;
}

// computeProperties comes last because it takes the pattern, direction and bounds as they stand. A
// test that changes any of these afterwards must call it again before getSort reflects the change.
std::unique_ptr<IndexScanNode> scanOf(const char* keyPattern, int direction, std::vector<OrderedIntervalList> fields) {
    auto scan = std::make_unique<IndexScanNode>();
    scan->indexKeyPattern = fromjson(keyPattern);
    scan->direction = direction;
    scan->bounds.fields.assign(std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    scan->computeProperties();
    return scan;
}

// The orders an index scan provides come from its numeric fields; a field
// of a special index type stores hashes or cells, in no order of the
// field's values, and ends the orders provided.
TEST(QuerySolutionTest, IndexScanSorts) {
    // With a bound to the point 1 in {a: 1, b: 1, c: 1}, a is constant over the scan, so the keys
    // also come ordered by { b: 1, c: 1 }; that suffix is added whole, without its own prefix { b:
    // 1 }. A point on b behind a range on a adds nothing, as only leading points count. A hashed
    // leading field ends the prefixes at once, yet a point on it still yields { b: 1 }.
    const struct {
        const char* keyPattern;
        int direction;
        std::vector<OrderedIntervalList> fields;
        const char* expected;
    } cases[] = {
        {"{a: 1}", 1, {rangeList("a", 1, 5)}, "{ a: 1 } "},
        {"{a: 1}", 1, {pointList("a", 3)}, "{ a: 1 } "},
        {"{a: 1, b: -1}", -1, {rangeList("a", 1, 5), rangeList("b", 1, 5)}, "{ a: -1 } { a: -1, b: 1 } "},
        {"{a: 1, b: 1, c: 1}",
         1,
         {pointList("a", 1), rangeList("b", 1, 5), rangeList("c", 1, 5)},
         "{ a: 1 } { a: 1, b: 1 } { a: 1, b: 1, c: 1 } { b: 1, c: 1 } "},
        {"{a: 1, b: 1, c: 1}",
         1,
         {rangeList("a", 1, 5), pointList("b", 1), rangeList("c", 1, 5)},
         "{ a: 1 } { a: 1, b: 1 } { a: 1, b: 1, c: 1 } "},
        {"{a: 'hashed'}", 1, {pointList("a", 3)}, ""},
        {"{a: '2dsphere'}", 1, {rangeList("a", 1, 5)}, ""},
        {"{a: 1, b: 'hashed'}", 1, {rangeList("a", 1, 5), pointList("b", 3)}, "{ a: 1 } "},
        {"{a: 'hashed', b: 1}", 1, {pointList("a", 3), rangeList("b", 1, 5)}, "{ b: 1 } "},
        {"{a: 1, b: '2d', c: 1}", 1, {pointList("a", 3), rangeList("b", 1, 5), rangeList("c", 1, 5)}, "{ a: 1 } "},
    };
    for (const auto& c : cases) {
        const auto scan = scanOf(c.keyPattern, c.direction, c.fields);
        EXPECT_EQ(c.expected, sortsText(scan->getSort())) << c.keyPattern << " direction " << c.direction;
    }
}

// The orders are those of the scan as the last computeProperties saw it,
// however late they are first asked for; a scan never computed has none.
TEST(QuerySolutionTest, IndexScanSortsFollowTheLastComputeProperties) {
    // A new scan starts with _sortsBuilt true and an empty set, so getSort has nothing to build.
    IndexScanNode fresh;
    EXPECT_EQ("", sortsText(fresh.getSort()));

    const auto scan = scanOf("{a: 1, b: 1}", 1, {pointList("a", 1), rangeList("b", 1, 5)});
    // These changes fall between computeProperties and the first getSort, so the orders built late
    // must still be those of the old pattern, direction and point on a.
    scan->direction = -1;
    scan->indexKeyPattern = fromjson("{c: 1}");
    scan->bounds.fields = {rangeList("c", 1, 5)};
    EXPECT_EQ("{ a: 1 } { a: 1, b: 1 } { b: 1 } ", sortsText(scan->getSort()));
    scan->computeProperties();
    EXPECT_EQ("{ c: -1 } ", sortsText(scan->getSort()));
    // This time the orders are already built; a changed direction must not show until the next
    // computeProperties.
    scan->direction = 1;
    EXPECT_EQ("{ c: -1 } ", sortsText(scan->getSort()));
    scan->computeProperties();
    EXPECT_EQ("{ c: 1 } ", sortsText(scan->getSort()));
}

// The orders of a scan whose lists come in any order, with names repeated,
// missing or foreign, more or fewer lists than key fields, against those of
// a scan of the same key pattern and direction whose lists plainly bind its
// leading fields: as many points under the key fields' names as the plain
// rule finds (the leading key fields each named by some list of a single
// point interval), ranges after them.
TEST(QuerySolutionTest, IndexScanSortsFromAnyListsMatchThePlainPointPrefix) {
    const char* const keyPatterns[] = {"{a: 1, b: 1, c: 1}", "{a: -1, b: 1}", "{a: 1, b: 'hashed', c: 1}",
                                       "{c: 1, a: -1, b: 1}"};
    // "z" is in none of the key patterns, and "c" is foreign to the second one.
    const char* const names[] = {"a", "b", "c", "z"};
    // The fixed seed and the plain remainder in pick repeat the same rounds on every run.
    std::mt19937 random(20261221);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    int prefixed = 0;
    for (int round = 0; round < 80; ++round) {
        const char* keyPattern = keyPatterns[round % std::size(keyPatterns)];
        // The pattern cycles every four rounds and the direction flips every four, so eight rounds
        // pair each pattern with both directions.
        const int direction = round % 8 < 4 ? 1 : -1;
        std::vector<OrderedIntervalList> fields;
        // Draws zero to four lists, so there may be none, or more than the key has fields.
        for (std::size_t i = pick(5); i > 0; --i) {
            const char* name = names[pick(std::size(names))];
            // Cases 2 and 3 both fall to the default, making about half the lists single points so
            // that leading points turn up often enough.
            switch (pick(4)) {
                case 0:
                    fields.push_back(rangeList(name, 1, 5));
                    break;
                case 1: {
                    // Two point intervals in one list leave the field with two values, so it must
                    // not count as bound to one point.
                    OrderedIntervalList twoPoints = pointList(name, 1);
                    twoPoints.intervals.push_back(pointList(name, 2).intervals.front());
                    fields.push_back(std::move(twoPoints));
                    break;
                }
                default:
                    fields.push_back(pointList(name, 1));
            }
        }
        // One matching list is enough, wherever it stands and even if another list of the same
        // name is a range.
        const auto plainPoint = [&](const std::string& name) {
            return std::any_of(fields.begin(), fields.end(), [&](const OrderedIntervalList& list) {
                return list.name == name && list.intervals.size() == 1 && list.intervals[0].isPoint();
            });
        };
        std::vector<std::string> keyNames;
        const BSONObj keyPatternObj = fromjson(keyPattern);
        for (BSONObjIterator it(keyPatternObj); it.hasMore();)
            keyNames.emplace_back(it.next().fieldName());
        // Counting stops at the first key field without a point: for a, b, c with points on a and
        // c only, the result is 1.
        std::size_t points = 0;
        while (points < keyNames.size() && plainPoint(keyNames[points]))
            ++points;
        prefixed += points > 0;
        std::vector<OrderedIntervalList> plainFields;
        for (std::size_t i = 0; i < keyNames.size(); ++i)
            plainFields.push_back(i < points ? pointList(keyNames[i].c_str(), 1) : rangeList(keyNames[i].c_str(), 1, 5));

        const auto scan = scanOf(keyPattern, direction, fields);
        const auto plain = scanOf(keyPattern, direction, plainFields);
        EXPECT_EQ(sortsText(plain->getSort()), sortsText(scan->getSort()))
            << keyPattern << " direction " << direction << ": " << scan->bounds.toString();
    }
    // Guards against a hollow pass: without leading points the suffix rule would never be
    // exercised.
    EXPECT_GT(prefixed, 10);
}

TEST(QuerySolutionTest, SimpleRangeLooksForNoEqualityFields) {
    auto scan = std::make_unique<IndexScanNode>();
    scan->indexKeyPattern = fromjson("{a: 1, b: 1}");
    scan->bounds.isSimpleRange = true;
    scan->bounds.startKey = fromjson("{a: 1, b: 1}");
    scan->bounds.endKey = fromjson("{a: 1, b: 9}");
    scan->computeProperties();
    // Both ends hold a: 1, yet { b: 1 } is absent: a simple range is not searched for constant
    // leading fields.
    EXPECT_EQ("{ a: 1 } { a: 1, b: 1 } ", sortsText(scan->getSort()));
    EXPECT_FALSE(scan->sortedByDiskLoc());
    // sortedByDiskLoc reads the bounds at call time, so equal ends make it true without another
    // computeProperties.
    scan->bounds.endKey = scan->bounds.startKey;
    EXPECT_TRUE(scan->sortedByDiskLoc());
}

TEST(QuerySolutionTest, IndexScanRecordOrderAndFields) {
    OrderedIntervalList twoPoints = pointList("a", 1);
    twoPoints.intervals.push_back(IndexBoundsBuilder::makePointInterval(DOC("" << 2)));
    // Two points mean two different keys, and record order holds only within one key.
    EXPECT_FALSE(scanOf("{a: 1}", 1, {twoPoints})->sortedByDiskLoc());
    EXPECT_TRUE(scanOf("{a: 1, b: 1}", 1, {pointList("a", 1), pointList("b", 2)})->sortedByDiskLoc());
    // With no lists, no field breaks the single-point condition, so the answer is true.
    EXPECT_TRUE(scanOf("{a: 1}", 1, {})->sortedByDiskLoc());

    auto scan = scanOf("{a: 1, 'b.c': 1}", 1, {rangeList("a", 1, 2), rangeList("b.c", 1, 2)});
    EXPECT_TRUE(scan->hasField("a"));
    EXPECT_TRUE(scan->hasField("b.c"));
    // The key holds b.c alone, which cannot supply the whole of b.
    EXPECT_FALSE(scan->hasField("b"));
    // A multikey entry may hold one array element instead of the field's value, so the scan no
    // longer claims the field.
    scan->indexIsMultiKey = true;
    EXPECT_FALSE(scan->hasField("a"));
}

TEST(QuerySolutionTest, DelegatingAndCombiningNodes) {
    auto projection = std::make_unique<ProjectionNode>();
    projection->children.push_back(scanOf("{a: 1}", 1, {rangeList("a", 1, 5)}));
    EXPECT_FALSE(projection->hasField("a"));
    // The projection answers from its own empty set, although its child provides { a: 1 }.
    EXPECT_TRUE(projection->getSort().empty());

    auto andSorted = std::make_unique<AndSortedNode>();
    EXPECT_TRUE(andSorted->sortedByDiskLoc());
    auto andHash = std::make_unique<AndHashNode>();
    andHash->children.push_back(scanOf("{a: 1}", 1, {rangeList("a", 1, 5)}));
    andHash->children.push_back(scanOf("{b: -1}", 1, {rangeList("b", 5, 1)}));
    EXPECT_FALSE(andHash->sortedByDiskLoc());
    // Only the last child's order is reported; the first child's { a: 1 } is dropped.
    EXPECT_EQ("{ b: -1 } ", sortsText(andHash->getSort()));

    auto orNode = std::make_unique<OrNode>();
    // Without children, no child can fail the condition, so both answers are true.
    EXPECT_TRUE(orNode->fetched());
    EXPECT_TRUE(orNode->hasField("x"));

    auto sort = std::make_unique<SortNode>();
    sort->pattern = fromjson("{x: 1}");
    sort->children.push_back(std::make_unique<CollectionScanNode>());
    sort->computeProperties();
    EXPECT_EQ("{ x: 1 } ", sortsText(sort->getSort()));
}

TEST(QuerySolutionTest, TextForm) {
    QuerySolution empty;
    EXPECT_EQ("empty query solution", empty.toString());

    auto fetch = std::make_unique<FetchNode>();
    // The point bound makes the scan come in record order, which the fetch passes on as its own
    // sortedByDiskLoc = 1.
    fetch->children.push_back(scanOf("{a: 1}", 1, {pointList("a", 1)}));
    QuerySolution solution;
    solution.root = std::move(fetch);
    // The child's header stands two levels below its parent's and its properties one deeper, hence
    // six and nine dashes.
    EXPECT_EQ(
        "FETCH\n"
        "---fetched = 1\n"
        "---sortedByDiskLoc = 1\n"
        "---getSort = [{ a: 1 }, ]\n"
        "---Child:\n"
        "------IXSCAN\n"
        "---------keyPattern = { a: 1 }\n"
        "---------direction = 1\n"
        "---------bounds = field #0['a']: [1, 1]\n"
        "---------fetched = 0\n"
        "---------fetched = 0\n"
        "---------sortedByDiskLoc = 1\n"
        "---------getSort = [{ a: 1 }, ]\n",
        solution.toString());

    CollectionScanNode scan;
    scan.name = "test.coll";
    EXPECT_EQ(
        "COLLSCAN\n"
        "---ns = test.coll\n"
        "---fetched = 1\n"
        "---sortedByDiskLoc = 0\n"
        "---getSort = []\n",
        scan.toString());
    EXPECT_STREQ("SORT_MERGE", stageTypeString(MergeSortNode().getType()));
    // This stage has no name, so the null pointer itself is compared, not a string.
    EXPECT_EQ(nullptr, stageTypeString(STAGE_COUNT));
}

}  // namespace
}  // namespace telvo
