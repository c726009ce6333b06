/*
 * Checks lookups by _id against a fixture collection, comparing state, document, location and
 * explain counters with hand-written cases and with a linear scan of in-memory copies. The fixture
 * inserts one document before each test, and its helpers build a runner from a filter and
 * projection or read back its explain record. A runner gives its answer on the first getNext and
 * is at its end afterwards, so tests build a fresh one for each lookup. Some tests first kill the
 * runner, rebuild the indexes under it or damage the record's bytes. The qualification test at the
 * end needs no collection, as it only judges canonical queries.
 */
#include "telvo/db/runner/idhack_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

class IDHackRunnerTest : public unittest::StageCollectionTest {
protected:
    void SetUp() override {
        StageCollectionTest::SetUp();
        // The projection tests exclude "secret" to show that it does not leak.
        // ALookupAnswersAsAScanForTheId repeats this document in its own list, so the two texts
        // must stay the same.
        _loc = insert(fromjson("{_id: 1, a: 1, secret: 'x'}"));
    }

    std::unique_ptr<IDHackRunner> runnerFor(const char* filter, const char* projection = "{}") {
        return runnerFor(fromjson(filter), fromjson(projection));
    }
    // Ownership of the canonical query passes to the runner, whose key may share the filter's
    // bytes. No index is handed over, so getNext finds the _id index itself.
    std::unique_ptr<IDHackRunner> runnerFor(const BSONObj& filter, const BSONObj& projection = BSONObj()) {
        std::unique_ptr<CanonicalQuery> cq;
        const Status status = CanonicalQuery::canonicalize(kNs, filter, BSONObj(), projection, &cq);
        EXPECT_TRUE(status.isOK()) << status.toString();
        return std::make_unique<IDHackRunner>(collection(), cq.release());
    }

    // getInfo fills the explain record first and leaves the plan output alone when both could be
    // asked for. It releases the record to its caller, so it is wrapped here to be freed.
    static std::unique_ptr<TypeExplain> explainOf(const Runner& runner) {
        TypeExplain* explain = nullptr;
        EXPECT_TRUE(runner.getInfo(&explain, nullptr).isOK());
        return std::unique_ptr<TypeExplain>(explain);
    }

    DiskLoc _loc;
};

TEST_F(IDHackRunnerTest, OneLookupAnswersTheQueryAndCountsWhatItRead) {
    struct Case {
        const char* label;
        const char* filter;
        bool wantObj;
        Runner::RunnerState state;
        // Rises to 1 only when the index holds the key; explain reports the same counter as both n
        // and nscanned.
        long long nscanned;
        // Rises only when the caller passes an object to fill: the location-only row expects 1 and
        // 0, since the record is never read.
        long long nscannedObjects;
    };
    const std::vector<Case> cases = {
        {"present, document asked for", "{_id: 1}", true, Runner::RUNNER_ADVANCED, 1, 1},
        {"present, location only", "{_id: 1}", false, Runner::RUNNER_ADVANCED, 1, 0},
        {"present, isolated", "{$isolated: 1, _id: 1}", true, Runner::RUNNER_ADVANCED, 1, 1},
        {"present, as a double", "{_id: 1.0}", true, Runner::RUNNER_ADVANCED, 1, 1},
        {"absent", "{_id: 2}", true, Runner::RUNNER_EOF, 0, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<IDHackRunner> runner = runnerFor(c.filter);
        BSONObj obj;
        DiskLoc loc;
        EXPECT_EQ(runner->getNext(c.wantObj ? &obj : nullptr, &loc), c.state) << c.label;
        if (c.state == Runner::RUNNER_ADVANCED) {
            EXPECT_EQ(loc, _loc) << c.label;
            // getNext was given no object in the location-only row, so obj must still be empty.
            EXPECT_EQ(obj.isEmpty(), !c.wantObj) << c.label;
        }
        // The runner ends after its one lookup.
        EXPECT_TRUE(runner->isEOF()) << c.label;
        // This call always asks for the document, but the runner is done and returns before the
        // index lookup, so the counters checked below keep the first call's values.
        EXPECT_EQ(runner->getNext(&obj, &loc), Runner::RUNNER_EOF) << c.label;
        const std::unique_ptr<TypeExplain> explain = explainOf(*runner);
        EXPECT_TRUE(explain->getIDHack()) << c.label;
        EXPECT_EQ(explain->getN(), c.nscanned) << c.label;
        EXPECT_EQ(explain->getNScanned(), c.nscanned) << c.label;
        EXPECT_EQ(explain->getNScannedObjects(), c.nscannedObjects) << c.label;
    }
}

// A lookup answers as a scan of the documents for the one whose _id
// equals the sought value: over generated _id values of several types,
// sought present and absent, by the filter alone and with $isolated, and
// by the bare key, with the _id index looked up by the runner and handed
// to it (by the caller, or by runner selection), in a collection with a
// second index.
TEST_F(IDHackRunnerTest, ALookupAnswersAsAScanForTheId) {
    // The variable's presence alone selects the long run; even a value of 0 does.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 20000 : 400;
    // A fixed seed, with a plain remainder instead of a library distribution, repeats the same
    // sequence on each run and platform, so a failure can be reproduced.
    std::mt19937 random(20261220);
    const auto pick = [&](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    // {"": value}: numbers of each type that may equal each other, strings,
    // embedded objects.
    const auto generatedValue = [&]() -> BSONObj {
        // The small range makes values of different types meet: an int 7, a long 7 and a double
        // 7.0 are one _id, while 7.5 is another.
        const int n = pick(300);
        switch (pick(5)) {
            case 0:
                return DOC("" << n);
            case 1:
                return DOC("" << static_cast<long long>(n));
            case 2:
                return DOC("" << (pick(2) == 0 ? n + 0.5 : static_cast<double>(n)));
            case 3:
                return DOC("" << "s" + std::to_string(n));
            default:
                return DOC("" << DOC("x" << n));
        }
    };
    std::vector<BSONObj> docs = {fromjson("{_id: 1, a: 1, secret: 'x'}")};
    // Compares values without field names, as the sought element is named "" and the stored one
    // "_id". The pointer points into docs, so it is good only until docs grows; while loading, it
    // is used only as a yes or no.
    const auto scanFor = [&](const BSONElement& id) -> const BSONObj* {
        for (const BSONObj& doc : docs) {
            if (doc.firstElement().woCompare(id, false) == 0)
                return &doc;
        }
        return nullptr;
    };
    for (int i = 0; i < 300; ++i) {
        const BSONObj value = generatedValue();
        // A value equal to a stored _id, even one of another numeric type, would be a duplicate
        // key and would leave the scan with two answers.
        if (scanFor(value.firstElement()))
            continue;
        BSONObjBuilder doc;
        // The _id goes in first because scanFor looks only at each document's first element.
        doc.appendAs(value.firstElement(), "_id");
        doc.append("n", i);
        docs.push_back(doc.obj());
        insert(docs.back());
    }
    // A second index, whose keys (the documents' "n") equal many sought
    // values: a lookup in it instead of the _id index answers other
    // documents.
    addIndex(DOC("n" << 1));
    // Taken once the second index exists; the loop changes no index, so the descriptor stays valid
    // for each runner it is handed to.
    const IndexDescriptor* const idIndex = collection()->getIndexCatalog()->findIdIndex();
    ASSERT_NE(idIndex, nullptr);
    int found = 0;
    int selectedLookups = 0;
    for (int round = 0; round < rounds; ++round) {
        const BSONObj value = generatedValue();
        BSONObjBuilder filter;
        const bool isolated = pick(4) == 0;
        if (isolated)
            filter.append("$isolated", 1);
        filter.appendAs(value.firstElement(), "_id");
        const BSONObj filterObj = filter.obj();
        std::unique_ptr<IDHackRunner> runner = runnerFor(filterObj);
        const BSONObj* expected = scanFor(value.firstElement());
        BSONObj obj;
        const Runner::RunnerState state = runner->getNext(&obj, nullptr);
        ASSERT_EQ(state, expected ? Runner::RUNNER_ADVANCED : Runner::RUNNER_EOF) << filterObj.toString();
        if (expected) {
            ++found;
            // Stricter than equality of values: seeking 7.0 must give back the stored document
            // with its int 7, not one carrying the sought key.
            ASSERT_TRUE(obj.binaryEqual(*expected)) << filterObj.toString() << " gave " << obj.toString();
        }
        // The first canonical query now belongs to runner, so selection needs one of its own to
        // take over.
        std::unique_ptr<CanonicalQuery> cq;
        ASSERT_TRUE(CanonicalQuery::canonicalize(kNs, filterObj, &cq).isOK()) << filterObj.toString();
        Runner* rawSelected = nullptr;
        ASSERT_TRUE(getRunner(collection(), cq.release(), &rawSelected).isOK()) << filterObj.toString();
        const std::unique_ptr<Runner> selected(rawSelected);
        // Only counted, not required: whichever runner selection picks, its answer must match the
        // direct lookup's.
        if (dynamic_cast<IDHackRunner*>(selected.get()))
            ++selectedLookups;
        BSONObj selectedObj;
        ASSERT_EQ(selected->getNext(&selectedObj, nullptr), state) << filterObj.toString() << " selected";
        if (expected) {
            ASSERT_TRUE(selectedObj.binaryEqual(*expected))
                << filterObj.toString() << " selected gave " << selectedObj.toString();
        }
        // The cast gives both list entries one type, without which the list's type could not be
        // deduced.
        for (const IndexDescriptor* handed : {static_cast<const IndexDescriptor*>(nullptr), idIndex}) {
            IDHackRunner byKey(collection(), value, handed);
            BSONObj keyObj;
            DiskLoc keyLoc;
            ASSERT_EQ(byKey.getNext(&keyObj, &keyLoc), state) << filterObj.toString() << " handed " << !!handed;
            if (expected) {
                ASSERT_TRUE(keyObj.binaryEqual(*expected)) << filterObj.toString() << " handed " << !!handed
                                                           << " gave " << keyObj.toString();
                // With no projection the document is a view of the record itself, not a copy, so
                // the addresses are equal.
                EXPECT_EQ(keyObj.bytes(), keyLoc.obj().bytes());
            }
        }
    }
    // Both present and absent values were sought, and selection chose the
    // lookup for the plain filters.
    EXPECT_GT(found, rounds / 10);
    // With 400 rounds, found must lie strictly between 40 and 360.
    EXPECT_LT(found, rounds - rounds / 10);
    // About three rounds in four carry no $isolated, near 300 of 400, so a floor of 200 leaves
    // room for chance.
    EXPECT_GT(selectedLookups, rounds / 2);
}

TEST_F(IDHackRunnerTest, TheDocumentIsProjected) {
    std::unique_ptr<IDHackRunner> runner = runnerFor("{_id: 1}", "{secret: 0}");
    BSONObj obj;
    ASSERT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
    EXPECT_EQ(obj.toString(), fromjson("{_id: 1, a: 1}").toString());
}

TEST_F(IDHackRunnerTest, AProjectionThatFailsOnTheDocumentFailsTheQuery) {
    // Valid for the planner, but with no distance to give the projection
    // fails; the document must not come back with the excluded field.
    std::unique_ptr<IDHackRunner> runner = runnerFor("{_id: 1}", "{secret: 0, d: {$meta: 'geoNearDistance'}}");
    BSONObj obj;
    const auto thrown = unittest::thrownException([&] { runner->getNext(&obj, nullptr); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, ErrorCode::InternalError);
    EXPECT_NE(thrown->message.find("near loc dist requested but no data available"), std::string::npos)
        << thrown->message;
    // The output is assigned only after the projection succeeds, so a throw leaves obj as it was.
    EXPECT_FALSE(obj.hasFieldNamed("secret")) << obj.toString();
}

TEST_F(IDHackRunnerTest, AKeyAloneLooksUpWithoutProjecting) {
    // The lookup uses the element's value and not its name. A bare key brings no canonical query,
    // so there is no projection to apply.
    IDHackRunner runner(collection(), DOC("ignored" << 1));
    BSONObj obj;
    ASSERT_EQ(runner.getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
    EXPECT_TRUE(obj.hasFieldNamed("secret"));
    // The plan is filled only when no explain record is asked for, hence the null first argument;
    // the caller frees it.
    PlanInfo* info = nullptr;
    ASSERT_TRUE(runner.getInfo(nullptr, &info).isOK());
    EXPECT_EQ(std::unique_ptr<PlanInfo>(info)->planSummary, "IDHACK");
}

// A bare key is the runner's own, short or long, owned or a view of bytes
// the caller overwrites once the runner is built.
TEST_F(IDHackRunnerTest, ABareKeyIsKeptWhateverItsSizeAndOwner) {
    // As a key this takes 112 bytes (4 length, 1 type, 1 name, 4 string length, 101 text, 1 end),
    // over the 64 kept inline, so a view of it is copied to the heap. The int key takes 11 and
    // fits.
    const std::string longId(100, 'k');
    insert(DOC("_id" << longId << "n" << 2));
    const struct {
        BSONObj key;
        BSONObj other;  // the same size, naming no document
        int n;          // of the document found; 0 for the first one
    } cases[] = {
        {DOC("" << 1), DOC("" << 7), 0},
        {DOC("" << longId), DOC("" << std::string(100, 'z')), 2},
    };
    for (const auto& c : cases) {
        // The overwrite below copies as many bytes as the key has, so the two must be the same
        // size.
        ASSERT_EQ(c.key.objsize(), c.other.objsize());
        for (const bool owned : {true, false}) {
            SCOPED_TRACE(c.key.toString() + (owned ? " owned" : " viewed"));
            std::vector<char> bytes(c.key.bytes(), c.key.bytes() + c.key.objsize());
            IDHackRunner runner(collection(), owned ? c.key : BSONObj(bytes.data()));
            // A runner still reading the caller's buffer would now seek an _id that no document
            // has, and would return RUNNER_EOF.
            std::memcpy(bytes.data(), c.other.bytes(), bytes.size());
            BSONObj obj;
            ASSERT_EQ(runner.getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
            EXPECT_EQ(obj.getField("n").numberInt(), c.n);
        }
    }
}

TEST_F(IDHackRunnerTest, ACollectionWithoutAnIdIndexGivesNothing) {
    const BSONObj options = DOC("autoIndexId" << false);
    Collection* noId = db()->createCollection("test.noid", false, &options);
    ASSERT_NE(noId, nullptr);
    ASSERT_EQ(noId->getIndexCatalog()->findIdIndex(), nullptr);
    // The document is there, so the end reported below comes from the missing index and not from
    // an absent _id.
    ASSERT_TRUE(noId->insertDocument(DOC("_id" << 1), true).isOK());
    IDHackRunner runner(noId, DOC("" << 1));
    EXPECT_EQ(runner.getNext(nullptr, nullptr), Runner::RUNNER_EOF);
    EXPECT_EQ(explainOf(runner)->getNScanned(), 0);
}

TEST_F(IDHackRunnerTest, AKilledRunnerIsDeadAndForgetsItsCollection) {
    std::unique_ptr<IDHackRunner> runner = runnerFor("{_id: 1}");
    runner->kill();
    // The killed state is tested before the collection is used, which matters because kill has set
    // that pointer to null.
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
    EXPECT_TRUE(runner->isEOF());
    EXPECT_EQ(runner->collection(), nullptr);
    EXPECT_EQ(runner->ns(), kNs);
}

// A selected lookup reads the _id index that selection found: a caller that
// lets its lock go before the first getNext registers the runner, and an
// index rebuilt meanwhile kills it before the old index is let go.
TEST_F(IDHackRunnerTest, ARegisteredLookupWhoseIndexesAreRebuiltBeforeItReadsIsDead) {
    std::unique_ptr<CanonicalQuery> cq;
    ASSERT_TRUE(CanonicalQuery::canonicalize(kNs, fromjson("{_id: 1}"), &cq).isOK());
    Runner* raw = nullptr;
    ASSERT_TRUE(getRunner(collection(), cq.release(), &raw).isOK());
    const std::unique_ptr<Runner> runner(raw);
    ASSERT_NE(dynamic_cast<IDHackRunner*>(runner.get()), nullptr);
    // Declared after runner, so it is destroyed first and the registration never outlives the
    // runner it names.
    const ScopedRunnerRegistration registration(runner.get());
    ASSERT_TRUE(collection()->getIndexCatalog()->dropAllIndexes(true).isOK());
    ASSERT_TRUE(collection()->getIndexCatalog()->ensureHaveIdIndex().isOK());
    // The document and a new _id index both exist by now, yet the runner must not answer, because
    // the descriptor it holds is the dropped index's.
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
    // Shows that kill() ended the runner: a deletion reported through invalidate() would leave the
    // collection set.
    EXPECT_EQ(runner->collection(), nullptr);
}

TEST_F(IDHackRunnerTest, AFoundDocumentOfDamagedBytesIsRefusedNamingItsPlace) {
    const DiskLoc loc = insert(fromjson("{_id: 2, s: 'abc'}"));
    // {_id: 2, s: "abc"}: the string's length word follows 0x02 's' 0.
    constexpr int kStringLengthAt = 4 + 1 + 4 + 4 + 1 + 2;
    // The offset above comes to 16: 4 for the document's length, 1 type byte, 4 for "_id" and its
    // zero, 4 for the int, 1 type byte, 2 for "s" and its zero. This length reaches far past the
    // document's end.
    const int damaged = 0x7ffff000;
    std::memcpy(loc.rec()->data() + kStringLengthAt, &damaged, sizeof damaged);

    // The location alone reads nothing of the document.
    DiskLoc found;
    // The index entry is apart from the record's bytes, so the key is still found.
    EXPECT_EQ(runnerFor("{_id: 2}")->getNext(nullptr, &found), Runner::RUNNER_ADVANCED);
    EXPECT_EQ(found, loc);

    BSONObj obj;
    const std::optional<unittest::ThrownException> refused =
        unittest::thrownException([&] { runnerFor("{_id: 2}")->getNext(&obj, nullptr); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 22);
    EXPECT_NE(refused->message.find("bad document at "), std::string::npos) << refused->message;
    // The refusal comes before the output is assigned, so no damaged document reaches the caller.
    EXPECT_TRUE(obj.isEmpty());
}

TEST(IDHackRunnerQualifiesTest, OnlyAPlainIdEqualityQualifies) {
    struct Case {
        const char* query;
        int options;
        bool qualifies;
    };
    // Each rejected row breaks one condition: a second field, an operator in place of a value, an
    // explain, a tailable cursor.
    const std::vector<Case> cases = {
        {"{_id: 1}", 0, true},
        {"{_id: 1, a: 1}", 0, false},
        {"{_id: {$gt: 1}}", 0, false},
        {"{$query: {_id: 1}, $explain: true}", 0, false},
        {"{_id: 1}", IDHackRunner::kQueryOptionCursorTailable, false},
    };
    for (const Case& c : cases) {
        QueryMessage qm;
        qm.ns = "test.c";
        qm.queryOptions = c.options;
        qm.query = fromjson(c.query);
        std::unique_ptr<CanonicalQuery> cq;
        // Rejected rows must canonicalize too, so that a false below is the answer of qualifies
        // and not of a query that failed to parse.
        ASSERT_TRUE(CanonicalQuery::canonicalize(qm, &cq).isOK()) << c.query;
        EXPECT_EQ(IDHackRunner::qualifies(*cq), c.qualifies) << c.query << " options " << c.options;
    }
}

}  // namespace
}  // namespace telvo
