#include "telvo/db/runner/count.h"

#include <exception>
#include <limits>
#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The command's "hint" as the planner takes it: {$hint: name} for a string,
// nothing for any other form.
BSONObj hintDocument(const BSONObj& cmd) {
    const BSONElement hint = cmd.getField("hint");
    if (hint.type() != String || hint.valuestrsize() <= 1)
        return BSONObj();
    return BSONObjBuilder().append("$hint", hint.str()).obj();
}

// |value|, with the one value whose absolute value has no 64-bit form taken
// as the largest one.
long long absoluteValue(long long value) {
    if (value == std::numeric_limits<long long>::min())
        return std::numeric_limits<long long>::max();
    return value < 0 ? -value : value;
}

}  // namespace

long long applySkipAndLimit(long long count, const BSONObj& cmd) {
    const BSONElement skip = cmd.getField("skip");
    if (skip.isNumber()) {
        // A negative skip is refused by the callers; should one arrive, the
        // subtraction saturates rather than overflowing.
        long long remaining = 0;
        if (__builtin_sub_overflow(count, skip.numberLong(), &remaining))
            remaining = std::numeric_limits<long long>::max();
        count = remaining < 0 ? 0 : remaining;
    }
    const BSONElement limit = cmd.getField("limit");
    if (limit.isNumber()) {
        const long long cap = absoluteValue(limit.numberLong());
        if (cap != 0 && cap < count)
            count = cap;
    }
    return count;
}

long long runCount(const std::string& ns, const BSONObj& cmd, std::string& errmsg, int& errCode) {
    Client::Context context(ns);
    Collection* collection = context.db()->getCollection(ns);
    if (!collection) {
        errmsg = "ns missing";
        return -1;
    }

    const BSONObj query = cmd.getObjectField("query");
    if (query.isEmpty())
        return applySkipAndLimit(collection->numRecords(), cmd);

    Runner* rawRunner = nullptr;
    uassertStatusOK(getRunnerForCount(collection, query, hintDocument(cmd), &rawRunner));
    const std::unique_ptr<Runner> runner(rawRunner);

    try {
        ScopedRunnerRegistration registration(runner.get());
        runner->setYieldPolicy(Runner::YIELD_AUTO);
        long long count = 0;
        const Runner::RunnerState state = runner->countToEnd(&count);
        // A runner killed by a drop, or one whose plan failed, has seen only
        // part of the collection: its count is no answer.
        if (state != Runner::RUNNER_EOF) {
            errmsg = "count failed: the query ended in " + Runner::statestr(state);
            errCode = ErrorCode::InternalError;
        } else {
            return applySkipAndLimit(count, cmd);
        }
    } catch (const DBException& e) {
        errmsg = e.toString();
        errCode = e.getCode();
    } catch (const std::exception& e) {
        errmsg = e.what();
        errCode = 0;
    }
    log() << "Count with ns: " << ns << " and query: " << query.toString()
          << " failed with exception: " << errmsg << " code: " << errCode;
    return -2;
}

}  // namespace telvo
