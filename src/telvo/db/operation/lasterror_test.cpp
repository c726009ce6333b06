/*
 * Checks the last-error record in two ways: directly on local LastError objects, to see which
 * reply fields a recorded outcome produces, and through the holder `lastError`, to see how
 * requests, commands and failures change the record of the calling thread. The fixture puts an
 * enabled, empty record in the slot before a test and empties the slot afterwards. Tests that go
 * through the slot depend on call order: an outcome is recorded first, then startRequest or
 * disableForCommand moves the request count or the disabled flag, and the record is read last.
 */
#include "telvo/db/operation/lasterror.h"

#include <gtest/gtest.h>

#include <thread>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/net/message.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::thrownException;

// Drops the result of appendSelf, so a test that needs to know whether the record holds an error
// calls appendSelf itself.
BSONObj appended(const LastError& le, bool blankErr = true) {
    BSONObjBuilder b;
    le.appendSelf(b, blankErr);
    return b.obj();
}

// Each test runs with a fresh record on its own thread's slot.
class LastErrorTest : public ::testing::Test {
protected:
    // The slot is emptied first because initThread keeps a record that is already there; without
    // this, a record left on the thread would carry its old state into the test.
    void SetUp() override {
        lastError.reset(nullptr);
        lastError.initThread();
    }
    void TearDown() override {
        lastError.reset(nullptr);
    }
};

// An update that changed nothing existing is stored as False, not NotUpdate, so the reply still
// has an "updatedExisting" field, with the value false. The type is checked first because a
// missing field could also read as not true.
TEST_F(LastErrorTest, RecordedUpdateWithUpsertAppendsItsFields) {
    LastError le;
    BSONObjBuilder upserted;
    upserted.append("upserted", 7);
    le.recordUpdate(false, 1, upserted.obj());

    BSONObj reply = appended(le);
    EXPECT_EQ(Null, reply.getField("err").type());
    EXPECT_EQ(Bool, reply.getField("updatedExisting").type());
    EXPECT_FALSE(reply.getField("updatedExisting").trueValue());
    EXPECT_EQ(7, reply.getField("upserted").numberInt());
    EXPECT_EQ(1, reply.getField("n").numberInt());
    EXPECT_EQ(NumberInt, reply.getField("n").type());
    EXPECT_FALSE(reply.hasFieldNamed("code"));
}

// The whole reply is compared as text, which also pins the field order. blankErr decides whether a
// record without a message shows "err: null" or leaves the field out, while "n" appears in all six
// replies. The last case deletes 2^35 = 34359738368 documents, more than a 32-bit integer holds,
// and "n" then prints as a floating-point number.
TEST_F(LastErrorTest, AppendSelfFieldsByRecord) {
    struct Case {
        const char* name;
        void (*record)(LastError&);
        bool blankErr;
        const char* expectedJson;
        bool expectedResult;
    };
    const Case cases[] = {
        {"invalid", [](LastError&) {}, true, "{ err: null, n: 0 }", false},
        {"invalid without blank err", [](LastError&) {}, false, "{ n: 0 }", false},
        {"error", [](LastError& le) { le.raiseError(11000, "dup key"); }, true,
         "{ err: \"dup key\", code: 11000, n: 0 }", true},
        {"update of existing", [](LastError& le) { le.recordUpdate(true, 3, BSONObj()); }, true,
         "{ err: null, updatedExisting: true, n: 3 }", false},
        {"delete", [](LastError& le) { le.recordDelete(2); }, false, "{ n: 2 }", false},
        {"many deleted", [](LastError& le) { le.recordDelete(1LL << 35); }, false,
         "{ n: 34359738368.0 }", false},
    };
    for (const Case& c : cases) {
        LastError le;
        c.record(le);
        BSONObjBuilder b;
        EXPECT_EQ(c.expectedResult, le.appendSelf(b, c.blankErr)) << c.name;
        EXPECT_EQ(c.expectedJson, b.obj().toString()) << c.name;
    }
}

// The write-back is recorded before the reset to show that reset leaves it in place. Two requests
// then raise writebackSince from 0 to 2, while "err" and "n" read as in an empty record.
TEST_F(LastErrorTest, WritebackSurvivesResetsAndCountsRequests) {
    LastError* le = lastError.get();
    ASSERT_NE(nullptr, le);
    OID id;
    id.init();
    le->writeback(id);
    le->reset();

    lastError.startRequest(dbInsert, le);
    lastError.startRequest(dbQuery, le);
    BSONObjBuilder b;
    le->appendSelf(b);
    BSONObj reply = b.obj();
    EXPECT_EQ(id, reply.getField("writeback").oid());
    EXPECT_EQ(2, reply.getField("writebackSince").numberInt());
    EXPECT_TRUE(reply.hasFieldNamed("instanceIdent"));
    EXPECT_EQ(Null, reply.getField("err").type());
    EXPECT_EQ(0, reply.getField("n").numberInt());
}

// Recording the delete sets nPrev to 1. The kill-cursors request leaves it at 1 and disables the
// record, so get() gives null although the record still exists; the query then raises it to 2 and
// enables the record again.
TEST_F(LastErrorTest, KillCursorsRequestLeavesTheCountAlone) {
    LastError* le = lastError.get();
    le->recordDelete(1);
    ASSERT_EQ(1, le->nPrev);

    lastError.startRequest(dbKillCursors, le);
    EXPECT_EQ(1, le->nPrev);
    EXPECT_TRUE(le->disabled);
    EXPECT_EQ(nullptr, lastError.get());

    lastError.startRequest(dbQuery, le);
    EXPECT_EQ(2, le->nPrev);
    EXPECT_FALSE(le->disabled);
    EXPECT_EQ(le, lastError.get());
}

// The error is recorded with nPrev at 1, the command's request raises it to 2, and
// disableForCommand takes it back to 1. The record is disabled from then on, so the failure raised
// inside the command finds nothing to write to and code 11000 stays readable.
TEST_F(LastErrorTest, DisabledCommandDoesNotOverwriteThePreviousError) {
    setLastError(11000, "dup key");
    LastError* le = lastError.get();
    lastError.startRequest(dbQuery, le);

    LastError* disabled = lastError.disableForCommand();
    EXPECT_EQ(le, disabled);
    EXPECT_EQ(1, le->nPrev);  // the command's own request does not count
    EXPECT_EQ(nullptr, lastError.get());

    // A failure inside the command, as the assertion routines record it.
    EXPECT_TRUE(thrownException([] { uassert(2, "bad command", false); }));
    EXPECT_EQ(11000, le->code);
    EXPECT_EQ("dup key", le->msg);
}

// No test code calls setLastError here: the failing uassert has to fill the record before its
// exception is caught.
TEST_F(LastErrorTest, FailuresAreRecordedByTheAssertionRoutines) {
    EXPECT_TRUE(thrownException([] { uassert(17, "user fault", false); }));
    LastError* le = lastError.get();
    EXPECT_TRUE(le->valid);
    EXPECT_EQ(17, le->code);
    EXPECT_EQ("user fault", le->msg);
}

// Covers the different answers to an empty slot: setLastError does nothing, getAllowDisabled gives
// null, disableForCommand throws a user assertion, and getSafe and startRequest fail a verify. The
// closing get(true) shows that a record can still be made afterwards.
TEST_F(LastErrorTest, MissingRecordRefusals) {
    lastError.reset(nullptr);
    setLastError(5, "nowhere to go");  // nothing to record into, nothing thrown
    EXPECT_EQ(nullptr, lastError.getAllowDisabled());

    auto thrown = thrownException([] { lastError.disableForCommand(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13649, thrown->code);
    EXPECT_EQ("no operation yet", thrown->message);

    EXPECT_TRUE(unittest::failsVerify([] { lastError.getSafe(); }, "le"));
    EXPECT_TRUE(unittest::failsVerify([] { lastError.startRequest(dbQuery, nullptr); }, "le"));

    ASSERT_NE(nullptr, lastError.get(true));
}

// The new thread starts with an empty slot even though the main thread has a record. The join
// comes before the last check, so the other thread has already recorded its code 2 when the main
// thread's code is found to be still 1.
TEST_F(LastErrorTest, RecordsArePerThread) {
    setLastError(1, "main thread");
    std::thread other([] {
        EXPECT_EQ(nullptr, lastError.get());
        lastError.initThread();
        setLastError(2, "other thread");
        EXPECT_EQ(2, lastError.get()->code);
    });
    other.join();
    EXPECT_EQ(1, lastError.get()->code);
}

// After release the slot is empty and the test owns the record. Handing it back with reset returns
// the ownership, so TearDown deletes it; without that step it would leak.
TEST_F(LastErrorTest, ReleaseHandsOverWithoutDeleting) {
    LastError* le = lastError.get();
    le->raiseError(3, "kept");
    LastError* released = lastError.release();
    EXPECT_EQ(le, released);
    EXPECT_EQ(nullptr, lastError.getAllowDisabled());
    lastError.reset(released);
    EXPECT_EQ("kept", lastError.get()->msg);
}

}  // namespace
}  // namespace telvo
