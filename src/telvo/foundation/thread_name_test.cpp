/*
 * Checks that a thread reads back exactly the name it gave itself, and that neither another thread
 * nor the debugger name changes it. Fresh threads keep a name left by one case from reaching the
 * next.
 */
#include "telvo/foundation/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "telvo/platform/os_thread_name.h"

namespace telvo {
namespace {

// Each case runs on a fresh thread, so it starts with no name at all.
template <typename Body>
void onFreshThread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(ThreadName, UnnamedThreadReadsOneStoredEmptyName) {
    onFreshThread([] {
        const std::string& first = getThreadName();
        EXPECT_EQ(first, "");
        // The same address shows that the second read reuses the string made by the first.
        EXPECT_EQ(&first, &getThreadName());
    });
}

TEST(ThreadName, SetStoresTheGivenBytes) {
    struct Case {
        StringData name;
        std::string expected;
    };
    // The cast to a pointer hides the array's length, so that name ends at the zero byte; with an
    // explicit length of 5 the zero and "cd" are kept.
    static const char withZero[] = "ab\0cd";
    const std::string longName(300, 'x');
    const Case cases[] = {
        {StringData("conn12"), "conn12"},
        {StringData(""), ""},
        {StringData(static_cast<const char*>(withZero)), "ab"},
        {StringData(withZero, 5), std::string(withZero, 5)},
        {StringData(longName), longName},
    };
    for (const Case& c : cases) {
        // Capturing by reference is sound because onFreshThread joins before it returns.
        onFreshThread([&c] {
            setThreadName(c.name);
            EXPECT_EQ(getThreadName(), c.expected);
        });
    }
}

TEST(ThreadName, SecondNameReplacesTheFirst) {
    onFreshThread([] {
        setThreadName("FileAllocator");
        setThreadName("LockPinger");
        EXPECT_EQ(getThreadName(), "LockPinger");
    });
}

TEST(ThreadName, ThreadsDoNotSeeEachOthersNames) {
    onFreshThread([] {
        setThreadName("first");
        onFreshThread([] {
            EXPECT_EQ(getThreadName(), "");
            setThreadName("second");
        });
        EXPECT_EQ(getThreadName(), "first");
    });
}

TEST(ThreadName, DebuggerNameIsCutToWhatTheSystemKeeps) {
    onFreshThread([] {
        setThreadName("a library name that is long");
        setDebuggerThreadName("replSetHealthPollTask");
        // The system keeps 15 bytes of the name, giving "replSetHealthPo".
        EXPECT_EQ(platform::getOsThreadName(), std::string("replSetHealthPollTask", 15));
        EXPECT_EQ(getThreadName(), "a library name that is long");
    });
}

}  // namespace
}  // namespace telvo
