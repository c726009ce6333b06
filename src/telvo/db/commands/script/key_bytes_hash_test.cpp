#include "telvo/db/commands/script/key_bytes_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace telvo {
namespace {

// Keys of two letters of every length up to 20, and keys of 21 to 44 bytes
// one byte apart, so that short keys, keys of one length apart in one byte,
// keys that share their last word, keys kept in their slots and keys longer
// than a slot holds all come; the index answers as a map of the same keys,
// through its growth and after a clear.
TEST(KeyBytesIndexTest, FindsWhatAMapOfTheSameKeysFinds) {
    std::mt19937 random(20261221);
    std::map<std::string, std::unique_ptr<int>> plain;
    KeyBytesIndex<int> index;
    for (int step = 0; step < 3000; ++step) {
        if (step == 1500) {
            plain.clear();
            index.clear();
            ASSERT_EQ(nullptr, index.find(""));
        }
        std::string key;
        if (step % 2 == 0) {
            key.assign(random() % 21, 'a');
            for (char& byte : key)
                byte = random() % 2 == 0 ? 'a' : '\0';
        } else {
            // Longer keys, one byte apart, so that each comes again.
            key.assign(21 + random() % 24, 'a');
            key[random() % key.size()] = '\0';
        }
        const auto known = plain.find(key);
        int* const found = index.find(key);
        if (known == plain.end()) {
            ASSERT_EQ(nullptr, found) << "step " << step;
            auto value = std::make_unique<int>(step);
            index.insert(key, value.get());
            plain.emplace(key, std::move(value));
        } else {
            ASSERT_EQ(known->second.get(), found) << "step " << step;
        }
        ASSERT_EQ(plain.size(), index.size());
    }
}

// The index's comparison of keys against memcmp, over pairs of every length
// up to 40 that are the same or differ in one byte anywhere.
TEST(KeyBytesIndexTest, KeyBytesCompareAsMemcmpCompares) {
    std::mt19937 random(20261231);
    for (int pair = 0; pair < 20000; ++pair) {
        std::string left(random() % 41, 'a');
        for (char& byte : left)
            byte = static_cast<char>(random());
        std::string right = left;
        if (!right.empty() && random() % 3 != 0)
            right[random() % right.size()] ^= static_cast<char>(1 + random() % 255);
        ASSERT_EQ(std::memcmp(left.data(), right.data(), left.size()) == 0,
                  sameBytes(left.data(), right.data(), left.size()))
            << "pair " << pair << " of " << left.size() << " bytes";
    }
}

}  // namespace
}  // namespace telvo
