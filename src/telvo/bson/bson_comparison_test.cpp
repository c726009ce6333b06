/*
 * Checks the canonical order of values, from single pairs with a known answer up to laws tested
 * over whole sets of values. The helpers build small documents, and sign reduces a comparison to
 * its direction, which is then matched against a table entry or against another comparison that
 * must agree. woCompare is the yardstick for the value-set order and for compareElementValues,
 * which in turn is the yardstick for prepared values and their prefixes. Elements refer to bytes
 * of the document they were read from, so the tests that collect elements keep that document in a
 * local until the last comparison.
 */
#include "telvo/bson/bson_comparison.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/jsobj.h"

namespace telvo {
namespace {

using namespace bson_test;

// A comparison may return a rank difference or a memcmp result, so its size carries no promise.
// Reduced to -1, 0 or 1, two answers can be tested for equality, and an expected answer can be
// negated for the swapped operands.
int sign(int x) {
    return (x > 0) - (x < 0);
}

// One-field documents {x: value} built by the caller's append.
template <class Append>
BSONObj doc(Append&& append) {
    // The callback picks the names and the number of fields, so callers may also use other names
    // than x or append two fields, as the "shorter document first" row does.
    BSONObjBuilder b;
    append(b);
    return b.obj();
}

// The parameter's C++ type selects the append overload and with it the BSON type. The number 2 can
// thus be stored as a NumberInt here, a NumberLong by longDoc and a NumberDouble by doubleDoc,
// which the cross-type rows rely on.
BSONObj intDoc(int v) {
    return doc([&](BSONObjBuilder& b) { b.append("x", v); });
}
BSONObj longDoc(long long v) {
    return doc([&](BSONObjBuilder& b) { b.append("x", v); });
}
BSONObj doubleDoc(double v) {
    return doc([&](BSONObjBuilder& b) { b.append("x", v); });
}
BSONObj stringDoc(const char* v) {
    return doc([&](BSONObjBuilder& b) { b.append("x", v); });
}

// In C++ a NaN is neither below, above nor equal to anything, itself included, so the rows
// expecting 0 or -1 for it hold only if the comparison handles NaN explicitly.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Rows are written with the smaller side on either hand. To pin a new rule, add a row: the loop
// below derives the swapped case from it.
TEST(BSONComparisonTest, DocumentPairs) {
    const BSONObj empty;
    const struct {
        const char* what;
        BSONObj left;
        BSONObj right;
        int expected;  // the sign
    } cases[] = {
        {"empty and empty", empty, empty, 0},
        {"empty first", empty, intDoc(-5), -1},
        {"int 2 and double 2", intDoc(2), doubleDoc(2.0), 0},
        {"int 2 and long 2", intDoc(2), longDoc(2), 0},
        {"long 2 and double 2", longDoc(2), doubleDoc(2.0), 0},
        {"int 2 below 2.1", intDoc(2), doubleDoc(2.1), -1},
        {"long max below double max", longDoc(std::numeric_limits<long long>::max()), doubleDoc(1.7976931348623157e308), -1},
        {"int max below double max", intDoc(2147483647), doubleDoc(1.7976931348623157e308), -1},
        {"long 2 below int 3", longDoc(2), intDoc(3), -1},
        {"int 3 below long 4", intDoc(3), longDoc(4), -1},
        {"NaN equals NaN", doubleDoc(kNaN), doubleDoc(kNaN), 0},
        {"NaN below -inf", doubleDoc(kNaN), doubleDoc(-kInf), -1},
        {"5 after NaN", intDoc(5), doubleDoc(kNaN), 1},
        {"string and symbol", stringDoc("hello"), doc([](BSONObjBuilder& b) { b.appendSymbolString("x", "hello"); }), 0},
        {"ab before abc", stringDoc("ab"), stringDoc("abc"), -1},
        {"b after abc", stringDoc("b"), stringDoc("abc"), 1},
        {"regex patterns", doc([](BSONObjBuilder& b) { b.appendRegex("x", "foo"); }),
         doc([](BSONObjBuilder& b) { b.appendRegex("x", "goo"); }), -1},
        {"regex options after patterns", doc([](BSONObjBuilder& b) { b.appendRegex("x", "a", "i"); }),
         doc([](BSONObjBuilder& b) { b.appendRegex("x", "a"); }), 1},
        {"dates signed", doc([](BSONObjBuilder& b) { b.appendDate("x", Date_t(static_cast<unsigned long long>(-1LL))); }),
         doc([](BSONObjBuilder& b) { b.appendDate("x", Date_t(0)); }), -1},
        {"timestamps seconds first", doc([](BSONObjBuilder& b) { b.appendTimestamp("x", (1ULL << 32) | 5); }),
         doc([](BSONObjBuilder& b) { b.appendTimestamp("x", 2ULL << 32); }), -1},
        {"null before numbers", doc([](BSONObjBuilder& b) { b.appendNull("x"); }), intDoc(-100), -1},
        {"numbers before strings", doubleDoc(1e300), stringDoc(""), -1},
        {"object before array", doc([](BSONObjBuilder& b) { b.append("x", intDoc(1)); }),
         doc([](BSONObjBuilder& b) { b.appendArray("x", BSONObj()); }), -1},
        {"false before true", doc([](BSONObjBuilder& b) { b.append("x", false); }),
         doc([](BSONObjBuilder& b) { b.append("x", true); }), -1},
        {"shorter document first", intDoc(1), doc([](BSONObjBuilder& b) {
             // The first fields tie at x: 1, so the answer comes from the left document running
             // out of fields first, not from a value.
             b.append("x", 1);
             b.append("y", 1);
         }),
         -1},
        {"nested values", doc([](BSONObjBuilder& b) { b.append("x", intDoc(1)); }),
         doc([](BSONObjBuilder& b) { b.append("x", intDoc(2)); }), -1},
        {"nested names count", doc([](BSONObjBuilder& b) { b.append("x", intDoc(1)); }),
         doc([](BSONObjBuilder& b) {
             // Both inner values are 1 and the outer names match, so the inner names x and y alone
             // decide. Names inside a nested document take part in its comparison.
             BSONObjBuilder inner;
             inner.append("y", 1);
             b.append("x", inner.obj());
         }),
         -1},
    };
    // Swapping the operands must flip the sign, and a tie must stay a tie. This catches a rule
    // that looks at the type of one side only.
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, sign(c.left.woCompare(c.right))) << c.what;
        EXPECT_EQ(-c.expected, sign(c.right.woCompare(c.left))) << c.what << " reversed";
    }
    // Equality in the order is weaker than equality of bytes: the table has int 2 and double 2.0
    // as equal, while their type bytes and encodings differ.
    EXPECT_FALSE(intDoc(2).binaryEqual(doubleDoc(2.0)));
    EXPECT_TRUE(intDoc(2).binaryEqual(intDoc(2)));
}

// Unlike the other comparisons here, this one pins the exact number. The ranks of the two ends lie
// 128 apart and the result is left minus right, so changing either rank, or reducing the result to
// a sign, fails here.
TEST(BSONComparisonTest, MinKeyAgainstMaxKeyIsTheRankDifference) {
    const BSONObj minKey = doc([](BSONObjBuilder& b) { b.appendMinKey("x"); });
    const BSONObj maxKey = doc([](BSONObjBuilder& b) { b.appendMaxKey("x"); });
    EXPECT_EQ(-128, minKey.firstElement().woCompare(maxKey.firstElement()));
}

// The two documents hold the same value 1 under different names, so any nonzero answer must come
// from x sorting before y.
TEST(BSONComparisonTest, FieldNamesCountOnlyWhenAsked) {
    const BSONObj a = intDoc(1);
    const BSONObj b = doc([](BSONObjBuilder& builder) { builder.append("y", 1); });
    EXPECT_EQ(0, a.woCompare(b, BSONObj(), false));
    EXPECT_LT(a.woCompare(b, BSONObj(), true), 0);
    EXPECT_EQ(0, a.firstElement().woCompare(b.firstElement(), false));
    // Inequality of elements counts the name, although the value comparison just above calls the
    // two equal.
    EXPECT_NE(a.firstElement(), b.firstElement());
}

// The direction can be given as a key pattern document or as an Ordering made from it. Both forms
// are run on the same pairs because they must give the same answers.
TEST(BSONComparisonTest, KeyPatternAndOrderingReverseDescendingPositions) {
    BSONObjBuilder pattern;
    pattern.append("a", 1);
    pattern.append("b", -1);
    const BSONObj keyPattern = pattern.obj();
    const Ordering ordering = Ordering::fromKeyPattern(keyPattern);
    auto ab = [](int a, int b) {
        BSONObjBuilder builder;
        builder.append("a", a);
        builder.append("b", b);
        return builder.obj();
    };
    // Field a ties at 1, then 2 against 1 in b would put the left side last; the -1 of the pattern
    // turns that round, so the left side comes first.
    EXPECT_LT(ab(1, 2).woCompare(ab(1, 1), keyPattern), 0);
    EXPECT_LT(ab(1, 2).woCompare(ab(1, 1), ordering), 0);
    // The same pair without a pattern gives the opposite sign, which shows that the reversal comes
    // from the pattern.
    EXPECT_GT(ab(1, 2).woCompare(ab(1, 1)), 0);
    // Here a decides with 0 before 1. The reversed b, where 1 would sort after 2, must not get a
    // say once an earlier field differs.
    EXPECT_LT(ab(0, 1).woCompare(ab(1, 2), keyPattern), 0);
    EXPECT_LT(ab(0, 1).woCompare(ab(1, 2), ordering), 0);
    EXPECT_EQ(0, ab(1, 1).woCompare(ab(1, 1), ordering));
    // An empty document has no field to compare and still sorts first under an ordering with a
    // descending position.
    EXPECT_LT(BSONObj().woCompare(ab(1, 1), ordering), 0);

    // A pattern value that is not a number, such as the string "hashed", leaves its position
    // ascending, so 1 stays before 2 in both forms.
    const BSONObj hashed = doc([](BSONObjBuilder& b) { b.append("a", "hashed"); });
    EXPECT_LT(intDoc(1).woCompare(intDoc(2), hashed, false), 0);
    EXPECT_LT(intDoc(1).woCompare(intDoc(2), Ordering::fromKeyPattern(hashed), false), 0);
}

// A document without the sort field ties with one that holds null there. Since null ranks below
// numbers, it comes before 0 when ascending and after it when descending.
TEST(BSONComparisonTest, SortOrderTreatsMissingAsNull) {
    const BSONObj sortKey = doc([](BSONObjBuilder& b) { b.append("a", 1); });
    const BSONObj missing = doc([](BSONObjBuilder& b) { b.append("z", 1); });
    const BSONObj null = doc([](BSONObjBuilder& b) { b.appendNull("a"); });
    const BSONObj zero = doc([](BSONObjBuilder& b) { b.append("a", 0); });
    EXPECT_EQ(0, missing.woSortOrder(null, sortKey));
    EXPECT_LT(missing.woSortOrder(zero, sortKey), 0);
    const BSONObj descending = doc([](BSONObjBuilder& b) { b.append("a", -1); });
    EXPECT_GT(missing.woSortOrder(zero, descending), 0);
    // An empty sort key is refused with error 10060 instead of reporting a tie.
    EXPECT_EQ(10060, codeOf([&] { missing.woSortOrder(zero, BSONObj()); }));

    // With the last argument true, "a.b" reaches into the nested document and finds 1 and 2. With
    // false it is looked up as a plain field name, which neither document has, so both sides count
    // as null and tie.
    const BSONObj dotted = doc([](BSONObjBuilder& b) { b.append("a.b", 1); });
    const BSONObj nested1 = doc([](BSONObjBuilder& b) { b.append("a", doc([](BSONObjBuilder& c) { c.append("b", 1); })); });
    const BSONObj nested2 = doc([](BSONObjBuilder& b) { b.append("a", doc([](BSONObjBuilder& c) { c.append("b", 2); })); });
    EXPECT_LT(nested1.woSortOrder(nested2, dotted, true), 0);
    EXPECT_EQ(0, nested1.woSortOrder(nested2, dotted, false));
}

TEST(BSONComparisonTest, EqualityAndPrefixes) {
    // The parameter a is a double, so ab(1, 2) stores a NumberDouble even though the call is
    // written with an integer.
    auto ab = [](double a, int b) {
        BSONObjBuilder builder;
        builder.append("a", a);
        builder.append("b", b);
        return builder.obj();
    };
    const BSONObj a1 = intDoc(1);
    // The empty document is a prefix of any document, as it has no element that could fail to
    // match.
    EXPECT_TRUE(BSONObj().isElementPrefixOf(a1));
    // An int 1 matches a double 1.0 here: prefix elements are matched by value across number
    // types, not by their bytes.
    EXPECT_TRUE(doc([](BSONObjBuilder& b) { b.append("a", 1); }).isElementPrefixOf(ab(1.0, 2)));
    EXPECT_FALSE(ab(1, 2).isElementPrefixOf(doc([](BSONObjBuilder& b) { b.append("a", 1); })));
    // The values are a string and a number, so this passes only because values are ignored and the
    // name a is matched.
    EXPECT_TRUE(doc([](BSONObjBuilder& b) { b.append("a", "x"); }).isFieldNamePrefixOf(ab(1, 2)));
    EXPECT_TRUE(ab(5, 6).hasSameFieldNames(ab(1, 2)));
    // Being a prefix is not enough for the same field names; a missing trailing b makes the answer
    // false.
    EXPECT_FALSE(doc([](BSONObjBuilder& b) { b.append("a", 1); }).hasSameFieldNames(ab(1, 2)));
    EXPECT_TRUE(ab(1, 2).equal(ab(1.0, 2)));
    EXPECT_FALSE(ab(1, 2).equal(ab(1, 3)));
    EXPECT_FALSE(ab(1, 2).equal(doc([](BSONObjBuilder& b) { b.append("a", 1); })));
    // An Undefined under the empty name does not end the walk early.
    const BSONObj undefinedEmptyName = doc([](BSONObjBuilder& b) { b.appendUndefined(""); });
    EXPECT_FALSE(undefinedEmptyName.equal(BSONObj()));
}

// Fields a, b and c hold the value 2 in three number types, which the sets must treat as one
// value.
TEST(BSONComparisonTest, ValueSets) {
    BSONObjBuilder b;
    b.append("a", 2);
    b.append("b", 2.0);
    b.append("c", 2LL);
    b.append("d", 3);
    const BSONObj o = b.obj();
    BSONElementSet set;
    BSONElementMultiSet multiset;
    BSONObjIterator it(o);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        set.insert(e);
        multiset.insert(e);
    }
    // The set keeps one 2 and the 3. Its 2 is the element named a, because inserting an equal
    // value later leaves the one already present in place.
    EXPECT_EQ(2u, set.size());
    EXPECT_EQ(4u, multiset.size());
    EXPECT_STREQ("a", set.begin()->fieldName());
    // Equal elements come out in insertion order, as a multiset inserts a new one at the end of
    // its equal range. Their names tell them apart, since the order ignores names.
    auto equal = multiset.equal_range(o.getField("a"));
    std::vector<std::string> order;
    for (auto i = equal.first; i != equal.second; ++i)
        order.push_back(i->fieldName());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), order);
}

TEST(BSONComparisonTest, DottedFieldNames) {
    // The flag chooses how digit runs compare. As bytes, "9" sorts after "10" because '9' is above
    // '1'; as numbers, 9 comes before 10. The two "a.9" rows pin both answers.
    const LexNumericLess lexOnly(true);
    const LexNumericLess numeric(false);
    const struct {
        const char* left;
        const char* right;
        // A reference, so the comparators above must be declared before the table and outlive it.
        const LexNumericLess& less;
        DottedNameOrder expected;
    } cases[] = {
        {"a", "a.b", lexOnly, DottedNameOrder::RightNested},
        {"a.b", "a", lexOnly, DottedNameOrder::LeftNested},
        {"a.b", "a.c", lexOnly, DottedNameOrder::LeftFirst},
        {"a.9", "a.10", numeric, DottedNameOrder::LeftFirst},
        {"a.9", "a.10", lexOnly, DottedNameOrder::RightFirst},
        {"a.", "a", lexOnly, DottedNameOrder::Equal},
        {"a", "a", lexOnly, DottedNameOrder::Equal},
        {"ab", "a.b", lexOnly, DottedNameOrder::RightFirst},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, compareDottedFieldNames(c.left, c.right, c.less)) << c.left << " " << c.right;
}

// Both inputs are appended out of name order, so reading the fields in storage order would fail.
TEST(BSONComparisonTest, SortedFieldIteration) {
    BSONObjBuilder b;
    b.append("b", 1);
    b.append("a", 2);
    b.append("c", 3);
    const BSONObj o = b.obj();
    std::string names;
    // next does not check for the end, so more must be asked before each call.
    for (SortedFieldIterator it(o); it.more();)
        names += it.next().fieldName();
    EXPECT_EQ("abc", names);

    BSONObjBuilder arrayBuilder;
    // The indexes run past 9 because that is where the orders part: byte order would give 0, 1,
    // 10, 11, 2, while the array order must give 0, 1, 2 and so on to 11.
    for (int i = 11; i >= 0; --i)
        arrayBuilder.append(arrayIndexFieldName(i), i);
    const BSONObj array = arrayBuilder.obj();
    std::vector<int> values;
    for (SortedFieldIterator it(array, SortedFieldIterator::ArrayOrder()); it.more();)
        values.push_back(it.next().numberInt());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), values);
}

// The order must be a strict weak order over every kind of value, or sorted
// containers and B-tree searches misbehave.
// The value-set order answers as the canonical element comparison for
// generated pairs: 32-bit integers at and near their extremes, beside the
// other number types holding equal and neighbouring values, and a value of
// each other kind.
TEST(BSONComparisonTest, ValueSetOrderIsTheCanonicalOrder) {
    // The fixed seed repeats the same values from run to run, so a failing pair can be reproduced.
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> anyInt(INT_MIN, INT_MAX);
    // The extremes catch a comparison done by subtraction: INT_MIN minus 1 does not fit an int and
    // could come out with the wrong sign. The random values are shifted right by 0 to 23 places,
    // which spreads them from the full range down to -256..255.
    std::vector<int> ints = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
    for (int i = 0; i < 40; ++i)
        ints.push_back(anyInt(random) >> (i % 24));
    BSONObjBuilder b;
    for (const int i : ints) {
        b.append("i", i);
        b.append("l", static_cast<long long>(i));
        // Even integers get an equal double, odd ones a double half a unit above: 4 gives 4.0, 3
        // gives 3.5. Both are exact, since a 32-bit integer and a half fit in a double.
        b.append("d", static_cast<double>(i) + (i % 2 == 0 ? 0.0 : 0.5));
    }
    b.append("nan", kNaN);
    b.append("s", "x");
    b.appendNull("n");
    b.appendMinKey("min");
    b.appendMaxKey("max");
    b.append("o", BSONObjBuilder().append("v", 1).obj());
    const BSONObj o = b.obj();
    std::vector<BSONElement> values;
    for (BSONObjIterator it(o); it.hasMore();)
        values.push_back(it.next());
    const BSONElementCmpWithoutField less;
    for (const BSONElement& x : values) {
        for (const BSONElement& y : values) {
            // Two NumberInt elements take the comparator's short path and other pairs its general
            // one, so this holds the short path to the canonical answer.
            ASSERT_EQ(x.woCompare(y, false) < 0, less(x, y)) << x.toString() << " " << y.toString();
            // Within one canonical order, as the walk of the values answers.
            if (x.typeOrder() == y.typeOrder()) {
                // compareElementValues requires both elements to share one canonical order, hence
                // the guard above.
                ASSERT_EQ(sign(x.woCompare(y, false)), sign(compareElementValues(x, y)))
                    << x.toString() << " " << y.toString();
            }
        }
    }
}

TEST(BSONComparisonTest, StrictWeakOrderAcrossTypes) {
    BSONObjBuilder scope1;
    scope1.append("v", 1);
    BSONObjBuilder scope2;
    scope2.append("v", 2);
    const BSONObj s1 = scope1.obj();
    const BSONObj s2 = scope2.obj();
    BSONObjBuilder b;
    // Dates are signed, so this bit pattern is one millisecond before the epoch and belongs below
    // the date 0.
    b.appendDate("d-1", Date_t(static_cast<unsigned long long>(-1LL)));
    b.appendDate("d0", Date_t(0));
    b.appendDate("dbig", Date_t(1ULL << 40));
    b.appendTimestamp("t0", 0);
    b.appendTimestamp("t5", 5ULL << 32);
    // The top bit is set, so this time stamp would turn negative if it were read as a signed
    // number.
    b.appendTimestamp("tbig", 0xFFFFFFFF00000001ULL);
    b.appendCodeWScope("c1", "f", s1);
    b.appendCodeWScope("c2", "f", s2);
    b.appendCodeWScope("c3", "g", s1);
    b.appendCode("code", "f");
    b.append("i", 2);
    // Keep longs beyond 2^53 out of this list. Long 2^53+1 ties with double 2^53, which ties with
    // long 2^53, yet the two longs differ, so the check over triples would fail.
    b.append("l", 2LL);
    b.append("dbl", 2.5);
    b.append("nan", kNaN);
    b.append("s", "x");
    b.appendNull("n");
    b.appendMinKey("min");
    b.appendMaxKey("max");
    b.appendUndefined("u");
    const BSONObj o = b.obj();
    std::vector<BSONElement> values;
    for (BSONObjIterator it(o); it.hasMore();)
        values.push_back(it.next());
    for (const BSONElement& x : values) {
        for (const BSONElement& y : values) {
            const int xy = sign(x.woCompare(y, false));
            // When x and y are the same element, this can hold only if the answer is 0, so the
            // loop also checks that a value equals itself.
            EXPECT_EQ(-xy, sign(y.woCompare(x, false))) << x.fieldName() << " " << y.fieldName();
            for (const BSONElement& z : values) {
                // If x is not after y and y not after z, x must not be after z. Using "not after"
                // instead of "before" covers ties as well, such as int 2 with long 2.
                if (xy <= 0 && sign(y.woCompare(z, false)) <= 0) {
                    EXPECT_LE(sign(x.woCompare(z, false)), 0)
                        << x.fieldName() << " " << y.fieldName() << " " << z.fieldName();
                }
            }
        }
    }
    // Dates sort before time stamps whichever side they are on.
    EXPECT_LT(o.getField("dbig").woCompare(o.getField("t0"), false), 0);
    EXPECT_GT(o.getField("t0").woCompare(o.getField("dbig"), false), 0);
    // Scopes compare as documents, not by their size words.
    EXPECT_LT(o.getField("c1").woCompare(o.getField("c2"), false), 0);
    EXPECT_GT(o.getField("c2").woCompare(o.getField("c1"), false), 0);
    // The code text decides before the scope: "f" with the larger scope still precedes "g" with
    // the smaller one.
    EXPECT_LT(o.getField("c2").woCompare(o.getField("c3"), false), 0);
}

// Prepared values answer as the element comparison for every pair of one
// canonical order, the intransitive wide integers included, and their
// prefixes, where they differ, as the canonical order and then the
// comparison; a type byte with no canonical order is not prepared.
TEST(BSONComparisonTest, PreparedValuesCompareAsTheirElements) {
    BSONObjBuilder more;
    more.appendElements(valuesOfEveryKind(true));
    // A prefix holds seven bytes of a string, so the first three texts share the prefix of
    // "abcdefg" and must be told apart by the full comparison, while "abcdefh" differs in its
    // seventh byte.
    for (const char* text : {"abcdefg", "abcdefgh", "abcdefgi", "abcdefh"})
        more.append("v", text);
    // The factor moves a double by a few units in its last place, within the eight low bits a
    // prefix drops, so such neighbours can share a prefix. The negative ones exercise the flipped
    // bit order.
    for (const double d : {1e300 * (1 + 1e-15), -1e300, -1e300 * (1 + 1e-15), 1e-300, -1e-300})
        more.append("v", d);
    // Prefixes of dates and time stamps drop the nine low bits, so the 1 set here is lost: 2^40
    // and 2^40 + 1 share one prefix.
    more.appendDate("v", Date_t(1ULL << 40 | 1));
    more.appendTimestamp("v", 5ULL << 32 | 1);
    const BSONObj values = more.obj();
    const std::vector<BSONElement> elements = elementsOf(values);
    for (const BSONElement& x : elements) {
        PreparedValue left;
        ASSERT_TRUE(PreparedValue::prepare(x, &left)) << x.toString();
        EXPECT_EQ(left.order, x.typeOrder()) << x.toString();
        for (const BSONElement& y : elements) {
            PreparedValue right;
            ASSERT_TRUE(PreparedValue::prepare(y, &right));
            const bool sameOrder = x.typeOrder() == y.typeOrder();
            // Unequal prefixes must already give the final answer, by rank across canonical orders
            // and by value within one. Equal prefixes promise nothing about the values.
            if (left.prefix != right.prefix) {
                const int wanted = sameOrder ? sign(compareElementValues(x, y)) : sign(x.typeOrder() - y.typeOrder());
                ASSERT_EQ(left.prefix < right.prefix ? -1 : 1, wanted) << x.toString() << " " << y.toString();
            }
            if (!sameOrder) {
                // The canonical order sits in the prefix's top byte, so values of different orders
                // cannot share a prefix. The pair is then skipped, because comparePreparedValues
                // accepts only one order.
                ASSERT_NE(left.prefix, right.prefix) << x.toString() << " " << y.toString();
                continue;
            }
            ASSERT_EQ(sign(comparePreparedValues(left, right)), sign(compareElementValues(x, y)))
                << x.toString() << " " << y.toString();
        }
    }
    // The type byte 0x20 has no canonical order. prepare returns false and leaves its output
    // unset, so nothing of it is read afterwards.
    const std::string noType = rawDocument(rawElement('\x20', "v", ""));
    PreparedValue unprepared;
    EXPECT_FALSE(PreparedValue::prepare(BSONObj(noType.data()).firstElement(), &unprepared));
}

TEST(BSONComparisonTest, DeepNestingCostsNoCallStack) {
    // At a million levels, a comparison that used one call frame per level would exhaust a usual
    // thread stack.
    const int depth = 1000000;
    const std::string left = deeplyNested(depth);
    // A separate copy, so the tie has to come from walking the bytes and not from both sides
    // having one address.
    std::string right = left;
    EXPECT_EQ(0, BSONObj(left.data()).woCompare(BSONObj(right.data())));
    // The innermost document gains an element: it sorts after the empty one.
    std::string deeper = deeplyNested(depth + 1);
    EXPECT_LT(BSONObj(left.data()).woCompare(BSONObj(deeper.data())), 0);
    // Enters through the element comparison with the operands swapped, so the nested walk is
    // covered from both entry points and in both directions.
    EXPECT_GT(BSONObj(deeper.data()).firstElement().woCompare(BSONObj(left.data()).firstElement()), 0);
    EXPECT_TRUE(BSONObj(left.data()).equal(BSONObj(right.data())));
}

}  // namespace
}  // namespace telvo
