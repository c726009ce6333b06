#include "telvo/foundation/recent_names.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace telvo {
namespace {

using Recent = RecentNames<int, 16>;

// Generated questions, remembrances and forgettings over names of one
// length that differ in any byte, against a map of what is remembered: a
// find gives the value remembered last for its name and not forgotten since,
// or nothing; a name just remembered is found.
TEST(RecentNamesTest, AFindGivesTheValueRememberedLastAndNotForgotten) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::vector<std::string> names;
        for (int i = 0; i < 24; ++i) {
            std::string name = "db.collection.xx";
            name[random() % name.size()] = static_cast<char>('a' + i);
            names.push_back(name);
        }
        names.push_back("db.c");
        names.push_back("");
        std::vector<int> values(100000);
        std::size_t nextValue = 0;
        Recent recent;
        std::map<std::string, int*> remembered;
        for (int step = 0; step < 20000; ++step) {
            const std::string& name = names[random() % names.size()];
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " name " + name);
            const unsigned action = random() % 20;
            if (action == 0) {
                recent.forget(name);
                remembered.erase(name);
            } else if (action == 1) {
                recent.forgetAll();
                remembered.clear();
            } else {
                int* const found = recent.find(name);
                const auto it = remembered.find(name);
                if (found) {
                    ASSERT_TRUE(it != remembered.end());
                    ASSERT_EQ(found, it->second);
                    continue;
                }
                int* const value = &values[nextValue++];
                recent.remember(name, value);
                remembered[name] = value;
                ASSERT_EQ(recent.find(name), value);
            }
        }
    }
}

// Names asked by turns, each remembered where it missed, all hit from the
// second round on when there are no more of them than slots.
TEST(RecentNamesTest, NamesAskedByTurnsHitFromTheSecondRound) {
    for (const int count : {1, 2, 3, 8, 15, 16}) {
        Recent recent;
        std::vector<int> values(static_cast<std::size_t>(count));
        int misses = 0;
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < count; ++i) {
                const std::string name = "db.c" + std::to_string(i);
                int* const found = recent.find(name);
                if (found) {
                    EXPECT_EQ(found, &values[static_cast<std::size_t>(i)]);
                    continue;
                }
                ++misses;
                recent.remember(name, &values[static_cast<std::size_t>(i)]);
            }
        }
        EXPECT_EQ(misses, count) << count << " names";
    }
}

}  // namespace
}  // namespace telvo
