#include "telvo/db/commands/distinct.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/catalog/stub_runner_test_support.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

// A runner that hands out its documents, then ends the way it was told.
class ScriptedDistinctRunner : public unittest::StubRunner {
public:
    ScriptedDistinctRunner(std::vector<BSONObj> docs, RunnerState end)
        : StubRunner("test.c"), _docs(std::move(docs)), _end(end) {}

    RunnerState getNext(BSONObj* objOut, DiskLoc*) override {
        if (_next < _docs.size()) {
            *objOut = _docs[_next++];
            return RUNNER_ADVANCED;
        }
        if (_end == RUNNER_ERROR)
            *objOut = fromjson("{error: 'stage failed'}");
        return _end;
    }
    bool isEOF() override {
        return _next >= _docs.size();
    }

private:
    std::vector<BSONObj> _docs;
    RunnerState _end;
    std::size_t _next = 0;
};

struct GatherResult {
    Status status;
    BSONObj values;
};

GatherResult gather(std::vector<BSONObj> docs, Runner::RunnerState end, const std::string& key = "a") {
    ScriptedDistinctRunner runner(std::move(docs), end);
    BufBuilder buffer(kDistinctValuesBufferBytes);
    BSONArrayBuilder values(buffer);
    BSONElementSet seen;
    const Status status = gatherDistinctValues(&runner, key, buffer, values, &seen);
    values.done();
    return {status, BSONObj(buffer.buf()).getOwned()};
}

TEST(DistinctValuesTest, FirstMetOrderAcrossDocumentsAscendingWithinOne) {
    const GatherResult result = gather(
        {fromjson("{a: [3, 1, 3]}"), fromjson("{a: 2}"), fromjson("{a: 1.0}"), fromjson("{b: 1}")}, Runner::RUNNER_EOF);
    ASSERT_TRUE(result.status.isOK());
    BSONArrayBuilder expected;
    expected.append(1).append(3).append(2);
    EXPECT_TRUE(unittest::sameDocument(expected.arr(), result.values));

    const GatherResult dotted = gather({fromjson("{a: [{b: 1}, {b: 2}]}")}, Runner::RUNNER_EOF, "a.b");
    BSONArrayBuilder expectedDotted;
    expectedDotted.append(1).append(2);
    EXPECT_TRUE(unittest::sameDocument(expectedDotted.arr(), dotted.values));
}

// A runner that dies or fails before its end leaves the values incomplete;
// they are no answer.
TEST(DistinctValuesTest, ARunnerStoppedEarlyFailsTheGathering) {
    for (const Runner::RunnerState end : {Runner::RUNNER_DEAD, Runner::RUNNER_ERROR}) {
        const GatherResult result = gather({fromjson("{a: 1}")}, end);
        EXPECT_FALSE(result.status.isOK()) << Runner::statestr(end);
    }
}

TEST(DistinctValuesTest, ValuesPastTheCapAreRefused) {
    const std::string big(1024 * 1024, 'x');
    std::vector<BSONObj> docs;
    for (int i = 0; i < 17; ++i) {
        BSONObjBuilder doc;
        doc.append("a", big + std::to_string(i));
        docs.push_back(doc.obj());
    }
    ScriptedDistinctRunner runner(docs, Runner::RUNNER_EOF);
    BufBuilder buffer(kDistinctValuesBufferBytes);
    const char* const start = buffer.buf();
    BSONArrayBuilder values(buffer);
    BSONElementSet seen;
    try {
        gatherDistinctValues(&runner, "a", buffer, values, &seen);
        ADD_FAILURE() << "no refusal";
    } catch (const DBException& e) {
        EXPECT_EQ(17217, e.getCode());
    }
    EXPECT_EQ(start, buffer.buf());
}

}  // namespace
}  // namespace telvo
