#include "telvo/util/fail_point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/initializer.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

// How long a setMode that must stay blocked is watched.
constexpr auto kFailPointBlockedWait = 100ms;

int firesOutOf(FailPoint& fp, int checks) {
    int fired = 0;
    for (int i = 0; i < checks; ++i)
        fired += fp.shouldFail();
    return fired;
}

TEST(FailPointTest, NewFailPointDoesNotFire) {
    FailPoint fp;
    EXPECT_FALSE(fp.shouldFail());
    EXPECT_EQ(FailPoint::notActive, fp.shouldFailOpenBlock());
}

TEST(FailPointTest, ModesFireAsCounted) {
    struct Case {
        FailPoint::Mode mode;
        int value;
        int expectedFires;  // of 10 checks
    };
    const Case cases[] = {
        {FailPoint::alwaysOn, 0, 10},
        {FailPoint::times, 3, 3},
        {FailPoint::times, 0, 1},  // still fires once, then switches off
        {FailPoint::off, 0, 0},
    };
    for (const Case& c : cases) {
        FailPoint fp;
        fp.setMode(c.mode, c.value);
        EXPECT_EQ(c.expectedFires, firesOutOf(fp, 10)) << "mode " << c.mode << " value " << c.value;
        if (c.mode == FailPoint::times) {
            EXPECT_EQ(FailPoint::notActive, fp.shouldFailOpenBlock());
        }
    }
}

TEST(FailPointTest, UnsupportedModeSwitchesOff) {
    const struct {
        std::int32_t mode;  // as a command would hand it over
        int code;
        const char* message;
    } cases[] = {
        {4, 16442, "mode not supported 4"},
        {-1, 16442, "mode not supported -1"},
        {FailPoint::random, ErrorCode::BadValue, "FailPoint Mode random is not yet supported."},
    };
    for (const auto& c : cases) {
        FailPoint fp;
        fp.setMode(FailPoint::alwaysOn);
        auto thrown = unittest::thrownException(
            [&] { fp.setMode(static_cast<FailPoint::Mode>(c.mode)); });
        ASSERT_TRUE(thrown) << c.mode;
        EXPECT_EQ(c.code, thrown->code);
        EXPECT_EQ(c.message, thrown->message);
        EXPECT_FALSE(fp.shouldFail()) << c.mode;
        EXPECT_EQ(FailPoint::alwaysOn, fp.toBSON().getField("mode").numberInt()) << c.mode;
    }
}

TEST(FailPointTest, ToBSONGivesModeAndData) {
    FailPoint fp;
    BSONObjBuilder data;
    data.append("conn", 5);
    const BSONObj d = data.obj();
    fp.setMode(FailPoint::times, 5, d);
    BSONObj state = fp.toBSON();
    EXPECT_EQ(NumberInt, state.getField("mode").type());
    EXPECT_EQ(3, state.getField("mode").numberInt());
    EXPECT_TRUE(state.getObjectField("data").equal(d));
}

TEST(FailPointTest, ScopedBlockRunsOnceAndReadsData) {
    FailPoint fp;
    BSONObjBuilder data;
    data.append("x", 1);
    fp.setMode(FailPoint::alwaysOn, 0, data.obj());
    int runs = 0;
    ScopedFailPoint scoped(&fp);
    while (scoped.checkOnce()) {
        ++runs;
        EXPECT_EQ(1, scoped.getData().getField("x").numberInt());
    }
    EXPECT_EQ(1, runs);
}

TEST(FailPointTest, SetModeWaitsForABlockInScope) {
    FailPoint fp;
    BSONObjBuilder data;
    data.append("x", 1);
    fp.setMode(FailPoint::alwaysOn, 0, data.obj());
    std::promise<void> switched;
    std::future<void> switchDone = switched.get_future();
    std::thread switcher;
    {
        ScopedFailPoint scoped(&fp);
        ASSERT_TRUE(scoped.checkOnce());
        switcher = std::thread([&] {
            fp.setMode(FailPoint::off);
            switched.set_value();
        });
        // setMode turns checks off first, then waits for the block's reference.
        EXPECT_TRUE(unittest::waitUntil([&] { return !fp.shouldFail(); }));
        EXPECT_EQ(std::future_status::timeout, switchDone.wait_for(kFailPointBlockedWait));
        EXPECT_EQ(1, scoped.getData().getField("x").numberInt());
    }
    EXPECT_EQ(std::future_status::ready, switchDone.wait_for(unittest::kBoundedWait));
    switcher.join();
    EXPECT_FALSE(fp.shouldFail());
}

// The fatal assertion logs its code on the log stream, not where a death
// test reads.
TEST(FailPointTest, ScopedDataWithoutReferenceIsFatal) {
    FailPoint fp;
    EXPECT_DEATH(
        {
            ScopedFailPoint scoped(&fp);
            scoped.checkOnce();
            scoped.getData();
        },
        "");
}

TELVO_FAIL_POINT_DEFINE(failPointTestRegistered);

TEST(FailPointRegistryTest, EachFailPointRegistersBetweenTheRegistryAndItsFreeze) {
    EXPECT_EQ(std::vector<std::string>{"FailPointRegistry"}, failPointRegistrationPrerequisites());
    EXPECT_EQ(std::vector<std::string>{"AllFailPointsRegistered"}, failPointRegistrationDependents());
    std::vector<std::string> order;
    ASSERT_TRUE(getGlobalInitializer().getInitializerDependencyGraph().topSort(&order).isOK());
    auto position = [&](const std::string& name) {
        return std::find(order.begin(), order.end(), name) - order.begin();
    };
    const auto made = position("FailPointRegistry");
    const auto frozen = position("AllFailPointsRegistered");
    ASSERT_LT(frozen, static_cast<long>(order.size()));
    for (const char* name : {"dummy", "failPointTestRegistered"}) {
        ASSERT_LT(position(name), static_cast<long>(order.size())) << name;
        EXPECT_LT(made, position(name)) << name;
        EXPECT_LT(position(name), frozen) << name;
    }
}

TEST(FailPointRegistryTest, AddAndFind) {
    FailPointRegistry registry;
    FailPoint a;
    FailPoint b;
    EXPECT_TRUE(registry.addFailPoint("a", &a).isOK());
    Status dup = registry.addFailPoint("a", &b);
    EXPECT_EQ(ErrorCode::DuplicateKey, dup.code());
    EXPECT_EQ("Fail point already registered: a", dup.reason());
    EXPECT_EQ(&a, registry.getFailPoint("a"));
    EXPECT_EQ(nullptr, registry.getFailPoint("unknown"));

    registry.freeze();
    Status frozen = registry.addFailPoint("b", &b);
    EXPECT_EQ(ErrorCode::CannotMutateObject, frozen.code());
    EXPECT_EQ("Registry is already frozen", frozen.reason());
}

}  // namespace
}  // namespace telvo
