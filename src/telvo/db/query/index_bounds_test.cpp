/*
 * Exercises index bounds from three sides: whether they fit a key pattern and direction, how they
 * print, and how a checker steers a scan through keys with them. Small builders turn plain numbers
 * into intervals and lists, and one wrapper runs checkKey with fresh output slots and returns
 * everything as a value. A checker remembers its current interval from one key to the next, so
 * most tests feed it keys in scan order and build a new one for each set of bounds. Lists written
 * in ascending order go through alignBounds before a checker reads them in another direction. The
 * generated tests use fixed seeds and compare the real code with a slow, plain restatement of the
 * same rule.
 */
#include "telvo/db/query/index_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/jsobj.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

// Takes one document holding both ends: its first field is the start and its second the end,
// whatever their names.
Interval valuesRange(const BSONObj& values, bool startInclusive = true, bool endInclusive = true) {
    return Interval(values, startInclusive, endInclusive);
}

// The start may be greater than the end: numbers(5, 1) is an interval for descending travel, which
// the validity tests rely on.
Interval numbers(int start, int end, bool startInclusive = true, bool endInclusive = true) {
    return valuesRange(DOC("" << start << "" << end), startInclusive, endInclusive);
}

// The intervals are taken in the given order, neither sorted nor checked, so a test can also build
// lists that are invalid on purpose.
OrderedIntervalList listOf(const char* name, std::vector<Interval> intervals) {
    OrderedIntervalList oil(name);
    oil.intervals.assign(intervals.begin(), intervals.end());
    return oil;
}

// The checker's inclusivity slots: plain bools, which the checker fills
// through a span.
using Flags = boost::container::small_vector<bool, 4>;

// A span of bool needs real, contiguous bools. Flags gives them, where std::vector<bool> packs
// bits and has no bool pointer to hand out. The span is a view: it must not outlive the flags or a
// change of their size.
std::span<bool> slots(Flags& flags) {
    return {flags.data(), flags.size()};
}

// The defaults of prefixFieldCount and skipPastPrefix double as marks for "not written": the
// expected -1 and false beside VALID and DONE show that checkKey touches them only with its
// advice. The pointers in out own nothing, so the elements they point to must outlive the result.
struct CheckResult {
    IndexBoundsChecker::KeyState state;
    int prefixFieldCount = -1;
    bool skipPastPrefix = false;
    std::vector<const BSONElement*> out;
    Flags incOut;
};

// Both output lists are sized to the number of key fields before the call, since the checker
// writes through them and cannot grow them. The call may move the checker's current interval, so
// the order of calls on one checker is part of a test.
CheckResult check(IndexBoundsChecker* checker, const BSONObj& key, std::size_t fields) {
    CheckResult result;
    result.out.assign(fields, nullptr);
    result.incOut.assign(fields, false);
    result.state = checker->checkKey(key, &result.prefixFieldCount, &result.skipPastPrefix, result.out,
                                     slots(result.incOut));
    return result;
}

// Field a admits just 1 and 5, and b admits everything. The keys come in ascending order, 1, 3, 5,
// 6, so one checker can answer for them all.
TEST(IndexBoundsCheckerTest, SeeksToTheNextPoint) {
    IndexBounds bounds;
    bounds.fields = {listOf("a", {numbers(1, 1), numbers(5, 5)}),
                     listOf("b", {IndexBoundsBuilder::allValues()})};
    const BSONObj keyPattern = fromjson("{a: 1, b: 1}");
    IndexBoundsChecker checker(&bounds, keyPattern, 1);

    std::vector<const BSONElement*> seek(2);
    Flags inclusive(2);
    ASSERT_TRUE(checker.getFirstSeekPoint(seek, slots(inclusive)));
    EXPECT_EQ(1, seek[0]->numberInt());

    EXPECT_EQ(IndexBoundsChecker::VALID, check(&checker, DOC("" << 1 << "" << "x"), 2).state);
    // The value 3 lies between the two points. No field of the key can be kept, so the prefix is 0
    // and the advice names a full target: a at 5 and b at the start of its range, MinKey, both
    // inclusive.
    const CheckResult between = check(&checker, DOC("" << 3 << "" << "x"), 2);
    ASSERT_EQ(IndexBoundsChecker::MUST_ADVANCE, between.state);
    EXPECT_EQ(0, between.prefixFieldCount);
    EXPECT_FALSE(between.skipPastPrefix);
    EXPECT_EQ(5, between.out[0]->numberInt());
    EXPECT_TRUE(between.incOut[0]);
    EXPECT_EQ(MinKey, between.out[1]->type());
    EXPECT_TRUE(between.incOut[1]);
    EXPECT_EQ(IndexBoundsChecker::VALID, check(&checker, DOC("" << 5 << "" << "x"), 2).state);
    // The value 6 is past the last interval of the leading field, so no later key can match and
    // the scan ends.
    EXPECT_EQ(IndexBoundsChecker::DONE, check(&checker, DOC("" << 6 << "" << "x"), 2).state);
}

// The second field is always [2, 3]. With b at 7 the scan is past it: if a is [1, 1] nothing is
// left and the answer is DONE, but if a is [1, 2] a larger a may follow, so the advice is to skip
// every key with a = 1. With b at 0 the range is still ahead, so the advice keeps a = 1 and seeks
// b = 2.
TEST(IndexBoundsCheckerTest, SecondFieldAdvice) {
    const BSONObj keyPattern = fromjson("{a: 1, b: 1}");
    const struct {
        Interval a;
        BSONObj key;
        IndexBoundsChecker::KeyState state;
        int prefixFieldCount;
        bool skipPastPrefix;
    } cases[] = {
        {numbers(1, 1), DOC("" << 1 << "" << 7), IndexBoundsChecker::DONE, -1, false},
        {numbers(1, 2), DOC("" << 1 << "" << 7), IndexBoundsChecker::MUST_ADVANCE, 1, true},
        {numbers(1, 1), DOC("" << 1 << "" << 0), IndexBoundsChecker::MUST_ADVANCE, 1, false},
        {numbers(1, 1), DOC("" << 1 << "" << 2.5), IndexBoundsChecker::VALID, -1, false},
    };
    for (const auto& c : cases) {
        IndexBounds bounds;
        bounds.fields = {listOf("a", {c.a}), listOf("b", {numbers(2, 3)})};
        // Each case gets its own checker, so that no current interval carries over from the case
        // before.
        IndexBoundsChecker checker(&bounds, keyPattern, 1);
        const CheckResult result = check(&checker, c.key, 2);
        EXPECT_EQ(c.state, result.state) << c.key.toString();
        EXPECT_EQ(c.prefixFieldCount, result.prefixFieldCount) << c.key.toString();
        EXPECT_EQ(c.skipPastPrefix, result.skipPastPrefix) << c.key.toString();
        // The seek targets are read only when the advice is to seek. When it is to skip past the
        // prefix, the fields after the prefix have no target to look at.
        if (c.state == IndexBoundsChecker::MUST_ADVANCE && !c.skipPastPrefix) {
            EXPECT_EQ(2, result.out[1]->numberInt());
            EXPECT_TRUE(result.incOut[1]);
        }
    }
}

// Touching, open and closed neighbours, in both scan directions: a key is in
// bounds exactly when some interval holds it, and a forward sweep of keys
// is VALID exactly there.
TEST(IndexBoundsCheckerTest, LocatesValuesAmongNeighbours) {
    // The value 2 is left out by both neighbours, [1, 2) and (2, 3], so it must be rejected
    // although the intervals touch there. The gaps around 5 test the values between intervals.
    const std::vector<Interval> ascending = {numbers(1, 2, true, false), numbers(2, 3, false, true), numbers(5, 5),
                                             numbers(7, 9)};
    for (const int direction : {1, -1}) {
        IndexBounds bounds;
        bounds.fields = {listOf("a", ascending)};
        const BSONObj keyPattern = fromjson("{a: 1}");
        // For direction -1 this turns the list round, so that the first interval is the one a
        // backward scan meets first, starting at 9 and ending at 7.
        IndexBoundsBuilder::alignBounds(&bounds, keyPattern, direction);
        IndexBoundsChecker checker(&bounds, keyPattern, direction);
        // The sweep has a checker of its own, so its current interval is moved by nothing but
        // checkKey.
        IndexBoundsChecker sweeper(&bounds, keyPattern, direction);
        for (int step = 0; step <= 24; ++step) {
            // The steps of 0.5 run from -1 to 11, or from 11 down to -1, and so hit every interval
            // end, the middle of each gap and values outside on both sides. The sweep goes in the
            // direction of the scan because checkKey expects keys in that order.
            const double value = direction == 1 ? -1 + step * 0.5 : 11 - step * 0.5;
            const BSONObj key = DOC("" << value);
            bool held = false;
            for (const Interval& interval : bounds.fields[0].intervals)
                held = held || IndexBoundsChecker::compareToInterval(interval, key.firstElement(), direction) ==
                                   IndexBoundsChecker::WITHIN;
            EXPECT_EQ(held, checker.isKeyInBounds(key)) << value << " direction " << direction;
            const IndexBoundsChecker::KeyState state = check(&sweeper, key, 1).state;
            EXPECT_EQ(held, state == IndexBoundsChecker::VALID) << value << " direction " << direction;
            // DONE is due only past the last interval in scan order: above 9 going forward, below
            // 1 going backward. Before the first interval and in the gaps the answer must be
            // MUST_ADVANCE instead.
            EXPECT_EQ(direction == 1 ? value > 9 : value < 1, state == IndexBoundsChecker::DONE)
                << value << " direction " << direction;
        }
    }
}

// A field without intervals admits no value, so there is nowhere to start, and getFirstSeekPoint
// says so by returning false.
TEST(IndexBoundsCheckerTest, EmptyListHasNoSeekPoint) {
    IndexBounds bounds;
    bounds.fields = {listOf("a", {})};
    IndexBoundsChecker checker(&bounds, fromjson("{a: 1}"), 1);
    std::vector<const BSONElement*> seek(1);
    Flags inclusive(1);
    EXPECT_FALSE(checker.getFirstSeekPoint(seek, slots(inclusive)));
}

// The key at or past which a scan stands after following the checker's
// advice from key: the first prefixFieldCount fields of key, then past every
// key with that prefix, or the seek targets field by field (an exclusive
// target field is passed over with its value). Keys and targets are numbers;
// fieldDirections holds each field's direction of travel.
bool reachesAdvice(const BSONObj& candidate, const BSONObj& key, const CheckResult& advice,
                   const std::vector<int>& fieldDirections) {
    // The elements point into the document they were read from, so it must stay alive while they
    // are used. Here both documents belong to the caller and outlive the call.
    const auto valuesOf = [](const BSONObj& obj) {
        std::vector<BSONElement> values;
        for (BSONObjIterator it(obj); it.hasMore();)
            values.push_back(it.next());
        return values;
    };
    const std::vector<BSONElement> candidateValues = valuesOf(candidate);
    const std::vector<BSONElement> keyValues = valuesOf(key);
    // Compares values without field names, since keys have empty ones, and cuts the result to -1,
    // 0 or 1 so that it can be compared directly with a direction.
    const auto order = [&](std::size_t field, const BSONElement& target) {
        const int cmp = candidateValues[field].woCompare(target, false);
        return (cmp > 0) - (cmp < 0);
    };
    // The first prefix field that differs decides. If the candidate has moved on in that field's
    // direction of travel, it is past everything with the old prefix and so past the advice;
    // otherwise it is still before it.
    for (int i = 0; i < advice.prefixFieldCount; ++i) {
        if (const int cmp = order(i, keyValues[i]))
            return cmp == fieldDirections[i];
    }
    // All prefix fields are equal here, so the candidate is one of the keys to be skipped.
    if (advice.skipPastPrefix)
        return false;
    // The seek targets start where the prefix ends. With prefix 1 and an inclusive target of 2 in
    // a second ascending field, after key (1, 0): (1, 1) is not there yet, (1, 2) is, and (2, 0)
    // was already settled by the prefix loop.
    for (std::size_t i = advice.prefixFieldCount; i < candidateValues.size(); ++i) {
        if (const int cmp = order(i, *advice.out[i]))
            return cmp == fieldDirections[i];
        // The candidate equals an exclusive target in this field, so it is passed over whatever
        // its later fields hold.
        if (!advice.incOut[i])
            return false;
    }
    // Every field equals its target and every target is inclusive: the candidate stands exactly on
    // the seek point.
    return true;
}

// A scan that follows the checker's advice over every key of a small grid
// hands out exactly the keys the plain membership test admits, on indexes of
// one to more fields than the checker keeps in place, in every direction.
TEST(IndexBoundsCheckerTest, AdvisedScanAgreesWithMembershipOverGeneratedBounds) {
    constexpr int kGridValues = 3;
    constexpr int kMostFields = 6;
    // Setting the environment variable, to any value, asks for the long run. The seed is fixed in
    // either case, so a failing round comes back in the next run.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 20000 : 100;
    std::mt19937 random(20261220);
    for (int round = 0; round < rounds; ++round) {
        const int fieldCount = 1 + static_cast<int>(random() % kMostFields);
        const int scanDirection = random() % 2 ? 1 : -1;
        BSONObjBuilder patternBuilder;
        IndexBounds bounds;
        std::vector<int> fieldDirections;
        for (int f = 0; f < fieldCount; ++f) {
            const int fieldDirection = random() % 2 ? 1 : -1;
            const std::string name(1, static_cast<char>('a' + f));
            patternBuilder.append(name, fieldDirection);
            // Travel in a field is its direction in the pattern times that of the scan: a
            // descending field scanned backward is met in ascending order.
            fieldDirections.push_back(fieldDirection * scanDirection);
            // Ascending, disjoint intervals over values around the grid's.
            std::vector<Interval> intervals;
            int low = -1;
            // Gives one or two intervals: low starts at -1, so the first is always added. Moving
            // low to end + 1 keeps them disjoint. For example, start -1 and end 1 give low 2, and
            // the next interval starts at 2 or 3.
            while (intervals.size() < 2 && low <= kGridValues) {
                const int start = low + static_cast<int>(random() % 2);
                const int end = start + static_cast<int>(random() % 3);
                // A point must include both its ends, or it would hold nothing; a wider interval
                // draws each end's inclusivity by chance.
                const bool point = start == end;
                intervals.push_back(numbers(start, end, point || random() % 2, point || random() % 2));
                low = end + 1;
            }
            bounds.fields.push_back(listOf(name.c_str(), intervals));
        }
        const BSONObj keyPattern = patternBuilder.obj();
        IndexBoundsBuilder::alignBounds(&bounds, keyPattern, scanDirection);

        std::vector<BSONObj> keys;
        std::vector<int> digits(fieldCount, 0);
        // Counts through all keys like an odometer, the last field turning fastest. A digit that
        // reaches 3 goes back to 0 and carries to its left, and the loop ends when the first digit
        // carries. Two fields give 9 keys, six give 729.
        for (bool more = true; more;) {
            BSONObjBuilder keyBuilder;
            for (const int d : digits)
                keyBuilder.append("", d);
            keys.push_back(keyBuilder.obj());
            more = false;
            for (int f = fieldCount - 1; f >= 0 && !more; --f) {
                more = ++digits[f] < kGridValues;
                if (!more)
                    digits[f] = 0;
            }
        }
        // Puts the keys in the order in which the scan meets them: index order under the key
        // pattern, turned round for a backward scan.
        std::sort(keys.begin(), keys.end(), [&](const BSONObj& x, const BSONObj& y) {
            return x.woCompare(y, keyPattern, false) * scanDirection < 0;
        });

        IndexBoundsChecker checker(&bounds, keyPattern, scanDirection);
        std::vector<const BSONElement*> seek(fieldCount);
        Flags inclusive(fieldCount);
        ASSERT_TRUE(checker.getFirstSeekPoint(seek, slots(inclusive)));
        // The first seek point is dressed up as advice with an empty prefix, so the same function
        // can judge it. With a prefix of 0 the key argument is never compared, so passing the
        // candidate twice does no harm.
        CheckResult start;
        start.prefixFieldCount = 0;
        start.out = seek;
        start.incOut = inclusive;
        std::size_t at = 0;
        while (at < keys.size() && !reachesAdvice(keys[at], keys[at], start, fieldDirections))
            ++at;

        std::vector<BSONObj> handedOut;
        while (at < keys.size()) {
            // VALID hands out the key and moves by one, DONE ends the scan, and what remains is
            // advice to follow. Advice has to lead beyond the current key, since a target at or
            // before it would have the same key checked again.
            const CheckResult advice = check(&checker, keys[at], fieldCount);
            if (advice.state == IndexBoundsChecker::DONE)
                break;
            if (advice.state == IndexBoundsChecker::VALID) {
                handedOut.push_back(keys[at++]);
                continue;
            }
            // Kept apart because the advice speaks of the prefix of the key that was checked,
            // while the loop below moves on to other keys.
            const BSONObj from = keys[at];
            while (at < keys.size() && !reachesAdvice(keys[at], from, advice, fieldDirections))
                ++at;
        }
        std::vector<BSONObj> admitted;
        // The reference answer tests every key by itself, without advice. Advice that jumps too
        // far shows up as keys missing from handedOut.
        for (const BSONObj& key : keys) {
            if (checker.isKeyInBounds(key))
                admitted.push_back(key);
        }
        // The sizes must agree before the loop below may index both lists with one counter.
        ASSERT_EQ(admitted.size(), handedOut.size())
            << bounds.toString() << " on " << keyPattern.toString() << " direction " << scanDirection;
        for (std::size_t i = 0; i < admitted.size(); ++i)
            ASSERT_TRUE(admitted[i].binaryEqual(handedOut[i]))
                << admitted[i].toString() << " against " << handedOut[i].toString() << " in "
                << bounds.toString() << " on " << keyPattern.toString() << " direction " << scanDirection;
    }
}

// The checker of one field fed with comparisons of the key's value with the
// interval ends answers as checkKey of the key, verdict, advice and the
// current interval it moves to alike, over generated lists and keys in any
// order (so that a key behind the current interval is met too); a
// comparison that answers nothing (drawn now and then) leaves the checker as
// it was, so that checkKey then answers for the key as its twin does.
TEST(IndexBoundsCheckerTest, CheckingOneFieldByComparisonsAnswersAsCheckKey) {
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 50000 : 300;
    constexpr int kKeysPerRound = 16;
    std::mt19937 random(20261221);
    // Draws from 0 up to limit - 1, so the limit must be at least 1.
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    int inPlace = 0;
    int unanswered = 0;
    for (int round = 0; round < rounds; ++round) {
        const int scanDirection = pick(2) ? 1 : -1;
        const BSONObj keyPattern = BSONObjBuilder().append("a", pick(2) ? 1 : -1).obj();
        std::vector<Interval> intervals;
        const int intervalCount = 1 + pick(4);
        for (int low = -1; static_cast<int>(intervals.size()) < intervalCount;) {
            const int start = low + pick(2);
            const int end = start + pick(3);
            const bool point = start == end;
            intervals.push_back(numbers(start, end, point || pick(2), point || pick(2)));
            low = end + 1;
        }
        IndexBounds bounds;
        bounds.fields.push_back(listOf("a", intervals));
        IndexBoundsBuilder::alignBounds(&bounds, keyPattern, scanDirection);
        // Both checkers read the same bounds object. That is what lets the seek targets be
        // compared as pointers further down, not just as values.
        IndexBoundsChecker plain(&bounds, keyPattern, scanDirection);
        IndexBoundsChecker compared(&bounds, keyPattern, scanDirection);

        for (int k = 0; k < kKeysPerRound; ++k) {
            // One key in three is a double from -2 to 9.5 in steps of 0.5, the others are ints
            // from -2 to 9. So keys fall between the whole-numbered ends, and equal numbers of
            // different types are compared.
            const BSONObj key = pick(3) == 0 ? BSONObjBuilder().append("", pick(24) / 2.0 - 2).obj()
                                             : BSONObjBuilder().append("", pick(12) - 2).obj();
            const BSONElement value = key.firstElement();
            const CheckResult expected = check(&plain, key, 1);
            CheckResult actual;
            actual.out.assign(1, nullptr);
            actual.incOut.assign(1, false);
            // Stands in for a caller that can compare a key's value with an interval end without
            // handing over the key. It sets sign to the order of the value against that end of
            // interval i, and returns false, for about one comparison in eight, to say that it has
            // no answer.
            const auto compare = [&](std::size_t i, bool atEnd, int& sign) {
                if (pick(8) == 0)
                    return false;
                const Interval& interval = bounds.fields[0].intervals[i];
                sign = compareIntervalValues(value, atEnd ? interval.end : interval.start);
                return true;
            };
            // An empty result means that a needed comparison had no answer. The checker must then
            // be as it was before the call, because the fallback asks the same checker about the
            // same key.
            const std::optional<IndexBoundsChecker::KeyState> state = compared.checkSingleFieldKey(
                compare, &actual.prefixFieldCount, &actual.skipPastPrefix, actual.out, slots(actual.incOut));
            if (state) {
                ++inPlace;
                actual.state = *state;
            } else {
                ++unanswered;
                // Replaces the whole result, so nothing the unanswered attempt may have written to
                // the outputs reaches the comparison.
                actual = check(&compared, key, 1);
            }
            const std::string label = bounds.toString() + " on " + keyPattern.toString() + " direction " +
                std::to_string(scanDirection) + " key " + key.toString() + " round " + std::to_string(round);
            ASSERT_EQ(expected.state, actual.state) << label;
            // The outputs carry advice only with MUST_ADVANCE, so for the other verdicts the state
            // is all there is to compare. A current interval that had drifted would show in the
            // answers to later keys.
            if (expected.state != IndexBoundsChecker::MUST_ADVANCE)
                continue;
            ASSERT_EQ(expected.prefixFieldCount, actual.prefixFieldCount) << label;
            ASSERT_EQ(expected.skipPastPrefix, actual.skipPastPrefix) << label;
            ASSERT_EQ(expected.out[0], actual.out[0]) << label;
            ASSERT_EQ(expected.incOut[0], actual.incOut[0]) << label;
        }
    }
    // Both roads were taken often.
    EXPECT_GT(inPlace, rounds * kKeysPerRound / 4);
    // With 300 rounds of 16 keys there are 4800 checks: more than 1200 must be answered by
    // comparisons and more than 240 must fall back. Otherwise the test would pass while hardly
    // trying one of the two.
    EXPECT_GT(unanswered, rounds * kKeysPerRound / 20);
}

// A point is valid in both directions, and intervals may share an end, as [1, 2] and [2, 3] do,
// but must follow each other in the direction of travel. The list names must match the pattern's
// fields one for one, and a hashed field counts as ascending.
TEST(IndexBoundsTest, IsValidFor) {
    const BSONObj descending = fromjson("{a: -1}");
    const BSONObj ascending = fromjson("{a: 1}");
    const struct {
        std::vector<Interval> intervals;
        BSONObj keyPattern;
        int direction;
        bool valid;
    } cases[] = {
        {{numbers(5, 1)}, descending, 1, true},
        {{numbers(1, 5)}, descending, 1, false},
        {{numbers(3, 3)}, ascending, 1, true},
        {{numbers(3, 3)}, ascending, -1, true},
        {{numbers(1, 2), numbers(2, 3)}, ascending, 1, true},
        {{numbers(2, 3), numbers(1, 2)}, ascending, 1, false},
        {{numbers(1, 2)}, fromjson("{a: 1, b: 1}"), 1, false},
        {{numbers(1, 2)}, fromjson("{b: 1}"), 1, false},
        {{numbers(1, 2)}, fromjson("{a: 'hashed'}"), 1, true},
    };
    for (const auto& c : cases) {
        IndexBounds bounds;
        bounds.fields = {listOf("a", c.intervals)};
        EXPECT_EQ(c.valid, bounds.isValidFor(c.keyPattern, c.direction))
            << bounds.toString() << " on " << c.keyPattern.toString() << " direction " << c.direction;
    }
}

// The orientation check of a list, and alignBounds' one walk that orients
// and judges each field, against the plain forms: a point passes, any
// other interval must run in the orientation; the bounds are reversed
// field by field, then judged whole by a plain restatement of
// isValidFor. Generated lists over a few values with every inclusivity, in
// order or not, names right or wrong, one list too few or too many, on key
// patterns mixing the directions (-0.5 reverses nothing but is judged
// descending).
TEST(IndexBoundsTest, OrientationChecksAgreeWithThePlainForms) {
    const auto plainListValid = [](const OrderedIntervalList& list, int orientation) {
        // Relies on compareIntervalValues giving exactly -1, 0 or 1. An interval that is no point
        // must run from start to end in the orientation; one running [2, 1] passes for -1 only.
        for (const Interval& interval : list.intervals) {
            if (!interval.isPoint() && compareIntervalValues(interval.end, interval.start) != orientation)
                return false;
        }
        // Neighbours may touch, which is the 0, or leave a gap in the orientation, but must not go
        // back. An empty list or a single interval has no neighbours and passes.
        for (std::size_t j = 1; j < list.intervals.size(); ++j) {
            const int cmp = compareIntervalValues(list.intervals[j].start, list.intervals[j - 1].end);
            if (cmp != 0 && cmp != orientation)
                return false;
        }
        return true;
    };
    const auto plainBoundsValid = [&](const IndexBounds& bounds, const BSONObj& keyPattern, int direction) {
        BSONObjIterator it(keyPattern);
        for (const OrderedIntervalList& list : bounds.fields) {
            if (!it.hasMore())
                return false;
            const BSONElement elt = it.next();
            const int fieldDirection = elt.isNumber() && elt.numberDouble() < 0 ? -1 : 1;
            if (list.name != elt.fieldName() || !plainListValid(list, direction * fieldDirection))
                return false;
        }
        // A pattern field left over means one list too few. One list too many was already caught
        // at the top of the loop.
        return !it.hasMore();
    };
    const BSONObj keyPatterns[] = {fromjson("{a: 1}"), fromjson("{a: -1}"), fromjson("{a: 1, b: -1}"),
                                   fromjson("{a: -1, b: 1, c: -1}"), fromjson("{a: 'hashed', b: -1}"),
                                   fromjson("{a: -0.5, b: 1}")};
    std::mt19937 random(20261222);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    int valid = 0;
    int invalid = 0;
    for (int round = 0; round < 96; ++round) {
        const BSONObj& keyPattern = keyPatterns[round % std::size(keyPatterns)];
        // The direction changes after each pass over the six patterns: rounds 0 to 5 go forward, 6
        // to 11 backward. The 96 rounds thus meet each pairing of pattern and direction eight
        // times.
        const int scanDirection = (round / std::size(keyPatterns)) % 2 == 0 ? 1 : -1;
        IndexBounds bounds;
        // About one time in eight the count is off by one, either way. For a pattern of one field
        // that means no list at all or two of them.
        const int fieldCount = keyPattern.nFields() + (pick(8) == 0 ? pick(2) * 2 - 1 : 0);
        BSONObjIterator keyFields(keyPattern);
        for (int i = 0; i < fieldCount; ++i) {
            std::string name = keyFields.hasMore() ? keyFields.next().fieldName() : "z";
            if (pick(10) == 0)
                name = "y";
            // Ascending, as translate gives them, now and then an interval
            // the wrong way round.
            std::vector<Interval> intervals;
            int from = 1;
            for (int j = pick(3); j > 0; --j) {
                const int start = from + pick(2);
                const int end = start + pick(2);
                // The next interval may start at this very end, so touching neighbours come up
                // often. Points may occur with an open end too, as inclusivity is drawn without
                // regard to the width.
                from = end;
                if (pick(6) == 0)
                    intervals.push_back(numbers(end, start, pick(3) != 0, pick(3) != 0));
                else
                    intervals.push_back(numbers(start, end, pick(3) != 0, pick(3) != 0));
            }
            bounds.fields.push_back(listOf(name.c_str(), std::move(intervals)));
            for (const int orientation : {1, -1}) {
                EXPECT_EQ(plainListValid(bounds.fields.back(), orientation),
                          bounds.fields.back().isValidFor(orientation))
                    << bounds.fields.back().toString() << " orientation " << orientation;
            }
        }

        IndexBounds plain = bounds;
        BSONObjIterator it(keyPattern);
        for (std::size_t i = 0; it.hasMore() && i < plain.fields.size(); ++i) {
            // numberInt cuts -0.5 to 0, so that field is not reversed on a forward scan, while the
            // judgement above reads the double and takes it as descending. A wider interval
            // written ascending is then invalid there, and a point still passes. A hashed field
            // reads as 0 and counts as ascending.
            if ((it.next().numberInt() >= 0 ? 1 : -1) * scanDirection == -1) {
                IntervalVector& intervals = plain.fields[i].intervals;
                std::reverse(intervals.begin(), intervals.end());
                for (Interval& interval : intervals)
                    interval.reverse();
            }
        }
        const bool plainValid = plainBoundsValid(plain, keyPattern, scanDirection);
        EXPECT_EQ(plainValid, plain.isValidFor(keyPattern, scanDirection))
            << plain.toString() << " on " << keyPattern.toString() << " direction " << scanDirection;
        IndexBounds aligned = bounds;
        // alignBoundsAlong, handed the pattern's fields, must give the same.
        std::vector<BSONElement> patternFields;
        for (BSONObjIterator fields(keyPattern); fields.hasMore();)
            patternFields.push_back(fields.next());
        // Each of the two ways to align changes its bounds in place, so each starts from its own
        // untouched copy.
        IndexBounds alignedAlong = bounds;
        const auto alignAlong = [&] {
            IndexBoundsBuilder::alignBoundsAlong(&alignedAlong, keyPattern, patternFields.data(),
                                                 patternFields.size(), scanDirection, 0);
        };
        // Valid bounds must come out exactly as the plain reversal made them. For invalid ones the
        // alignment must fail its verify, and they are counted even when that check is left out.
        if (plainValid) {
            ++valid;
            IndexBoundsBuilder::alignBounds(&aligned, keyPattern, scanDirection);
            EXPECT_EQ(plain.toString(), aligned.toString());
            alignAlong();
            EXPECT_EQ(plain.toString(), alignedAlong.toString());
        } else if (++invalid <= 6) {
            // A failed check logs at length: a few suffice.
            EXPECT_TRUE(unittest::failsVerify(
                [&] { IndexBoundsBuilder::alignBounds(&aligned, keyPattern, scanDirection); }, "0"))
                << bounds.toString() << " on " << keyPattern.toString() << " direction " << scanDirection;
            EXPECT_TRUE(unittest::failsVerify(alignAlong, "0"))
                << bounds.toString() << " on " << keyPattern.toString() << " direction " << scanDirection;
        }
    }
    // Both verdicts are reached.
    EXPECT_GT(valid, 10);
    EXPECT_GT(invalid, 10);
}

// A simple range from a key to itself is one point: valid in both
// directions, so a scan reversed for a sort can use it.
TEST(IndexBoundsTest, SimpleRangeValidity) {
    const BSONObj keyPattern = fromjson("{a: 1}");
    const struct {
        BSONObj startKey;
        BSONObj endKey;
        bool forward;
        bool backward;
    } cases[] = {
        {fromjson("{a: 1}"), fromjson("{a: 5}"), true, false},
        {fromjson("{a: 5}"), fromjson("{a: 1}"), false, true},
        {fromjson("{a: 3}"), fromjson("{a: 3}"), true, true},
    };
    // Bounds that isValidFor accepts in a direction must also get through alignBounds in it. The
    // calls below have no expectation of their own; a failed verify inside them is what would
    // break the test.
    for (const auto& c : cases) {
        IndexBounds bounds;
        bounds.isSimpleRange = true;
        bounds.startKey = c.startKey;
        bounds.endKey = c.endKey;
        bounds.endKeyInclusive = true;
        EXPECT_EQ(c.forward, bounds.isValidFor(keyPattern, 1)) << bounds.toString();
        EXPECT_EQ(c.backward, bounds.isValidFor(keyPattern, -1)) << bounds.toString();
        IndexBounds aligned = bounds;
        if (c.forward)
            IndexBoundsBuilder::alignBounds(&aligned, keyPattern, 1);
        if (c.backward)
            IndexBoundsBuilder::alignBounds(&aligned, keyPattern, -1);
    }
}

TEST(IndexBoundsTest, TextAndDocumentForms) {
    IndexBounds bounds;
    bounds.fields = {listOf("a", {numbers(1, 1)}), listOf("b", {IndexBoundsBuilder::allValues()})};
    EXPECT_EQ("field #0['a']: [1, 1], field #1['b']: [MinKey, MaxKey]", bounds.toString());
    EXPECT_EQ("{ a: [ [ 1, 1 ] ], b: [ [ MinKey, MaxKey ] ] }", bounds.toBSON().toString());
    // Field and interval numbers past the end are allowed: they give an empty name, a count of 0
    // and an empty interval.
    EXPECT_EQ("", bounds.getFieldName(7));
    EXPECT_EQ(0u, bounds.getNumIntervals(7));
    EXPECT_TRUE(bounds.getInterval(7, 0).isEmpty());
    EXPECT_TRUE(bounds.getInterval(0, 3).isEmpty());

    IndexBounds empty;
    // A default interval has no ends, and the document form shows it as the full range from MinKey
    // to MaxKey.
    empty.fields = {listOf("a", {Interval()})};
    EXPECT_EQ("{ a: [ [ MinKey, MaxKey ] ] }", empty.toBSON().toString());

    IndexBounds simple;
    simple.isSimpleRange = true;
    simple.startKey = fromjson("{a: 1}");
    simple.endKey = fromjson("{a: 5}");
    // The closing bracket is round because endKeyInclusive was left at its default. Without an end
    // key the text leaves that side blank, and the document form of a simple range is empty
    // because it has no field lists.
    EXPECT_EQ("[{ a: 1 }, { a: 5 })", simple.toString());
    simple.endKey = BSONObj();
    EXPECT_EQ("[{ a: 1 }, ]", simple.toString());
    EXPECT_TRUE(simple.toBSON().isEmpty());
}

// The document form of bounds, built the plain way: each pair and each list
// a document of its own, appended as an array.
BSONObj boundsDocumentOnePieceAtATime(const IndexBounds& bounds) {
    // An open end is named by the key that bounds its side.
    const auto endOrKey = [](const BSONElement& end, const BSONObj& key) {
        // A missing end reads as eoo. The key document passed in supplies the value for its side,
        // MinKey for a start and MaxKey for an end.
        return end.eoo() ? key.firstElement() : end;
    };
    BSONObjBuilder builder;
    for (const OrderedIntervalList& list : bounds.fields) {
        BSONArrayBuilder intervalsBuilder;
        for (const Interval& interval : list.intervals) {
            BSONObjBuilder pair;
            pair.appendAs(endOrKey(interval.start, minKeyDocument()), "0");
            pair.appendAs(endOrKey(interval.end, maxKeyDocument()), "1");
            intervalsBuilder.appendArray(pair.obj());
        }
        builder.appendArray(list.name, intervalsBuilder.obj());
    }
    return builder.obj();
}

// toBSON writes the bytes of the plain form over generated bounds: lists of
// up to a dozen intervals (two-digit array names), numbers, strings long
// enough to outgrow the first buffer, and open ends given as MinKey and
// MaxKey.
TEST(IndexBoundsTest, DocumentFormMatchesThePlainFormOverGeneratedBounds) {
    std::mt19937 random(68);
    for (int round = 0; round < 300; ++round) {
        IndexBounds bounds;
        const int fieldCount = static_cast<int>(random() % 4);
        for (int f = 0; f < fieldCount; ++f) {
            OrderedIntervalList list(std::string(1 + random() % 3, static_cast<char>('a' + f)));
            // Up to 12 intervals, so that array positions go past 9 to "10" and "11", where the
            // length of the written name changes. A count of 0 gives an empty array.
            const int intervalCount = static_cast<int>(random() % 13);
            for (int i = 0; i < intervalCount; ++i) {
                const auto value = [&]() {
                    // The doubles are multiples of 1/8, which binary holds exactly. The two ends
                    // of an interval are drawn apart and may be out of order or of different
                    // types, which is fine here because they are only written out, never scanned.
                    switch (random() % 3) {
                        case 0:
                            return DOC("" << static_cast<int>(random() % 1000));
                        case 1:
                            return DOC("" << std::string(random() % 200, 'x'));
                        default:
                            return DOC("" << static_cast<double>(random() % 1000) / 8);
                    }
                };
                if (random() % 5 == 0) {
                    list.intervals.push_back(Interval());
                    continue;
                }
                // Both ends have to sit in one document, start first. Each value is copied into
                // the builder while the temporary document it comes from is still alive.
                BSONObjBuilder ends;
                ends.appendAs(value().firstElement(), "");
                ends.appendAs(value().firstElement(), "");
                list.intervals.push_back(valuesRange(ends.obj()));
            }
            bounds.fields.push_back(list);
        }
        const BSONObj plain = boundsDocumentOnePieceAtATime(bounds);
        const BSONObj document = bounds.toBSON();
        // Compares the raw bytes, which also catches a difference in number type that the text
        // form could hide.
        ASSERT_TRUE(document.binaryEqual(plain)) << document.toString() << " vs " << plain.toString();
    }
}

}  // namespace
}  // namespace telvo
