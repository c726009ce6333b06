/*
 * Drives PlanExecutor, directly or through a runner, over scripted leaves and over real collection
 * scans, and checks the states, documents and locations that come out. The scripted tests queue
 * results and stage states on a leaf first and work the executor afterwards, since a leaf with
 * nothing left to give ends the plan. Where two roads must agree, one script is replayed into two
 * fresh executors: getNext on the first sets the expectation for countToEnd or forEachObject on
 * the second. The collection tests add what a script cannot give: a drop by another thread during
 * a yield, a scan offering documents before their members are made, and deletion notices.
 */
#include "telvo/db/runner/plan_executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/sort.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/runner/internal_runner.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

// A scripted leaf whose key-only members carry their key twice when the
// test asks for it, as a member holding two index entries does.
class DoubledKeyStage : public QueuedDataStage {
public:
    explicit DoubledKeyStage(WorkingSet* ws) : QueuedDataStage(ws), _ws(ws) {}

    // Read at each work, so it has to be set before the executor is first asked for a result; it
    // then holds for the key-only members of the whole script.
    bool doubleKeys = false;

    // The base stage has to run first, because it fills *out and makes the member that is changed
    // here. With two entries the member fails takeResult's test for exactly one key, so a request
    // for its document passes it over, while a request for its location alone, or for neither
    // part, still accepts it.
    StageState work(WorkingSetID* out) override {
        const StageState state = QueuedDataStage::work(out);
        if (state == ADVANCED && doubleKeys) {
            WorkingSetMember* member = _ws->get(*out);
            if (member->state == WorkingSetMember::LOC_AND_IDX) {
                // Copied first: a member's key list may move its entries as it grows.
                const IndexKeyDatum first = member->keyData.front();
                member->keyData.push_back(first);
            }
        }
        return state;
    }

private:
    // Not owned: the same working set is handed to the PlanExecutor, which deletes it after the
    // root stage.
    WorkingSet* _ws;
};

// An executor over a scripted leaf; the test keeps a pointer to the leaf.
struct ScriptedExecutor {
    // The initializers run in the order the members are declared, so ws must stay before stage and
    // stage before exec. The executor takes ownership of both raw pointers; ws and stage are only
    // views into it and must not be deleted here or used once exec is gone.
    ScriptedExecutor() : ws(new WorkingSet()), stage(new DoubledKeyStage(ws)), exec(ws, stage) {}

    WorkingSet* ws;
    DoubledKeyStage* stage;
    PlanExecutor exec;
};

// These serve as plain values to compare. The executor follows a location to its record only on
// NEED_FETCH, which none of these scripts queue, so no record has to exist behind them.
const DiskLoc kLocA(0, 64);
const DiskLoc kLocB(0, 128);

// The last case passes over two members for different reasons. The key-only member is freed for
// its two keys. The document {d: 1} is already moved into obj when its missing location is
// noticed, so it is refused too, and obj is overwritten by {d: 2} from the member at kLocB. What
// the caller's objects hold therefore counts only once RUNNER_ADVANCED comes back.
TEST(PlanExecutorTest, EachMemberGivesWhatWasAskedForOrIsPassedOver) {
    struct Case {
        const char* label;
        bool wantObj;
        bool wantLoc;
        bool doubleKeys;
        BSONObj obj;
        DiskLoc loc;
    };
    // The script: a key-only member at A with key {"": 1}, a document
    // without a location, a document at B.
    const std::vector<Case> cases = {
        {"document: the single key of a key-only member", true, false, false, DOC("" << 1), DiskLoc()},
        {"document: a key-only member with two keys is passed over", true, false, true, DOC("d" << 1), DiskLoc()},
        {"location: the key-only member's", false, true, false, BSONObj(), kLocA},
        {"both: the key and location of the key-only member", true, true, false, DOC("" << 1), kLocA},
        {"both: only the located document serves after two keys", true, true, true, DOC("d" << 2), kLocB},
    };
    for (const Case& c : cases) {
        ScriptedExecutor s;
        s.stage->doubleKeys = c.doubleKeys;
        s.stage->pushBackKey(kLocA, DOC("a" << 1), DOC("" << 1));
        s.stage->pushBack(DOC("d" << 1));
        s.stage->pushBack(kLocB, DOC("d" << 2));
        BSONObj obj;
        DiskLoc loc;
        ASSERT_EQ(s.exec.getNext(c.wantObj ? &obj : nullptr, c.wantLoc ? &loc : nullptr), Runner::RUNNER_ADVANCED)
            << c.label;
        // A part that was not asked for keeps its default value, which is why the table gives an
        // empty object or an empty DiskLoc for it.
        EXPECT_EQ(obj.toString(), c.obj.toString()) << c.label;
        EXPECT_EQ(loc, c.loc) << c.label;
    }
}

TEST(PlanExecutorTest, ALocationRequestPassesOverMembersWithoutOne) {
    ScriptedExecutor s;
    s.stage->pushBack(DOC("d" << 1));
    s.stage->pushBack(kLocB, DOC("d" << 2));
    DiskLoc loc;
    ASSERT_EQ(s.exec.getNext(nullptr, &loc), Runner::RUNNER_ADVANCED);
    EXPECT_EQ(loc, kLocB);
    // The refused member was freed and not kept back, so nothing is left for a second request.
    EXPECT_EQ(s.exec.getNext(nullptr, &loc), Runner::RUNNER_EOF);
}

// With both pointers null, takeResult frees the member and accepts it without looking at its
// state. NEED_TIME only sends the working loop round again, so the four scripted steps give three
// results.
TEST(PlanExecutorTest, WithNeitherPartRequestedEveryResultCounts) {
    ScriptedExecutor s;
    s.stage->pushBack(DOC("a" << 1));
    s.stage->pushBackKey(kLocA, DOC("a" << 1), DOC("" << 1));
    s.stage->pushBack(PlanStage::NEED_TIME);
    s.stage->pushBack(kLocB, DOC("a" << 3));
    int results = 0;
    while (s.exec.getNext(nullptr, nullptr) == Runner::RUNNER_ADVANCED)
        ++results;
    EXPECT_EQ(results, 3);
    EXPECT_TRUE(s.exec.isEOF());
}

TEST(PlanExecutorTest, CountingToTheEndCountsWhatGetNextWouldHandOut) {
    const std::vector<PlanStage::StageState> endings = {PlanStage::IS_EOF, PlanStage::DEAD, PlanStage::FAILURE};
    for (const PlanStage::StageState ending : endings) {
        // The same script for both roads: documents with and without a
        // location, a key-only member, a member with two keys, waits.
        const auto script = [ending](ScriptedExecutor& s) {
            // The doubled key must not change the total: neither countToEnd nor a getNext with two
            // null pointers looks at a member's keys.
            s.stage->doubleKeys = true;
            s.stage->pushBack(DOC("a" << 1));
            s.stage->pushBack(PlanStage::NEED_TIME);
            s.stage->pushBackKey(kLocA, DOC("a" << 1), DOC("" << 1));
            s.stage->pushBack(kLocB, DOC("a" << 3));
            s.stage->pushBack(PlanStage::NEED_TIME);
            s.stage->pushBack(ending);
        };
        ScriptedExecutor plain;
        script(plain);
        long long plainCount = 0;
        Runner::RunnerState plainState;
        while ((plainState = plain.exec.getNext(nullptr, nullptr)) == Runner::RUNNER_ADVANCED)
            ++plainCount;

        ScriptedExecutor counting;
        script(counting);
        // Starts above zero because countToEnd adds to the caller's total and does not set it:
        // with three results, 5 becomes 8. The addition is made whatever state ended the loop, so
        // the results counted before DEAD or FAILURE are reported as well.
        long long count = 5;
        const Runner::RunnerState state = counting.exec.countToEnd(&count);
        EXPECT_EQ(Runner::statestr(state), Runner::statestr(plainState));
        EXPECT_EQ(count - 5, plainCount) << Runner::statestr(state);
        EXPECT_EQ(plainCount, 3);
    }

    ScriptedExecutor killed;
    killed.stage->pushBack(DOC("a" << 1));
    killed.exec.kill();
    long long count = 0;
    // A killed executor answers before its first work, so the queued document is not counted and
    // zero is added.
    EXPECT_EQ(killed.exec.countToEnd(&count), Runner::RUNNER_DEAD);
    EXPECT_EQ(count, 0);
}

// Takes the documents forEachObject hands out, answering false at the
// stopAt-th of them (never when stopAt is 0), or throwing there instead.
class RecordingSink final : public Runner::ObjectSink {
public:
    RecordingSink(std::vector<std::string>* taken, std::size_t stopAt, bool throwAtStop)
        : _taken(taken), _stopAt(stopAt), _throwAtStop(throwAtStop) {}

    bool take(const BSONObj& obj) override {
        // Recorded before the stop is decided, so the document stopped at is in the list too. The
        // size is at least 1 when it is compared, which is why a stopAt of 0 never matches.
        _taken->push_back(obj.toString());
        if (_taken->size() != _stopAt)
            return true;
        if (_throwAtStop)
            throw std::runtime_error("sink stops");
        return false;
    }

private:
    std::vector<std::string>* _taken;
    const std::size_t _stopAt;
    const bool _throwAtStop;
};

TEST(PlanExecutorTest, HandingOutEachDocumentInOneLoopGivesWhatGetNextGives) {
    const std::vector<PlanStage::StageState> endings = {PlanStage::IS_EOF, PlanStage::DEAD, PlanStage::FAILURE};
    for (unsigned seed = 1; seed <= 60; ++seed) {
        // Seeded with the loop's own number, so the seed in a failure's label is enough to repeat
        // that script. Adding or reordering draws changes what the later ones give.
        std::mt19937 random(seed);
        const PlanStage::StageState ending = endings[random() % endings.size()];
        const bool doubleKeys = random() % 2 == 0;
        const int steps = static_cast<int>(random() % 40);
        // Drawn ahead of the script and kept, because the script is replayed into two executors
        // and must queue the same steps in both.
        std::vector<unsigned> kinds;
        for (int i = 0; i < steps; ++i)
            kinds.push_back(random() % 5);
        // Documents owned and borrowed, key-only members (passed over with
        // two keys), members with neither (passed over), waits.
        const auto script = [&](ScriptedExecutor& s) {
            s.stage->doubleKeys = doubleKeys;
            for (int i = 0; i < steps; ++i) {
                switch (kinds[i]) {
                    case 0: s.stage->pushBack(DOC("o" << i)); break;
                    // The step number goes into both the location and the document, so each step's
                    // result can be told from the others: step 0 lies at offset 64, step 2 at
                    // offset 192.
                    case 1: s.stage->pushBack(DiskLoc(0, 64 * (i + 1)), DOC("u" << i)); break;
                    case 2: s.stage->pushBackKey(DiskLoc(0, 64 * (i + 1)), DOC("a" << 1), DOC("" << i)); break;
                    case 3: s.stage->pushBack(DOC("n" << i), WorkingSetMember::INVALID); break;
                    default: s.stage->pushBack(PlanStage::NEED_TIME); break;
                }
            }
            s.stage->pushBack(ending);
        };

        ScriptedExecutor plain;
        script(plain);
        std::vector<std::string> plainDocs;
        // The leaf's running total of works after each document, so the entry at stopAt - 1 is
        // what the looped executor must show when it stops at the stopAt-th document.
        std::vector<int> plainWorksAfter;
        BSONObj obj;
        Runner::RunnerState plainState;
        while ((plainState = plain.exec.getNext(&obj, nullptr)) == Runner::RUNNER_ADVANCED) {
            plainDocs.push_back(obj.toString());
            plainWorksAfter.push_back(plain.stage->worksCalled());
        }

        // Ranges from 0, for no stop, to the number of documents, for a stop at the last one:
        // three documents give 0 to 3. A script without documents has nowhere to stop.
        const std::size_t stopAt = plainDocs.empty() ? 0 : random() % (plainDocs.size() + 1);
        const bool throwAtStop = random() % 2 == 0;
        const std::string label = "seed " + std::to_string(seed) + " stop at " + std::to_string(stopAt);
        ScriptedExecutor looped;
        script(looped);
        std::vector<std::string> taken;
        RecordingSink sink(&taken, stopAt, throwAtStop);
        BSONObj out;
        // Stays empty when the sink throws, since forEachObject then returns no state. The getNext
        // loop further down fills it, so that the closing comparisons hold for both ways of
        // stopping.
        std::optional<Runner::RunnerState> state;
        try {
            state = looped.exec.forEachObject(&out, sink);
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(throwAtStop && stopAt != 0) << label;
        }
        if (stopAt != 0) {
            // Stopped at a document: the tree stands as after its getNext,
            // and the rest comes from getNext.
            ASSERT_EQ(taken.size(), stopAt) << label;
            EXPECT_EQ(state.has_value(), !throwAtStop) << label;
            if (state)
                EXPECT_EQ(Runner::statestr(*state), "RUNNER_ADVANCED") << label;
            // Holds after a throw as well: for a result that arrives as a member, forEachObject
            // fills out before it calls the sink.
            EXPECT_EQ(out.toString(), taken.back()) << label;
            EXPECT_EQ(looped.stage->worksCalled(), plainWorksAfter[stopAt - 1]) << label;
            while ((state = looped.exec.getNext(&out, nullptr)) == Runner::RUNNER_ADVANCED)
                taken.push_back(out.toString());
        }
        ASSERT_TRUE(state.has_value()) << label;
        EXPECT_EQ(taken, plainDocs) << label;
        EXPECT_EQ(Runner::statestr(*state), Runner::statestr(plainState)) << label;
        // Equal works show that the loop neither worked past the end nor repeated a step after a
        // stop.
        EXPECT_EQ(looped.stage->worksCalled(), plain.stage->worksCalled()) << label;
    }

    ScriptedExecutor killed;
    killed.stage->pushBack(DOC("a" << 1));
    killed.exec.kill();
    std::vector<std::string> taken;
    RecordingSink sink(&taken, 0, false);
    BSONObj out;
    EXPECT_EQ(killed.exec.forEachObject(&out, sink), Runner::RUNNER_DEAD);
    EXPECT_TRUE(taken.empty());
    // The kill is checked ahead of the first work, so the leaf is not even asked.
    EXPECT_EQ(killed.stage->worksCalled(), 0);
}

TEST(PlanExecutorTest, StageEndingsBecomeRunnerStates) {
    struct Case {
        PlanStage::StageState stage;
        Runner::RunnerState runner;
    };
    const std::vector<Case> cases = {
        {PlanStage::IS_EOF, Runner::RUNNER_EOF},
        {PlanStage::DEAD, Runner::RUNNER_DEAD},
        {PlanStage::FAILURE, Runner::RUNNER_ERROR},
    };
    for (const Case& c : cases) {
        ScriptedExecutor s;
        // Makes the loop go round once before the ending, so the state is turned into a runner
        // state on a later pass too.
        s.stage->pushBack(PlanStage::NEED_TIME);
        s.stage->pushBack(c.stage);
        EXPECT_EQ(Runner::statestr(s.exec.getNext(nullptr, nullptr)), Runner::statestr(c.runner));
    }
}

TEST(PlanExecutorTest, AKilledExecutorIsDeadAndLeavesItsTreeAlone) {
    ScriptedExecutor s;
    s.stage->pushBack(DOC("a" << 1));
    s.exec.kill();
    EXPECT_EQ(s.exec.getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
    EXPECT_TRUE(s.exec.isEOF());
    s.exec.saveState();
    s.exec.invalidate(kLocA, INVALIDATION_DELETION);
    EXPECT_FALSE(s.exec.restoreState());
    EXPECT_EQ(s.stage->worksCalled(), 0);
    EXPECT_EQ(s.stage->invalidatesCalled(), 0);
    // Killing only sets a flag; the root stays owned until the executor is destroyed, so its
    // statistics can still be read. Zero yields show that saveState did not reach the tree.
    const std::unique_ptr<PlanStageStats> stats = s.exec.getStats();
    EXPECT_EQ(stats->common.yields, 0u);
}

// Works the tree to its end and answers how often it was saved and
// recovered around a yield.
std::pair<std::uint64_t, std::uint64_t> yieldsOver(int needTimes, std::optional<Runner::YieldPolicy> policy,
                                                   bool manualAfterwards = false) {
    // No results are queued, so a single getNext works through all the NEED_TIME answers and ends
    // in RUNNER_EOF. Setting YIELD_MANUAL after another policy discards that policy, so no checks
    // are made at all.
    ScriptedExecutor s;
    for (int i = 0; i < needTimes; ++i)
        s.stage->pushBack(PlanStage::NEED_TIME);
    if (policy)
        s.exec.setYieldPolicy(*policy);
    if (manualAfterwards)
        s.exec.setYieldPolicy(Runner::YIELD_MANUAL);
    EXPECT_EQ(s.exec.getNext(nullptr, nullptr), Runner::RUNNER_EOF);
    const std::unique_ptr<PlanStageStats> stats = s.exec.getStats();
    return {stats->common.yields, stats->common.unyields};
}

TEST(PlanExecutorTest, AutomaticYieldingSavesAndRecoversTheTreeAtEachCheck) {
    unittest::ClientScope client("yieldtest");
    Lock::GlobalRead lk;
    // 300 works with one check every 128 of them (or 10 ms) give at least
    // two checks; each saves and recovers the tree.
    const auto [yields, unyields] = yieldsOver(300, Runner::YIELD_AUTO);
    // The tree is saved at a check even when no other client waits: yield calls saveState first,
    // and only giving up the locks depends on the suggested wait. The two counts match because
    // nothing kills this executor between a save and its recovery.
    EXPECT_GE(yields, 2u);
    EXPECT_EQ(yields, unyields);
    EXPECT_EQ(yieldsOver(300, std::nullopt), std::make_pair(std::uint64_t(0), std::uint64_t(0)));
    EXPECT_EQ(yieldsOver(300, Runner::YIELD_AUTO, true), std::make_pair(std::uint64_t(0), std::uint64_t(0)));
}

using PlanExecutorCollectionTest = unittest::StageCollectionTest;

TEST_F(PlanExecutorCollectionTest, ACollectionDroppedDuringAYieldKillsTheRunner) {
    insert(DOC("_id" << 1));
    // A tree that keeps asking for time, so that the runner reaches many
    // yield checks before it could end.
    auto* ws = new WorkingSet();
    auto* stage = new QueuedDataStage(ws);
    // At one check every 128 works this gives about 1562 checks, so the kill is met long before
    // the script runs out.
    constexpr int kNeedTimes = 200000;
    for (int i = 0; i < kNeedTimes; ++i)
        stage->pushBack(PlanStage::NEED_TIME);
    InternalRunner runner(collection(), stage, ws);
    runner.setYieldPolicy(Runner::YIELD_AUTO);

    // The dropper waits for the lock this thread holds; its wait is what
    // makes the yields give the lock up.
    unittest::Gate dropped;
    unittest::ClientThread dropper([&] {
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        EXPECT_TRUE(ctx.db()->dropCollection(kNs).isOK());
        dropped.open();
    });
    // Running the plan before the dropper is seen waiting could use up the whole script: with no
    // suggested wait and no record to fetch, yield skips staticYield and the lock stays held.
    ASSERT_TRUE(unittest::waitUntil([] { return ClientCursor::suggestYieldMicros() > 0; }));

    // The drop happens inside staticYield. On return yield finds the executor killed and answers
    // false without recovering the tree, which the working loop turns into RUNNER_DEAD.
    EXPECT_EQ(Runner::statestr(runner.getNext(nullptr, nullptr)), "RUNNER_DEAD");
    EXPECT_TRUE(dropped.wait());
    EXPECT_TRUE(dropper.finishes());
    dropper.rethrow();
    EXPECT_EQ(runner.collection(), nullptr);
    EXPECT_FALSE(runner.restoreState());
    // The tree was not worked again after the yield that saw the kill.
    EXPECT_LT(stage->worksCalled(), kNeedTimes);
}

TEST_F(PlanExecutorCollectionTest, ARunnersOwnLoopOfDocumentsIsGetNextsLoop) {
    // An internal runner keeps the loop every runner has by default.
    for (std::size_t stopAt = 0; stopAt <= 3; ++stopAt) {
        auto* ws = new WorkingSet();
        auto* stage = new QueuedDataStage(ws);
        stage->pushBack(DOC("a" << 1));
        stage->pushBack(PlanStage::NEED_TIME);
        // Has neither a document nor a key to give, so it is passed over: the script hands out
        // three documents, not four. Stopping at the second therefore means {a: 3}, and getNext
        // goes on with {a: 4}.
        stage->pushBack(DOC("a" << 2), WorkingSetMember::INVALID);
        stage->pushBack(DOC("a" << 3));
        stage->pushBack(DOC("a" << 4));
        InternalRunner runner(collection(), stage, ws);
        std::vector<std::string> taken;
        RecordingSink sink(&taken, stopAt, false);
        BSONObj out;
        Runner::RunnerState state = runner.forEachObject(&out, sink);
        // A stop at the third and last document still answers RUNNER_ADVANCED; the end is only
        // found by the getNext that follows.
        EXPECT_EQ(Runner::statestr(state), stopAt == 0 ? "RUNNER_EOF" : "RUNNER_ADVANCED") << stopAt;
        EXPECT_EQ(taken.size(), stopAt == 0 ? 3 : stopAt) << stopAt;
        while ((state = runner.getNext(&out, nullptr)) == Runner::RUNNER_ADVANCED)
            taken.push_back(out.toString());
        EXPECT_EQ(taken, std::vector<std::string>({DOC("a" << 1).toString(), DOC("a" << 3).toString(),
                                                   DOC("a" << 4).toString()}))
            << stopAt;
        EXPECT_EQ(Runner::statestr(state), "RUNNER_EOF") << stopAt;
    }
}

// A collection scan at the root offers the documents handed out in one loop
// to the sink before making their members: the sink sees what getNext hands
// out, and where it stops, the scan stands as after that document's
// getNext, its document in the caller's object.
TEST_F(PlanExecutorCollectionTest, AScanAtTheRootOffersItsDocumentsToTheSink) {
    std::vector<std::string> all;
    for (int i = 0; i < 10; ++i) {
        // b runs against _id, from 9 for _id 0 down to 0 for _id 9, so the sort below cannot pass
        // by returning the documents in the order of insertion.
        const BSONObj doc = DOC("_id" << i << "b" << 9 - i);
        insert(doc);
        all.push_back(doc.toString());
    }
    CollectionScanParams scanParams;
    scanParams.ns = kNs;
    for (const std::size_t stopAt : {0, 1, 4, 10}) {
        auto* ws = new WorkingSet();
        auto* scan = new CollectionScan(scanParams, ws, nullptr);
        PlanExecutor exec(ws, scan);
        std::vector<std::string> taken;
        RecordingSink sink(&taken, stopAt, false);
        BSONObj out;
        Runner::RunnerState state = exec.forEachObject(&out, sink);
        EXPECT_EQ(Runner::statestr(state), stopAt == 0 ? "RUNNER_EOF" : "RUNNER_ADVANCED") << stopAt;
        if (stopAt != 0) {
            EXPECT_EQ(out.toString(), taken.back()) << stopAt;
            // Documents the sink went on after have no member but count as advanced: a stop at 4
            // is three such documents and one taken as a member. This has to be read before the
            // getNext loop moves the scan further.
            EXPECT_EQ(scan->getStats()->common.advanced, stopAt);
        }
        while ((state = exec.getNext(&out, nullptr)) == Runner::RUNNER_ADVANCED)
            taken.push_back(out.toString());
        EXPECT_EQ(taken, all) << stopAt;
        EXPECT_EQ(Runner::statestr(state), "RUNNER_EOF") << stopAt;
    }

    // A limited sort at the root works in batches for getNext.
    auto* ws = new WorkingSet();
    SortStageParams sortParams;
    sortParams.pattern = DOC("b" << 1);
    sortParams.limit = 3;
    // Sort and scan share the one working set, as they pass members by id, and the executor must
    // own that same set to look the results up.
    PlanExecutor exec(ws, new SortStage(sortParams, ws, new CollectionScan(scanParams, ws, nullptr)));
    std::vector<int> ids;
    BSONObj out;
    while (exec.getNext(&out, nullptr) == Runner::RUNNER_ADVANCED)
        ids.push_back(out.getField("_id").numberInt());
    // The three smallest values of b are 0, 1 and 2, which belong to _id 9, 8 and 7.
    EXPECT_EQ(ids, std::vector<int>({9, 8, 7}));
}

TEST_F(PlanExecutorCollectionTest, AScopedRegistrationDeliversNoticesForItsSpan) {
    const std::vector<DiskLoc> locs = insert({DOC("_id" << 1), DOC("_id" << 2), DOC("_id" << 3)});
    std::unique_ptr<Runner> runner = makeCollectionScanRunner(kNs, 1);
    BSONObj obj;
    ASSERT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
    {
        ScopedRunnerRegistration registration(runner.get());
        runner->saveState();
        // Removes the document the scan would give next. The registered runner is told of it
        // between its save and its restore, so the following getNext goes on to _id 3.
        collection()->deleteDocument(locs[1]);
        ASSERT_TRUE(runner->restoreState());
    }
    ASSERT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
    EXPECT_EQ(obj.getField("_id").numberInt(), 3);
    // Outside the span the runner hears of nothing: the cache killing every
    // registered runner leaves it alive.
    collection()->cursorCache()->invalidateAll(false);
    // A runner that was killed answers null here, as the test with the dropped collection shows,
    // so a collection means the kill did not reach it.
    EXPECT_NE(runner->collection(), nullptr);
}

}  // namespace
}  // namespace telvo
