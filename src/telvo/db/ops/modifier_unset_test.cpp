/*
 * Tests the unset modifier by table, first the paths init must refuse and then whole runs over
 * small documents. Each run goes through runModifier, which prepares, applies unless told it is a
 * no-op, and logs, so one row can check the status, the resulting document and the log entry
 * together.
 */
#include "telvo/db/ops/modifier_unset.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/ops/modifier_test_support.h"

namespace telvo {
namespace {

using modifier_test::runModifier;

TEST(ModifierUnsetTest, InitFailures) {
    struct Case {
        const char* modExpr;
        ErrorCode::Error code;
        const char* reason;
    } cases[] = {
        {"{'a.': 1}", ErrorCode::EmptyFieldName,
         "The update path 'a.' contains an empty field name, which is not allowed."},
        {"{'$.$': 1}", ErrorCode::BadValue,
         "Too many positional (i.e. '$') elements found in path '$.$'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modExpr);
        BSONObj modExpr = fromjson(c.modExpr);
        ModifierUnset mod;
        // The positional output is left at its default of null, so init must cope without it.
        Status status = mod.init(modExpr.firstElement(), ModifierInterface::Options());
        EXPECT_EQ(c.code, status.code());
        EXPECT_EQ(c.reason, status.reason());
    }
}

TEST(ModifierUnsetTest, ApplyAndLog) {
    struct Case {
        const char* modExpr;
        const char* doc;
        // The position that replaces a "$" part; rows whose path has no "$" leave it empty.
        const char* matchedField;
        ErrorCode::Error prepareCode;
        bool noOp;
        const char* result;
        // An empty string means there is no log entry to compare, as in the row where prepare
        // fails.
        const char* log;
    } cases[] = {
        {"{a: 1}", "{a: 1, b: 2}", "", ErrorCode::OK, false, "{b: 2}", "{$unset: {a: true}}"},
        {"{a: 0}", "{a: 1, b: 2}", "", ErrorCode::OK, false, "{b: 2}", "{$unset: {a: true}}"},
        {"{a: ''}", "{a: 1}", "", ErrorCode::OK, false, "{}", "{$unset: {a: true}}"},
        {"{a: {x: 1}}", "{a: 1}", "", ErrorCode::OK, false, "{}", "{$unset: {a: true}}"},
        {"{a: 1}", "{b: 1}", "", ErrorCode::OK, true, "{b: 1}", "{$unset: {a: true}}"},
        {"{a: 1}", "{}", "", ErrorCode::OK, true, "{}", "{$unset: {a: true}}"},
        {"{'a.b': 1}", "{a: {b: 1, c: 2}}", "", ErrorCode::OK, false, "{a: {c: 2}}",
         "{$unset: {'a.b': true}}"},
        {"{'a.1': 1}", "{a: [1, 2, 3]}", "", ErrorCode::OK, false, "{a: [1, null, 3]}",
         "{$unset: {'a.1': true}}"},
        {"{'a.b': 1}", "{a: 3}", "", ErrorCode::OK, true, "{a: 3}", "{$unset: {'a.b': true}}"},
        {"{'a.b.c': 1}", "{a: {}}", "", ErrorCode::OK, true, "{a: {}}",
         "{$unset: {'a.b.c': true}}"},
        {"{'a.$': 1}", "{a: [1, 2, 3]}", "2", ErrorCode::OK, false, "{a: [1, 2, null]}",
         "{$unset: {'a.2': true}}"},
        // 2^64 + 1 would wrap to position 1.
        {"{'a.18446744073709551617': 1}", "{a: [1, 2]}", "", ErrorCode::OK, true, "{a: [1, 2]}",
         "{$unset: {'a.18446744073709551617': true}}"},
        {"{'a.$': 1}", "{a: [1]}", "", ErrorCode::BadValue, false, "{a: [1]}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modExpr) + " on " + c.doc);
        // Kept in a named variable through the run, because the modifier holds on to an element
        // taken from it.
        BSONObj modExpr = fromjson(c.modExpr);
        ModifierUnset mod;
        ASSERT_TRUE(mod.init(modExpr.firstElement(), ModifierInterface::Options()).isOK());
        auto run = runModifier(mod, fromjson(c.doc), c.matchedField);
        EXPECT_EQ(c.prepareCode, run.prepareStatus.code()) << run.prepareStatus.toString();
        // Holds for all rows: the status starts as OK and stays so when apply is skipped, after a
        // no-op or a failed prepare.
        EXPECT_TRUE(run.applyStatus.isOK()) << run.applyStatus.toString();
        EXPECT_TRUE(run.logStatus.isOK()) << run.logStatus.toString();
        // The row with a failed prepare expects false, since prepare returns before it could set
        // the flag.
        EXPECT_EQ(c.noOp, run.execInfo.noOp);
        // Compares bytes, so field order and number types must match as well as values.
        EXPECT_TRUE(run.result.binaryEqual(fromjson(c.result))) << run.result.toString();
        if (*c.log != '\0') {
            EXPECT_TRUE(run.logEntry.binaryEqual(fromjson(c.log))) << run.logEntry.toString();
        }
        if (run.prepareStatus.isOK()) {
            // Exactly one path is reported, even for a no-op, and the next slot stays null.
            ASSERT_NE(nullptr, run.execInfo.fieldRef[0]);
            EXPECT_EQ(nullptr, run.execInfo.fieldRef[1]);
        }
    }
}

}  // namespace
}  // namespace telvo
