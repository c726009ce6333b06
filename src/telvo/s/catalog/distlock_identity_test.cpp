#include "telvo/s/catalog/distlock_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "telvo/foundation/text.h"
#include "telvo/foundation/thread_name.h"

namespace telvo {
namespace {

TEST(LockIdentityTest, Forms) {
    EXPECT_EQ(composeProcessIdentity("db1.example", 27017, 1400000000, 12345), "db1.example:27017:1400000000:12345");
    EXPECT_EQ(composeProcessIdentity("", 27017, 5, 0), ":27017:5:0");
    EXPECT_EQ(composeThreadLockIdentity("h:1:2:3", "conn4", 7), "h:1:2:3:conn4:7");
    EXPECT_EQ(composeThreadLockIdentity("h:1:2:3", "", 7), "h:1:2:3::7");
}

// The process identity that a new process of this program builds: a child
// started afresh (not a fork, which would inherit this process's state)
// prints it between marks on its standard error.
std::string processIdentityOfANewProcess() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string printed;
    EXPECT_EXIT(
        {
            std::cerr << "identity<" << getProcessIdentity() << ">" << std::endl;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::Matcher<const std::string&>(::testing::Truly([&printed](const std::string& stderrText) {
            printed = stderrText;
            return true;
        })));
    const std::size_t begin = printed.find("identity<");
    const std::size_t end = printed.find('>', begin);
    if (begin == std::string::npos || end == std::string::npos)
        return std::string();
    return printed.substr(begin + 9, end - begin - 9);
}

// The last ":"-separated part of an identity.
std::string lastPart(const std::string& identity) {
    return identity.substr(identity.rfind(':') + 1);
}

TEST(LockIdentityTest, TwoProcessesOnOneHostInOneSecondDiffer) {
    const std::string first = processIdentityOfANewProcess();
    const std::string second = processIdentityOfANewProcess();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Host, port and second may all be alike; the random part is not.
    EXPECT_NE(lastPart(first), lastPart(second)) << first << " / " << second;
    EXPECT_NE(first, second);
}

TEST(LockIdentityTest, AThreadKeepsItsIdentityAndTwoThreadsDiffer) {
    const std::string process = getProcessIdentity();
    EXPECT_EQ(getProcessIdentity(), process);
    std::vector<std::string> parts;
    splitString(process, &parts, ':');
    ASSERT_EQ(parts.size(), 4u) << process;

    std::string first;
    std::string firstAfterRename;
    std::string second;
    std::thread([&] {
        setThreadName("lockTaker");
        first = getThreadLockIdentity();
        setThreadName("renamed");
        firstAfterRename = getThreadLockIdentity();
    }).join();
    std::thread([&] { second = getThreadLockIdentity(); }).join();

    EXPECT_EQ(first.rfind(process + ":lockTaker:", 0), 0u) << first;
    EXPECT_EQ(firstAfterRename, first);
    EXPECT_EQ(second.rfind(process + "::", 0), 0u) << second;
    EXPECT_NE(lastPart(first), lastPart(second));
}

}  // namespace
}  // namespace telvo
