/*
 * Tests $rename from parsing to the log entry, mostly through tables of update expressions and
 * documents written as JSON. Init cases need no document and compare the exact message; the others
 * run the modifier on a document and compare the statuses, the resulting document and the log
 * entry. Documents are compared with binaryEqual, so field order counts as well as the values.
 */
#include "telvo/db/ops/modifier_rename.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_ref.h"
#include "telvo/bson/json.h"
#include "telvo/db/ops/modifier_expect_test_support.h"
#include "telvo/db/ops/modifier_test_support.h"

namespace telvo {
namespace {

using modifier_test::expectInitFails;
using modifier_test::expectPrepareFails;
using modifier_test::initModifier;
using modifier_test::runModifier;

// Each row fails at one check of init, and the messages show which. Equal paths get their own
// text, while an overlap is tried in both directions, 'a' to 'a.b' and 'a.b' to 'a'. An empty part
// is refused in the middle of the destination and at the end of the source.
TEST(ModifierRenameTest, InitFailures) {
    struct Case {
        const char* modExpr;
        ErrorCode::Error code;
        const char* reason;
    } cases[] = {
        {"{a: 1}", ErrorCode::BadValue, "The 'to' field for $rename must be a string: a: 1"},
        {"{a: 'a'}", ErrorCode::BadValue,
         "The source and target field for $rename must differ: a: \"a\""},
        {"{a: 'a.b'}", ErrorCode::BadValue,
         "The source and target field for $rename must not be on the same path: a: \"a.b\""},
        {"{'a.b': 'a'}", ErrorCode::BadValue,
         "The source and target field for $rename must not be on the same path: a.b: \"a\""},
        {"{'a.$': 'b'}", ErrorCode::BadValue,
         "The source field for $rename may not be dynamic: a.$"},
        {"{a: 'b.$'}", ErrorCode::BadValue,
         "The destination field for $rename may not be dynamic: b.$"},
        {"{a: 'b..c'}", ErrorCode::EmptyFieldName,
         "The update path 'b..c' contains an empty field name, which is not allowed."},
        {"{'a.': 'b'}", ErrorCode::EmptyFieldName,
         "The update path 'a.' contains an empty field name, which is not allowed."},
    };
    // A new modifier for each row keeps paths parsed by an earlier row out of the next one.
    for (const Case& c : cases) {
        ModifierRename mod;
        expectInitFails(mod, c.modExpr, c.code, c.reason);
    }
}

// Covers a destination that is nothing but a zero byte and one with the byte in the middle. The
// values are built with explicit lengths, 1 and 3, because a length taken up to the first zero
// byte would be 0 and 1 and the byte under test would be lost.
TEST(ModifierRenameTest, InitRefusesADestinationWithAZeroByte) {
    for (const StringData destination : {StringData("\0", 1), StringData("b\0c", 3)}) {
        BSONObjBuilder builder;
        builder.append("a", destination);
        const BSONObj modExpr = builder.obj();
        ModifierRename mod;
        const Status status = initModifier(mod, modExpr);
        EXPECT_EQ(ErrorCode::BadValue, status.code());
        EXPECT_EQ("The 'to' field for $rename must not contain a null byte: " +
                      modExpr.firstElement().toString(),
                  status.reason());
    }
}

// 'a.b' and 'a.c' share a parent, but neither path is a prefix of the other, so the overlap check
// must let them through. The flag starts as true so that the test notices if init leaves it
// untouched.
TEST(ModifierRenameTest, InitAcceptsSiblingsAndClearsPositional) {
    const BSONObj modExpr = fromjson("{'a.b': 'a.c'}");
    ModifierRename mod;
    bool positional = true;
    ASSERT_TRUE(initModifier(mod, modExpr, &positional).isOK());
    EXPECT_FALSE(positional);
}

// Rows cover a new destination, a replaced one, a move within one object, and a nested destination
// whose parent is missing or already there. In the row with {a: {d: 1}, b: {e: 2}}, b is found at
// index 0 and c is added after e, so the existing field survives.
TEST(ModifierRenameTest, ApplyAndLog) {
    struct Case {
        const char* modExpr;
        const char* doc;
        const char* result;
        const char* log;
    } cases[] = {
        {"{a: 'c'}", "{a: 1, b: 2}", "{b: 2, c: 1}", "{$set: {c: 1}, $unset: {a: true}}"},
        // An existing destination is replaced; the moved field goes last.
        {"{a: 'b'}", "{a: 1, b: 2}", "{b: 1}", "{$set: {b: 1}, $unset: {a: true}}"},
        {"{a: 'b'}", "{b: 2, a: 1, c: 3}", "{c: 3, b: 1}", "{$set: {b: 1}, $unset: {a: true}}"},
        {"{'a.x': 'a.y'}", "{a: {x: 1}}", "{a: {y: 1}}",
         "{$set: {'a.y': 1}, $unset: {'a.x': true}}"},
        {"{a: 'b.c'}", "{a: 1}", "{b: {c: 1}}", "{$set: {'b.c': 1}, $unset: {a: true}}"},
        {"{a: 'b.c'}", "{a: {d: 1}, b: {e: 2}}", "{b: {e: 2, c: {d: 1}}}",
         "{$set: {'b.c': {d: 1}}, $unset: {a: true}}"},
        // The source itself may be an array, and so may a replaced destination.
        {"{a: 'b'}", "{a: [1]}", "{b: [1]}", "{$set: {b: [1]}, $unset: {a: true}}"},
        {"{x: 'a'}", "{a: [1], x: 2}", "{a: 2}", "{$set: {a: 2}, $unset: {x: true}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modExpr) + " on " + c.doc);
        const BSONObj modExpr = fromjson(c.modExpr);
        ModifierRename mod;
        // Init must succeed before the run; ASSERT ends the test here, since later checks would
        // have no parsed paths to work with.
        ASSERT_TRUE(initModifier(mod, modExpr).isOK());
        const auto run = runModifier(mod, fromjson(c.doc));
        ASSERT_TRUE(run.prepareStatus.isOK()) << run.prepareStatus.toString();
        ASSERT_TRUE(run.applyStatus.isOK()) << run.applyStatus.toString();
        ASSERT_TRUE(run.logStatus.isOK()) << run.logStatus.toString();
        EXPECT_FALSE(run.execInfo.noOp);
        EXPECT_TRUE(run.result.binaryEqual(fromjson(c.result))) << run.result.toString();
        EXPECT_TRUE(run.logEntry.binaryEqual(fromjson(c.log))) << run.logEntry.toString();
        // The null checks use ASSERT because the lines after them dereference both slots. Slot 0
        // must match the expression's field name and slot 1 its string value.
        ASSERT_NE(run.execInfo.fieldRef[0], nullptr);
        ASSERT_NE(run.execInfo.fieldRef[1], nullptr);
        EXPECT_TRUE(run.execInfo.fieldRef[0]->equalsDottedPath(modExpr.firstElement().fieldName()));
        EXPECT_TRUE(run.execInfo.fieldRef[1]->equalsDottedPath(modExpr.firstElement().valuestr()));
    }
}

// A missing source is a no-op that logs nothing; a blocked path is
// PathNotViable. Either way the document stays as it was.
TEST(ModifierRenameTest, MissingSourceAndBlockedPathsLeaveTheDocument) {
    // The OK rows are missing sources: no such field, a parent without the last part, and an empty
    // document. In the PathNotViable rows the number 1 blocks the source 'a.b', and the number 2
    // blocks the destination 'b.c' although the source exists.
    struct Case {
        const char* modExpr;
        const char* doc;
        ErrorCode::Error prepareCode;
    } cases[] = {
        {"{a: 'c'}", "{b: 1}", ErrorCode::OK},
        {"{'a.x': 'c'}", "{a: {b: 1}}", ErrorCode::OK},
        {"{a: 'c'}", "{}", ErrorCode::OK},
        {"{'a.b': 'c'}", "{a: 1}", ErrorCode::PathNotViable},
        {"{a: 'b.c'}", "{a: 1, b: 2}", ErrorCode::PathNotViable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modExpr) + " on " + c.doc);
        const BSONObj modExpr = fromjson(c.modExpr);
        const BSONObj doc = fromjson(c.doc);
        ModifierRename mod;
        ASSERT_TRUE(initModifier(mod, modExpr).isOK());
        const auto run = runModifier(mod, doc);
        EXPECT_EQ(run.prepareStatus.code(), c.prepareCode) << run.prepareStatus.toString();
        // Checked for failures and no-ops alike: prepare may only record what it finds, so the
        // bytes must equal the input.
        EXPECT_TRUE(run.result.binaryEqual(doc)) << run.result.toString();
        // The no-op flag and the empty log entry are expected only where prepare succeeded.
        if (run.prepareStatus.isOK()) {
            EXPECT_TRUE(run.execInfo.noOp);
            ASSERT_TRUE(run.logStatus.isOK()) << run.logStatus.toString();
            EXPECT_TRUE(run.logEntry.isEmpty()) << run.logEntry.toString();
        }
    }
}

// The array 'a' is reached in three ways: from the source's parent, element 0, up to its own
// parent; from the existing destination 'a.0', whose check starts at its parent; and from the
// missing 'a.5', where 'a' is the deepest part found. The first document has an _id, which the
// message quotes; the others have none, so the text for an invalid element stands in its place.
TEST(ModifierRenameTest, PrepareFailures) {
    struct Case {
        const char* modExpr;
        const char* doc;
        ErrorCode::Error code;
        const char* reason;
    } cases[] = {
        {"{'a.0.b': 'c'}", "{_id: 7, a: [{b: 1}]}", ErrorCode::BadValue,
         "The source field cannot be an array element, 'a.0.b' in doc with _id: 7 has an array "
         "field called 'a'"},
        {"{x: 'a.0'}", "{a: [1], x: 1}", ErrorCode::BadValue,
         "The destination field cannot be an array element, 'a.0' in doc with "
         "INVALID-MUTABLE-ELEMENT has an array field called 'a'"},
        {"{x: 'a.5'}", "{a: [1], x: 1}", ErrorCode::BadValue,
         "The destination field cannot be an array element, 'a.5' in doc with "
         "INVALID-MUTABLE-ELEMENT has an array field called 'a'"},
    };
    for (const Case& c : cases) {
        ModifierRename mod;
        expectPrepareFails(mod, c.modExpr, c.doc, c.code, c.reason);
    }
}

}  // namespace
}  // namespace telvo
