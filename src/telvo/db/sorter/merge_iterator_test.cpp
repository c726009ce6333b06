/*
 * Checks the merge through IntIterator::merge for order, ties, limit and the release of its
 * inputs. Keys decide the order and values mark where a pair came from, so the expected lists also
 * pin the order of equal keys. Small cases sit in a table, a seeded random case is compared with
 * std::stable_sort, and the last test watches the inputs' use counts.
 */
#include "telvo/db/sorter/merge_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "telvo/db/sorter/sorter_test_support.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using sortertest::drain;
using sortertest::IntIterator;
using sortertest::KeyOnlyComparator;
using sortertest::listIterator;

using Pairs = std::vector<std::pair<int, int>>;

std::unique_ptr<IntIterator> mergeLists(const std::vector<Pairs>& lists,
                                        std::uint64_t limit,
                                        std::vector<std::shared_ptr<IntIterator>>* inputsOut = nullptr) {
    std::vector<std::shared_ptr<IntIterator>> inputs;
    for (const Pairs& list : lists)
        inputs.push_back(listIterator(list));
    // These copies share ownership with the merge, so a caller can see each use count fall to 1
    // when the merge lets go.
    if (inputsOut)
        *inputsOut = inputs;
    SortOptions opts;
    opts.limit = limit;
    return IntIterator::merge(inputs, opts, KeyOnlyComparator());
}

TEST(MergeIteratorTest, MergesInOrderWithTiesGoingToTheEarlierInput) {
    const struct {
        const char* name;
        std::vector<Pairs> inputs;
        std::uint64_t limit;
        Pairs expected;
    } cases[] = {
        {"no inputs", {}, 0, {}},
        {"only empty inputs", {{}, {}}, 0, {}},
        {"empty inputs are skipped", {{}, {{1, 0}, {4, 0}}, {}, {{2, 3}}}, 0, {{1, 0}, {2, 3}, {4, 0}}},
        {"ties by input position", {{{5, 0}, {5, 1}}, {{5, 10}}, {{1, 20}, {5, 21}}}, 0,
         {{1, 20}, {5, 0}, {5, 1}, {5, 10}, {5, 21}}},
        {"later input first on ties it is not in", {{{3, 0}}, {{1, 1}, {3, 2}}}, 0, {{1, 1}, {3, 0}, {3, 2}}},
        {"limit", {{{1, 0}, {3, 0}, {5, 0}}, {{2, 1}, {4, 1}}}, 3, {{1, 0}, {2, 1}, {3, 0}}},
        {"limit above the total", {{{1, 0}}, {{2, 1}}}, 10, {{1, 0}, {2, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = mergeLists(c.inputs, c.limit);
        EXPECT_EQ(c.expected, drain(*merged));
    }
}

TEST(MergeIteratorTest, ManyInputsGiveTheStableSortOfTheirConcatenation) {
    std::mt19937 random(11);
    std::vector<Pairs> inputs(40);
    Pairs all;
    // Serials rise from input to input, so equal keys must come out in ascending serial. With only
    // 30 distinct keys, ties are frequent.
    int serial = 0;
    for (Pairs& input : inputs) {
        const int size = static_cast<int>(random() % 200);
        for (int i = 0; i < size; ++i)
            input.emplace_back(static_cast<int>(random() % 30), serial++);
        std::stable_sort(input.begin(), input.end(), [](auto& a, auto& b) { return a.first < b.first; });
        all.insert(all.end(), input.begin(), input.end());
    }
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
    EXPECT_EQ(all, drain(*mergeLists(inputs, 0)));
}

TEST(MergeIteratorTest, AnExhaustedMergeReleasesItsInputsAndStaysExhausted) {
    std::vector<Pairs> lists(2);
    // Even keys go to list 0, odd ones to list 1. The limit of 3 hands out 0, 1 and 2 while both
    // inputs still hold pairs, so the limit alone ends the merge.
    for (int i = 0; i < 10; ++i)
        lists[i % 2].emplace_back(i, i);
    std::vector<std::shared_ptr<IntIterator>> inputs;
    auto merged = mergeLists(lists, 3, &inputs);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(merged->more());
        EXPECT_EQ(i, merged->next().first.value);
    }
    // This call does the releasing: next() leaves the streams held even after the last pair, so
    // the use counts are read only afterwards.
    EXPECT_FALSE(merged->more());
    EXPECT_EQ(1, inputs[0].use_count());
    EXPECT_EQ(1, inputs[1].use_count());
    // The current stream is null by now; more() tests _remaining first and never reaches it.
    EXPECT_FALSE(merged->more());
    EXPECT_TRUE(unittest::failsVerify([&] { merged->next(); }, "_remaining"));
}

}  // namespace
}  // namespace telvo
