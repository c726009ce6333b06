// Tables of cases for the array modifier tests: each case is an update's
// operator sub-document, a document and the outcome, run through a fresh
// modifier the way the update driver does. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/ops/modifier_test_support.h"

namespace telvo::array_modifier_test {

// A change that succeeds; the documents are relaxed JSON.
struct ApplyCase {
    const char* update;  // such as {a: {$each: [1]}}
    const char* doc;
    bool noOp;
    const char* expectedDoc;
    const char* expectedLog;
};

// A failure of init (inInit) or of prepare; a null reason checks only the code.
struct FailureCase {
    const char* update;
    const char* doc;
    bool inInit;
    ErrorCode::Error code;
    const char* reason;
};

template <class Modifier, class... ModeArgs>
void expectApplied(const std::vector<ApplyCase>& cases, ModeArgs... modeArgs) {
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(std::string(c.update) + " on " + c.doc);
        Modifier modifier(modeArgs...);
        const BSONObj update = fromjson(c.update);
        const Status initStatus = modifier.init(update.firstElement(), {});
        ASSERT_TRUE(initStatus.isOK()) << initStatus.toString();
        const modifier_test::ModifierRun run =
            modifier_test::runModifier(modifier, fromjson(c.doc));
        ASSERT_TRUE(run.prepareStatus.isOK()) << run.prepareStatus.toString();
        EXPECT_EQ(run.execInfo.noOp, c.noOp);
        ASSERT_TRUE(run.applyStatus.isOK()) << run.applyStatus.toString();
        EXPECT_EQ(run.result.toString(), fromjson(c.expectedDoc).toString());
        ASSERT_TRUE(run.logStatus.isOK()) << run.logStatus.toString();
        EXPECT_EQ(run.logEntry.toString(), fromjson(c.expectedLog).toString());
    }
}

template <class Modifier, class... ModeArgs>
void expectFailures(const std::vector<FailureCase>& cases, ModeArgs... modeArgs) {
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.update) + " on " + c.doc);
        Modifier modifier(modeArgs...);
        const BSONObj update = fromjson(c.update);
        const Status initStatus = modifier.init(update.firstElement(), {});
        if (!c.inInit) {
            ASSERT_TRUE(initStatus.isOK()) << initStatus.toString();
        }
        const Status status =
            c.inInit ? initStatus
                     : modifier_test::runModifier(modifier, fromjson(c.doc)).prepareStatus;
        EXPECT_EQ(status.code(), c.code);
        if (c.reason) {
            EXPECT_EQ(status.reason(), c.reason);
        }
    }
}

}  // namespace telvo::array_modifier_test
