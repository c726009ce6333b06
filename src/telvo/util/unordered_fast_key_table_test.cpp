#include "telvo/util/unordered_fast_key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

// Keys of the form "<number>:<anything>" hash to <number>, so that tests
// choose slots and collisions; hashCalls counts the hashings.
struct ChosenHashTraits : UnorderedFastKeyTableTraits<StringData, std::string> {
    static inline int hashCalls = 0;
    static std::uint64_t hash(StringData key) {
        ++hashCalls;
        const std::string text = key.toString();
        return std::stoull(text.substr(0, text.find(':')));
    }
};

using ChosenTable = UnorderedFastKeyTable<StringData, std::string, int, ChosenHashTraits>;
using StringTable = UnorderedFastKeyTable<StringData, std::string, int>;

template <class Table>
std::vector<std::string> walk(const Table& table) {
    std::vector<std::string> keys;
    for (const auto& entry : table)
        keys.push_back(entry.first);
    return keys;
}

TEST(UnorderedFastKeyTableTest, FindsWhatWasAddedAndCountsAKeyOnce) {
    StringTable table;
    table["a"] = 1;
    int& first = table["b"];
    first = 2;
    int& again = table["b"];
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(table.size(), 2u);
    ASSERT_NE(table.find("b"), table.end());
    EXPECT_EQ(table.find("b")->first, "b");
    EXPECT_EQ(table.find("b")->second, 2);
    EXPECT_EQ(table.find("c"), table.end());
    // A new key gets a value-initialised value.
    EXPECT_EQ(table["c"], 0);
}

TEST(UnorderedFastKeyTableTest, AnEmptyTableAnswersWithoutHashing) {
    ChosenTable table;
    ChosenHashTraits::hashCalls = 0;
    EXPECT_EQ(table.find("3:a"), table.end());
    EXPECT_EQ(table.erase("3:a"), 0u);
    EXPECT_EQ(ChosenHashTraits::hashCalls, 0);
    table["3:a"] = 1;
    EXPECT_EQ(ChosenHashTraits::hashCalls, 1);
}

TEST(UnorderedFastKeyTableTest, TheIteratorOfFindCoversOneSlot) {
    ChosenTable table;
    table["2:a"] = 1;
    table["5:b"] = 2;
    auto it = table.find("2:a");
    ASSERT_NE(it, table.end());
    ++it;
    EXPECT_EQ(it, table.end());
}

// The walk follows the slots, hash modulo the capacity, not the order of
// insertion; a default table grows to 40 slots when a second key's home slot
// (probe count 1) is taken.
TEST(UnorderedFastKeyTableTest, WalksInSlotOrderAndGrowsOnACollision) {
    struct Case {
        std::vector<std::string> inserted;
        std::vector<std::string> walked;
    };
    const std::vector<Case> cases = {
        {{"9:a", "2:b", "19:c", "0:d"}, {"0:d", "2:b", "9:a", "19:c"}},
        // 25 and 5 share slot 5 of 20; at 40 slots they sit at 25 and 5,
        // and 45 lands at 5 + 1 (probe count 2).
        {{"25:a", "5:b"}, {"5:b", "25:a"}},
        {{"25:a", "5:b", "45:c", "7:d"}, {"5:b", "45:c", "7:d", "25:a"}},
    };
    for (const Case& c : cases) {
        ChosenTable table;
        int value = 0;
        for (const std::string& key : c.inserted)
            table[key] = ++value;
        EXPECT_EQ(walk(table), c.walked);
        value = 0;
        for (const std::string& key : c.inserted) {
            ASSERT_NE(table.find(key), table.end()) << key;
            EXPECT_EQ(table.find(key)->second, ++value) << key;
        }
    }
}

TEST(UnorderedFastKeyTableTest, GrowthKeepsEveryEntryWithItsValue) {
    UnorderedFastKeyTable<StringData, std::string, std::unique_ptr<int>> table;
    for (int i = 0; i < 500; ++i)
        table["key" + std::to_string(i)] = std::make_unique<int>(i);
    EXPECT_EQ(table.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        auto it = table.find("key" + std::to_string(i));
        ASSERT_NE(it, table.end()) << i;
        EXPECT_EQ(*it->second, i);
    }
    std::vector<std::string> keys;
    for (const auto& entry : table)
        keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    EXPECT_EQ(keys.size(), 500u);
}

// Below 20 slots at ratio 0.05 the probe count is 0: the array holds nothing
// and the first insertion grows it.
TEST(UnorderedFastKeyTableTest, ASmallArrayGrowsOnItsFirstInsertion) {
    ChosenTable table(10);
    table["3:a"] = 7;
    EXPECT_EQ(table.find("3:a")->second, 7);
    EXPECT_EQ(walk(table), std::vector<std::string>{"3:a"});
}

TEST(UnorderedFastKeyTableTest, AKeyThatNeverFindsAPlaceIsRefused) {
    struct Case {
        std::uint32_t capacity;
        double ratio;
    };
    for (const Case& c : {Case{0, 0.05}, Case{20, 0.0}}) {
        ChosenTable table(c.capacity, c.ratio);
        const auto thrown = unittest::thrownException([&] { table["1:a"] = 1; });
        ASSERT_TRUE(thrown) << c.capacity << " " << c.ratio;
        EXPECT_EQ(thrown->code, 16471);
        EXPECT_EQ(thrown->message, "UnorderedFastKeyTable couldn't add entry after growing many times");
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(table.find("1:a"), table.end());
    }
}

// An erased slot stays once used: a key placed past it is still found, and
// the slot is reused by the next insertion that probes it.
TEST(UnorderedFastKeyTableTest, EraseKeepsProbingPastTheSlot) {
    ChosenTable table(400);  // probe count 20
    table["3:a"] = 1;
    table["3:b"] = 2;
    table["3:c"] = 3;
    EXPECT_EQ(walk(table), (std::vector<std::string>{"3:a", "3:b", "3:c"}));
    EXPECT_EQ(table.erase("3:b"), 1u);
    EXPECT_EQ(table.erase("3:b"), 0u);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.find("3:b"), table.end());
    ASSERT_NE(table.find("3:c"), table.end());
    EXPECT_EQ(table.find("3:c")->second, 3);
    EXPECT_EQ(table["3:d"], 0);
    EXPECT_EQ(walk(table), (std::vector<std::string>{"3:a", "3:d", "3:c"}));
}

TEST(UnorderedFastKeyTableTest, EraseReleasesTheValue) {
    UnorderedFastKeyTable<StringData, std::string, std::shared_ptr<int>> table;
    auto value = std::make_shared<int>(1);
    table["a"] = value;
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_EQ(table.erase("a"), 1u);
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.begin(), table.end());
}

TEST(UnorderedFastKeyTableTest, ACopyIsIndependent) {
    StringTable table;
    table["a"] = 1;
    table["b"] = 2;
    StringTable copy = table;
    copy["a"] = 10;
    copy.erase("b");
    copy["c"] = 3;
    EXPECT_EQ(table.find("a")->second, 1);
    EXPECT_EQ(table.find("b")->second, 2);
    EXPECT_EQ(table.find("c"), table.end());
    EXPECT_EQ(copy.size(), 2u);
    table = copy;
    EXPECT_EQ(walk(table), walk(copy));
    EXPECT_EQ(table.find("a")->second, 10);
}

}  // namespace
}  // namespace telvo
