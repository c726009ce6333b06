/*
 * Checks the argument errors of init, then the type and value stored and logged for Dates and
 * Timestamps, and last the order of two Timestamps in one document. The stored time is not known
 * in advance, so the tests bound it or compare it with the log instead of expecting a fixed
 * document.
 */
#include "telvo/db/ops/modifier_current_date.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/bson/optime.h"
#include "telvo/db/ops/modifier_expect_test_support.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/time_support.h"

namespace telvo {
namespace {

using modifier_test::expectInitFails;
using modifier_test::initModifier;
using modifier_test::ModifierRun;
using modifier_test::runModifier;

constexpr char kTypeRequired[] =
    "The '$type' string field is required to be 'date' or 'timestamp': "
    "{$currentDate: {field : {$type: 'date'}}}";

TEST(ModifierCurrentDateTest, InitRefusesBadArguments) {
    struct Case {
        const char* modExpr;
        std::string reason;
    };
    // The first four fail on the $type value itself. The next two have a valid $type but a second
    // field, after or before it, and the last two are neither a boolean nor an object.
    const Case cases[] = {
        {"{a: {$type: 'Date'}}", kTypeRequired},
        {"{a: {$type: 1}}", kTypeRequired},
        {"{a: {}}", kTypeRequired},
        {"{a: {x: 1}}", kTypeRequired},
        {"{a: {$type: 'date', x: 1}}",
         "The only valid field of the option is '$type': "
         "{$currentDate: {field : {$type: 'date/timestamp'}}}; arg: { $type: \"date\", x: 1 }"},
        {"{a: {x: 1, $type: 'date'}}",
         "The only valid field of the option is '$type': "
         "{$currentDate: {field : {$type: 'date/timestamp'}}}; arg: { x: 1, $type: \"date\" }"},
        {"{a: 1}",
         "NumberInt32 is not valid type for $currentDate. Please use a boolean ('true') or a "
         "$type expression ({$type: 'timestamp/date'})."},
        {"{a: 'date'}",
         "String is not valid type for $currentDate. Please use a boolean ('true') or a $type "
         "expression ({$type: 'timestamp/date'})."},
    };
    for (const Case& c : cases) {
        ModifierCurrentDate modifier;
        expectInitFails(modifier, c.modExpr, ErrorCode::BadValue, c.reason);
    }
}

TEST(ModifierCurrentDateTest, StoresADateOrATimestampAndLogsTheStoredValue) {
    // dottedPath is used both to read the stored value back and as the field name expected in the
    // log.
    struct Case {
        const char* modExpr;
        const char* input;
        const char* dottedPath;
        BSONType storedType;
    };
    // The inputs cover a field of another type, a missing field and a missing parent, since the
    // old value must not matter and the path must be created when absent.
    const Case cases[] = {
        {"{a: true}", "{a: 'text'}", "a", Date},
        {"{a: false}", "{}", "a", Date},
        {"{a: {$type: 'date'}}", "{a: 5}", "a", Date},
        {"{'b.c': true}", "{}", "b.c", Date},
        {"{a: {$type: 'timestamp'}}", "{}", "a", Timestamp},
        {"{'b.c': {$type: 'timestamp'}}", "{b: {c: 'x'}}", "b.c", Timestamp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modExpr) + " on " + c.input);
        // Held in a local for the whole iteration, because the modifier is initialized from an
        // element inside this object.
        const BSONObj modExpr = fromjson(c.modExpr);
        ModifierCurrentDate modifier;
        ASSERT_TRUE(initModifier(modifier, modExpr).isOK());
        // The clock is read on both sides of the run, so a Date taken during apply has to fall
        // between the two readings, ends included.
        const unsigned long long before = jsTime().millis;
        const ModifierRun run = runModifier(modifier, fromjson(c.input));
        const unsigned long long after = jsTime().millis;
        ASSERT_TRUE(run.prepareStatus.isOK()) << run.prepareStatus.toString();
        ASSERT_TRUE(run.applyStatus.isOK()) << run.applyStatus.toString();
        ASSERT_TRUE(run.logStatus.isOK()) << run.logStatus.toString();
        EXPECT_FALSE(run.execInfo.noOp);

        const BSONElement stored = run.result.getFieldByDottedPath(c.dottedPath);
        ASSERT_EQ(stored.type(), c.storedType) << run.result.toString();
        if (c.storedType == Date) {
            EXPECT_GE(stored.date().millis, before);
            EXPECT_LE(stored.date().millis, after);
        } else {
            // A Timestamp is only checked for being set: zero would mean that the empty
            // placeholder of a newly created field was left in place.
            EXPECT_NE(stored.timestampMillis(), 0U);
        }

        // The entry must hold one $set section with one field, so nothing else is logged beside
        // the time.
        ASSERT_EQ(run.logEntry.nFields(), 1) << run.logEntry.toString();
        const BSONObj setSection = run.logEntry.getObjectField("$set");
        ASSERT_EQ(setSection.nFields(), 1) << run.logEntry.toString();
        const BSONElement logged = setSection.firstElement();
        EXPECT_EQ(logged.fieldNameSlice(), c.dottedPath);
        // The names may differ, b.c in the log against c in the document, so only the values are
        // compared. The type is checked separately below.
        EXPECT_EQ(logged.woCompare(stored, false), 0) << run.logEntry.toString();
        EXPECT_EQ(logged.type(), stored.type());
    }
}

TEST(ModifierCurrentDateTest, TimestampsOfOneUpdateIncrease) {
    const BSONObj firstExpr = fromjson("{a: {$type: 'timestamp'}}");
    const BSONObj secondExpr = fromjson("{b: {$type: 'timestamp'}}");
    ModifierCurrentDate first;
    ModifierCurrentDate second;
    ASSERT_TRUE(initModifier(first, firstExpr).isOK());
    ASSERT_TRUE(initModifier(second, secondExpr).isOK());

    // Both modifiers share this document and are prepared before either is applied, so their order
    // comes from the apply calls and not from prepare.
    MutableDocument doc;
    ModifierInterface::ExecInfo firstInfo;
    ModifierInterface::ExecInfo secondInfo;
    ASSERT_TRUE(first.prepare(doc.root(), "", &firstInfo).isOK());
    ASSERT_TRUE(second.prepare(doc.root(), "", &secondInfo).isOK());
    ASSERT_TRUE(first.apply().isOK());
    ASSERT_TRUE(second.apply().isOK());

    const BSONObj result = doc.getObject();
    const BSONElement a = result.getField("a");
    const BSONElement b = result.getField("b");
    ASSERT_EQ(a.type(), Timestamp);
    ASSERT_EQ(b.type(), Timestamp);
    // Strictly less: two equal timestamps would fail even when both are issued within the same
    // clock tick.
    EXPECT_LT(a.woCompare(b, false), 0) << result.toString();
}

}  // namespace
}  // namespace telvo
