/*
 * Tests the running of initializers, first on an Initializer owned by each test and then on the
 * process-wide one. The local tests register steps that record their names, call execute and
 * compare the record with the expected order and status. The global tests use a probe registered
 * at namespace scope, which copies its context into file-level variables. Tests that carry out a
 * global run do so in a child process and check its exit code and error output, while those that
 * only look up, sort or fail on the environment block stay in this process.
 */
#include "telvo/foundation/initializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/platform/process_exit.h"

namespace telvo {
namespace {

using Names = std::vector<std::string>;

// Each test gets a new fixture, so its graph and its record of runs start empty.
class InitializerTest : public ::testing::Test {
protected:
    // Registers an initializer that records its name when it runs.
    void add(const std::string& name, const Names& prerequisites, Status result = Status::OK()) {
        // Name and result are captured by value because the function outlives this call; the
        // record is reached through the fixture, which owns the initializer. The name is recorded
        // before the result is returned, so a failing step counts as having run.
        InitializerFunction fn = [this, name, result](InitializerContext*) {
            ran.push_back(name);
            return result;
        };
        ASSERT_TRUE(initializer.getInitializerDependencyGraph()
                        .addInitializer(name, fn, prerequisites, {})
                        .isOK());
    }

    Initializer initializer;
    Names ran;
};

TEST_F(InitializerTest, EmptyGraphRunsNothing) {
    EXPECT_TRUE(initializer.execute({}, {}).isOK());
}

TEST_F(InitializerTest, DiamondRunsEachOnceInOrder) {
    add("D", {"B", "C"});
    add("B", {"A"});
    add("C", {"A"});
    add("A", {});
    ASSERT_TRUE(initializer.execute({}, {}).isOK());
    // Four entries show that A ran once although both B and C need it.
    ASSERT_EQ(4u, ran.size());
    EXPECT_EQ("A", ran.front());
    EXPECT_EQ("D", ran.back());
}

TEST_F(InitializerTest, FirstFailureStopsTheRun) {
    add("A", {});
    add("B", {"A"}, Status(ErrorCode::BadValue, "bad b", 33));
    add("C", {"B"});
    Status status = initializer.execute({}, {});
    // The third Status argument appears in the text after the "@". B is in the record because it
    // ran and failed; C, which needs B, never started.
    EXPECT_EQ("BadValue bad b @ 33", status.toString());
    EXPECT_EQ((Names{"A", "B"}), ran);
}

TEST_F(InitializerTest, CycleRunsNothing) {
    add("A", {"B"});
    add("B", {"A"});
    EXPECT_EQ(ErrorCode::GraphContainsCycle, initializer.execute({}, {}).code());
    // The sort fails before the first function is called, so not even one member of the cycle
    // runs.
    EXPECT_TRUE(ran.empty());
}

TEST_F(InitializerTest, DatabaseExceptionsBecomeStatuses) {
    InitializerFunction throwing = [](InitializerContext*) -> Status {
        throw UserException(0, "thrown");
    };
    ASSERT_TRUE(
        initializer.getInitializerDependencyGraph().addInitializer("t", throwing, {}, {}).isOK());
    Status status = initializer.execute({}, {});
    EXPECT_EQ(ErrorCode::UnknownError, status.code());
    EXPECT_EQ("thrown", status.reason());

    // A separate Initializer, because in a shared graph the failure of "t" could end the run
    // before "f" is reached. An exception of a foreign type is not turned into a status but leaves
    // execute.
    Initializer other;
    InitializerFunction foreign = [](InitializerContext*) -> Status {
        throw std::runtime_error("foreign");
    };
    ASSERT_TRUE(other.getInitializerDependencyGraph().addInitializer("f", foreign, {}, {}).isOK());
    EXPECT_THROW(other.execute({}, {}), std::runtime_error);
}

TEST_F(InitializerTest, ContextCarriesArgumentsAndEnvironment) {
    InitializerContext::ArgumentVector seenArgs;
    InitializerContext::EnvironmentMap seenEnv;
    InitializerFunction fn = [&](InitializerContext* context) {
        // Copied out so that the values can be checked after execute has returned.
        seenArgs = context->arguments();
        seenEnv = context->environment();
        return Status::OK();
    };
    ASSERT_TRUE(initializer.getInitializerDependencyGraph().addInitializer("c", fn, {}, {}).isOK());
    ASSERT_TRUE(initializer.execute({"prog", "--x"}, {{"HOME", "/h"}}).isOK());
    EXPECT_EQ((Names{"prog", "--x"}), seenArgs);
    EXPECT_EQ("/h", seenEnv["HOME"]);
}

// Registers a probe in the global graph that captures the environment it
// is given; the global graph also holds "default" and whatever this binary's
// libraries register.
InitializerContext::EnvironmentMap capturedEnvironment;
InitializerContext::ArgumentVector capturedArguments;
// Turned on only inside a death test's statement, which runs in the child, so the probe in this
// process keeps succeeding.
bool failProbe = false;

TELVO_INITIALIZER_GENERAL(InitializerTestProbe, TELVO_NO_PREREQUISITES, TELVO_NO_DEPENDENTS)
(InitializerContext* context) {
    capturedEnvironment = context->environment();
    capturedArguments = context->arguments();
    if (failProbe)
        return Status(ErrorCode::InternalError, "probe failed");
    return Status::OK();
}

// The program's initializers run once per process, so each run of the
// global graph is made by a child process started afresh (the threadsafe
// style runs the binary again for the one test): it runs the graph and
// writes the status and what the probe captured, as "name=value;" entries,
// to standard error.
void runGlobalGraphAndReport(const char* const* envp) {
    const char* argv[] = {"prog"};
    const Status status = runGlobalInitializers(1, argv, envp);
    std::cerr << "status=" << status.toString() << " arguments=";
    for (const std::string& argument : capturedArguments)
        std::cerr << argument << ';';
    std::cerr << " environment=";
    for (const auto& [name, value] : capturedEnvironment)
        std::cerr << name << '=' << value << ';';
    std::cerr << " end" << std::endl;
    // The child's exit code carries the outcome to the parent: 0 for an OK status, 1 for a
    // failure.
    platform::quickExit(status.isOK() ? 0 : 1);
}

TEST(GlobalInitializerTest, EnvironmentBlockIsParsed) {
    // Only the program name: every initializer of the program runs, and the
    // option parser among them accepts no stray argument.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The later A wins, "EQ=x=y" splits at its first equals sign into EQ and x=y, and "=noname" is
    // kept under an empty name. That entry prints as "=noname;", which is why the expected text
    // has two equals signs after "environment".
    const char* envp[] = {"A=1", "A=2", "EMPTY=", "=noname", "EQ=x=y", nullptr};
    EXPECT_EXIT(runGlobalGraphAndReport(envp), ::testing::ExitedWithCode(0),
                "status=OK arguments=prog; environment==noname;A=2;EMPTY=;EQ=x=y; end");
}

TEST(GlobalInitializerTest, NoEnvironmentBlockGivesAnEmptyEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test body from its start, so it sets the stale entry too; the empty
    // report shows that the probe replaced it.
    capturedEnvironment = {{"stale", "value"}};
    EXPECT_EXIT(runGlobalGraphAndReport(nullptr), ::testing::ExitedWithCode(0),
                "status=OK arguments=prog; environment= end");
}

TEST(GlobalInitializerTest, MalformedEnvironmentRunsNothing) {
    // Emptied first, so that finding it empty afterwards proves the probe did not run. The run can
    // be made in this process because the bad entry stops it before any initializer, even though
    // "GOOD=1" comes first.
    capturedArguments.clear();
    const char* argv[] = {"prog"};
    const char* envp[] = {"GOOD=1", "NOEQUALS", nullptr};
    Status status = runGlobalInitializers(1, argv, envp);
    EXPECT_EQ(ErrorCode::BadValue, status.code());
    EXPECT_EQ("malformed environment block", status.reason());
    EXPECT_TRUE(capturedArguments.empty());
}

TEST(GlobalInitializerTest, DefaultNodeIsRegistered) {
    EXPECT_TRUE(getGlobalInitializer().getInitializerDependencyGraph().getInitializerFunction(
        "default"));
}

// Two plain initializers: each must be sorted after "default".
TELVO_INITIALIZER(InitializerTestPlainFirst)(InitializerContext*) {
    return Status::OK();
}
TELVO_INITIALIZER(InitializerTestPlainSecond)(InitializerContext*) {
    return Status::OK();
}

TEST(GlobalInitializerTest, PlainInitializersFollowDefault) {
    Names order;
    // Sorting calls no initializer, so the global graph can be sorted here without a child
    // process.
    ASSERT_TRUE(getGlobalInitializer().getInitializerDependencyGraph().topSort(&order).isOK());
    // A missing name gives order.size(), hence the checks against the size before positions are
    // compared.
    auto position = [&](const std::string& name) {
        return std::find(order.begin(), order.end(), name) - order.begin();
    };
    const auto defaultNode = position("default");
    ASSERT_LT(defaultNode, static_cast<long>(order.size()));
    for (const char* name : {"InitializerTestPlainFirst", "InitializerTestPlainSecond"}) {
        ASSERT_LT(position(name), static_cast<long>(order.size())) << name;
        EXPECT_LT(defaultNode, position(name)) << name;
    }
}

TEST(GlobalInitializerDeathTest, FailedRunEndsTheProcessWithCodeOne) {
    const char* argv[] = {"prog"};
    // The flag is set in the child before the run, and the null environment block is accepted, so
    // the probe's failure is what ends the process.
    EXPECT_EXIT(
        {
            failProbe = true;
            runGlobalInitializersOrDie(1, argv, nullptr);
        },
        ::testing::ExitedWithCode(1), "Failed global initialization: InternalError probe failed");
}

TEST(GlobalInitializerDeathTest, FailedRegistrationAborts) {
    // "default" already has a function, so this second registration is refused with DuplicateKey
    // and the constructor ends the process.
    EXPECT_DEATH(GlobalInitializerRegisterer("default", [](InitializerContext*) {
                     return Status::OK();
                 }, {}, {}),
                 "Attempt to add global initializer failed, status: DuplicateKey default");
}

TEST(MakeStringVectorTest, ReadsUpToTheNullPointer) {
    // The leading number does not become an element: 0 gives just the two strings, and 99 followed
    // at once by the null pointer gives an empty vector.
    EXPECT_EQ((Names{"a", "b"}), makeStringVector(0, "a", "b", nullptr));
    EXPECT_TRUE(makeStringVector(99, nullptr).empty());
    EXPECT_EQ((Names{"x"}), TELVO_MAKE_STRING_VECTOR("x"));
    EXPECT_EQ((Names{"default"}), TELVO_DEFAULT_PREREQUISITES);
}

}  // namespace
}  // namespace telvo
