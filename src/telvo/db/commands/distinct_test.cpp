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
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/get_runner.h"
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

class DistinctThroughIndexTest : public unittest::StageCollectionTest {};

// Generated collections (numbers of three types with equal values among
// them, strings, booleans, null and sub-documents, many repeated, some
// documents deleted) under an index on the field, of either direction or
// with a second field, queried with and without a range: the values read
// through the index are the values a plain walk of the remaining documents
// finds, each once, and the index is what answers.
TEST_F(DistinctThroughIndexTest, GeneratedCollectionsAnswerAsThePlainWalk) {
    std::mt19937 random(20261219);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const std::vector<BSONObj> keyPatterns = {fromjson("{a: 1}"), fromjson("{a: -1}"), fromjson("{a: 1, b: 1}")};
    const std::vector<std::string> queries = {"{}", "{a: {$gte: 3}}"};
    for (int round = 0; round < 60; ++round) {
        const BSONObj& keyPattern = keyPatterns[round % keyPatterns.size()];
        const std::string& query = queries[(round / keyPatterns.size()) % queries.size()];
        SCOPED_TRACE("round " + std::to_string(round) + " index " + keyPattern.toString() + " query " + query);
        addIndex(keyPattern);
        std::vector<std::pair<BSONObj, DiskLoc>> docs;
        for (int i = pick(0, 300); i > 0; --i) {
            BSONObjBuilder doc;
            doc.append("_id", static_cast<int>(docs.size()));
            const int value = pick(0, 40);
            switch (pick(0, 7)) {
                case 0: doc.append("a", static_cast<long long>(value)); break;
                case 1: doc.append("a", value + (pick(0, 1) == 1 ? 0.5 : 0.0)); break;
                case 2: doc.append("a", "s" + std::to_string(value)); break;
                case 3: doc.append("a", value % 2 == 0); break;
                case 4: doc.appendNull("a"); break;
                case 5: doc.append("a", BSONObjBuilder().append("c", value % 5).obj()); break;
                default: doc.append("a", value);
            }
            doc.append("b", pick(0, 3));
            const BSONObj made = doc.obj();
            docs.emplace_back(made, insert(made));
        }
        std::vector<BSONObj> remaining;
        for (const auto& [doc, loc] : docs) {
            if (pick(0, 5) == 0)
                collection()->deleteDocument(loc);
            else
                remaining.push_back(doc);
        }
        const BSONObj queryObj = fromjson(query);
        std::vector<BSONObj> matching;
        for (const BSONObj& doc : remaining) {
            const BSONElement a = doc.getField("a");
            if (queryObj.isEmpty() || (a.isNumber() && a.numberDouble() >= 3))
                matching.push_back(doc);
        }

        Runner* raw = nullptr;
        ASSERT_TRUE(getRunnerForDistinct(collection(), queryObj, "a", &raw).isOK());
        const std::unique_ptr<Runner> runner(raw);
        BufBuilder buffer(kDistinctValuesBufferBytes);
        BSONArrayBuilder values(buffer);
        DistinctValueSet seen;
        ASSERT_TRUE(gatherDistinctValues(runner.get(), "a", buffer, values, &seen).isOK());
        values.done();
        const BSONObj answered = BSONObj(buffer.buf()).getOwned();
        PlanInfo* rawInfo = nullptr;
        ASSERT_TRUE(runner->getInfo(nullptr, &rawInfo).isOK());
        const std::unique_ptr<PlanInfo> info(rawInfo);
        EXPECT_NE(info->planSummary.find("DISTINCT"), std::string::npos) << info->planSummary;

        // The index answers in its own order, the walk in first-met order:
        // compared as sets, each value once.
        BSONElementSet answeredSet;
        int answeredCount = 0;
        for (BSONObjIterator it(answered); it.hasMore(); ++answeredCount)
            answeredSet.insert(it.next());
        const BSONObj expected = plainDistinct(matching, "a");
        BSONElementSet expectedSet;
        for (BSONObjIterator it(expected); it.hasMore();)
            expectedSet.insert(it.next());
        EXPECT_EQ(answeredCount, static_cast<int>(answeredSet.size())) << answered.toString();
        bool same = answeredSet.size() == expectedSet.size();
        for (auto left = answeredSet.begin(), right = expectedSet.begin(); same && left != answeredSet.end();
             ++left, ++right)
            same = left->woCompare(*right, false) == 0;
        EXPECT_TRUE(same) << "answered " << answered.toString() << "\nexpected " << expected.toString();
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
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
