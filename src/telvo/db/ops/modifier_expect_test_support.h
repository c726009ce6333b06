// Test support for the update modifiers: the expectations the modifier tests
// share, each over one modifier run (modifier_test_support.h). JSON texts are
// read with fromjson; documents are compared byte for byte, so number types
// count. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"
#include "telvo/db/ops/modifier_interface.h"
#include "telvo/db/ops/modifier_test_support.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/status.h"

namespace telvo::modifier_test {

// init with the one field of the document modExprHolder, which must outlive
// the modifier.
inline Status initModifier(ModifierInterface& modifier, const BSONObj& modExprHolder,
                           bool* positional = nullptr) {
    return modifier.init(modExprHolder.firstElement(), ModifierInterface::Options(), positional);
}

inline void expectInitFails(ModifierInterface& modifier, const char* modExpr,
                            ErrorCode::Error code, const std::string& reason) {
    SCOPED_TRACE(modExpr);
    const BSONObj modExprHolder = fromjson(modExpr);
    const Status status = initModifier(modifier, modExprHolder);
    EXPECT_EQ(status.code(), code);
    EXPECT_EQ(status.reason(), reason);
}

// Inits with modExpr, runs over input and expects the resulting document, the
// oplog entry, the no-op flag and the one changed path.
inline void expectApplied(ModifierInterface& modifier, const char* modExpr, const char* input,
                          const char* expectedDoc, const char* expectedLog, bool noOp,
                          StringData matchedField = StringData()) {
    SCOPED_TRACE(std::string(modExpr) + " on " + input);
    const BSONObj modExprHolder = fromjson(modExpr);
    ASSERT_TRUE(initModifier(modifier, modExprHolder).isOK());
    const ModifierRun run = runModifier(modifier, fromjson(input), matchedField);
    ASSERT_TRUE(run.prepareStatus.isOK()) << run.prepareStatus.toString();
    ASSERT_TRUE(run.applyStatus.isOK()) << run.applyStatus.toString();
    ASSERT_TRUE(run.logStatus.isOK()) << run.logStatus.toString();
    EXPECT_TRUE(run.result.binaryEqual(fromjson(expectedDoc))) << run.result.toString();
    EXPECT_TRUE(run.logEntry.binaryEqual(fromjson(expectedLog))) << run.logEntry.toString();
    EXPECT_EQ(run.execInfo.noOp, noOp);
    EXPECT_NE(run.execInfo.fieldRef[0], nullptr);
    EXPECT_EQ(run.execInfo.fieldRef[1], nullptr);
}

// Inits with modExpr and expects prepare over input to fail with code and
// reason, leaving the document as it was.
inline void expectPrepareFails(ModifierInterface& modifier, const char* modExpr,
                               const char* input, ErrorCode::Error code,
                               const std::string& reason) {
    SCOPED_TRACE(std::string(modExpr) + " on " + input);
    const BSONObj modExprHolder = fromjson(modExpr);
    const BSONObj inputDoc = fromjson(input);
    ASSERT_TRUE(initModifier(modifier, modExprHolder).isOK());
    const ModifierRun run = runModifier(modifier, inputDoc);
    EXPECT_EQ(run.prepareStatus.code(), code);
    EXPECT_EQ(run.prepareStatus.reason(), reason);
    EXPECT_TRUE(run.result.binaryEqual(inputDoc)) << run.result.toString();
}

}  // namespace telvo::modifier_test
