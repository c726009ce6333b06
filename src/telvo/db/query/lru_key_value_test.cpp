/*
 * Exercises the bounded store through a string-to-int alias: recency order, the handing back of
 * evicted values, replacement, absent keys and clearing. Both helpers read the store, but valueOf
 * goes through get and so reorders it, while keysByRecency only iterates. The order of calls
 * inside a test is therefore part of what it checks.
 */
#include "telvo/db/query/lru_key_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvo {
namespace {

using Store = LRUKeyValue<std::string, int>;

std::vector<std::string> keysByRecency(const Store& store) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : store)
        keys.push_back(key);
    return keys;
}

// Moves key to the front as a side effect, so where it stands relative to an order check matters.
// An absent key fails the expectation and yields -1.
int valueOf(Store& store, const std::string& key) {
    int* value = nullptr;
    Status status = store.get(key, &value);
    EXPECT_TRUE(status.isOK()) << key;
    return value ? *value : -1;
}

TEST(LRUKeyValueTest, EvictsTheLeastRecentlyUsedPairPastItsSize) {
    Store store(3);
    EXPECT_EQ(store.add("a", std::make_unique<int>(1)), nullptr);
    EXPECT_EQ(store.add("b", std::make_unique<int>(2)), nullptr);
    EXPECT_EQ(store.add("c", std::make_unique<int>(3)), nullptr);
    EXPECT_EQ(keysByRecency(store), (std::vector<std::string>{"c", "b", "a"}));

    // A look-up saves the oldest; the second oldest goes instead.
    EXPECT_EQ(valueOf(store, "a"), 1);
    // The look-up left a, c, b; adding d makes four pairs, one over the maximum of 3, so b goes
    // from the back with its value 2.
    std::unique_ptr<int> evicted = store.add("d", std::make_unique<int>(4));
    ASSERT_NE(evicted, nullptr);
    EXPECT_EQ(*evicted, 2);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(keysByRecency(store), (std::vector<std::string>{"d", "a", "c"}));

    int* value = nullptr;
    EXPECT_EQ(store.get("b", &value).code(), ErrorCode::NoSuchKey);
}

TEST(LRUKeyValueTest, ReplacingAKeyNeverEvicts) {
    Store store(2);
    store.add("a", std::make_unique<int>(1));
    store.add("b", std::make_unique<int>(2));
    // add drops the old pair first, so the count goes 2, 1, 2 and does not pass the maximum.
    EXPECT_EQ(store.add("a", std::make_unique<int>(10)), nullptr);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(keysByRecency(store), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(valueOf(store, "a"), 10);
}

TEST(LRUKeyValueTest, AbsentKeysAnswerNoSuchKeyOnGetAndBadValueOnRemove) {
    Store store(2);
    store.add("a", std::make_unique<int>(1));
    int* value = nullptr;
    Status got = store.get("x", &value);
    EXPECT_EQ(got.code(), ErrorCode::NoSuchKey);
    EXPECT_EQ(got.reason(), "no such key in LRU key-value store");
    EXPECT_EQ(value, nullptr);
    Status removed = store.remove("x");
    EXPECT_EQ(removed.code(), ErrorCode::BadValue);
    EXPECT_EQ(removed.reason(), "no such key in LRU key-value store");

    EXPECT_TRUE(store.remove("a").isOK());
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.get("a", &value).code(), ErrorCode::NoSuchKey);
}

TEST(LRUKeyValueTest, ClearEmptiesTheStore) {
    Store store(2);
    store.add("a", std::make_unique<int>(1));
    store.add("b", std::make_unique<int>(2));
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(keysByRecency(store).empty());
    // A count left at 2 by clear would reach 3 here and make add evict.
    EXPECT_EQ(store.add("c", std::make_unique<int>(3)), nullptr);
    EXPECT_EQ(store.size(), 1u);
}

}  // namespace
}  // namespace telvo
