#include "telvo/db/commands/script/mr_state.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "telvo/client/dbclientcursor.h"
#include "telvo/db/catalog/stub_runner_test_support.h"
#include "telvo/db/commands/script/mr_command.h"
#include "telvo/db/commands/script/script_command_test_fixture.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/platform/environment.h"
#include "telvo/s/shard/collection_metadata_test_support.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/util/progress_meter.h"

namespace telvo::mr {
namespace {

// A runner over documents made here, ending with the given state.
class ListRunner final : public unittest::StubRunner {
public:
    ListRunner(std::vector<BSONObj> docs, RunnerState end)
        : StubRunner("test.input"), _docs(std::move(docs)), _end(end) {
    }
    RunnerState getNext(BSONObj* objOut, DiskLoc*) override {
        if (_next < _docs.size()) {
            *objOut = _docs[_next++];
            return RUNNER_ADVANCED;
        }
        *objOut = BSONObj();
        return _end;
    }
    bool isEOF() override {
        return _next >= _docs.size();
    }

private:
    std::vector<BSONObj> _docs;
    std::size_t _next = 0;
    RunnerState _end;
};

class MapReduceStateTest : public unittest::ScriptCommandTest {
protected:
    std::vector<BSONObj> distinctDocuments(int count, int padding) {
        std::vector<BSONObj> docs;
        for (int i = 0; i < count; ++i)
            docs.push_back(BSONObjBuilder().append("_id", i).append("pad", std::string(padding, 'x')).obj());
        return docs;
    }
    // An active meter of the test's own for the emit phase.
    ProgressMeter& progress() {
        return _progress;
    }

private:
    ProgressMeter _progress{1000000, 3, 100, "", "mr test"};
};

// One key of each kind, in several spellings that the tuple compare holds
// equal or apart: numbers of three types and both zeros, NaN, strings,
// null under two field names, undefined, booleans, objects and arrays
// holding numbers of different types.
std::vector<std::function<void(BSONObjBuilder&)>> keyMakers() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        [](BSONObjBuilder& b) { b.append("0", 1); },
        [](BSONObjBuilder& b) { b.append("0", 1LL); },
        [](BSONObjBuilder& b) { b.append("0", 1.0); },
        [](BSONObjBuilder& b) { b.append("0", 0); },
        [](BSONObjBuilder& b) { b.append("0", -0.0); },
        [](BSONObjBuilder& b) { b.append("0", 0.0); },
        [nan](BSONObjBuilder& b) { b.append("0", nan); },
        [nan](BSONObjBuilder& b) { b.append("0", -nan); },
        [](BSONObjBuilder& b) { b.append("0", 2.5); },
        [](BSONObjBuilder& b) { b.append("0", "1"); },
        [](BSONObjBuilder& b) { b.append("0", "word"); },
        [](BSONObjBuilder& b) { b.append("0", ""); },
        [](BSONObjBuilder& b) { b.appendNull("0"); },
        [](BSONObjBuilder& b) { b.appendNull(""); },
        [](BSONObjBuilder& b) { b.appendUndefined("0"); },
        [](BSONObjBuilder& b) { b.append("0", true); },
        [](BSONObjBuilder& b) { b.append("0", BSONObjBuilder().append("a", 1).obj()); },
        [](BSONObjBuilder& b) { b.append("0", BSONObjBuilder().append("a", 1.0).obj()); },
        [](BSONObjBuilder& b) { b.appendArray("0", BSONObjBuilder().append("0", 1LL).obj()); },
        [](BSONObjBuilder& b) { b.appendArray("0", BSONObjBuilder().append("0", 1.0).obj()); },
    };
}

std::string_view keyBytes(const BSONObj& tuple) {
    const BSONElement key = tuple.firstElement();
    return {key.rawdata(), static_cast<std::size_t>(key.size())};
}

// Both maps hold the same key objects in the same order, each with the same
// tuples in the same order.
void expectSameMaps(const InMemory& plain, const InMemory& other) {
    ASSERT_EQ(plain.size(), other.size());
    for (auto p = plain.begin(), o = other.begin(); p != plain.end(); ++p, ++o) {
        EXPECT_TRUE(p->first.binaryEqual(o->first)) << p->first.toString() << " " << o->first.toString();
        ASSERT_EQ(p->second.size(), o->second.size()) << p->first.toString();
        for (std::size_t n = 0; n < p->second.size(); ++n)
            EXPECT_TRUE(p->second[n].binaryEqual(o->second[n]))
                << p->second[n].toString() << " " << o->second[n].toString();
    }
}

// A generated tuple: a key of keyMakers (or a number past them) and value.
BSONObj generatedTuple(const std::vector<std::function<void(BSONObjBuilder&)>>& makers, std::size_t keyNumber,
                       int value) {
    BSONObjBuilder tupleBuilder;
    if (keyNumber < makers.size())
        makers[keyNumber](tupleBuilder);
    else
        tupleBuilder.append("0", static_cast<int>(keyNumber));
    tupleBuilder.append("1", value);
    return tupleBuilder.obj();
}

// The index in front of the in-memory map answers as the map alone does:
// over generated tuples, both maps end with the same keys in the same order,
// each with the same tuples in the same order, also across the clears that
// stand for the map being replaced.
TEST(TupleListIndexTest, FindsTheListsTheMapAloneFinds) {
    const auto makers = keyMakers();
    std::mt19937 random(20261218);
    std::uniform_int_distribution<std::size_t> pickKey(0, makers.size() + 40);
    std::uniform_int_distribution<int> pickStep(0, 499);
    InMemory plain;
    InMemory indexed;
    TupleListIndex index;
    for (int round = 0; round < 4000; ++round) {
        if (pickStep(random) == 0) {
            expectSameMaps(plain, indexed);
            plain.clear();
            indexed.clear();
            index.clear();
        }
        const BSONObj tuple = generatedTuple(makers, pickKey(random), round);
        plain[tuple].push_back(tuple);
        index.listFor(indexed, tuple).push_back(tuple);
    }
    expectSameMaps(plain, indexed);
}

// The inline reduce answers as building a new map of the reduced tuples
// does (its index cleared), whether it reduces in place or rebuilds: over
// generated emits with reduces at generated points, in stretches with and
// without the null key of an undefined emit (which reduce renames, joining
// the null key's list), both roads call reduce on the same lists, count the
// same bytes, and later emits join the same lists through each road's index.
TEST(TupleListIndexTest, TheInlineReduceAnswersAsANewMapOfTheReducedTuples) {
    constexpr int kOverheadBytes = 16;
    const auto makers = keyMakers();
    const std::size_t unnamedNull = 13;
    ASSERT_EQ(std::string_view(""), generatedTuple(makers, unnamedNull, 0).firstElement().fieldName());
    std::mt19937 random(20261219);
    std::uniform_int_distribution<std::size_t> pickKey(0, makers.size() + 40);
    std::uniform_int_distribution<int> pickStep(0, 149);
    // An order-sensitive reduce, as Reducer::reduce names its key: the key
    // of the first tuple under "0", the values joined in list order.
    std::vector<std::string> plainCalls;
    std::vector<std::string> testedCalls;
    const auto reducerInto = [](std::vector<std::string>& calls) {
        return [&calls](const BSONList& tuples) {
            std::string joined;
            for (const BSONObj& tuple : tuples) {
                BSONObjIterator fields(tuple);
                fields.next();
                joined += fields.next().toString(false) + ",";
            }
            calls.push_back(std::string(keyBytes(tuples[0])) + joined);
            BSONObjBuilder reduced;
            reduced.appendAs(tuples[0].firstElement(), "0");
            reduced.append("1", joined);
            return reduced.obj();
        };
    };
    const auto reducePlain = reducerInto(plainCalls);
    const auto reduceOne = reducerInto(testedCalls);
    const ListsReducer reduceTested = [&reduceOne](const std::vector<const BSONList*>& lists, BSONObj* reduced) {
        for (std::size_t i = 0; i < lists.size(); ++i)
            reduced[i] = reduceOne(*lists[i]);
    };
    InMemory plain;
    TupleListIndex plainIndex;
    InMemory tested;
    TupleListIndex testedIndex;
    int reducesOfNamedKeys = 0;
    int reducesWithTheUnnamedKey = 0;
    for (int round = 0; round < 12000; ++round) {
        const bool unnamedAllowed = (round / 1500) % 2 == 1;
        if (round % 1500 == 0) {
            plain.clear();
            plainIndex.clear();
            tested.clear();
            testedIndex.clear();
        }
        if (pickStep(random) == 0) {
            InMemory rebuilt;
            int plainSize = 0;
            for (const auto& [key, tuples] : plain) {
                const BSONObj tuple = tuples.size() == 1 ? tuples[0] : reducePlain(tuples);
                rebuilt.try_emplace(rebuilt.end(), tuple)->second.push_back(tuple);
                plainSize += tuple.objsize() + kOverheadBytes;
            }
            plain = std::move(rebuilt);
            plainIndex.clear();
            const bool unnamedHeld = tested.count(generatedTuple(makers, unnamedNull, 0)) != 0;
            ++(unnamedHeld ? reducesWithTheUnnamedKey : reducesOfNamedKeys);
            EXPECT_EQ(plainSize, reduceListsOfInlineMap(tested, testedIndex, reduceTested, kOverheadBytes));
            ASSERT_EQ(plainCalls, testedCalls);
            expectSameMaps(plain, tested);
        }
        std::size_t keyNumber = pickKey(random);
        if (keyNumber == unnamedNull && !unnamedAllowed)
            keyNumber = 0;
        const BSONObj tuple = generatedTuple(makers, keyNumber, round);
        plainIndex.listFor(plain, tuple).push_back(tuple);
        testedIndex.listFor(tested, tuple).push_back(tuple);
    }
    expectSameMaps(plain, tested);
    EXPECT_GT(reducesOfNamedKeys, 20);
    EXPECT_GT(reducesWithTheUnnamedKey, 10);
}

const char* const kPaddedMapReduce =
    "{mapReduce: 'input', map: 'function() { emit(this._id, this.pad); }', reduce: 'function(k, v) { return v[0]; }',"
    " out: 'output'}";

TEST_F(MapReduceStateTest, TheInMemoryMapSpillsToTheIncrementalCollectionDuringTheEmitPhase) {
    const Config config("test", fromjson(kPaddedMapReduce));
    State state(config);
    state.init();
    state.prepTempCollection();
    // About 2 MB of distinct keys, four times the in-memory bound.
    ListRunner runner(distinctDocuments(2000, 1000), Runner::RUNNER_EOF);
    EXPECT_EQ(2000, mapDocuments(&runner, state, nullptr, progress(), nullptr));
    EXPECT_LE(state.inMemorySize(), config.maxInMemSize + 1100);
    EXPECT_GT(client.count(config.incLong), 0u);
    state.reduceInMemory();
    state.dumpToInc();
    EXPECT_EQ(2000u, client.count(config.incLong));
}

// The input's count is the run's own: a version the connection declared
// for the collection, stale by the time the run counts, does not refuse it.
TEST_F(MapReduceStateTest, TheRunsOwnCountPassesWhateverVersionTheConnectionDeclared) {
    for (int i = 0; i < 5; ++i)
        client.insert("test.input", BSONObjBuilder().append("_id", i).append("pad", "p").obj());
    struct ShardOfItsOwn {
        ~ShardOfItsOwn() {
            shardingState.setMetadataLoadForTesting(nullptr);
            shardingState.resetShardingState();
            ShardedConnectionInfo::reset();
        }
    } shard;
    const OID epoch("5a00000000000000000000aa");
    shardingState.enable("cfg.example:27019");
    ASSERT_TRUE(shardingState.setShardName("shard0000"));
    shardingState.setMetadataLoadForTesting(
        [&](const std::string&, const std::string&, const CollectionMetadata*,
            std::shared_ptr<CollectionMetadata>* loaded) {
            *loaded = CollectionMetadataFiller::make(
                fromjson("{_id: 1}"),
                RangeList{{BSONObjBuilder().appendMinKey("_id").obj(), BSONObjBuilder().appendMaxKey("_id").obj()}},
                RangeList(), ChunkVersion(2, 0, epoch), ChunkVersion(2, 0, epoch));
            return Status::OK();
        });
    ChunkVersion loadedVersion;
    ASSERT_TRUE(shardingState.refreshMetadataNow("test.input", &loadedVersion).isOK());
    ShardedConnectionInfo::get(true)->setVersion("test.input", ChunkVersion(1, 0, epoch));

    const Config config("test", fromjson(kPaddedMapReduce));
    State state(config);
    EXPECT_EQ(5, state.incomingDocuments());
    std::string errmsg;
    ChunkVersion received;
    ChunkVersion wanted;
    EXPECT_FALSE(shardVersionOk("test.input", errmsg, received, wanted)) << "the caller's own reads stay checked";
}

TEST_F(MapReduceStateTest, ARunnerThatStopsEarlyFailsTheEmitPhase) {
    const Config config("test", fromjson(kPaddedMapReduce));
    State state(config);
    state.init();
    for (const Runner::RunnerState end : {Runner::RUNNER_DEAD, Runner::RUNNER_ERROR}) {
        ListRunner runner(distinctDocuments(3, 1), end);
        const auto thrown =
            unittest::thrownException([&] { mapDocuments(&runner, state, nullptr, progress(), nullptr); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(ErrorCode::OperationIncomplete, thrown->code);
    }
}

// A kill stops the emit loop, batched or not, before the first interrupt
// check after it: here the operation is killed as the runner hands out
// document 150, and no document past the 200th is mapped.
TEST_F(MapReduceStateTest, AKilledOperationStopsTheEmitLoopWithinAHundredDocuments) {
    class KillingRunner final : public unittest::StubRunner {
    public:
        explicit KillingRunner(std::vector<BSONObj> docs) : StubRunner("test.input"), _docs(std::move(docs)) {
        }
        RunnerState getNext(BSONObj* objOut, DiskLoc*) override {
            if (_next == 150)
                killCurrentOp.kill(cc().curop()->opNum());
            if (_next == _docs.size())
                return RUNNER_EOF;
            *objOut = _docs[_next++];
            return RUNNER_ADVANCED;
        }
        bool isEOF() override {
            return _next == _docs.size();
        }

    private:
        std::vector<BSONObj> _docs;
        std::size_t _next = 0;
    };
    const Config config("test", fromjson("{mapReduce: 'input', map: 'function() { emit(this._id % 3, 1); }',"
                                         " reduce: 'function(k, vs) { return vs.length; }', out: {inline: 1}}"));
    std::vector<int> codes;
    for (const std::size_t batchDocuments : {std::size_t{1}, kMapBatchDocuments}) {
        SCOPED_TRACE(batchDocuments);
        cc().curop()->reset();
        State state(config);
        state.init();
        KillingRunner runner(distinctDocuments(1000, 1));
        const auto thrown = unittest::thrownException(
            [&] { mapDocuments(&runner, state, nullptr, progress(), nullptr, batchDocuments); });
        cc().curop()->reset();
        ASSERT_TRUE(thrown);
        codes.push_back(thrown->code);
        EXPECT_LE(state.numEmits(), 200);
    }
    EXPECT_EQ(codes[0], codes[1]);
}

TEST_F(MapReduceStateTest, EmitsAreGroupedByKeyWithTheirSizes) {
    const Config config("test", fromjson("{mapReduce: 'input', map: 'function() {}', reduce: 'function() {}',"
                                         " out: {inline: 1}}"));
    State state(config);
    state.init();
    const BSONObj tuple = fromjson("{'0': 'k', '1': 1}");
    for (int i = 0; i < 3; ++i)
        state.emit(tuple);
    const BSONObj intKey = fromjson("{'0': 1, '1': 1}");
    const BSONObj doubleKey = fromjson("{'0': 1.5, '1': 1}");
    state.emit(intKey);
    state.emit(doubleKey);
    state.emit(fromjson("{'0': 1.0, '1': 1}"));
    // Numbers of different types are one key.
    EXPECT_EQ(3, state.numInMemKeys());
    EXPECT_EQ(6, state.numEmits());
    EXPECT_EQ(3 * (tuple.objsize() + 16) + intKey.objsize() + 16 + 2 * (doubleKey.objsize() + 16),
              state.inMemorySize());
    // Undefined and null keys differ by their field names.
    State::fastEmit(fromjson("{'0': undefined, '1': 2}"), &state);
    State::fastEmit(fromjson("{'0': null, '1': 2}"), &state);
    EXPECT_EQ(5, state.numInMemKeys());
}

// The native emit, whose count of the arguments measures the key it looks
// up, groups as emitting each tuple itself does: over generated tuples with
// every kind of key (an undefined one becoming the null key named "") and
// numbers whose bytes differ in their first or their last byte alone (the
// sign of a double, the top byte of an int), some of them views that the
// emit copies, both states hold the same keys and bytes after each emit and
// answer with the same results.
TEST_F(MapReduceStateTest, NativeEmitsGroupAsTheTuplesEmitted) {
    const Config config("test", fromjson("{mapReduce: 'input', map: 'function() {}',"
                                         " reduce: 'function(k, vs) { return vs.join(); }', out: {inline: 1}}"));
    State plain(config);
    plain.init();
    State native(config);
    native.init();
    const auto makers = keyMakers();
    std::mt19937 random(20261231);
    std::uniform_int_distribution<std::size_t> pickKey(0, makers.size() + 40);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t keyNumber = pickKey(random);
        BSONObj tuple;
        if (keyNumber < makers.size()) {
            tuple = generatedTuple(makers, keyNumber, round);
        } else {
            const int near = static_cast<int>(keyNumber - makers.size());
            BSONObjBuilder tupleBuilder;
            if (near % 4 < 2)
                tupleBuilder.append("0", (near % 4 == 0 ? 1 : -1) * (near / 4 + 0.5));
            else
                tupleBuilder.append("0", near / 4 | (near % 4 == 3 ? 1 << 24 : 0));
            tuple = tupleBuilder.append("1", round).obj();
        }
        if (tuple.firstElement().type() == Undefined)
            plain.emit(BSONObjBuilder().appendNull("").append("1", round).obj());
        else
            plain.emit(tuple);
        State::fastEmit(round % 3 == 0 ? BSONObj(tuple.bytes()) : tuple, &native);
        ASSERT_EQ(plain.numInMemKeys(), native.numInMemKeys()) << tuple.toString();
        ASSERT_EQ(plain.inMemorySize(), native.inMemorySize()) << tuple.toString();
    }
    // The second reduce joins the null key that the first named "0" with
    // the null key emitted so.
    for (int reduce = 0; reduce < 2; ++reduce) {
        plain.reduceInMemory();
        native.reduceInMemory();
    }
    BSONObjBuilder plainResults;
    plain.appendResults(plainResults);
    BSONObjBuilder nativeResults;
    native.appendResults(nativeResults);
    const BSONObj expected = plainResults.obj();
    EXPECT_TRUE(expected.binaryEqual(nativeResults.obj())) << expected.toString();
    EXPECT_EQ(3000, native.numEmits());
}

// In JS mode the size check reduces inside the script when keys repeat
// often, and leaves the script for the mixed mode past jsMaxKeys keys; the
// answer is the same either way.
TEST_F(MapReduceStateTest, JsModeReducesInTheScriptOrLeavesItByTheKeyCount) {
    const struct {
        int distinctKeys;
        bool staysInScript;
    } cases[] = {{2, true}, {50, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distinctKeys);
        Config config("test", fromjson("{mapReduce: 'input', map: 'function() { emit(\"k\" + this.k, 1); }',"
                                       " reduce: 'function(k, vs) { var s = 0; vs.forEach(function(v) { s += v; });"
                                       " return s; }', out: {inline: 1}, jsMode: true}"));
        config.jsMaxKeys = 10;
        State state(config);
        state.init();
        std::vector<BSONObj> docs;
        for (int i = 0; i < 200; ++i)
            docs.push_back(BSONObjBuilder().append("_id", i).append("k", i % c.distinctKeys).obj());
        ListRunner runner(docs, Runner::RUNNER_EOF);
        mapDocuments(&runner, state, nullptr, progress(), nullptr);
        EXPECT_EQ(c.staysInScript, state.jsMode());
        EXPECT_EQ(200, state.numEmits());
        if (c.staysInScript) {
            EXPECT_GT(state.numReduces(), 0);
        }
        state.reduceInMemory();
        state.finalReduce(cc().curop(), progress());
        BSONObjBuilder result;
        state.appendResults(result);
        const BSONObj reply = result.obj();
        const BSONObj results = reply.getObjectField("results");
        SCOPED_TRACE(reply.toString());
        EXPECT_EQ(c.distinctKeys, results.nFields());
        for (BSONObjIterator it(results); it.hasMore();)
            EXPECT_EQ(200 / c.distinctKeys, it.next().Obj().getField("value").numberInt());
    }
}

TEST_F(MapReduceStateTest, AnInlineResultOfSixteenMegabytesIsRefused) {
    const Config config("test", fromjson("{mapReduce: 'input', map: 'function() {}', reduce: 'function() {}',"
                                         " out: {inline: 1}}"));
    State state(config);
    state.init();
    const std::string megabyte(1024 * 1024, 'v');
    for (int i = 0; i < 16; ++i)
        state.emit(BSONObjBuilder().append("0", i).append("1", megabyte).obj());
    ASSERT_GE(state.inMemorySize(), kMaxInlineResultBytes);
    BSONObjBuilder result;
    const auto thrown = unittest::thrownException([&] { state.appendResults(result); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13604, thrown->code);
}

// Values of one key beyond what one argument document may hold are reduced
// in batches: the first values, then the rest with the first result last.
TEST_F(MapReduceStateTest, ReduceBatchesValuesThatExceedOneArgumentDocument) {
    const Config config("test", fromjson("{mapReduce: 'input', map: 'function() {}', out: {inline: 1},"
                                         " reduce: 'function(k, vs) { var n = 0; vs.forEach(function(v) {"
                                         " n += typeof v === \"number\" ? v : 1; }); return n; }'}"));
    State state(config);
    state.init();
    const std::string sixMegabytes(6 * 1024 * 1024, 'v');
    BSONList tuples;
    for (int i = 0; i < 3; ++i)
        tuples.push_back(BSONObjBuilder().append("0", "k").append("1", sixMegabytes).obj());
    const BSONObj reduced = config.reducer->reduce(tuples);
    EXPECT_EQ(2, config.reducer->numReduces);
    EXPECT_TRUE(sameValues("{'0': 'k', '1': 3}", reduced));

    const BSONObj single = fromjson("{'0': 'k', '1': 5}");
    EXPECT_EQ(single.toString(), config.reducer->reduce({single}).toString());
    EXPECT_EQ(2, config.reducer->numReduces);
    EXPECT_TRUE(sameValues("{_id: 'k', value: 5}", config.reducer->finalReduce({single}, nullptr)));
}

// A reduce result of every type comes back as the script engine converts it
// alone, in the tuple and in the final result; an array is refused.
TEST_F(MapReduceStateTest, AReduceResultIsTakenAsTheEngineConvertsIt) {
    const char* const results[] = {
        "return 7;",
        "return 'seven';",
        "return {n: 7, a: [1, 2], s: {t: 'u'}};",
        "return null;",
        "return undefined;",
        "return true;",
        "return new Date(7000);",
        "return NumberLong(7);",
        "return NumberInt(7);",
        "return [7];",
    };
    const BSONList tuples = {fromjson("{'0': 'k', '1': 1}"), fromjson("{'0': 'k', '1': 2}")};
    for (const char* result : results) {
        SCOPED_TRACE(result);
        const Config config("test", BSONObjBuilder()
                                        .append("mapReduce", "input")
                                        .append("map", "function() {}")
                                        .append("reduce", std::string("function(k, vs) { ") + result + " }")
                                        .append("out", fromjson("{inline: 1}"))
                                        .obj());
        State state(config);
        state.init();
        const auto reduced = unittest::thrownException([&] { (void)config.reducer->reduce(tuples); });
        if (state.scope()->type("__returnValue") == Array) {
            ASSERT_TRUE(reduced);
            EXPECT_EQ(10075, reduced->code);
            EXPECT_NE(std::string::npos, reduced->message.find("reduce -> multiple not supported yet"));
            continue;
        }
        ASSERT_FALSE(reduced) << reduced->message;
        BSONObjBuilder plainTuple;
        plainTuple.append("0", "k");
        state.scope()->append(plainTuple, "1", "__returnValue");
        EXPECT_TRUE(plainTuple.obj().binaryEqual(config.reducer->reduce(tuples)));
        BSONObjBuilder plainResult;
        plainResult.append("_id", "k");
        state.scope()->append(plainResult, "value", "__returnValue");
        EXPECT_TRUE(plainResult.obj().binaryEqual(config.reducer->finalReduce(tuples, nullptr)));
    }
}

// The emit loop's batches of map calls against the plain loop, which maps
// each document alone: over generated collections and map functions the
// same results, counts and failure. Map functions emit zero, one or many
// times, read and write this deeply, emit keys of mixed types, keep state
// across documents, throw at a chosen document, catch an emit's failure or
// emit too much; the reduce keeps the order of its values, so that a size
// check that came elsewhere would show.
class MapReduceBatchTest : public MapReduceStateTest {
protected:
    struct Outcome {
        long long input = 0;
        long long emits = 0;
        long long reduces = 0;
        long long keys = 0;
        std::string results;
        std::string failure;

        bool operator==(const Outcome& other) const {
            return input == other.input && emits == other.emits && reduces == other.reduces && keys == other.keys &&
                   results == other.results && failure == other.failure;
        }
        friend std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
            return out << outcome.input << " " << outcome.emits << " " << outcome.reduces << " " << outcome.keys << " "
                       << outcome.failure << "\n"
                       << outcome.results.substr(0, 2000);
        }
    };

    // The in-memory reduce's plain road: each list reduced alone, by its own
    // call into the script engine, as Reducer::reduceEach does for a reducer
    // without a batch of its own.
    class ReducerAlone final : public Reducer {
    public:
        explicit ReducerAlone(std::unique_ptr<Reducer> real) : _real(std::move(real)) {
        }
        void init(State* state) override {
            _real->init(state);
        }
        BSONObj reduce(const BSONList& tuples) override {
            return counted([&] { return _real->reduce(tuples); });
        }
        BSONObj finalReduce(const BSONList& tuples, Finalizer* finalizer) override {
            return counted([&] { return _real->finalReduce(tuples, finalizer); });
        }

    private:
        // The count is the state's (which sets it when it leaves JS mode).
        BSONObj counted(const std::function<BSONObj()>& call) {
            _real->numReduces = numReduces;
            const BSONObj reduced = call();
            numReduces = _real->numReduces;
            return reduced;
        }
        std::unique_ptr<Reducer> _real;
    };

    Outcome emitAndReduce(const BSONObj& command, int jsMaxKeys, const std::vector<BSONObj>& docs,
                          std::size_t batchDocuments, bool reduceListsAlone = false, int maxInMemSize = 0) {
        Config config("test", command);
        config.jsMaxKeys = jsMaxKeys;
        if (maxInMemSize)
            config.maxInMemSize = maxInMemSize;
        if (reduceListsAlone)
            config.reducer = std::make_unique<ReducerAlone>(std::move(config.reducer));
        Outcome outcome;
        try {
            State state(config);
            state.init();
            if (state.isOnDisk())
                state.prepTempCollection();
            ListRunner runner(docs, Runner::RUNNER_EOF);
            outcome.input = mapDocuments(&runner, state, nullptr, progress(), nullptr, batchDocuments);
            outcome.emits = state.numEmits();
            state.reduceInMemory();
            state.dumpToInc();
            state.finalReduce(cc().curop(), progress());
            outcome.reduces = state.numReduces();
            if (state.isOnDisk()) {
                std::unique_ptr<DBClientCursor> cursor =
                    client.query(config.tempNamespace, Query(BSONObj()).sort(fromjson("{_id: 1}")));
                while (cursor->more()) {
                    outcome.results += cursor->next().toString();
                    ++outcome.keys;
                }
            } else {
                outcome.keys = state.numInMemKeys();
                BSONObjBuilder result;
                state.appendResults(result);
                outcome.results = result.obj().toString();
            }
        } catch (const DBException& e) {
            outcome.failure = std::to_string(e.getCode()) + " " + e.what();
        }
        return outcome;
    }
};

// A value of each kind the script engine converts, nested objects and
// arrays among them.
void appendGeneratedValue(BSONObjBuilder& b, const char* name, std::mt19937& random, int depth) {
    switch (std::uniform_int_distribution<int>(0, depth > 2 ? 13 : 15)(random)) {
        case 0: b.append(name, static_cast<int>(random() % 7)); break;
        case 1: b.append(name, static_cast<double>(random() % 7) / 2); break;
        case 2: b.append(name, static_cast<long long>(random() % 7)); break;
        case 3: b.append(name, "s" + std::to_string(random() % 7)); break;
        case 4: b.appendNull(name); break;
        case 5: b.appendUndefined(name); break;
        case 6: b.appendBool(name, random() % 2 == 0); break;
        case 7: b.appendDate(name, Date_t(random() % 7 * 1000)); break;
        case 8: b.append(name, OID("0123456789abcdef0123456" + std::to_string(random() % 7))); break;
        case 9: b.appendRegex(name, "^a" + std::to_string(random() % 3), "i"); break;
        case 10: b.appendBinData(name, 3, BinDataGeneral, "abc"); break;
        case 11: b.appendTimestamp(name, random() % 7 * 4294967296ULL + 1); break;
        case 12: b.appendCode(name, "function() { return 1; }"); break;
        case 13: b.appendMinKey(name); break;
        case 14: {
            BSONObjBuilder sub(b.subobjStart(name));
            appendGeneratedValue(sub, "p", random, depth + 1);
            appendGeneratedValue(sub, "q", random, depth + 1);
            sub.done();
            break;
        }
        default: {
            BSONArrayBuilder sub(b.subarrayStart(name));
            for (int i = static_cast<int>(random() % 4); i > 0; --i) {
                BSONObjBuilder element;
                appendGeneratedValue(element, "0", random, depth + 1);
                sub.append(element.obj().firstElement());
            }
            sub.done();
            break;
        }
    }
}

TEST_F(MapReduceBatchTest, BatchesOfMapCallsAnswerAsEachDocumentMappedAlone) {
    // "@" stands for the document at which a function fails.
    const char* const maps[] = {
        "function() { emit(this.k, 1); }",
        "function() { for (var i = 0; i < this.n; ++i) emit(this.k, {i: i, v: this.v}); }",
        "function() { if (this._id == @) throw new Error('map failed at ' + this._id); emit(this.k, this.v); }",
        "function() { var o = this.o; if (o && o.p && o.p.q !== undefined) emit(o.p.q, this.a); emit(typeof this.v, 1); }",
        "function() { this.seen = this._id % 5; this.o = {p: this.seen}; emit(this.o.p, this); }",
        "function() { emit(this.missing, this._id); }",
        "function() { seen = (typeof seen === 'number' ? seen : 0) + 1; emit(seen % 7, seen); }",
        "function() { try { emit(this.k); } catch (e) { emit('caught', String(e)); } }",
        "function() { if (this._id == @) emit(1, new Array(9 * 1024 * 1024).join('x')); emit(this._id % 3, 1); }",
        "function() { if (this._id % 2) emit('k' + this._id % 4, this._id); }",
    };
    const char* const reduce =
        "function(k, vs) { var s = []; vs.forEach(function(v) { s.push(tojson(v)); }); return s.join('|').length"
        " + ':' + s.length; }";
    const char* const outs[] = {"{inline: 1}", "'output'"};
    std::mt19937 random(20261220);
    const int rounds = platform::environmentVariable("TELVO_LONG_DIFFERENTIAL") ? 400 : 24;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        const int count = std::uniform_int_distribution<int>(0, 450)(random);
        const int padding = random() % 4 == 0 ? 12000 : 0;
        std::vector<BSONObj> docs;
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            appendGeneratedValue(doc, "k", random, 0);
            doc.append("n", static_cast<int>(random() % 4));
            appendGeneratedValue(doc, "v", random, 0);
            appendGeneratedValue(doc, "o", random, 1);
            appendGeneratedValue(doc, "a", random, 0);
            if (padding)
                doc.append("pad", std::string(padding, 'p'));
            docs.push_back(doc.obj());
        }
        // The too large emit (the map numbered kLargeEmit) comes in the first
        // round alone, which keeps the run short.
        constexpr std::size_t kLargeEmit = 8;
        std::size_t mapNumber = kLargeEmit;
        if (round != 0 && (mapNumber = random() % (std::size(maps) - 1)) >= kLargeEmit)
            ++mapNumber;
        std::string map = maps[mapNumber];
        const std::size_t failAt = map.find('@');
        if (failAt != std::string::npos)
            map.replace(failAt, 1, std::to_string(round == 0 ? count / 2 : random() % (count + count / 4 + 1)));
        const long long limit = random() % 4 == 0 ? static_cast<long long>(random() % 300) - 20 : 0;
        const bool jsMode = random() % 4 == 0;
        const BSONObj command = BSONObjBuilder()
                                    .append("mapReduce", "input")
                                    .append("map", map)
                                    .append("reduce", reduce)
                                    .appendAs(fromjson(std::string("{out: ") + outs[random() % std::size(outs)] + "}")
                                                  .firstElement(),
                                              "out")
                                    .append("limit", limit)
                                    .append("jsMode", jsMode)
                                    .obj();
        const int jsMaxKeys = random() % 2 == 0 ? 5 : 500000;
        SCOPED_TRACE(command.toString() + " documents " + std::to_string(count) + " padding " +
                     std::to_string(padding) + " jsMaxKeys " + std::to_string(jsMaxKeys));
        const Outcome plain = emitAndReduce(command, jsMaxKeys, docs, 1);
        const Outcome batched = emitAndReduce(command, jsMaxKeys, docs, kMapBatchDocuments);
        EXPECT_TRUE(plain == batched) << "plain: " << plain << "\nbatched: " << batched;
        failures += plain.failure.empty() ? 0 : 1;
    }
    // Both roads also meet failures.
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, rounds);
}

// The in-memory reduce's lists reduced in one call into the script engine
// against each list reduced alone: over generated collections, map and
// reduce functions, the same results, counts and failure. Keys are of mixed
// types, few (many values each, some equal across number types) or many;
// map functions emit zero, one or many times; reduce functions keep the
// order of their calls and values, read the last result, return objects,
// nested values, arrays (refused), dates and nothing, or throw at a chosen
// key.
TEST_F(MapReduceBatchTest, ReducesOfAPassInOneCallAnswerAsEachListReducedAlone) {
    const char* const maps[] = {
        "function() { emit(this.k, this.v); }",
        "function() { for (var i = 0; i < this.n; ++i) emit(this.k, {i: i, v: this.v}); }",
        "function() { if (this._id % 2) emit(this.k, this.a); }",
        "function() { emit(this._id % 3, this.o); emit(this.k, 1); }",
    };
    // "@" stands for the key at which a function fails.
    const char* const reduces[] = {
        "function(k, vs) { var s = []; vs.forEach(function(v) { s.push(tojson(v)); }); var j = s.join('|'), h = 0;"
        " for (var i = 0; i < j.length; ++i) h = (h * 31 + j.charCodeAt(i)) | 0; return h; }",
        "function(k, vs) { if (k == @) throw new Error('reduce failed at ' + tojson(k)); return vs.length; }",
        "function(k, vs) { return {n: vs.length, first: tojson(vs[0]).length, nested: {a: [vs.length, {k: k}]}}; }",
        "function(k, vs) { return vs.length > 3 ? vs : vs.length; }",
        "function(k, vs) { calls = (typeof calls === 'number' ? calls : 0) + 1; return calls + ':' + vs.length; }",
        "function(k, vs) { return tojson(typeof __returnValue === 'undefined' ? null : __returnValue).slice(0, 12) +"
        " vs.length; }",
        "function(k, vs) { var n = vs.length % 3; return n == 0 ? undefined : n == 1 ? new Date(vs.length) : null; }",
    };
    const char* const fewKeys[] = {"{k: 1}", "{k: 1.0}", "{k: NumberLong(1)}", "{k: '1'}",  "{k: 2}",
                                   "{k: null}", "{k: true}", "{k: {a: 1}}", "{k: [1, 2]}", "{k: 's3'}"};
    const char* const outs[] = {"{inline: 1}", "'output'"};
    std::mt19937 random(20261221);
    const int rounds = platform::environmentVariable("TELVO_LONG_DIFFERENTIAL") ? 300 : 16;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        const int count = std::uniform_int_distribution<int>(0, 400)(random);
        const std::size_t keyChoices = random() % 2 == 0 ? 1 + random() % std::size(fewKeys) : 0;
        std::vector<BSONObj> docs;
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            if (keyChoices)
                doc.append(fromjson(fewKeys[random() % keyChoices]).firstElement());
            else
                appendGeneratedValue(doc, "k", random, 0);
            doc.append("n", static_cast<int>(random() % 4));
            appendGeneratedValue(doc, "v", random, 0);
            appendGeneratedValue(doc, "o", random, 1);
            appendGeneratedValue(doc, "a", random, 0);
            docs.push_back(doc.obj());
        }
        std::string reduce = reduces[random() % std::size(reduces)];
        const std::size_t failAt = reduce.find('@');
        if (failAt != std::string::npos)
            reduce.replace(failAt, 1, std::to_string(random() % 4));
        const BSONObj command = BSONObjBuilder()
                                    .append("mapReduce", "input")
                                    .append("map", maps[random() % std::size(maps)])
                                    .append("reduce", reduce)
                                    .appendAs(fromjson(std::string("{out: ") + outs[random() % std::size(outs)] + "}")
                                                  .firstElement(),
                                              "out")
                                    .append("jsMode", random() % 5 == 0)
                                    .obj();
        // A small map makes the size check reduce during the emit phase.
        const int maxInMemSize = random() % 2 == 0 ? 2000 : 0;
        SCOPED_TRACE(command.toString() + " documents " + std::to_string(count) + " keys " +
                     std::to_string(keyChoices) + " maxInMemSize " + std::to_string(maxInMemSize));
        const Outcome alone = emitAndReduce(command, 5, docs, kMapBatchDocuments, true, maxInMemSize);
        const Outcome together = emitAndReduce(command, 5, docs, kMapBatchDocuments, false, maxInMemSize);
        EXPECT_TRUE(alone == together) << "alone: " << alone << "\ntogether: " << together;
        failures += alone.failure.empty() ? 0 : 1;
    }
    // Both roads also meet failures.
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, rounds);
}

}  // namespace
}  // namespace telvo::mr
