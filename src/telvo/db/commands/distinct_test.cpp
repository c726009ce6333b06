#include "telvo/db/commands/distinct.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/stub_runner_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

// A runner that hands out its documents, then ends the way it was told.
class ScriptedDistinctRunner : public unittest::StubRunner {
public:
    // eachValueOnce: what givesEachValueOnce answers, which the caller's
    // documents must bear out.
    ScriptedDistinctRunner(std::vector<BSONObj> docs, RunnerState end, bool eachValueOnce = false)
        : StubRunner("test.c"), _docs(std::move(docs)), _end(end), _eachValueOnce(eachValueOnce) {}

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
    bool givesEachValueOnce(StringData) override {
        return _eachValueOnce;
    }

private:
    std::vector<BSONObj> _docs;
    RunnerState _end;
    bool _eachValueOnce;
    std::size_t _next = 0;
};

struct GatherResult {
    Status status;
    BSONObj values;
};

GatherResult gather(std::vector<BSONObj> docs, Runner::RunnerState end, const std::string& key = "a",
                    bool eachValueOnce = false) {
    ScriptedDistinctRunner runner(std::move(docs), end, eachValueOnce);
    BufBuilder buffer(kDistinctValuesBufferBytes);
    BSONArrayBuilder values(buffer);
    DistinctValueSet seen;
    const Status status = gatherDistinctValues(&runner, key, buffer, 0, values, &seen);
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

// Over generated documents whose whole values of the key (numbers of three
// types, strings, sub-documents, arrays) are each met once, and whose
// arrays hold values met before or after them, a runner that gives each
// value once is gathered as the plain road, with and without a look at the
// set of values kept.
TEST(DistinctValuesTest, ValuesGivenOnceEachGatherAsThePlainRoad) {
    std::mt19937 random(20261221);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 120; ++round) {
        std::vector<BSONObj> docs;
        const int count = pick(0, 12);
        for (int next = 0; next < count; ++next) {
            BSONObjBuilder doc;
            switch (pick(0, 7)) {
                case 0: break;
                case 1: doc.append("a", static_cast<long long>(next)); break;
                case 2: doc.append("a", next + (next % 2 == 0 ? 0.0 : 0.5)); break;
                case 3: doc.append("a", "s" + std::to_string(next)); break;
                case 4: doc.append("a", BSONObjBuilder().append("b", next).obj()); break;
                case 5:
                    // Unlike every other whole value; its elements may repeat
                    // values whole elsewhere.
                    doc.appendArray("a", BSONArrayBuilder().append(next).append(pick(0, count)).arr());
                    break;
                default: doc.append("a", next);
            }
            docs.push_back(doc.obj());
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const GatherResult once = gather(docs, Runner::RUNNER_EOF, "a", true);
        ASSERT_TRUE(once.status.isOK());
        EXPECT_TRUE(unittest::sameDocument(plainDistinct(docs, "a"), once.values)) << once.values.toString();
        EXPECT_TRUE(once.values.binaryEqual(gather(docs, Runner::RUNNER_EOF, "a").values));
    }
}

// A runner that hands out its inner runner's results by getNext alone, so
// that values are read from the documents getNext gives: the plain road.
class GetNextOnlyRunner : public unittest::StubRunner {
public:
    explicit GetNextOnlyRunner(Runner* inner) : StubRunner(inner->ns()), _inner(inner) {}

    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override {
        return _inner->getNext(objOut, dlOut);
    }
    bool isEOF() override {
        return _inner->isEOF();
    }

private:
    Runner* const _inner;
};

class DistinctThroughIndexTest : public unittest::StageCollectionTest {
protected:
    struct Answer {
        BSONObj values;
        std::string planSummary;
        // The runner's explain counts: n, nscanned, nscannedObjects.
        BSONObj counts;
        // Runner::givesEachValueOnce of the key, asked before the first result.
        bool eachValueOnce = false;
    };

    // distinct of key under query over the collection as it stands, by
    // whichever road the runner for distinct picks; getNextOnly reads its
    // results by getNext alone.
    Answer distinctBy(const BSONObj& query, const std::string& key, bool getNextOnly) {
        Runner* raw = nullptr;
        EXPECT_TRUE(getRunnerForDistinct(collection(), query, key, &raw).isOK());
        const std::unique_ptr<Runner> runner(raw);
        GetNextOnlyRunner plain(runner.get());
        const bool eachValueOnce = runner->givesEachValueOnce(key);
        BufBuilder buffer(kDistinctValuesBufferBytes);
        BSONArrayBuilder values(buffer);
        DistinctValueSet seen;
        EXPECT_TRUE(
            gatherDistinctValues(getNextOnly ? static_cast<Runner*>(&plain) : runner.get(), key, buffer, 0, values, &seen)
                .isOK());
        values.done();
        Answer answer{BSONObj(buffer.buf()).getOwned(), std::string(), BSONObj(), eachValueOnce};
        PlanInfo* rawInfo = nullptr;
        TypeExplain* rawExplain = nullptr;
        EXPECT_TRUE(runner->getInfo(&rawExplain, nullptr).isOK());
        EXPECT_TRUE(runner->getInfo(nullptr, &rawInfo).isOK());
        const std::unique_ptr<TypeExplain> explain(rawExplain);
        const std::unique_ptr<PlanInfo> info(rawInfo);
        if (info)
            answer.planSummary = info->planSummary;
        if (explain) {
            answer.counts = BSONObjBuilder()
                                .append("n", explain->getN())
                                .append("nscanned", explain->getNScanned())
                                .append("nscannedObjects", explain->getNScannedObjects())
                                .obj();
        }
        return answer;
    }

    // As distinctBy, by the road the command takes, after checking that
    // reading the results by getNext alone gives the same values in the same
    // order, and the same counts.
    Answer distinct(const BSONObj& query, const std::string& key) {
        const Answer answer = distinctBy(query, key, false);
        const Answer plain = distinctBy(query, key, true);
        EXPECT_TRUE(answer.values.binaryEqual(plain.values))
            << "through " << answer.planSummary << ": " << answer.values.toString()
            << "\nby getNext alone: " << plain.values.toString();
        EXPECT_TRUE(answer.counts.binaryEqual(plain.counts))
            << answer.counts.toString() << " by getNext alone " << plain.counts.toString();
        EXPECT_EQ(answer.planSummary, plain.planSummary);
        return answer;
    }
};

// One generated value for a distinct key: numbers of three types with equal
// values among them, strings, booleans, sub-documents, nothing at all (the
// field left out) and, when drawn, null and arrays. Appends it as name to
// doc.
void appendGeneratedValue(BSONObjBuilder& doc, StringData name, int value, int kind, bool nulls, bool arrays) {
    switch (kind) {
        case 0: doc.append(name, static_cast<long long>(value)); break;
        case 1: doc.append(name, value + (value % 3 == 0 ? 0.5 : 0.0)); break;
        case 2: {
            // Strings order by their bytes: capitals before small letters,
            // and a two-byte letter after both.
            static const char* const kPrefixes[] = {"s", "S", "\xc3\xa9"};
            doc.append(name, kPrefixes[value % 3] + std::to_string(value));
            break;
        }
        case 3: doc.append(name, value % 2 == 0); break;
        case 4:
            if (nulls) {
                doc.appendNull(name);
                break;
            }
            [[fallthrough]];
        case 5: doc.append(name, BSONObjBuilder().append("c", value % 5).obj()); break;
        case 6: break;
        case 7:
            if (arrays) {
                doc.appendArray(name, BSONArrayBuilder().append(value).append(value % 4).arr());
                break;
            }
            [[fallthrough]];
        default: doc.append(name, value);
    }
}

// Generated collections (the values above, many repeated, some documents
// deleted; for a dotted key the parent also missing, null, a number or a
// document without the field) queried with and without a range, or with a
// set of values that holds null and a condition on a second field: the
// values read through an index on the key (of either direction, with a
// second field, sparse, or hashed) are the values the collection scan
// answers without it, each once. The distinct scan answers whenever the
// query is empty and the index a B-tree that is not multikey. A longer run,
// over more collections, is asked for by TELVO_LONG_DIFFERENTIAL.
TEST_F(DistinctThroughIndexTest, GeneratedCollectionsAnswerAsTheCollectionScan) {
    const int passes = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 30 : 1;
    std::mt19937 random(20261219);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // A hashed index keys no values of the field, and holds no arrays.
    struct IndexCase {
        const char* keyPattern;
        const char* extraSpec;
        bool btree;
    };
    const std::vector<IndexCase> indexes = {
        {"{a: 1}", "{}", true},      {"{a: -1}", "{}", true},           {"{a: 1, b: 1}", "{}", true},
        {"{a: 1}", "{sparse: true}", true}, {"{'a.b': 1}", "{}", true}, {"{'a.b': -1, b: 1}", "{}", true},
        {"{'a.b': 1}", "{sparse: true}", true}, {"{a: 'hashed'}", "{}", false}};
    const std::vector<std::string> conditions = {"", "{$gte: 3}", "{$lte: 'z'}"};
    constexpr int kRounds = 2 * 8 * 3 * 3;
    for (int drawn = 0; drawn < passes * kRounds; ++drawn) {
        // Each pass draws every shape of case again, over new collections.
        const int round = drawn % kRounds;
        const IndexCase& index = indexes[round % indexes.size()];
        const BSONObj keyPattern = fromjson(index.keyPattern);
        const std::string key = keyPattern.firstElement().fieldName();
        const std::string& condition = conditions[(round / indexes.size()) % conditions.size()];
        const int queryKind = (round / (indexes.size() * conditions.size())) % 3;
        BSONObj query;
        if (queryKind == 1 && !condition.empty())
            query = fromjson("{'" + key + "': " + condition + "}");
        else if (queryKind == 2)
            query = fromjson("{'" + key + "': {$in: [null, 3, 's3', 5.5]}, b: {$gte: 2}}");
        const bool nulls = (round / indexes.size()) % 2 == 0;
        const bool arrays = index.btree && round >= kRounds / 2 && round % 5 == 0;
        SCOPED_TRACE("round " + std::to_string(drawn) + " index " + keyPattern.toString() + " " +
                     index.extraSpec + " query " + query.toString() + (nulls ? " with nulls" : "") +
                     (arrays ? " with arrays" : ""));

        std::vector<DiskLoc> locs;
        for (int i = pick(0, 300); i > 0; --i) {
            BSONObjBuilder doc;
            doc.append("_id", static_cast<int>(locs.size()));
            const int value = pick(0, 40);
            const int kind = pick(0, 9);
            if (key == "a") {
                appendGeneratedValue(doc, "a", value, kind, nulls, arrays);
            } else {
                switch (pick(0, 5)) {
                    case 0: break;
                    case 1:
                        if (nulls)
                            doc.appendNull("a");
                        break;
                    case 2: doc.append("a", value); break;
                    case 3: doc.append("a", BSONObjBuilder().append("c", value).obj()); break;
                    default: {
                        BSONObjBuilder parent(doc.subobjStart("a"));
                        appendGeneratedValue(parent, "b", value, kind, nulls, arrays);
                        parent.done();
                    }
                }
            }
            if (pick(0, 4) != 0)
                doc.append("b", pick(0, 3));
            locs.push_back(insert(doc.obj()));
        }
        for (const DiskLoc& loc : locs) {
            if (pick(0, 5) == 0)
                collection()->deleteDocument(loc);
        }

        const Answer scanned = distinct(query, key);
        EXPECT_EQ(scanned.planSummary.find("DISTINCT"), std::string::npos) << scanned.planSummary;
        addIndex(keyPattern, fromjson(index.extraSpec));
        const Answer indexed = distinct(query, key);
        if (query.isEmpty()) {
            const Answer ids = distinct(BSONObj(), "_id");
            EXPECT_NE(ids.planSummary.find("DISTINCT"), std::string::npos) << ids.planSummary;
        }
        const bool multikey =
            collection()->getIndexCatalog()->isMultikey(collection()->getIndexCatalog()->findIndexByKeyPattern(keyPattern));
        if (query.isEmpty() && index.btree && !multikey) {
            EXPECT_NE(indexed.planSummary.find("DISTINCT"), std::string::npos) << indexed.planSummary;
            // Its values are read from the keys for a top-level field.
            EXPECT_EQ(key.find('.') == std::string::npos, indexed.eachValueOnce);
        }
        EXPECT_FALSE(scanned.eachValueOnce);

        // The index answers in its own order, the scan in first-met order:
        // compared as sets, each value once.
        BSONElementSet indexedSet;
        int indexedCount = 0;
        for (BSONObjIterator it(indexed.values); it.hasMore(); ++indexedCount)
            indexedSet.insert(it.next());
        BSONElementSet scannedSet;
        for (BSONObjIterator it(scanned.values); it.hasMore();)
            scannedSet.insert(it.next());
        EXPECT_EQ(indexedCount, static_cast<int>(indexedSet.size())) << indexed.values.toString();
        bool same = indexedSet.size() == scannedSet.size();
        for (auto left = indexedSet.begin(), right = scannedSet.begin(); same && left != indexedSet.end();
             ++left, ++right)
            same = left->woCompare(*right, false) == 0;
        EXPECT_TRUE(same) << "through " << indexed.planSummary << ": " << indexed.values.toString()
                          << "\nwithout the index: " << scanned.values.toString();
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

// A sink that keeps each value it takes (owned, under its own name) and
// kills the runner once it holds killAfter of them, when killAfter is not 0.
class KeepingSink final : public Runner::FieldValueSink {
public:
    KeepingSink(Runner* runner, int killAfter) : _runner(runner), _killAfter(killAfter) {}
    void take(const BSONElement& value) override {
        keep(value);
    }
    void keep(const BSONElement& value) {
        const std::string name = std::to_string(count);
        if (value.eoo())
            kept.appendNull(name);
        else
            kept.appendAs(value, name);
        if (++count == _killAfter)
            _runner->kill();
    }

    BSONObjBuilder kept;
    int count = 0;

private:
    Runner* const _runner;
    const int _killAfter;
};

// Over generated collections of every kind of value a key holds (numbers of
// three types that compare equal, strings, sub-documents, nulls, missing
// fields), through an index on the field alone or with a second field, and
// killed after some values or not: forEachFieldValue, which works a
// distinct scan's values in a loop of its own, hands out the values, their
// order and types, and ends in the state that getNextFieldValue called
// value by value gives.
TEST_F(DistinctThroughIndexTest, ForEachFieldValueAnswersAsGetNextFieldValue) {
    std::mt19937 random(20261221);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const std::vector<const char*> keyPatterns = {"{a: 1}", "{a: -1, b: 1}"};
    for (int round = 0; round < 4; ++round) {
        const BSONObj keyPattern = fromjson(keyPatterns[round % keyPatterns.size()]);
        const int killAfter = round < 2 ? 0 : 3;
        SCOPED_TRACE("round " + std::to_string(round) + " index " + keyPattern.toString());
        for (int i = 0; i < 60; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            appendGeneratedValue(doc, "a", pick(0, 12), pick(0, 9), true, false);
            doc.append("b", pick(0, 3));
            insert(doc.obj());
        }
        addIndex(keyPattern);
        const auto runnerFor = [&] {
            Runner* raw = nullptr;
            EXPECT_TRUE(getRunnerForDistinct(collection(), BSONObj(), "a", &raw).isOK());
            return std::unique_ptr<Runner>(raw);
        };
        const std::unique_ptr<Runner> looped = runnerFor();
        ASSERT_TRUE(looped->givesEachValueOnce("a"));
        KeepingSink byLoop(looped.get(), killAfter);
        BSONObj obj;
        BSONElement value;
        Runner::RunnerState loopEnd;
        while ((loopEnd = looped->getNextFieldValue("a", &obj, &value)) == Runner::RUNNER_ADVANCED)
            byLoop.keep(value);
        const std::unique_ptr<Runner> worked = runnerFor();
        KeepingSink byForEach(worked.get(), killAfter);
        BSONObj workedObj;
        const Runner::RunnerState forEachEnd = worked->forEachFieldValue("a", &workedObj, byForEach);

        EXPECT_EQ(killAfter != 0 ? Runner::RUNNER_DEAD : Runner::RUNNER_EOF, loopEnd);
        EXPECT_EQ(loopEnd, forEachEnd);
        EXPECT_TRUE(workedObj.isEmpty());
        const BSONObj expected = byLoop.kept.obj();
        const BSONObj answered = byForEach.kept.obj();
        EXPECT_TRUE(answered.binaryEqual(expected)) << answered.toString() << "\nvalue by value: " << expected.toString();
        if (killAfter != 0)
            EXPECT_EQ(killAfter, byLoop.count);
        else
            EXPECT_GT(byLoop.count, 3);
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    }
}

// Seventeen values of a megabyte each outgrow the buffer: refused, from a
// runner that gives each value once (eachValueOnce) or not.
void expectValuesPastTheCapRefused(bool eachValueOnce) {
    const std::string big(1024 * 1024, 'x');
    std::vector<BSONObj> docs;
    for (int i = 0; i < 17; ++i) {
        BSONObjBuilder doc;
        doc.append("a", big + std::to_string(i));
        docs.push_back(doc.obj());
    }
    ScriptedDistinctRunner runner(docs, Runner::RUNNER_EOF, eachValueOnce);
    BufBuilder buffer(kDistinctValuesBufferBytes);
    const char* const start = buffer.buf();
    BSONArrayBuilder values(buffer);
    DistinctValueSet seen;
    try {
        gatherDistinctValues(&runner, "a", buffer, 0, values, &seen);
        ADD_FAILURE() << "no refusal";
    } catch (const DBException& e) {
        EXPECT_EQ(17217, e.getCode());
    }
    EXPECT_EQ(start, buffer.buf());
}

TEST(DistinctValuesTest, ValuesPastTheCapAreRefused) {
    expectValuesPastTheCapRefused(false);
}

TEST(DistinctValuesTest, ValuesGivenOnceEachPastTheCapAreRefused) {
    expectValuesPastTheCapRefused(true);
}

// The distinct command over collections with and without an index on the
// key, read through its reply: the reply's values are those the runner for
// distinct gathers on its own (values of several types, arrays under a
// multikey index, strings near the most the reply's values may take), its
// fields come in order (values, stats, ok), and values the cap refuses leave
// no values field in the reply, only the error and its code.
class DistinctCommandTest : public unittest::CommandTest {
protected:
    static constexpr const char* kNs = "test.c";

    // The values the runner for distinct gathers for key, into a buffer of
    // their own; nothing with the error's code when the cap refuses them.
    static GatherResult gatheredAlone(const std::string& key) {
        Client::ReadContext ctx(kNs);
        Runner* raw = nullptr;
        EXPECT_TRUE(getRunnerForDistinct(ctx.ctx().db()->getCollection(kNs), BSONObj(), key, &raw).isOK());
        const std::unique_ptr<Runner> runner(raw);
        BufBuilder buffer(kDistinctValuesBufferBytes);
        BSONArrayBuilder values(buffer);
        DistinctValueSet seen;
        try {
            const Status status = gatherDistinctValues(runner.get(), key, buffer, 0, values, &seen);
            values.done();
            return {status, BSONObj(buffer.buf()).getOwned()};
        } catch (const DBException& e) {
            return {Status(ErrorCode::InternalError, std::to_string(e.getCode())), BSONObj()};
        }
    }

    // The command's reply, after checking it against the values gathered
    // alone.
    BSONObj expectReplyAsGatheredAlone(const std::string& key) {
        const GatherResult alone = gatheredAlone(key);
        const BSONObj reply = run(BSONObjBuilder().append("distinct", "c").append("key", key).obj());
        expectReplyAs(reply, alone);
        return reply;
    }

    static void expectReplyAs(const BSONObj& reply, const GatherResult& alone) {
        if (!alone.status.isOK()) {
            ASSERT_EQ("17217", alone.status.reason());
            EXPECT_FALSE(reply.hasFieldNamed("values"));
            EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
            EXPECT_EQ("exception: distinct too big, 16mb cap", reply.getField("errmsg").str());
            EXPECT_EQ(17217, reply.getField("code").numberInt());
            return;
        }
        BSONObjIterator fields(reply);
        ASSERT_TRUE(fields.hasMore());
        const BSONElement values = fields.next();
        EXPECT_EQ(std::string("values"), values.fieldName());
        EXPECT_EQ(Array, values.type());
        EXPECT_TRUE(values.embeddedObject().binaryEqual(alone.values))
            << reply.toString().substr(0, 300) << "\nalone: " << alone.values.toString().substr(0, 300);
        ASSERT_TRUE(fields.hasMore());
        EXPECT_EQ(std::string("stats"), fields.next().fieldName());
        ASSERT_TRUE(fields.hasMore());
        EXPECT_EQ(std::string("ok"), fields.next().fieldName());
        EXPECT_FALSE(fields.hasMore());
    }

    void insert(const BSONObj& doc) {
        DBDirectClient client(DirectPrivilege::kSession);
        client.insert(kNs, doc);
    }

    void dropCollection() {
        run("{drop: 'c'}");
    }
};

TEST_F(DistinctCommandTest, GeneratedCollectionsAnswerTheValuesGatheredAlone) {
    std::mt19937 random(20261221);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // No index, an index on the key (multikey when arrays are drawn), and a
    // descending one.
    const char* const indexes[] = {nullptr, "{a: 1}", "{a: -1}"};
    for (const char* index : indexes) {
        for (const bool arrays : {false, true}) {
            SCOPED_TRACE(std::string(index ? index : "no index") + (arrays ? ", arrays" : ""));
            dropCollection();
            if (index) {
                ASSERT_EQ(1.0, run(fromjson("{createIndexes: 'c', indexes: [{key: " + std::string(index) + ", name: 'a'}]}"))
                                   .getField("ok")
                                   .numberDouble());
            }
            const int documents = pick(50, 400);
            for (int i = 0; i < documents; ++i) {
                BSONObjBuilder doc;
                doc.append("_id", i);
                appendGeneratedValue(doc, "a", pick(0, 60), pick(0, 8), true, arrays);
                insert(doc.obj());
            }
            expectReplyAsGatheredAlone("a");
        }
    }
}

// Sixteen strings whose last one brings the values within a few bytes of
// the cap, from either side: the command accepts and refuses exactly where
// the values gathered alone are accepted and refused, through an index on
// another field or none.
TEST_F(DistinctCommandTest, ValuesNearTheCapAnswerAsGatheredAlone) {
    constexpr int kLength = 1024 * 1024;
    constexpr int kBefore = 15;
    // The array's header, then each string element: type, index name, length
    // word, bytes and NUL.
    int before = 4;
    for (int i = 0; i < kBefore; ++i)
        before += 1 + static_cast<int>(std::to_string(i).size()) + 1 + 4 + kLength + 1;
    // Accepted while the array, the value as met (its name "a") and 1024
    // bytes of room stay under the cap.
    const int lastRoom = kDistinctValuesBufferBytes - 1024 - before - (1 + 2 + 4 + 1) - 1;
    bool accepted = false;
    bool refused = false;
    for (const int last : {lastRoom - 1, lastRoom, lastRoom + 1, lastRoom + 2}) {
        for (const bool indexed : {false, true}) {
            SCOPED_TRACE(std::to_string(last - lastRoom) + (indexed ? ", index on b" : ""));
            dropCollection();
            if (indexed) {
                ASSERT_EQ(1.0,
                          run("{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b'}]}").getField("ok").numberDouble());
            }
            for (int i = 0; i <= kBefore; ++i) {
                std::string value(i < kBefore ? kLength : last, 'x');
                value[0] = static_cast<char>('A' + i);
                insert(BSONObjBuilder().append("_id", i).append("a", value).append("b", i).obj());
            }
            const GatherResult alone = gatheredAlone("a");
            (alone.status.isOK() ? accepted : refused) = true;
            expectReplyAsGatheredAlone("a");
        }
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(refused);
}

// Strings short enough to be index keys, read through an index on the key,
// whose last in the index's order brings the values within a few bytes of
// the cap, from either side: the command accepts and refuses exactly where
// the values the index road gathers alone are accepted and refused.
TEST_F(DistinctCommandTest, ValuesNearTheCapThroughAnIndexAnswerAsGatheredAlone) {
    constexpr int kLength = 450;
    ASSERT_EQ(1.0, run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a'}]}").getField("ok").numberDouble());
    // The array's header, then each string element: type, index name, length
    // word, bytes and NUL; as many as leave between 500 and 960 bytes for
    // the last, which an index key holds.
    int before = 4;
    int count = 0;
    const auto elementBytes = [](int i, int length) {
        return 1 + static_cast<int>(std::to_string(i).size()) + 1 + 4 + length + 1;
    };
    while (kDistinctValuesBufferBytes - 1024 - before - elementBytes(count, kLength) >= 508)
        before += elementBytes(count++, kLength);
    std::vector<BSONObj> batch;
    DBDirectClient client(DirectPrivilege::kSession);
    const auto flush = [&] {
        client.insert(kNs, batch);
        batch.clear();
    };
    for (int i = 0; i < count; ++i) {
        std::string value(kLength, 'x');
        const std::string number = std::to_string(100000 + i);
        value.replace(0, number.size(), number);
        batch.push_back(BSONObjBuilder().append("_id", i).append("a", value).obj());
        if (batch.size() == 1000)
            flush();
    }
    if (!batch.empty())
        flush();
    ASSERT_EQ(static_cast<unsigned long long>(count), client.count(kNs));
    // Through the index a value is met under the key's empty name.
    const int lastRoom = kDistinctValuesBufferBytes - 1024 - before - (1 + 1 + 4 + 1) - 1;
    bool accepted = false;
    bool refused = false;
    for (const int last : {lastRoom - 2, lastRoom - 1, lastRoom, lastRoom + 1, lastRoom + 2}) {
        SCOPED_TRACE(last - lastRoom);
        client.remove(kNs, Query(fromjson("{_id: -1}")), true);
        // Sorts after every other value.
        insert(BSONObjBuilder().append("_id", -1).append("a", "z" + std::string(last - 1, 'x')).obj());
        const GatherResult alone = gatheredAlone("a");
        (alone.status.isOK() ? accepted : refused) = true;
        const BSONObj reply = expectReplyAsGatheredAlone("a");
        if (alone.status.isOK()) {
            EXPECT_EQ(count + 1, alone.values.nFields());
            EXPECT_EQ(std::string("DistinctCursor"), reply.getObjectField("stats").getField("cursor").str());
        }
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace telvo
