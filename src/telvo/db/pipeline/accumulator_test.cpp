/*
 * Checks the group accumulators through the calls a pipeline makes: create, process for each
 * input, then getValue. The cases cover type widening, inputs that are skipped or kept, partial
 * results passed from one accumulator to a merging one, memory accounting, and reset. Partial
 * results are made with getValue(true) and fed back with merging set to true. Refused input is
 * checked by its error code.
 */
#include "telvo/db/pipeline/accumulator.h"

#include <gtest/gtest.h>
#include <limits>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/json.h"
#include "telvo/db/pipeline/document.h"

namespace telvo {
namespace {

// Feeds all inputs and returns the final result, not a partial one. The accumulator keeps its
// state, so a caller holding the handle can still ask it for a partial result afterwards.
Value accumulateValues(const AccumulatorHandle& accumulator, const std::vector<Value>& inputs, bool merging = false) {
    for (const Value& input : inputs)
        accumulator->process(input, merging);
    return accumulator->getValue(false);
}

TEST(AccumulatorTest, SumWidensAndCountsIntegersIntoTheDoubleTotal) {
    // Strings and missing values are skipped, which leaves the integer total at its start value of
    // 0.
    EXPECT_EQ(accumulateValues(AccumulatorSum::create(), {Value(StringData("x")), Value()}).toString(), "0");
    // The sum 2147483648 is one past the 32-bit maximum, so the result is returned as a long
    // although both inputs are ints.
    const Value big = accumulateValues(AccumulatorSum::create(), {Value(2147483647), Value(1)});
    EXPECT_EQ(big.getType(), NumberLong);
    EXPECT_EQ(big.getLong(), 2147483648LL);
    const Value mixed = accumulateValues(AccumulatorSum::create(), {Value(1), Value(2LL), Value(0.5)});
    EXPECT_EQ(mixed.getType(), NumberDouble);
    EXPECT_EQ(mixed.getDouble(), 3.5);
    // 64-bit totals wrap around; they are added as unsigned words, so the
    // wrap is not a signed overflow.
    const Value wrapped =
        accumulateValues(AccumulatorSum::create(), {Value(std::numeric_limits<long long>::max()), Value(1)});
    EXPECT_EQ(wrapped.getLong(), std::numeric_limits<long long>::min());
}

TEST(AccumulatorTest, AvgAndItsPartialResults) {
    EXPECT_EQ(accumulateValues(AccumulatorAvg::create(), {Value(Null)}).getDouble(), 0.0);
    const AccumulatorHandle shardA = AccumulatorAvg::create();
    accumulateValues(shardA, {Value(1), Value(2)});
    const AccumulatorHandle shardB = AccumulatorAvg::create();
    accumulateValues(shardB, {Value(6.0)});
    // The partial result keeps the sum and the count apart, because an average alone could not be
    // merged correctly.
    const Value partial = shardA->getValue(true);
    EXPECT_EQ(partial.toString(), "{subTotal: 3, count: 2}");
    EXPECT_EQ(partial["count"].getType(), NumberLong);
    // The merge adds the sums 3 and 6 and the counts 2 and 1, giving 9 / 3 = 3. Averaging the two
    // averages, 1.5 and 6, would give 3.75.
    EXPECT_EQ(accumulateValues(AccumulatorAvg::create(), {partial, shardB->getValue(true)}, true).getDouble(), 3.0);
    // A merging stage may come from a client: a partial result of the wrong
    // shape is refused as bad input.
    EXPECT_EQ(bson_test::codeOf([] { AccumulatorAvg::create()->process(Value(1), true); }), ErrorCode::BadValue);
    EXPECT_EQ(bson_test::codeOf([] {
                  AccumulatorAvg::create()->process(Value(Document(fromjson("{subTotal: 'x', count: 1}"))), true);
              }),
              ErrorCode::BadValue);
}

TEST(AccumulatorTest, MinMaxIgnoreNullishAndKeepTheFirstOfEquals) {
    EXPECT_TRUE(accumulateValues(AccumulatorMinMax::createMin(), {Value(Null), Value(Undefined)}).missing());
    EXPECT_EQ(accumulateValues(AccumulatorMinMax::createMin(), {Value(3), Value(Null), Value(1), Value(2)}).getInt(), 1);
    // Values of different types are compared too: a string sorts above the numbers, so "a" wins
    // over 3.
    EXPECT_EQ(accumulateValues(AccumulatorMinMax::createMax(), {Value(3), Value(StringData("a")), Value(1)})
                  .getString(),
              "a");
    // 1 and 1.0 compare equal, so only the result's type shows which of them was kept.
    const Value first = accumulateValues(AccumulatorMinMax::createMin(), {Value(1), Value(1.0)});
    EXPECT_EQ(first.getType(), NumberInt);
}

TEST(AccumulatorTest, FirstAndLastKeepMissingInputs) {
    EXPECT_TRUE(accumulateValues(AccumulatorFirst::create(), {Value(), Value(1)}).missing());
    EXPECT_TRUE(accumulateValues(AccumulatorLast::create(), {Value(1), Value()}).missing());
    EXPECT_EQ(accumulateValues(AccumulatorLast::create(), {Value(1), Value(2)}).getInt(), 2);
}

TEST(AccumulatorTest, AddToSetAndPush) {
    const AccumulatorHandle set = AccumulatorAddToSet::create();
    set->process(Value(1), false);
    const int afterFirst = set->getMemUsage();
    // An empty set accounts for 72 bytes, and its first value adds 16.
    EXPECT_EQ(afterFirst, 72 + 16);
    // 1.0 equals the stored 1 and a missing value is not added, so neither changes the memory
    // count or the contents.
    set->process(Value(1.0), false);
    set->process(Value(), false);
    EXPECT_EQ(set->getMemUsage(), afterFirst);
    EXPECT_EQ(set->getValue(false).toString(), "[1]");
    EXPECT_EQ(set->getValue(false)[0].getType(), NumberInt);

    const AccumulatorHandle push = AccumulatorPush::create();
    // When merging, each input is an array of already collected values, and its elements are
    // appended one by one: [1, 2] and [3] become [1, 2, 3], not an array of arrays.
    accumulateValues(push, {Value(std::vector<Value>{Value(1), Value(2)}), Value(std::vector<Value>{Value(3)})}, true);
    EXPECT_EQ(push->getValue(false).toString(), "[1, 2, 3]");
    EXPECT_EQ(bson_test::codeOf([] { AccumulatorPush::create()->process(Value(1), true); }), ErrorCode::BadValue);
    EXPECT_EQ(bson_test::codeOf([] { AccumulatorAddToSet::create()->process(Value(1), true); }), ErrorCode::BadValue);
}

TEST(AccumulatorTest, ResetRestoresTheStartingState) {
    const std::vector<std::pair<AccumulatorHandle, int>> accumulators = {
        {AccumulatorAddToSet::create(), 72}, {AccumulatorAvg::create(), 40},      {AccumulatorFirst::create(), 48},
        {AccumulatorLast::create(), 40},     {AccumulatorMinMax::createMin(), 48}, {AccumulatorPush::create(), 56},
        {AccumulatorSum::create(), 48},
    };
    for (const auto& [accumulator, startingBytes] : accumulators) {
        EXPECT_EQ(accumulator->getMemUsage(), startingBytes) << accumulator->getOpName();
        // Taken before any input, so the value after reset can be compared with that of an unused
        // accumulator.
        const Value fresh = accumulator->getValue(false);
        accumulator->process(Value(StringData("a string of some length")), false);
        accumulator->process(Value(5), false);
        accumulator->reset();
        EXPECT_EQ(accumulator->getMemUsage(), startingBytes) << accumulator->getOpName();
        EXPECT_EQ(Value::compare(accumulator->getValue(false), fresh), 0) << accumulator->getOpName();
    }
}

}  // namespace
}  // namespace telvo
