/*
 * Runs random sequences of integers through the scan-order containers and through a plain
 * std::set, and requires equal answers after each step. Both tests repeat every sequence under an
 * ascending and a descending comparison, so a run that rises for one falls for the other. The
 * generators have fixed seeds, so a failing run number can be reproduced.
 */
#include "telvo/foundation/ordered_set_insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace telvo {
namespace {

// The insertion agrees with set.insert, answer by answer, over runs that
// rise, fall, repeat and jump about.
TEST(OrderedSetInsertTest, AgreesWithPlainInsert) {
    std::mt19937 random(20261217);
    for (int run = 0; run < 200; ++run) {
        std::vector<int> values;
        // Up to 59 values; a length of 0 gives an empty run.
        const int length = static_cast<int>(random() % 60);
        int next = static_cast<int>(random() % 20);
        for (int i = 0; i < length; ++i) {
            switch (random() % 4) {
                case 0:
                    next += 1 + static_cast<int>(random() % 3);
                    break;
                case 1:
                    next -= 1 + static_cast<int>(random() % 3);
                    break;
                case 2:
                    break;  // a repeat
                default:
                    // A jump to between -10 and 29, which may land in the middle of the values so
                    // far.
                    next = static_cast<int>(random() % 40) - 10;
            }
            values.push_back(next);
        }
        for (const bool descending : {false, true}) {
            std::set<int, std::function<bool(int, int)>> plain(
                [descending](int a, int b) { return descending ? a > b : a < b; });
            // Copied while still empty, so that both sets start with the same comparison.
            auto fast = plain;
            for (const int value : values) {
                const auto expected = plain.insert(value);
                const auto answered = insertInScanOrder(fast, value);
                ASSERT_EQ(expected.second, answered.second) << "run " << run << " value " << value;
                // The members are compared, not the iterators, which belong to different sets.
                ASSERT_EQ(*expected.first, *answered.first);
                const int probe = value + 1;
                // sortsAfterAll looks at the last member only; here every member is asked.
                // Ascending, the answer is true just when value is the largest so far. Descending,
                // value + 1 sorts before the member value, so both sides are false.
                ASSERT_EQ(std::all_of(fast.begin(), fast.end(), [&](int m) { return fast.key_comp()(m, probe); }),
                          sortsAfterAll(fast, probe));
            }
            ASSERT_EQ(std::vector<int>(plain.begin(), plain.end()), std::vector<int>(fast.begin(), fast.end()));
        }
    }
}

// Membership agrees with a std::set's over the same runs, while the values
// keep to one order and after one breaks it.
TEST(ScanOrderSetTest, AnswersAsAPlainSet) {
    std::mt19937 random(20261218);
    for (int run = 0; run < 400; ++run) {
        // Even runs keep to one direction apart from repeats, so both ScanOrderSets stay in their
        // sequence form. Odd runs may turn back, which moves the members into the std::set.
        const bool monotone = run % 2 == 0;
        std::vector<int> values;
        const int length = static_cast<int>(random() % 60);
        int next = static_cast<int>(random() % 20);
        const int step = random() % 2 ? 1 : -1;
        for (int i = 0; i < length; ++i) {
            switch (random() % 4) {
                case 0:
                    next += step * (1 + static_cast<int>(random() % 3));
                    break;
                case 1:
                    // A monotone run subtracts 0 here, which makes the value a repeat.
                    next -= monotone ? 0 : step * (1 + static_cast<int>(random() % 3));
                    break;
                case 2:
                    break;  // a repeat
                default:
                    if (!monotone)
                        next = static_cast<int>(random() % 40) - 10;
            }
            values.push_back(next);
        }
        for (const bool descending : {false, true}) {
            const std::function<bool(int, int)> less = [descending](int a, int b) {
                return descending ? a > b : a < b;
            };
            std::set<int, std::function<bool(int, int)>> plain(less);
            ScanOrderSet<int, std::function<bool(int, int)>> scanOrder(less);
            // The same values through addIfAbsent.
            ScanOrderSet<int, std::function<bool(int, int)>> addedIfAbsent(less);
            for (const int value : values) {
                // Asked before value is added, so the probes meet the container in its earlier
                // state: past the last member, equal to it, or against the order, where contains
                // has to search.
                for (const int probe : {value - 1, value, value + 1}) {
                    ASSERT_EQ(plain.count(probe) != 0, scanOrder.contains(probe)) << "run " << run << " " << probe;
                    ASSERT_EQ(plain.count(probe) != 0, addedIfAbsent.contains(probe)) << "run " << run << " " << probe;
                }
                const bool added = plain.insert(value).second;
                // add requires that no member equals the value, so the plain set's answer decides
                // whether it is called. addIfAbsent below is given the repeats as well and must
                // refuse them itself.
                if (added)
                    scanOrder.add(value);
                ASSERT_EQ(addedIfAbsent.addIfAbsent(value, [value] { return value; }), added) << "run " << run;
                // Equal sizes show that no repeat was stored twice and that no member was lost in
                // the move to the std::set.
                ASSERT_EQ(plain.size(), scanOrder.size());
                ASSERT_EQ(plain.size(), addedIfAbsent.size());
            }
            // The probes above stay close to the newest value; this sweep also asks about older
            // members and the gaps between them, and about an empty container when the run has no
            // values.
            for (int probe = -20; probe < 60; ++probe) {
                ASSERT_EQ(plain.count(probe) != 0, scanOrder.contains(probe)) << "run " << run << " " << probe;
                ASSERT_EQ(plain.count(probe) != 0, addedIfAbsent.contains(probe)) << "run " << run << " " << probe;
            }
        }
    }
}

}  // namespace
}  // namespace telvo
