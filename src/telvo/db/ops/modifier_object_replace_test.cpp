#include "telvo/db/ops/modifier_object_replace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/optime.h"
#include "telvo/db/ops/modifier_expect_test_support.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

using modifier_test::ModifierRun;
using modifier_test::runModifier;

unsigned long long stampOf(const BSONElement& elem) {
    return BSONElement::readLittleEndian<unsigned long long>(elem.value());
}

// The one-field holder whose value is the replacement, as the driver builds it.
BSONObj replacementHolder(const BSONObj& replacement) {
    BSONObjBuilder builder;
    builder.append("dummy", replacement);
    return builder.obj();
}

TEST(ModifierObjectReplaceTest, ReplacesAllButTheDocumentsId) {
    struct Case {
        const char* replacement;
        const char* input;
        const char* expected;
        bool noOp;
    } cases[] = {
        {"{b: 3, c: 4}", "{_id: 1, a: 1, b: 2}", "{_id: 1, b: 3, c: 4}", false},
        // The kept _id stays in its old position.
        {"{a: 2, _id: 1}", "{_id: 1, a: 1}", "{_id: 1, a: 2}", false},
        // Equal by value: the stored _id keeps its own type.
        {"{_id: 1.0}", "{_id: 1, a: 1}", "{_id: 1}", false},
        {"{_id: 1, a: 1}", "{_id: 1, a: 1}", "{_id: 1, a: 1}", true},
        // Same content, other field order: the bytes differ, so not a no-op.
        {"{a: 1, _id: 1}", "{_id: 1, a: 1}", "{_id: 1, a: 1}", false},
        {"{a: 2, _id: 2}", "{a: 1}", "{a: 2, _id: 2}", false},
        {"{}", "{_id: 1, a: 1}", "{_id: 1}", false},
        {"{a: {b: 1}}", "{a: [1], _id: 3}", "{_id: 3, a: {b: 1}}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.replacement) + " on " + c.input);
        const BSONObj holder = replacementHolder(fromjson(c.replacement));
        ModifierObjectReplace mod;
        bool positional = true;
        ASSERT_TRUE(mod.init(holder.firstElement(), ModifierInterface::Options(), &positional)
                        .isOK());
        EXPECT_FALSE(positional);
        const ModifierRun run = runModifier(mod, fromjson(c.input));
        ASSERT_TRUE(run.prepareStatus.isOK()) << run.prepareStatus.toString();
        ASSERT_TRUE(run.applyStatus.isOK()) << run.applyStatus.toString();
        ASSERT_TRUE(run.logStatus.isOK()) << run.logStatus.toString();
        EXPECT_TRUE(run.result.binaryEqual(fromjson(c.expected))) << run.result.toString();
        // The oplog form is the replacement itself, without the kept _id.
        EXPECT_TRUE(run.logEntry.binaryEqual(fromjson(c.replacement))) << run.logEntry.toString();
        EXPECT_EQ(c.noOp, run.execInfo.noOp);
        EXPECT_EQ(nullptr, run.execInfo.fieldRef[0]);
        EXPECT_EQ(UpdateContext::ANY_CONTEXT, run.execInfo.context);
    }
}

TEST(ModifierObjectReplaceTest, RefusesAChangedId) {
    const BSONObj holder = replacementHolder(fromjson("{_id: 2, a: 1}"));
    ModifierObjectReplace mod;
    ASSERT_TRUE(mod.init(holder.firstElement(), ModifierInterface::Options()).isOK());
    const ModifierRun run = runModifier(mod, fromjson("{_id: 1, a: 1}"));
    ASSERT_TRUE(run.prepareStatus.isOK());
    EXPECT_EQ(ErrorCode::ImmutableField, run.applyStatus.code());
    EXPECT_EQ("The _id field cannot be changed from {_id: 1} to {_id: 2}.",
              run.applyStatus.reason());
}

TEST(ModifierObjectReplaceTest, InitRefusesAnythingButADocument) {
    struct Case {
        const char* modExpr;
        const char* typeNumber;
    } cases[] = {{"{dummy: NumberInt(3)}", "16"}, {"{dummy: 'x'}", "2"}, {"{dummy: [1]}", "4"}};
    for (const Case& c : cases) {
        modifier_test::expectInitFails(
            *std::make_unique<ModifierObjectReplace>(), c.modExpr, ErrorCode::BadValue,
            std::string("Document replacement expects a complete document but the type "
                        "supplied was ") +
                c.typeNumber);
    }
}

TEST(ModifierObjectReplaceTest, FillsEmptyTopLevelTimestampsInItsOwnCopy) {
    const BSONObj replacement =
        fromjson("{t: Timestamp(0, 0), _id: Timestamp(0, 0), n: {u: Timestamp(0, 0)}, "
                 "k: Timestamp(5, 1)}");
    const BSONObj holder = replacementHolder(replacement);
    const std::string originalBytes(holder.bytes(), holder.objsize());

    ModifierObjectReplace mod;
    ASSERT_TRUE(mod.init(holder.firstElement(), ModifierInterface::Options()).isOK());
    EXPECT_EQ(originalBytes, std::string(holder.bytes(), holder.objsize()));

    const ModifierRun run = runModifier(mod, fromjson("{}"));
    ASSERT_TRUE(run.applyStatus.isOK());
    const BSONObj result = run.result;
    EXPECT_NE(0u, stampOf(result.getField("t")));
    EXPECT_EQ(0u, stampOf(result.getField("_id")));
    EXPECT_EQ(0u, stampOf(result.getField("n").embeddedObject().getField("u")));
    EXPECT_EQ(stampOf(replacement.getField("k")), stampOf(result.getField("k")));
    EXPECT_TRUE(run.logEntry.binaryEqual(result)) << run.logEntry.toString();
}

}  // namespace
}  // namespace telvo
