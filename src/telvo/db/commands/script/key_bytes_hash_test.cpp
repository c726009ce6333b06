#include "telvo/db/commands/script/key_bytes_hash.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

namespace telvo {
namespace {

// Keys of two letters of every length up to 20, so that short keys, keys of
// one length apart in one byte and keys that share their last word all
// come; the index answers as a map of the same keys, through its growth
// and after a clear.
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
        std::string key(random() % 21, 'a');
        for (char& byte : key)
            byte = random() % 2 == 0 ? 'a' : '\0';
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

}  // namespace
}  // namespace telvo
