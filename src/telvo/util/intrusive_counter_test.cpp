/*
 * Exercises both kinds of intrusive count through boost::intrusive_ptr. The string cases check
 * layout, the size limit and the atomic count under contention, reading the count directly. The
 * non-atomic counter shows no count, so a small subclass reports its own destruction through a
 * flag instead.
 */
#include "telvo/util/intrusive_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

TEST(RCStringTest, HoldsTheTextWithATerminatingZero) {
    boost::intrusive_ptr<const RCString> s = RCString::create("abc");
    EXPECT_EQ(3, s->size());
    EXPECT_STREQ("abc", s->c_str());
    EXPECT_EQ(1u, s->refCount());
    {
        // The copy shares the object and adds only a reference, which the end of this scope gives
        // back.
        boost::intrusive_ptr<const RCString> copy = s;
        EXPECT_EQ(2u, s->refCount());
    }
    EXPECT_EQ(1u, s->refCount());
    EXPECT_STREQ("", RCString::create("")->c_str());
}

TEST(RCStringTest, RefusesTextsOf16MBOrMore) {
    // One byte below the limit must still succeed; the terminating zero is not counted towards it.
    const std::string largest(16 * 1024 * 1024 - 1, 'x');
    boost::intrusive_ptr<const RCString> s = RCString::create(largest);
    EXPECT_EQ(static_cast<int>(largest.size()), s->size());
    EXPECT_EQ('\0', s->c_str()[largest.size()]);

    const std::string tooLarge(16 * 1024 * 1024, 'x');
    try {
        RCString::create(tooLarge);
        FAIL() << "no exception";
    } catch (const UserException& e) {
        EXPECT_EQ(16493, e.getCode());
        EXPECT_STREQ("Tried to create string longer than 16MB", e.what());
    }
}

TEST(RCStringTest, ReferencesTakenOnSeveralThreads) {
    boost::intrusive_ptr<const RCString> s = RCString::create("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Capturing by value gives each thread's closure its own reference, so the string stays
        // alive whatever the threads' order. The loop then takes and drops 10000 more per thread;
        // a lost update would leave the final count different from 1.
        threads.emplace_back([s] {
            for (int i = 0; i < 10000; ++i) {
                boost::intrusive_ptr<const RCString> copy = s;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(1u, s->refCount());
}

class Counted : public IntrusiveCounterUnsigned {
public:
    // The flag is written from the destructor, so it must outlive the object.
    explicit Counted(bool* destroyed) : _destroyed(destroyed) {}
    ~Counted() override {
        *_destroyed = true;
    }

private:
    bool* _destroyed;
};

TEST(IntrusiveCounterTest, TheLastReleaseDeletes) {
    bool destroyed = false;
    boost::intrusive_ptr<Counted> first(new Counted(&destroyed));
    boost::intrusive_ptr<Counted> second = first;
    // Dropping the first of two references takes the count from 2 to 1, which must not delete.
    first.reset();
    EXPECT_FALSE(destroyed);
    second.reset();
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace telvo
