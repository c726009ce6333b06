#include "telvo/db/commands/distinct.h"

#include <gtest/gtest.h>

#include <random>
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
    DistinctValueSet seen;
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

// The values every document's key reaches, collected document by document
// and kept in first-met order: the plain road.
BSONObj plainDistinct(const std::vector<BSONObj>& docs, const std::string& key) {
    BSONElementSet seen;
    BSONArrayBuilder values;
    for (const BSONObj& doc : docs) {
        BSONElementSet inDocument;
        doc.getFieldsDotted(key, inDocument);
        for (const BSONElement& value : inDocument) {
            if (seen.insert(value).second)
                values.append(value);
        }
    }
    return values.arr();
}

// Over generated documents (values rising, falling and repeating, arrays,
// sub-documents, missing keys and a field named with the dotted key
// itself) the gathering answers as the plain road.
TEST(DistinctValuesTest, GeneratedDocumentsGatherAsThePlainRoad) {
    std::mt19937 random(20261217);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 300; ++round) {
        std::vector<BSONObj> docs;
        int next = pick(0, 20);
        for (int i = pick(0, 40); i > 0; --i) {
            next += pick(0, 3) == 0 ? -pick(0, 5) : pick(0, 2);
            BSONObjBuilder doc;
            switch (pick(0, 6)) {
                case 0:
                    break;
                case 1:
                    doc.appendArray("a", BSONArrayBuilder().append(next).append(next - 1).arr());
                    break;
                case 2:
                    doc.append("a", BSONObjBuilder().append("b", next).obj());
                    break;
                case 3:
                    doc.append("a.b", next);
                    break;
                case 4:
                    doc.appendArray("a", BSONArrayBuilder().append(BSONObjBuilder().append("b", next).obj()).arr());
                    break;
                default:
                    doc.append("a", next);
            }
            docs.push_back(doc.obj());
        }
        for (const std::string key : {"a", "a.b"}) {
            SCOPED_TRACE("round " + std::to_string(round) + " key " + key);
            const GatherResult result = gather(docs, Runner::RUNNER_EOF, key);
            ASSERT_TRUE(result.status.isOK());
            ASSERT_TRUE(unittest::sameDocument(plainDistinct(docs, key), result.values))
                << result.values.toString();
        }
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
    DistinctValueSet seen;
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
