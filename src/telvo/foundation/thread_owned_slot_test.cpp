/*
 * Follows the slot's ownership by counting live objects from construction to destruction. Both
 * tests share the counter and expect it to be back at zero at their end.
 */
#include "telvo/foundation/thread_owned_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace telvo {
namespace {

std::atomic<int> liveObjects{0};

struct Counted {
    Counted() {
        ++liveObjects;
    }
    ~Counted() {
        --liveObjects;
    }
};

struct TestTag {};
using Slot = ThreadOwnedSlot<Counted, TestTag>;

TEST(ThreadOwnedSlot, ObjectIsFreedWhenItsThreadEnds) {
    std::thread thread([] {
        EXPECT_EQ(Slot::get(), nullptr);
        Slot::reset(std::make_unique<Counted>());
        // The count of 1 below shows that replacing an object frees the old one.
        Slot::reset(std::make_unique<Counted>());  // frees the first
        EXPECT_EQ(liveObjects.load(), 1);
        EXPECT_NE(Slot::get(), nullptr);
    });
    thread.join();
    // The join waits for the thread's clean-up, so the count is final.
    EXPECT_EQ(liveObjects.load(), 0);
}

TEST(ThreadOwnedSlot, ReleaseHandsTheObjectOverAndEmptiesTheSlot) {
    std::thread thread([] {
        Slot::reset(std::make_unique<Counted>());
        Counted* held = Slot::get();
        // The local pointer now frees the object when the lambda ends.
        std::unique_ptr<Counted> released = Slot::release();
        EXPECT_EQ(released.get(), held);
        EXPECT_EQ(Slot::get(), nullptr);
        EXPECT_FALSE(Slot::retired());
    });
    thread.join();
    EXPECT_EQ(liveObjects.load(), 0);
}

}  // namespace
}  // namespace telvo
