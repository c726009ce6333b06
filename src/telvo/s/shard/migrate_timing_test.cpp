/*
 * Checks the range test and the timing record, using a fake catalogue in place of the real change
 * log. The fixture gives the thread a client and hooks in ChangeLogCatalog, which stores each
 * entry or throws on demand. Since a MoveTimingHelper writes its entry when it is destroyed, the
 * tests end its life in an inner block and then inspect what the catalogue holds and what was
 * logged.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/index/hasher.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/logger/ramlog.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/shard/migrate_timing.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace migrate_timing_test {

using unittest::ClientScope;
using unittest::LogCapture;
using unittest::ScopedHook;

struct LoggedChange {
    std::string what;
    std::string ns;
    BSONObj details;
};

// Keeps the change-log entries it is given; throws when told to.
class ChangeLogCatalog : public CatalogFace {
public:
    void logChange(const std::string& what, const std::string& ns, const BSONObj& details) override {
        std::lock_guard<std::mutex> lk(mutex);
        // Checked before the entry is stored, so a failing write leaves changes as it was.
        if (failWrites)
            throw std::runtime_error("config server unreachable");
        // The tests read the entry after the helper and its builder are gone, so the document must
        // own its bytes.
        changes.push_back({what, ns, details.getOwned()});
    }
    std::mutex mutex;
    bool failWrites = false;
    std::vector<LoggedChange> changes;
};

// The field names of doc, in order.
std::vector<std::string> fieldNames(const BSONObj& doc) {
    // Names are copied into strings, so the result does not depend on doc staying alive.
    std::vector<std::string> names;
    BSONObjIterator it(doc);
    while (it.hasMore())
        names.push_back(it.next().fieldName());
    return names;
}

TEST(IsInRange, TestsTheShardKeyAgainstTheHalfOpenRange) {
    const long long hashOfThree = BSONElementHasher::hash64(BSONObjBuilder().append("x", 3).obj().firstElement(), 0);
    const BSONObj min = fromjson("{x: 1}");
    const BSONObj max = fromjson("{x: 5}");
    // A four-wide window around the hash of 3: narrow enough that the hash of 4 falls outside it,
    // as one of the cases below expects.
    const BSONObj hashedMin = BSONObjBuilder().append("x", hashOfThree - 2).obj();
    const BSONObj hashedMax = BSONObjBuilder().append("x", hashOfThree + 2).obj();
    struct Case {
        const char* doc;
        BSONObj min, max;
        const char* pattern;
        bool expected;
    };
    // The cases cover both ends (1 is in, 5 is out), a fraction against integer bounds (4.99), a
    // field outside the key (y), and a compound key with a dotted path. For that one {a: {b: 2},
    // c: 7} becomes the flat key {'a.b': 2, c: 7}, which lies between c: 5 and c: 8 because 'a.b'
    // ties with both bounds.
    const Case cases[] = {
        {"{x: 0}", min, max, "{x: 1}", false},
        {"{x: 1}", min, max, "{x: 1}", true},
        {"{x: 3, y: 9}", min, max, "{x: 1}", true},
        {"{x: 4.99}", min, max, "{x: 1}", true},
        {"{x: 5}", min, max, "{x: 1}", false},
        {"{x: 6}", min, max, "{x: 1}", false},
        {"{x: 3}", hashedMin, hashedMax, "{x: 'hashed'}", true},
        {"{x: 3}", min, max, "{x: 'hashed'}", false},
        {"{x: 4}", hashedMin, hashedMax, "{x: 'hashed'}", false},
        {"{a: {b: 2}, c: 7}", fromjson("{'a.b': 2, c: 5}"), fromjson("{'a.b': 2, c: 8}"), "{'a.b': 1, c: 1}", true},
        {"{a: {b: 2}, c: 8}", fromjson("{'a.b': 2, c: 5}"), fromjson("{'a.b': 2, c: 8}"), "{'a.b': 1, c: 1}", false},
        // Bounds compare with their field names: a bound under another name
        // orders by name first.
        {"{x: 3}", fromjson("{w: 100}"), fromjson("{y: 0}"), "{x: 1}", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isInRange(fromjson(c.doc), c.min, c.max, fromjson(c.pattern)), c.expected)
            << c.doc << " in [" << c.min << ", " << c.max << ") under " << c.pattern;
}

TEST(IsInRange, AKeyOf512BytesIsRefused) {
    // 600 characters put the key well over the limit. The value still sorts between the bounds 'a'
    // and 'z', so the range alone would have accepted it and the exception must come from the
    // size.
    const BSONObj doc = BSONObjBuilder().append("x", std::string(600, 'k')).obj();
    const auto thrown = unittest::thrownException(
        [&] { isInRange(doc, fromjson("{x: 'a'}"), fromjson("{x: 'z'}"), fromjson("{x: 1}")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13334);
}

class MoveTimingHelperTest : public ::testing::Test {
protected:
    // done() asserts that the thread has a client, so the fixture provides one for the whole test.
    ClientScope client{"migratetiming"};
    ScopedHook<CatalogFace, ChangeLogCatalog> catalog;
    const BSONObj min = fromjson("{a: 10}");
    const BSONObj max = fromjson("{a: 20}");
};

TEST_F(MoveTimingHelperTest, ACompleteMigrationWritesEveryStepAndNoNote) {
    std::string errmsg;
    {
        // The inner block matters: the entry is written by the destructor, so nothing could be
        // checked while the helper is alive.
        MoveTimingHelper timing("from", "test.foo", min, max, 3, errmsg);
        for (int step = 1; step <= 3; ++step) {
            timing.done(step);
            EXPECT_EQ(cc().curop()->getMessage(), "step " + std::to_string(step) + " of 3");
        }
    }
    ASSERT_EQ(catalog->changes.size(), 1u);
    const LoggedChange& change = catalog->changes[0];
    EXPECT_EQ(change.what, "moveChunk.from");
    EXPECT_EQ(change.ns, "test.foo");
    // The bounds come first because the constructor appends them. No note follows, since _next
    // reached the total of 3 and errmsg stayed empty.
    EXPECT_EQ(fieldNames(change.details),
              (std::vector<std::string>{"min", "max", "step 1 of 3", "step 2 of 3", "step 3 of 3"}));
    EXPECT_EQ(change.details.getObjectField("min").woCompare(min), 0);
    EXPECT_EQ(change.details.getObjectField("max").woCompare(max), 0);
    // The elapsed time varies from run to run, so the type is checked and not the value.
    EXPECT_EQ(change.details.getField("step 2 of 3").type(), NumberInt);
}

TEST_F(MoveTimingHelperTest, AnAbortedMigrationNotesAbortedAndEndsWithTheOwnersError) {
    LogCapture logs;
    std::string errmsg;
    {
        MoveTimingHelper timing("to", "test.foo", min, max, 5, errmsg);
        timing.done(1);
        // This explicit note takes the name "note". The destructor then adds its own "aborted" as
        // "note1", because just 1 of 5 steps is done, and the error text as "note2".
        timing.note("aborted");
        // Assigned after the helper was constructed: the text can reach the entry because the
        // helper keeps a reference to the string, not a copy.
        errmsg = "collection or index dropped during migrate";
    }
    ASSERT_EQ(catalog->changes.size(), 1u);
    const BSONObj details = catalog->changes[0].details;
    EXPECT_EQ(catalog->changes[0].what, "moveChunk.to");
    EXPECT_EQ(fieldNames(details),
              (std::vector<std::string>{"min", "max", "step 1 of 5", "note", "note1", "note2"}));
    EXPECT_EQ(details.getField("note").String(), std::string("aborted"));
    EXPECT_EQ(details.getField("note1").String(), std::string("aborted"));
    EXPECT_EQ(details.getField("note2").String(), errmsg);
    EXPECT_EQ(logs.count("got error doing chunk migrate: collection or index dropped during migrate"), 1);
}

TEST_F(MoveTimingHelperTest, StepsOutOfOrderOrPastTheTotalFailAnInternalCheck) {
    std::string errmsg;
    MoveTimingHelper timing("from", "test.foo", min, max, 1, errmsg);
    // _next goes from 0 to 1 and is compared with 2, so the order check fails before the total is
    // looked at.
    EXPECT_TRUE(unittest::failsVerify([&] { timing.done(2); }, "step == ++_next"));
    // A new helper is needed because the failed call has already advanced the first one's counter.
    MoveTimingHelper second("from", "test.foo", min, max, 1, errmsg);
    second.done(1);
    // Here the order check passes, 2 against 2, and the second check fails because 2 exceeds the
    // total of 1.
    EXPECT_TRUE(unittest::failsVerify([&] { second.done(2); }, "step <= _total"));
}

TEST_F(MoveTimingHelperTest, AFailedChangeLogWriteIsLoggedToTheMigrationLogAndNotThrown) {
    catalog->failWrites = true;
    LogCapture logs;
    std::string errmsg;
    // The helper is created and destroyed within this one statement, so the failing write happens
    // inside the macro.
    EXPECT_NO_THROW({ MoveTimingHelper timing("from", "test.foo", min, max, 6, errmsg); });
    // Joins the helper's where, "from", with the what() text that ChangeLogCatalog throws.
    const std::string line = "couldn't record timing for moveChunk 'from': config server unreachable";
    EXPECT_EQ(logs.count(line), 1);
    bool inRamLog = false;
    RamLog::LineIterator it(migrateLog);
    while (it.more())
        inRamLog = inRamLog || std::string(it.next()).find(line) != std::string::npos;
    EXPECT_TRUE(inRamLog);
}

}  // namespace migrate_timing_test
}  // namespace telvo
