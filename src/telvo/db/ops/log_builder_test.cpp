#include "telvo/db/ops/log_builder.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/safe_num.h"

namespace telvo {
namespace {

constexpr char kMixedAfterReplacement[] =
    "LogBuilder: Invalid attempt to add a $set/$unset entryto a log with an existing object "
    "replacement";
constexpr char kReplacementAfterSection[] =
    "LogBuilder: Invalid attempt to obtain the object replacement slot for a log containing "
    "$set or $unset entries";
constexpr char kSecondReplacement[] =
    "LogBuilder: Invalid attempt to acquire the replacement object in a log with existing "
    "object replacement data";

class LogBuilderTest : public ::testing::Test {
protected:
    void expectLog(const char* json) {
        EXPECT_TRUE(_doc.getObject().binaryEqual(fromjson(json))) << _doc.getObject().toString();
    }

    MutableDocument _doc;
    LogBuilder _builder{_doc.root()};
};

TEST_F(LogBuilderTest, NothingAddedLeavesTheLogEmpty) {
    EXPECT_FALSE(_builder.hasObjectReplacement());
    expectLog("{}");
}

TEST_F(LogBuilderTest, SectionsInOrderOfFirstUse) {
    ASSERT_TRUE(_builder.addToSets(_doc.makeElementInt("a", 1)).isOK());
    ASSERT_TRUE(_builder.addToUnsets("b").isOK());
    ASSERT_TRUE(_builder.addToSets(_doc.makeElementInt("c.d", 2)).isOK());
    expectLog("{$set: {a: 1, 'c.d': 2}, $unset: {b: true}}");
}

TEST_F(LogBuilderTest, UnsetFirst) {
    ASSERT_TRUE(_builder.addToUnsets("b").isOK());
    ASSERT_TRUE(_builder.addToSets(_doc.makeElementInt("a", 1)).isOK());
    expectLog("{$unset: {b: true}, $set: {a: 1}}");
}

TEST_F(LogBuilderTest, SetsUnderNewNames) {
    BSONObj source = fromjson("{x: 'text', y: 2.5}");
    MutableDocument other(fromjson("{z: {q: 1}}"));
    ASSERT_TRUE(_builder.addToSetsWithNewFieldName("a.b", source.getField("x")).isOK());
    ASSERT_TRUE(_builder.addToSetsWithNewFieldName("c", other.root().leftChild()).isOK());
    ASSERT_TRUE(_builder.addToSets("n", SafeNum(static_cast<long long>(7))).isOK());
    ASSERT_TRUE(_builder.addToSets("m", SafeNum(1.5)).isOK());
    expectLog("{$set: {'a.b': 'text', c: {q: 1}, n: NumberLong(7), m: 1.5}}");
}

TEST_F(LogBuilderTest, ReplacementSlot) {
    Element slot;
    ASSERT_TRUE(_builder.getReplacementObject(&slot).isOK());
    // Asking again is allowed while the slot is still empty.
    ASSERT_TRUE(_builder.getReplacementObject(&slot).isOK());
    EXPECT_FALSE(_builder.hasObjectReplacement());
    ASSERT_TRUE(slot.appendInt("a", 1).isOK());
    EXPECT_TRUE(_builder.hasObjectReplacement());

    Status second = _builder.getReplacementObject(&slot);
    EXPECT_EQ(ErrorCode::IllegalOperation, second.code());
    EXPECT_EQ(kSecondReplacement, second.reason());

    Status set = _builder.addToSets(_doc.makeElementInt("b", 2));
    EXPECT_EQ(ErrorCode::IllegalOperation, set.code());
    EXPECT_EQ(kMixedAfterReplacement, set.reason());
    Status unset = _builder.addToUnsets("c");
    EXPECT_EQ(ErrorCode::IllegalOperation, unset.code());
    EXPECT_EQ(kMixedAfterReplacement, unset.reason());
    expectLog("{a: 1}");
}

TEST_F(LogBuilderTest, NoReplacementAfterASection) {
    ASSERT_TRUE(_builder.addToUnsets("a").isOK());
    Element slot;
    Status status = _builder.getReplacementObject(&slot);
    EXPECT_EQ(ErrorCode::IllegalOperation, status.code());
    EXPECT_EQ(kReplacementAfterSection, status.reason());
    EXPECT_FALSE(_builder.hasObjectReplacement());
    expectLog("{$unset: {a: true}}");
}

TEST_F(LogBuilderTest, EmptySafeNumIsRefused) {
    Status status = _builder.addToSets("n", SafeNum());
    EXPECT_EQ(ErrorCode::InternalError, status.code());
    EXPECT_EQ("Could not create new 'n' SafeNum from " + SafeNum().debugString(),
              status.reason());
    expectLog("{}");
}

}  // namespace
}  // namespace telvo
