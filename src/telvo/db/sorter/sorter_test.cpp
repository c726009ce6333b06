#include "telvo/db/sorter/sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <random>
#include <set>

#include "telvo/db/sorter/sorter_test_support.h"
#include "telvo/platform/open_file_limit.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

using sortertest::drain;
using sortertest::IntSorter;
using sortertest::KeyOnlyComparator;
using sortertest::RouterScope;
using unittest::TempDir;
using unittest::thrownException;

using Pairs = std::vector<std::pair<int, int>>;

// Each test pair is charged 4 bytes of key and 4 of value.
constexpr std::uint64_t kPairCharge = 8;

std::size_t filesIn(const std::filesystem::path& dir) {
    if (!std::filesystem::exists(dir))
        return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

SortOptions spillingOptions(const TempDir& dir, std::uint64_t limit, std::uint64_t budgetPairs) {
    SortOptions opts;
    opts.limit = limit;
    opts.maxMemoryUsageBytes = budgetPairs * kPairCharge;
    opts.extSortAllowed = true;
    opts.setTempDir(dir.file("sort"));
    return opts;
}

// Keys drawn from a small range, so that many are equal; the value is the
// position of adding.
Pairs randomInput(int count, int distinctKeys, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> key(0, distinctKeys - 1);
    Pairs input;
    for (int i = 0; i < count; ++i)
        input.emplace_back(key(random), i);
    return input;
}

Pairs stableSorted(Pairs input) {
    std::stable_sort(input.begin(), input.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return input;
}

Pairs sortThrough(IntSorter& sorter, const Pairs& input) {
    for (const auto& [key, value] : input)
        sorter.add(key, value);
    return drain(*sorter.done());
}

TEST(SorterTest, NoPairsGiveAnEmptyIteratorForEveryLimit) {
    TempDir dir("sorter");
    for (std::uint64_t limit : {0, 1, 5}) {
        auto sorter = IntSorter::make(spillingOptions(dir, limit, 4), KeyOnlyComparator());
        EXPECT_FALSE(sorter->done()->more()) << "limit " << limit;
        EXPECT_EQ(0, sorter->numFiles());
    }
}

struct SortCase {
    const char* name;
    std::uint64_t limit;
    std::uint64_t budgetPairs;  // how many pairs fit in the budget
    int count;
    bool expectSpill;
};

TEST(SorterTest, ReturnsThePairsInOrderInMemoryAndAcrossManyRuns) {
    const SortCase cases[] = {
        {"all in memory", 0, 100000, 5000, false},
        // A budget of 400,000 pairs holds them in chunks of 25,000.
        {"in memory over two chunks", 0, 400000, 50000, false},
        {"in memory over three chunks", 0, 400000, 75000, false},
        {"in memory over eleven chunks", 0, 400000, 260000, false},
        {"all over many runs", 0, 37, 5000, true},
        {"best one", 1, 4, 5000, false},
        {"top k in memory", 25, 100000, 5000, false},
        {"top k over runs", 25, 20, 5000, true},
        {"top k above the input size", 8000, 100000, 5000, false},
        {"top k above the input size, spilled", 8000, 300, 5000, true},
    };
    for (const SortCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("sorter");
        const Pairs input = randomInput(c.count, 50, 7);
        const Pairs expected = stableSorted(input);
        const std::size_t wanted = c.limit == 0 ? expected.size() : std::min<std::size_t>(c.limit, expected.size());

        auto sorter = IntSorter::make(spillingOptions(dir, c.limit, c.budgetPairs), KeyOnlyComparator());
        const Pairs got = sortThrough(*sorter, input);
        EXPECT_EQ(c.expectSpill, sorter->numFiles() > 0) << sorter->numFiles();
        ASSERT_EQ(wanted, got.size());

        if (c.limit == 0 || c.limit >= input.size() || c.limit == 1) {
            // Stable: equal keys in the order of adding, across runs too.
            EXPECT_EQ(Pairs(expected.begin(), expected.begin() + wanted), got);
            continue;
        }
        // A full top-k heap is heap-sorted, so among equal keys any of the
        // added pairs may be kept: check the keys and that each pair is real.
        std::set<int> seen;
        for (std::size_t i = 0; i < wanted; ++i) {
            EXPECT_EQ(expected[i].first, got[i].first) << "position " << i;
            EXPECT_EQ(input[got[i].second].first, got[i].first);
            EXPECT_TRUE(seen.insert(got[i].second).second) << "pair returned twice";
        }
    }
}

// A caller that adds only the pairs wouldKeep admits, asked just before each
// add, gets what adding every pair gives, pair for pair (ties included), in
// memory and across spilled runs.
TEST(SorterTest, PairsWouldKeepRefusesChangeNothing) {
    const SortCase cases[] = {
        {"no limit", 0, 100000, 3000, false},
        {"best one", 1, 4, 3000, false},
        {"top k in memory", 25, 100000, 3000, false},
        {"top k over runs", 25, 20, 3000, true},
        {"top k above the input size", 5000, 100000, 3000, false},
    };
    for (const SortCase& c : cases) {
        for (const int distinctKeys : {3, 50, 100000}) {
            SCOPED_TRACE(std::string(c.name) + ", distinct keys " + std::to_string(distinctKeys));
            TempDir dir("sorter");
            const Pairs input = randomInput(c.count, distinctKeys, 11);
            auto every = IntSorter::make(spillingOptions(dir, c.limit, c.budgetPairs), KeyOnlyComparator());
            const Pairs expected = sortThrough(*every, input);
            auto admitting = IntSorter::make(spillingOptions(dir, c.limit, c.budgetPairs), KeyOnlyComparator());
            std::size_t refused = 0;
            for (const auto& [key, value] : input) {
                if (admitting->wouldKeep(key))
                    admitting->add(key, value);
                else
                    ++refused;
            }
            EXPECT_EQ(expected, drain(*admitting->done()));
            EXPECT_EQ(c.limit != 0 && c.limit < input.size(), refused > 0) << refused;
        }
    }
}

// More runs than the process may hold descriptors: a spilled run holds no
// open file while it waits, nor during the merge. In a child, whose
// descriptor limit is its own.
TEST(SorterTest, ASpillOfMoreRunsThanOpenFilesAllowedSortsCompletely) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::uint64_t kOpenFileLimit = 64;
    TempDir dir("sorter");
    EXPECT_EXIT(
        {
            if (platform::setOpenFileLimit(kOpenFileLimit) != 0)
                std::_Exit(2);
            try {
                const Pairs input = randomInput(6000, 300, 11);
                auto sorter = IntSorter::make(spillingOptions(dir, 0, 20), KeyOnlyComparator());
                const Pairs got = sortThrough(*sorter, input);
                if (sorter->numFiles() <= static_cast<int>(2 * kOpenFileLimit)) {
                    std::cerr << "only " << sorter->numFiles() << " runs" << std::endl;
                    std::_Exit(3);
                }
                std::_Exit(got == stableSorted(input) ? 0 : 4);
            } catch (const DBException& e) {
                std::cerr << e.what() << std::endl;
                std::_Exit(1);
            }
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SorterTest, LimitOneKeepsTheFirstOfEqualBestPairs) {
    TempDir dir("sorter");
    auto sorter = IntSorter::make(spillingOptions(dir, 1, 1), KeyOnlyComparator());
    EXPECT_EQ(Pairs({{2, 1}}), sortThrough(*sorter, {{5, 0}, {2, 1}, {3, 2}, {2, 3}, {9, 4}}));
    EXPECT_EQ(kPairCharge, sorter->memUsed());
}

TEST(SorterTest, TopKDropsAContenderEqualToTheWorstKeptPair) {
    TempDir dir("sorter");
    auto sorter = IntSorter::make(spillingOptions(dir, 2, 100), KeyOnlyComparator());
    EXPECT_EQ(Pairs({{1, 0}, {3, 1}}), sortThrough(*sorter, {{1, 0}, {3, 1}, {3, 2}, {4, 3}}));
}

TEST(SorterTest, ChargeAtTheBudgetDoesNotSpillButOneMorePairDoes) {
    TempDir dir("sorter");
    for (std::uint64_t limit : {0, 10}) {
        SCOPED_TRACE(limit);
        auto sorter = IntSorter::make(spillingOptions(dir, limit, 3), KeyOnlyComparator());
        for (int i = 0; i < 3; ++i)
            sorter->add(i, i);
        EXPECT_EQ(3 * kPairCharge, sorter->memUsed());
        EXPECT_EQ(0, sorter->numFiles());
        sorter->add(3, 3);
        EXPECT_EQ(0u, sorter->memUsed());
        EXPECT_EQ(1, sorter->numFiles());
        // Nothing is buffered, so done writes no further run.
        auto it = sorter->done();
        EXPECT_EQ(1, sorter->numFiles());
        EXPECT_EQ(4u, drain(*it).size());
    }
}

TEST(SorterTest, OverTheBudgetWithoutExternalSortIsAUserError) {
    const std::string message =
        "Sort exceeded memory limit of 16 bytes, but did not opt in to external sorting. "
        "Aborting operation. Pass allowDiskUse:true to opt in.";
    const struct {
        std::uint64_t limit;
        int code;  // 0: no error
    } cases[] = {{0, 16819}, {1, 0}, {5, 16820}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        SortOptions opts;
        opts.limit = c.limit;
        opts.maxMemoryUsageBytes = 2 * kPairCharge;
        auto sorter = IntSorter::make(opts, KeyOnlyComparator());
        sorter->add(1, 0);
        sorter->add(2, 1);
        auto thrown = thrownException([&] { sorter->add(3, 2); });
        if (c.code == 0) {
            EXPECT_FALSE(thrown);
            continue;
        }
        ASSERT_TRUE(thrown);
        EXPECT_EQ(c.code, thrown->code);
        EXPECT_EQ(message, thrown->message);
        EXPECT_EQ(0, sorter->numFiles());
    }
}

TEST(SorterTest, MakeRefusesExternalSortWithoutATempDirOrOnARouter) {
    SortOptions noDir;
    noDir.extSortAllowed = true;
    auto thrown = thrownException([&] { IntSorter::make(noDir, KeyOnlyComparator()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(17149, thrown->code);
    EXPECT_EQ("Attempting to use external sort without setting SortOptions::tempDir", thrown->message);

    TempDir dir("sorter");
    RouterScope router;
    thrown = thrownException([&] { IntSorter::make(spillingOptions(dir, 0, 1), KeyOnlyComparator()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16947, thrown->code);
    EXPECT_EQ("Attempting to use external sort from telvos. This is not allowed.", thrown->message);

    // Without external sort the router may sort, within its budget.
    SortOptions inMemory;
    inMemory.maxMemoryUsageBytes = kPairCharge;
    auto sorter = IntSorter::make(inMemory, KeyOnlyComparator());
    sorter->add(1, 1);
    thrown = thrownException([&] { sorter->add(2, 2); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16819, thrown->code);
}

// An int key that counts its live objects, so that a test can see how many
// pairs a sorter holds at any moment, its sort's scratch included.
struct CountedInt : sortertest::IntWrapper {
    CountedInt(int v = 0) : IntWrapper(v) {  // NOLINT: implicit, for readable tables
        ++live;
    }
    CountedInt(const CountedInt& other) : IntWrapper(other) {
        ++live;
    }
    CountedInt& operator=(const CountedInt&) = default;
    ~CountedInt() {
        --live;
    }

    static CountedInt deserializeForSorter(BufReader& reader, const DeserializeSettings& settings) {
        return CountedInt(IntWrapper::deserializeForSorter(reader, settings).value);
    }

    static inline std::int64_t live = 0;
};

using CountedPair = std::pair<CountedInt, sortertest::IntWrapper>;

// Records the most pairs alive at any comparison.
struct PeakRecordingComparator {
    int operator()(const CountedPair& a, const CountedPair& b) const {
        *peakLive = std::max(*peakLive, CountedInt::live);
        return a.first.value < b.first.value ? -1 : (a.first.value > b.first.value ? 1 : 0);
    }
    std::shared_ptr<std::int64_t> peakLive;
};

TEST(SorterTest, TheBudgetCapsThePairsHeldWhileAddingSortingAndIterating) {
    using CountedSorter = Sorter<CountedInt, sortertest::IntWrapper>;
    constexpr std::uint64_t kBudgetPairs = 4000;
    constexpr std::uint64_t kBudgetBytes = kBudgetPairs * sizeof(CountedPair);
    // Beyond the budget: the pair whose add takes the count over it, held
    // until it is spilled, and the one pair in hand of a sort or write step.
    constexpr std::uint64_t kInFlightBytes = 3 * sizeof(CountedPair);
    const struct {
        std::uint64_t limit;
        int count;
    } cases[] = {{0, 3800}, {0, 50000}, {2500, 50000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.count << " pairs");
        TempDir dir("sorter");
        SortOptions opts;
        opts.limit = c.limit;
        opts.maxMemoryUsageBytes = kBudgetBytes;
        opts.extSortAllowed = true;
        opts.setTempDir(dir.file("sort"));
        const Pairs input = randomInput(c.count, 1000, 3);
        const std::int64_t liveBefore = CountedInt::live;
        auto peak = std::make_shared<std::int64_t>(0);
        std::uint64_t held = 0;
        {
            auto sorter = CountedSorter::make(opts, PeakRecordingComparator{peak});
            // The three cutoff candidates of the top-k sorter live as long
            // as it does, whatever it holds.
            const std::int64_t fixedPairs = CountedInt::live - liveBefore;
            for (const auto& [key, value] : input) {
                sorter->add(key, value);
                held = std::max(held, sorter->memUsed());
                // The count covers every pair alive.
                EXPECT_LE(static_cast<std::uint64_t>(CountedInt::live - liveBefore - fixedPairs) * sizeof(CountedPair),
                          sorter->memUsed());
            }
            auto it = sorter->done();
            // The iterator took the pairs over rather than copying them.
            EXPECT_LE(static_cast<std::uint64_t>(CountedInt::live - liveBefore - fixedPairs) * sizeof(CountedPair),
                      kBudgetBytes);
            std::size_t drained = 0;
            std::int64_t previous = std::numeric_limits<int>::min();
            while (it->more()) {
                const CountedPair data = it->next();
                EXPECT_LE(previous, data.first.value);
                previous = data.first.value;
                ++drained;
            }
            EXPECT_EQ(c.limit == 0 ? input.size() : c.limit, drained);
            // Sorting and handing out never held more than the budget: no
            // copy of the buffer, no scratch beyond what was counted.
            EXPECT_LE(static_cast<std::uint64_t>(*peak - liveBefore - fixedPairs) * sizeof(CountedPair),
                      kBudgetBytes + kInFlightBytes);
            EXPECT_LE(held, kBudgetBytes);
        }
        EXPECT_EQ(liveBefore, CountedInt::live);
    }
}

TEST(SorterTest, SpillFilesLiveUntilTheSorterAndItsIteratorAreGone) {
    TempDir dir("sorter");
    const SortOptions opts = spillingOptions(dir, 0, 10);
    auto sorter = IntSorter::make(opts, KeyOnlyComparator());
    for (int i = 100; i > 0; --i)
        sorter->add(i, i);
    auto it = sorter->done();
    EXPECT_EQ(10, sorter->numFiles());
    EXPECT_EQ(10u, filesIn(opts.tempDir));
    sorter.reset();
    EXPECT_EQ(10u, filesIn(opts.tempDir));
    const Pairs got = drain(*it);
    ASSERT_EQ(100u, got.size());
    EXPECT_EQ(1, got.front().first);
    EXPECT_EQ(100, got.back().first);
    it.reset();
    EXPECT_EQ(0u, filesIn(opts.tempDir));
}

TEST(SorterTest, AbandonedSorterRemovesItsSpillFiles) {
    TempDir dir("sorter");
    const SortOptions opts = spillingOptions(dir, 7, 5);
    {
        auto sorter = IntSorter::make(opts, KeyOnlyComparator());
        for (int i = 0; i < 50; ++i)
            sorter->add(50 - i, i);
        EXPECT_LT(0, sorter->numFiles());
    }
    EXPECT_EQ(0u, filesIn(opts.tempDir));
}

}  // namespace
}  // namespace telvo
