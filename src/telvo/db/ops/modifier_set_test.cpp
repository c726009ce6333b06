/*
 * Tests $set and $setOnInsert: errors and the positional flag from init, then full runs that
 * compare the document and the log entry, and finally what a second prepare does. Most checks are
 * rows of JSON text, where the expected document must match byte for byte. The expression object
 * is a local that outlives the modifier's use of it, because the modifier keeps a view of the
 * value rather than a copy.
 */
#include "telvo/db/ops/modifier_set.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/ops/modifier_test_support.h"

namespace telvo {
namespace {

using modifier_test::runModifier;

TEST(ModifierSetTest, InitFailures) {
    struct Case {
        const char* modExpr;  // one field, or {} for no element at all
        ErrorCode::Error code;
        const char* reason;
    } cases[] = {
        // The end-of-object element has no name either: the path check speaks first.
        {"{}", ErrorCode::EmptyFieldName, "An empty update path is not valid."},
        {"{'a..b': 1}", ErrorCode::EmptyFieldName,
         "The update path 'a..b' contains an empty field name, which is not allowed."},
        {"{'a.$.b.$': 1}", ErrorCode::BadValue,
         "Too many positional (i.e. '$') elements found in path 'a.$.b.$'"},
    };
    // The mode plays no part in init, so each failure must be the same for both.
    for (ModifierSet::ModifierSetMode mode : {ModifierSet::SET_NORMAL, ModifierSet::SET_ON_INSERT}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.modExpr);
            BSONObj modExpr = fromjson(c.modExpr);
            ModifierSet mod(mode);
            Status status = mod.init(modExpr.firstElement(), ModifierInterface::Options());
            EXPECT_EQ(c.code, status.code());
            EXPECT_EQ(c.reason, status.reason());
        }
    }
}

// Only a '$' part in the path sets the flag; an empty object as the value does not matter.
TEST(ModifierSetTest, PositionalFlag) {
    struct Case {
        const char* modExpr;
        bool positional;
    } cases[] = {{"{'a.$.b': 1}", true}, {"{'a.b': 1}", false}, {"{a: {}}", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modExpr);
        BSONObj modExpr = fromjson(c.modExpr);
        ModifierSet mod;
        // Starting from the opposite of the expected value makes the test fail if init does not
        // write the flag, for true as well as for false.
        bool positional = !c.positional;
        ASSERT_TRUE(mod.init(modExpr.firstElement(), ModifierInterface::Options(), &positional)
                        .isOK());
        EXPECT_EQ(c.positional, positional);
    }
}

// Rows run from plain values through missing paths and array positions to blocked paths, with and
// without replication. In the row that sets 5 on {a: 5.0} the document keeps its 5.0, since equal
// numbers make a no-op, while the log still carries the 5. A stored '5' is a string, differs from
// the number and is replaced.
TEST(ModifierSetTest, ApplyAndLog) {
    struct Case {
        const char* modExpr;
        const char* doc;
        const char* matchedField;
        bool fromReplication;
        // The status expected from prepare alone; apply and log are expected to be OK in every
        // row, including those where prepare fails.
        ErrorCode::Error prepareCode;
        bool noOp;
        const char* result;
        // An empty text means that the log entry is not compared; the rows where prepare fails use
        // it.
        const char* log;
    } cases[] = {
        {"{a: 5}", "{a: 5}", "", false, ErrorCode::OK, true, "{a: 5}", "{$set: {a: 5}}"},
        {"{a: 5}", "{a: 5.0}", "", false, ErrorCode::OK, true, "{a: 5.0}", "{$set: {a: 5}}"},
        {"{a: 5}", "{a: '5'}", "", false, ErrorCode::OK, false, "{a: 5}", "{$set: {a: 5}}"},
        {"{a: 5}", "{b: 1}", "", false, ErrorCode::OK, false, "{b: 1, a: 5}",
         "{$set: {a: 5}}"},
        {"{a: {x: [1]}}", "{a: 1}", "", false, ErrorCode::OK, false, "{a: {x: [1]}}",
         "{$set: {a: {x: [1]}}}"},
        {"{'a.b.c': 1}", "{}", "", false, ErrorCode::OK, false, "{a: {b: {c: 1}}}",
         "{$set: {'a.b.c': 1}}"},
        {"{'a.b.c': 1}", "{a: {}}", "", false, ErrorCode::OK, false, "{a: {b: {c: 1}}}",
         "{$set: {'a.b.c': 1}}"},
        {"{'a.3': 1}", "{a: [0]}", "", false, ErrorCode::OK, false, "{a: [0, null, null, 1]}",
         "{$set: {'a.3': 1}}"},
        {"{'a.$': 9}", "{a: [1, 2, 3]}", "1", false, ErrorCode::OK, false, "{a: [1, 9, 3]}",
         "{$set: {'a.1': 9}}"},
        {"{'a.b': 1}", "{a: 3}", "", false, ErrorCode::PathNotViable, false, "{a: 3}", ""},
        {"{'a.b': 1}", "{a: 3}", "", true, ErrorCode::OK, false, "{a: {b: 1}}",
         "{$set: {'a.b': 1}}"},
        {"{'a.b': 1}", "{a: [1, 2]}", "", true, ErrorCode::OK, false, "{a: {b: 1}}",
         "{$set: {'a.b': 1}}"},
        // 2^64 + 1 is no array position: the array cannot hold it.
        {"{'a.18446744073709551617': 9}", "{a: [1, 2]}", "", false, ErrorCode::PathNotViable,
         false, "{a: [1, 2]}", ""},
        {"{'a.$.b': 1}", "{a: [{b: 0}]}", "", false, ErrorCode::BadValue, false,
         "{a: [{b: 0}]}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modExpr) + " on " + c.doc);
        BSONObj modExpr = fromjson(c.modExpr);
        ModifierSet mod;
        ModifierInterface::Options opts;
        // This option decides between two outcomes for 'a.b' on {a: 3}: PathNotViable without it,
        // and {a: {b: 1}} with it, where the 3 gives way to an object. The same happens to an
        // array that cannot hold a part named 'b'.
        opts.fromReplication = c.fromReplication;
        ASSERT_TRUE(mod.init(modExpr.firstElement(), opts).isOK());
        auto run = runModifier(mod, fromjson(c.doc), c.matchedField);
        EXPECT_EQ(c.prepareCode, run.prepareStatus.code()) << run.prepareStatus.toString();
        EXPECT_TRUE(run.applyStatus.isOK()) << run.applyStatus.toString();
        EXPECT_TRUE(run.logStatus.isOK()) << run.logStatus.toString();
        EXPECT_EQ(c.noOp, run.execInfo.noOp);
        EXPECT_TRUE(run.result.binaryEqual(fromjson(c.result))) << run.result.toString();
        // The text is tested before it is parsed, so the rows without an expected entry never
        // reach fromjson here.
        if (*c.log != '\0') {
            EXPECT_TRUE(run.logEntry.binaryEqual(fromjson(c.log))) << run.logEntry.toString();
        }
    }
}

// The document lacks 'x', so prepare returns before its no-op comparison; the context and the path
// must be set by then. A normal $set does not write the context, so ANY_CONTEXT is what the run
// started with.
TEST(ModifierSetTest, ExecInfoPerMode) {
    BSONObj modExpr = fromjson("{'x.y': 1}");
    for (ModifierSet::ModifierSetMode mode : {ModifierSet::SET_NORMAL, ModifierSet::SET_ON_INSERT}) {
        ModifierSet mod(mode);
        ASSERT_TRUE(mod.init(modExpr.firstElement(), ModifierInterface::Options()).isOK());
        auto run = runModifier(mod, fromjson("{a: 1}"));
        ASSERT_TRUE(run.prepareStatus.isOK());
        EXPECT_EQ(mode == ModifierSet::SET_ON_INSERT ? UpdateContext::INSERT_CONTEXT
                                                     : UpdateContext::ANY_CONTEXT,
                  run.execInfo.context);
        ASSERT_NE(nullptr, run.execInfo.fieldRef[0]);
        EXPECT_EQ("x.y", run.execInfo.fieldRef[0]->dottedField());
        // $set touches a single path, so the second slot stays null.
        EXPECT_EQ(nullptr, run.execInfo.fieldRef[1]);
        // Both modes log as $set.
        EXPECT_TRUE(run.logEntry.binaryEqual(fromjson("{$set: {'x.y': 1}}")));
    }
}

// Preparing twice replaces the recorded state, so apply must write to the second document and
// leave the first at {a: 0}. Both documents stay alive to the end because the state refers to its
// document without owning it.
TEST(ModifierSetTest, ApplyChangesTheLastPreparedDocument) {
    BSONObj modExpr = fromjson("{a: 2}");
    ModifierSet mod;
    ASSERT_TRUE(mod.init(modExpr.firstElement(), ModifierInterface::Options()).isOK());
    MutableDocument first(fromjson("{a: 0}"));
    MutableDocument second(fromjson("{a: 1}"));
    ModifierInterface::ExecInfo info;
    ASSERT_TRUE(mod.prepare(first.root(), StringData(), &info).isOK());
    ModifierInterface::ExecInfo nextInfo;
    ASSERT_TRUE(mod.prepare(second.root(), StringData(), &nextInfo).isOK());
    ASSERT_TRUE(mod.apply().isOK());
    EXPECT_TRUE(first.getObject().binaryEqual(fromjson("{a: 0}")));
    EXPECT_TRUE(second.getObject().binaryEqual(fromjson("{a: 2}")));
}

}  // namespace
}  // namespace telvo
