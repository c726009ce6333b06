/*
 * Checks the order in which kept objects are released, by letting each write its name to a log
 * from its destructor. The tests cover nested runs, an early release that reaches across runs, and
 * a run ended by an exception.
 */
#include "telvo/foundation/call_run.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace telvo {
namespace {

// Notes its release in a shared log.
class LoggedKept final : public CallRun::Kept {
public:
    LoggedKept(std::string name, std::string& log) : _name(std::move(name)), _log(log) {}
    ~LoggedKept() override {
        _log += _name + " ";
    }

private:
    const std::string _name;
    // Written to by the destructor, so the log must outlive the run; the tests declare it before
    // the block that opens one.
    std::string& _log;
};

CallRun::Kept* keepLogged(const std::string& name, std::string& log) {
    return CallRun::keep(std::make_unique<LoggedKept>(name, log));
}

TEST(CallRunTest, WhatARunKeepsGoesAtItsEndLastKeptFirst) {
    std::string log;
    EXPECT_FALSE(CallRun::open());
    {
        const CallRun outer;
        EXPECT_TRUE(CallRun::open());
        keepLogged("a", log);
        {
            const CallRun inner;
            keepLogged("b", log);
            keepLogged("c", log);
        }
        // Only the entries tagged with the inner run's depth, 2, go here; "a" has depth 1 and
        // stays.
        EXPECT_EQ("c b ", log);
        keepLogged("d", log);
    }
    EXPECT_EQ("c b d a ", log);
    EXPECT_FALSE(CallRun::open());
}

TEST(CallRunTest, AnEarlyReleaseTakesWhatWasKeptAfterIt) {
    std::string log;
    {
        const CallRun outer;
        CallRun::Kept* const a = keepLogged("a", log);
        CallRun::Kept* const b = keepLogged("b", log);
        const CallRun inner;
        keepLogged("c", log);
        // "c" belongs to the inner run and "b" to the outer one, yet both go: an early release
        // follows the order of keeping, not the runs.
        CallRun::release(b);
        EXPECT_EQ("c b ", log);
        // A second release of what went already does nothing.
        CallRun::release(b);
        EXPECT_EQ("c b ", log);
        keepLogged("e", log);
        (void)a;
    }
    // inner is declared after outer and so is destroyed first, which puts "e" before "a".
    EXPECT_EQ("c b e a ", log);
}

TEST(CallRunTest, AnExceptionEndsTheRunAndARunIsItsThreadsAlone) {
    std::string log;
    try {
        const CallRun run;
        keepLogged("a", log);
        // The new thread has its own depth, 0, although this thread has a run open.
        std::thread([] { EXPECT_FALSE(CallRun::open()); }).join();
        throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    // Unwinding destroyed the run before the handler was entered.
    EXPECT_EQ("a ", log);
    EXPECT_FALSE(CallRun::open());
}

}  // namespace
}  // namespace telvo
