/*
 * Checks CurOp, the record of the operation a client is running, from its numbering and nesting to
 * its texts, reports, time limits and recorder calls. The fixture gives the test's thread a
 * client, and most tests drive that client's current record through a reset, some setters and then
 * info() or description(), whose documents they compare. Several tests build two records by
 * different roads and require equal reports, so a shortcut in CurOp has to match the longer road.
 * The recorder tests swap in a function that writes its arguments to one shared string, and need a
 * database lock held while they record. The last test reads a record while another thread changes
 * it.
 */
#include "telvo/db/operation/curop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/net/message.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/fail_point.h"
#include "telvo/util/net/listen.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using unittest::failsVerify;
using unittest::thrownException;

// A document of exactly the given size: one string field padded to fit.
BSONObj docOfSize(int size) {
    // 4 size bytes, type, "q\0", 4 length bytes, the text and its NUL, end.
    const int overhead = 4 + 1 + 2 + 4 + 1 + 1;
    // The overhead comes to 13 bytes, so a size of 512 gets a text of 499 characters. A size below
    // 13 would make the text's length negative, which std::string would take as a huge count.
    BSONObjBuilder b;
    b.append("q", std::string(size - overhead, 'x'));
    BSONObj obj = b.obj();
    // The tests at 512 and 513 bytes depend on this exact size, so a wrong overhead shows here and
    // not as a puzzling failure at the limit.
    EXPECT_EQ(size, obj.objsize());
    return obj;
}

// The names come in document order, so comparing the vector with an expected one checks the order
// and the absence of extra fields as well as the presence of each.
std::vector<std::string> fieldNames(const BSONObj& obj) {
    std::vector<std::string> names;
    BSONObjIterator it(obj);
    while (it.hasMore())
        names.push_back(it.next().fieldName());
    return names;
}

// A record's report without its operation number: the fields that tell two
// records apart whatever they describe.
BSONObj infoWithoutOpNumber(const BSONObj& info) {
    BSONObjBuilder b;
    BSONObjIterator it(info);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        // Two records never share an operation number in these tests, so this field would make
        // each comparison fail. The others are copied in their order, which lets callers compare
        // the results byte by byte.
        if (e.fieldNameSlice() != "opid")
            b.append(e);
    }
    return b.obj();
}

class CurOpTest : public ::testing::Test {
protected:
    // Looks the record up at each call, so it gives whichever record is the client's current one
    // at that moment, not one fixed for the test.
    CurOp& op() {
        return *cc().curop();
    }
    // Gives the test's thread the client that cc() returns. InfoFieldsInOrder expects this name
    // back in the report's desc field.
    unittest::ClientScope _scope{"curoptest"};
};

TEST_F(CurOpTest, OperationNumbersAreConsecutive) {
    CurOp first(&cc());
    CurOp second(&cc());
    EXPECT_EQ(first.opNum() + 1, second.opNum());
    const unsigned before = op().opNum();
    op().reset();
    const unsigned after = op().opNum();
    // Only an increase is required here, because the two records above took numbers too and may
    // have done so after this one. The next reset has nothing between it and this one, so it must
    // be exactly one higher.
    EXPECT_GT(after, before);
    op().reset();
    EXPECT_EQ(after + 1, op().opNum());
}

TEST_F(CurOpTest, NestedRecordsPushAndPop) {
    CurOp* bottom = cc().curop();
    {
        // The inner block ends this record's life before the checks below, which then see whether
        // its destructor made the parent current again.
        CurOp nested(&cc(), bottom);
        EXPECT_EQ(&nested, cc().curop());
        EXPECT_EQ(bottom, nested.parent());
    }
    EXPECT_EQ(bottom, cc().curop());
    EXPECT_EQ(nullptr, bottom->parent());
}

// Tries both sides of the limit: 512 bytes are kept whole, while 513 bytes leave a small
// placeholder document in place of the query.
TEST_F(CurOpTest, QueriesAreKeptUpTo512Bytes) {
    op().reset();
    op().setQuery("test.c", docOfSize(512));
    EXPECT_EQ(512, op().query().objsize());

    op().setQuery("test.c", docOfSize(513));
    EXPECT_EQ("{ $msg: \"query not recording (too large)\" }", op().query().toString());

    // Starts from the placeholder, so the reset has to drop that as well as a real query.
    op().reset();
    EXPECT_TRUE(op().query().isEmpty());
}

// The operation code given at the reset picks the report's field name. The same document appears
// under "insert" for dbInsert and under "query" for dbQuery.
TEST_F(CurOpTest, InsertsReportTheirDocumentUnderInsert) {
    BSONObjBuilder b;
    b.append("x", 1);
    const BSONObj document = b.obj();
    op().resetWithRemote(HostAndPort(), dbInsert);
    op().setQuery("test.c", document);
    BSONObj info = op().info();
    EXPECT_TRUE(info.getObjectField("insert").equal(document));
    EXPECT_FALSE(info.hasFieldNamed("query"));

    op().resetWithRemote(HostAndPort(), dbQuery);
    op().setQuery("test.c", document);
    EXPECT_TRUE(op().info().getObjectField("query").equal(document));
}

// Longer texts are cut silently and not refused: 300 characters of message leave 254, and 200 of
// namespace leave 127.
TEST_F(CurOpTest, TextsAreCutToTheirBuffers) {
    op().setMessage(std::string(300, 'm').c_str());
    EXPECT_EQ(std::string(254, 'm'), op().getMessage());
    op().setNS(std::string(200, 'n'));
    EXPECT_EQ(std::string(127, 'n'), op().getNS());
}

TEST_F(CurOpTest, InfoFieldsInOrder) {
    op().resetWithRemote(HostAndPort(), dbQuery);
    op().setNS("test.c");
    // The expected list has secs_running, which a record that was only reset does not report (see
    // InfoOfAnIdleRecordHasNoRunningTime), so the record is started first.
    op().ensureStarted();
    BSONObj info = op().info();
    // There is no "client" here because the remote is empty, and no "msg" or "progress" because no
    // message was set.
    const std::vector<std::string> expected = {"opid", "active", "secs_running", "op", "ns", "query",
                                               "desc", "waitingForLock", "numYields", "lockStats"};
    EXPECT_EQ(expected, fieldNames(info)) << info.toString();
    EXPECT_EQ(static_cast<int>(op().opNum()), info.getField("opid").numberInt());
    EXPECT_TRUE(info.getField("active").trueValue());
    EXPECT_EQ("query", std::string(info.getField("op").valuestr()));
    EXPECT_EQ("test.c", std::string(info.getField("ns").valuestr()));
    EXPECT_EQ("curoptest", std::string(info.getField("desc").valuestr()));
}

// Masking depends on the namespace and the command mark as well as on field names. A command on
// admin.$cmd loses only its key, and so does one marked as a command elsewhere. With an empty
// namespace, or in admin.system.users, each value is masked. In the ordinary collection test.c a
// field called "key" is shown as it is.
TEST_F(CurOpTest, ReportsShowTheQueryWithoutSecrets) {
    const BSONObj command = DOC("authenticate" << 1 << "user" << "u" << "key" << "k");
    const BSONObj user = DOC("user" << "u" << "pwd" << "d");
    const BSONObj plain = DOC("key" << "k");
    const struct {
        int op;
        const char* ns;  // recorded with the query
        bool markCommand;
        BSONObj query;
        const char* field;
        BSONObj shown;
    } cases[] = {
        {dbQuery, "admin.$cmd", false, command, "query", DOC("authenticate" << 1 << "user" << "u" << "key" << "xxx")},
        {dbQuery, "", false, command, "query", DOC("authenticate" << "xxx" << "user" << "xxx" << "key" << "xxx")},
        {dbQuery, "todb.c", true, command, "query", DOC("authenticate" << 1 << "user" << "u" << "key" << "xxx")},
        {dbInsert, "admin.system.users", false, user, "insert", DOC("user" << "xxx" << "pwd" << "xxx")},
        {dbQuery, "test.c", false, plain, "query", plain},
    };
    for (const auto& c : cases) {
        op().resetWithRemote(HostAndPort(), c.op);
        // The mark has to follow the reset, since a reset drops it, and it has to precede the
        // reports, which depend on it.
        if (c.markCommand)
            op().markCommand();
        op().setQuery(c.ns, c.query);
        EXPECT_EQ(0, op().info().getObjectField(c.field).woCompare(c.shown)) << op().info().toString();
        EXPECT_EQ(0, op().description().getObjectField(c.field).woCompare(c.shown)) << op().description().toString();
        // Masking is applied to the reports alone: the record still returns the query as it was
        // given.
        EXPECT_EQ(0, op().query().woCompare(c.query));
    }
}

// A record started by its constructor reports what a record constructed
// and then reset with the same remote and operation reports, with a new
// operation number.
TEST_F(CurOpTest, AStartedRecordReportsAsAResetOne) {
    struct Case {
        HostAndPort remote;
        int op;
    };
    const Case cases[] = {
        {HostAndPort("0.0.0.0", 0), dbUpdate},
        {HostAndPort("db1", 27018), dbDelete},
        {HostAndPort(), dbInsert},
        {HostAndPort("10.1.2.3", 40001), dbQuery},
    };
    CurOp* const parent = cc().curop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote.toString() + " " + opToString(c.op));
        BSONObj plainInfo;
        BSONObj plainDescription;
        unsigned plainNumber = 0;
        {
            // Lives in its own block so that it is gone before the second record is made. Both are
            // then built on the same parent, one after the other.
            CurOp plain(&cc(), parent);
            plain.resetWithRemote(c.remote, c.op);
            plain.setNS("test.c");
            plainInfo = infoWithoutOpNumber(plain.info());
            plainDescription = plain.description();
            plainNumber = plain.opNum();
            EXPECT_TRUE(plain.active());
        }
        CurOp started(&cc(), parent, c.remote, c.op);
        EXPECT_EQ(&started, cc().curop());
        started.setNS("test.c");
        // The other record took its numbers earlier, so the new one must be higher. This is also
        // why the number is left out of the compared reports.
        EXPECT_GT(started.opNum(), plainNumber);
        EXPECT_TRUE(started.active());
        EXPECT_EQ(c.op, started.getOp());
        EXPECT_EQ(c.remote, started.getRemote());
        EXPECT_FALSE(started.killPending());
        EXPECT_EQ(0, started.numYields());
        EXPECT_TRUE(started.query().isEmpty());
        // A count of -1 means that nothing has been counted yet, which differs from a scan that
        // found 0.
        EXPECT_EQ(-1, started.debug().nscanned);
        const BSONObj startedInfo = infoWithoutOpNumber(started.info());
        EXPECT_TRUE(plainInfo.binaryEqual(startedInfo)) << plainInfo.toString() << " / " << startedInfo.toString();
        const BSONObj startedDescription = started.description();
        EXPECT_TRUE(plainDescription.binaryEqual(startedDescription))
            << plainDescription.toString() << " / " << startedDescription.toString();
    }
    EXPECT_EQ(parent, cc().curop());
}

// Compares the constructor that takes a namespace and an optional query with the setters called
// one by one. The cases cover a query at the limit and one past it, a namespace of 205 characters
// that gets cut, a NUL inside the name, masked fields and empty values.
TEST_F(CurOpTest, ARecordMadeWithItsQueryReportsAsOneGivenItAfter) {
    struct Case {
        std::string ns;
        int op;
        BSONObj query;
        bool withQuery;
    };
    const std::string longNs = "test." + std::string(200, 'n');
    // The length is passed because a C string would end at the NUL: "test.c" is 6 characters, and
    // the NUL and the "d" make 8.
    const std::string nulNs = std::string("test.c\0d", 8);
    const Case cases[] = {
        {"test.c", dbUpdate, DOC("_id" << 1), true},
        {"test.c", dbDelete, docOfSize(512), true},
        {"test.c", dbUpdate, docOfSize(513), true},
        {longNs, dbDelete, DOC("a" << 2), true},
        {nulNs, dbUpdate, DOC("b" << 3), true},
        {"admin.system.users", dbUpdate, DOC("user" << "u" << "pwd" << "d"), true},
        {"", dbDelete, BSONObj(), true},
        {"test.c", dbInsert, BSONObj(), false},
        {longNs, dbInsert, BSONObj(), false},
    };
    const HostAndPort remote("0.0.0.0", 0);
    CurOp* const parent = cc().curop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns + " " + opToString(c.op) + " " + c.query.toString());
        BSONObj plainInfo;
        BSONObj plainDescription;
        BSONObj plainQuery;
        std::string plainNs;
        {
            CurOp plain(&cc(), parent, remote, c.op);
            // Without a query the longer road sets only the name, which corresponds to the null
            // pointer passed to the constructor below. An empty query that is given still goes
            // through setQuery, as the dbDelete case with an empty name does.
            if (c.withQuery)
                plain.setQuery(c.ns, c.query);
            else
                plain.setNS(c.ns);
            plainInfo = infoWithoutOpNumber(plain.info());
            plainDescription = plain.description();
            plainQuery = plain.query();
            plainNs = plain.getNS();
        }
        CurOp made(&cc(), parent, remote, c.op, c.ns, c.withQuery ? &c.query : nullptr);
        EXPECT_EQ(&made, cc().curop());
        EXPECT_TRUE(made.active());
        EXPECT_EQ(plainNs, made.getNS());
        EXPECT_TRUE(plainQuery.binaryEqual(made.query())) << plainQuery.toString() << " / " << made.query().toString();
        const BSONObj madeInfo = infoWithoutOpNumber(made.info());
        EXPECT_TRUE(plainInfo.binaryEqual(madeInfo)) << plainInfo.toString() << " / " << madeInfo.toString();
        EXPECT_TRUE(plainDescription.binaryEqual(made.description()))
            << plainDescription.toString() << " / " << made.description().toString();
        // A name set later replaces the one the record was made with.
        made.setNS("other.d");
        EXPECT_EQ("other.d", made.getNS());
    }
    EXPECT_EQ(parent, cc().curop());
}

// A record used for an operation and then reset reports and carries what
// a new record reset once does: no message, progress, namespace, query,
// plan summary, exception, kill, yields or start time of the operation
// before.
TEST_F(CurOpTest, AResetRecordKeepsNothingOfItsLastOperation) {
    CurOp* const parent = cc().curop();
    const std::string longNs = "test." + std::string(200, 'n');
    const struct {
        std::string ns;
        BSONObj query;
        std::string message;
        unsigned long long progressTotal;
    } cases[] = {
        {"test.c", DOC("_id" << 1), "m", 0},
        {longNs, docOfSize(512), std::string(300, 'm'), 10},
        {"admin.system.users", DOC("user" << "u"), "building", 3},
        {"test.d", docOfSize(513), "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        // The yardstick: a record that has done nothing but one reset. Its reports are taken
        // before the other record is made and put to use.
        CurOp fresh(&cc(), parent);
        fresh.reset();
        const BSONObj freshInfo = infoWithoutOpNumber(fresh.info());
        const BSONObj freshDescription = fresh.description();
        {
            CurOp used(&cc(), parent);
            used.reset();
            used.setQuery(c.ns, c.query);
            used.enter(c.ns, 2);
            ProgressMeter& meter = used.setMessage(c.message.c_str(), "Progress", c.progressTotal);
            // Only the cases with totals of 10 and 3 advance a meter, so the reset is tried both
            // with progress under way and with a message alone.
            if (c.progressTotal)
                meter.hit(1);
            used.setPlanSummary("IXSCAN { _id: 1 }");
            used.debug().exceptionInfo = ExceptionInfo("boom " + c.message, 11000);
            used.debug().nscanned = 3;
            used.debug().extra << "left over";
            used.markCommand();
            used.setHidden();
            used.yielded();
            used.kill();
            // By now the record carries a value in nearly every part that the checks below read,
            // so something the reset forgets shows up as a difference.
            used.reset();
            EXPECT_EQ(freshInfo.toString(), infoWithoutOpNumber(used.info()).toString());
            EXPECT_TRUE(freshDescription.binaryEqual(used.description()));
            EXPECT_TRUE(used.query().isEmpty());
            EXPECT_EQ("", used.getNS());
            EXPECT_EQ("", used.getMessage());
            EXPECT_FALSE(used.getProgressMeter().isActive());
            EXPECT_TRUE(used.debug().exceptionInfo.msg.empty());
            EXPECT_EQ(-1, used.debug().exceptionInfo.code);
            EXPECT_TRUE(used.debug().planSummary.empty());
            EXPECT_EQ(-1, used.debug().nscanned);
            // A level left over would matter to the next operation, because enter keeps the
            // highest level it has seen and the 2 set above would outlast a lower one.
            EXPECT_EQ(0, used.getProfileLevel());
            EXPECT_FALSE(used.isCommand() || used.isHidden() || used.killPending());
            EXPECT_EQ(0, used.numYields());
            EXPECT_TRUE(used.active());
        }
    }
    EXPECT_EQ(parent, cc().curop());
}

// After a reset alone the client's own record is not active, so the report has no running time to
// give. It also leaves out the fields of a remote that was never set.
TEST_F(CurOpTest, InfoOfAnIdleRecordHasNoRunningTime) {
    op().reset();
    BSONObj info = op().info();
    EXPECT_FALSE(info.getField("active").trueValue());
    EXPECT_FALSE(info.hasFieldNamed("secs_running"));
    EXPECT_FALSE(info.hasFieldNamed("client"));
    EXPECT_FALSE(info.hasFieldNamed("connectionId"));
}

TEST_F(CurOpTest, InfoShowsRemoteMessageProgressAndKill) {
    op().resetWithRemote(HostAndPort("db1", 27018), dbQuery);
    ProgressMeter& meter = op().setMessage("index build", "Index Build", 10);
    meter.hit(4);
    op().kill();
    BSONObj info = op().info();
    EXPECT_EQ("db1:27018", std::string(info.getField("client").valuestr()));
    // Finding the text at position 0 makes this a test of the beginning only, so whatever the
    // meter prints after "4/10" is left open.
    EXPECT_EQ(0u, std::string(info.getField("msg").valuestr()).find("index build Index Build: 4/10"));
    EXPECT_EQ("{ done: 4, total: 10 }", info.getObjectField("progress").toString());
    EXPECT_TRUE(info.getField("killPending").trueValue());

    // A second progress may not begin while one is active. The expected text is the failed check's
    // own expression, so rewording that check breaks this line.
    EXPECT_TRUE(failsVerify([&] { op().setMessage("again", "Again", 5); }, "! _progressMeter.isActive()"));
    // A message without a total is accepted even with a progress active, and it ends that
    // progress: the report then has the new text and no "progress" field.
    op().setMessage("plain");
    EXPECT_EQ("plain", std::string(op().info().getField("msg").valuestr()));
    EXPECT_FALSE(op().info().hasFieldNamed("progress"));
}

// The description has no operation number, which is why other tests can compare two descriptions
// directly while they must first strip the number from info().
TEST_F(CurOpTest, DescriptionHasTheMatchableFields) {
    op().resetWithRemote(HostAndPort(), dbDelete);
    op().setNS("test.d");
    op().ensureStarted();
    const std::vector<std::string> expected = {"active", "op", "ns", "query"};
    EXPECT_EQ(expected, fieldNames(op().description()));
}

TEST_F(CurOpTest, OpcodeNames) {
    const std::pair<int, const char*> cases[] = {
        {0, "none"},         {1, "reply"},   {1000, "msg"},    {2001, "update"},     {2002, "insert"},
        {2004, "query"},     {2005, "getmore"}, {2006, "remove"}, {2007, "killcursors"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(name, opToString(code));
    // 2003 lies between two known codes but has no name, so a lookup that only tested the range
    // would wrongly accept it.
    auto thrown = thrownException([] { opToString(2003); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16141, thrown->code);
    EXPECT_EQ("cannot translate opcode 2003", thrown->message);
}

// The total needs an end time, and asking before done() throws instead of returning a partial
// time.
TEST_F(CurOpTest, TotalTimeOnlyAfterDone) {
    op().reset();
    auto thrown = thrownException([&] { op().totalTimeMicros(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(12601, thrown->code);
    EXPECT_EQ("CurOp not marked done yet", thrown->message);
    op().done();
    // The bound is deliberately wide, so a slow machine passes while a raw clock value taken for a
    // duration would not.
    EXPECT_LT(op().totalTimeMillis(), 60000);
}

// What the registered recorder was last told, as one line of text.
std::string lastRecorded;

// The recorder is a plain function pointer and can carry no state, hence the global string. The
// name is copied into it, so the checks can read it after the call. A write-locked call of 25
// microseconds ends in " 1 25", and " command" follows only for commands.
void recordAsText(StringData ns, int op, int lockType, long long micros, bool command) {
    lastRecorded = ns.toString() + " " + std::to_string(op) + " " + std::to_string(lockType) + " " +
        std::to_string(micros) + (command ? " command" : "");
}

TEST_F(CurOpTest, RecordingTimeNeedsTheLockStillHeld) {
    // The recorder is shared by the process, so the one found here is kept and put back at the end
    // for the tests that follow.
    const FinishedOperationRecorder previous = setFinishedOperationRecorder(&recordAsText);
    lastRecorded.clear();
    op().reset();
    op().enter("test.c", 0);
    // With no lock the thread's lock state is 0 and the check fails before the recorder is called,
    // as the still empty text confirms.
    EXPECT_TRUE(failsVerify([&] { op().recordGlobalTime(10); }, "ls.threadState()"));
    EXPECT_EQ("", lastRecorded);
    {
        // The lock type is read from the thread while the lock is held: -1 under a read lock here,
        // 1 under the write lock below.
        Lock::DBRead lk("test");
        op().recordGlobalTime(10);
        EXPECT_EQ("test.c " + std::to_string(op().getOp()) + " -1 10", lastRecorded);
    }
    {
        Lock::DBWrite lk("test");
        op().recordGlobalTime(25);
        EXPECT_EQ("test.c " + std::to_string(op().getOp()) + " 1 25", lastRecorded);
    }
    setFinishedOperationRecorder(previous);
}

// The longest namespace an operation keeps reaches the recorder whole.
TEST_F(CurOpTest, RecordsTheLongestNamespaceWhole) {
    const FinishedOperationRecorder previous = setFinishedOperationRecorder(&recordAsText);
    // The 5 characters of "test." and 122 more make 127, exactly what TextsAreCutToTheirBuffers
    // shows a record to keep. One more would be cut.
    const std::string ns = "test." + std::string(122, 'n');
    op().reset();
    op().enter(ns, 0);
    {
        Lock::DBWrite lk("test");
        op().recordGlobalTime(7);
    }
    setFinishedOperationRecorder(previous);
    EXPECT_EQ(ns + " " + std::to_string(op().getOp()) + " 1 7", lastRecorded);
}

// Restores the recorded namespace's road when a test ends.
class RecordedNamespaceScope {
public:
    explicit RecordedNamespaceScope(bool fromOwnCopy) {
        setRecordedNamespaceFromOwnCopy(fromOwnCopy);
    }
    // Sets the own-copy road whatever was set before, so these scopes must follow one another and
    // not be nested.
    ~RecordedNamespaceScope() {
        setRecordedNamespaceFromOwnCopy(true);
    }
};

// Generated namespaces (empty, past the capacity, with a NUL inside, set
// through enter, a query or a reset) reach the recorder the same from the
// thread's own copy as from the shared text.
TEST_F(CurOpTest, GeneratedNamespacesAreRecordedTheSameFromTheOwnCopyAsFromTheSharedText) {
    const FinishedOperationRecorder previous = setFinishedOperationRecorder(&recordAsText);
    // The fixed seed makes a failing case number repeatable. The raw output is reduced with %
    // because the standard fixes what mt19937 yields, but not what its distributions do with it.
    std::mt19937 random(7117);
    const int cases = unittest::differentialCases(300);
    // Held for the whole loop, since recordGlobalTime fails without a lock. The names generated
    // below need not belong to this database.
    Lock::DBWrite lk("test");
    std::string previousNs;
    for (int caseNo = 0; caseNo < cases; ++caseNo) {
        const unsigned how = random() % 4;
        // Lengths run from 0 to 199, so names of 128 characters and more go past the 127 that a
        // record keeps.
        std::string ns(random() % 200, 'x');
        for (char& c : ns)
            c = static_cast<char>('a' + random() % 26);
        if (!ns.empty() && random() % 4 == 0)
            ns[random() % ns.size()] = '\0';
        // The name the record may hold already, whole or with bytes after
        // the part it keeps.
        if (random() % 3 == 0)
            ns = random() % 2 == 0 ? previousNs : previousNs + std::string(1, '\0') + ns;
        // Remembered even when this round only resets the record, so a later round may set the
        // same name again after the record has lost it.
        previousNs = ns;
        if (how == 0)
            op().reset();
        else if (how == 1)
            op().enter(ns, 0);
        else if (how == 2)
            op().setQuery(ns, BSONObj());
        else
            op().setNS(StringData(ns.data(), ns.size()));
        std::string fromCopy, fromText;
        {
            // Both roads record the same unchanged record with the same 3 microseconds, so the two
            // lines can differ only in the namespace. Separate blocks end the first scope before
            // the second begins.
            RecordedNamespaceScope road(true);
            op().recordGlobalTime(3);
            fromCopy = lastRecorded;
        }
        {
            RecordedNamespaceScope road(false);
            op().recordGlobalTime(3);
            fromText = lastRecorded;
        }
        ASSERT_EQ(fromCopy, fromText) << "case " << caseNo << " way " << how << " namespace of " << ns.size();
    }
    setFinishedOperationRecorder(previous);
}

// Names set one after the other: each is the one reported, whether or not
// the record held it, or the part of it kept, already.
TEST_F(CurOpTest, EachNameSetIsTheOneReported) {
    // Pairs where one name begins the other, as "test.c" and "test.cd" do, are tried in both
    // orders, since a test for "same name already held" that ignored length would keep the old
    // one. The pairs with a NUL differ only after the part that is reported, which ends at the
    // NUL.
    const struct {
        std::vector<std::string> names;  // "" after the first: a reset
        std::string reported;
    } cases[] = {
        {{"test.c", "test.c"}, "test.c"},
        {{"test.c", "test.cd"}, "test.cd"},
        {{"test.cd", "test.c"}, "test.c"},
        {{"test.c", "test.d"}, "test.d"},
        {{"test.c", std::string("test.c\0d", 8)}, "test.c"},
        {{std::string("test.c\0d", 8), "test.c"}, "test.c"},
        {{"test.c", "", "test.c"}, "test.c"},
        {{"test.c", ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        // Drops the name left by the previous case, so that the first name of each case is set on
        // an empty record.
        op().reset();
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            if (i != 0 && c.names[i].empty())
                op().reset();
            else
                op().setNS(c.names[i]);
        }
        EXPECT_EQ(c.reported, op().getNS());
        EXPECT_EQ(c.reported, op().info().getField("ns").str());
    }
}

// Entering a second namespace replaces the name but does not lower the level: 2 followed by 0
// stays 2. The start time is set although nothing but enter could have started the record.
TEST_F(CurOpTest, EnterKeepsTheHighestProfilingLevel) {
    op().reset();
    op().enter("test.a", 2);
    op().enter("test.b", 0);
    EXPECT_EQ(2, op().getProfileLevel());
    EXPECT_EQ("test.b", op().getNS());
    EXPECT_NE(0u, op().startTime());
}

TEST_F(CurOpTest, NoTimeLimitNeverExpires) {
    op().reset();
    op().ensureStarted();
    // Zero means that there is no limit. A limit that has run out reads as 1 instead, as
    // TimeLimitExpiresWithoutAListener checks, so the two cannot be confused.
    EXPECT_EQ(0u, op().remainingMaxTimeMicros());
    EXPECT_FALSE(op().maxTimeHasExpired());
}

// With no listener started, the coarse clock that time limits are first
// compared against stands still; the limit must expire anyway.
TEST_F(CurOpTest, TimeLimitExpiresWithoutAListener) {
    // The test means something only while the coarse clock stands at 0, so it stops here if a
    // listener has already run in this process.
    ASSERT_EQ(0, Listener::getElapsedTimeMillis());
    op().reset();
    op().setMaxTimeMicros(20000);  // set before the start: armed when it starts
    op().ensureStarted();
    EXPECT_FALSE(op().maxTimeHasExpired());
    // More than 1 is required because 1 is the value an expired limit gives.
    EXPECT_GT(op().remainingMaxTimeMicros(), 1u);

    EXPECT_TRUE(unittest::waitUntil([&] { return op().maxTimeHasExpired(); }));
    EXPECT_EQ(1u, op().remainingMaxTimeMicros());

    // The limit belongs to one operation: after a reset the remaining time is back to 0, meaning
    // none.
    op().reset();
    EXPECT_EQ(0u, op().remainingMaxTimeMicros());
}

TEST_F(CurOpTest, TimeLimitFailPoints) {
    op().reset();
    op().ensureStarted();

    maxTimeAlwaysTimeOut.setMode(FailPoint::alwaysOn);
    EXPECT_FALSE(op().maxTimeHasExpired());  // no limit, nothing to expire
    // The limit is 3,600,000,000 microseconds, one hour, so an expiry during the test can come
    // only from the fail point.
    op().setMaxTimeMicros(3600ULL * 1000 * 1000);
    EXPECT_TRUE(op().maxTimeHasExpired());
    // Both fail points are now on, and the one that prevents expiry wins.
    maxTimeNeverTimeOut.setMode(FailPoint::alwaysOn);
    EXPECT_FALSE(op().maxTimeHasExpired());
    // Fail points outlast the test, so both are turned off again. The last check then shows the
    // real limit of an hour deciding once more.
    maxTimeAlwaysTimeOut.setMode(FailPoint::off);
    maxTimeNeverTimeOut.setMode(FailPoint::off);
    EXPECT_FALSE(op().maxTimeHasExpired());
}

// The listing reads the records of other threads while their owners change
// them; it must see whole values, never torn or freed ones.
TEST_F(CurOpTest, ListingReadsARecordItsOwnerChanges) {
    std::atomic<bool> stop{false};
    // Written by the owner's thread before it opens the gate and read here only after the wait, so
    // the gate orders the two. The record belongs to that thread's client, so it is read only
    // before the owner is told to stop.
    CurOp* watched = nullptr;
    unittest::Gate ready;
    unittest::ClientThread owner([&] {
        watched = cc().curop();
        ready.open();
        int i = 0;
        while (!stop.load()) {
            // The texts change length from round to round, with messages of 0 to 299 characters
            // and plan summaries of 0 to 199, so a reader that mixed an old length with a new text
            // would be likely to show it.
            watched->resetWithRemote(HostAndPort("host" + std::to_string(i % 7), i % 3), dbQuery);
            watched->setNS("test.c" + std::to_string(i));
            watched->setMessage(std::string(i % 300, 'm').c_str());
            watched->setPlanSummary(std::string(i % 200, 'p'));
            if (i % 5 == 0)
                watched->resetDebug();
            ++i;
        }
    });
    ASSERT_TRUE(ready.wait());
    for (int i = 0; i < 2000; ++i) {
        // Taken anew for each read and let go at the end of each round, so the registry is not
        // held through all 2000 reads.
        Client::LockedRegistry registry;
        BSONObj info = watched->info();
        // A message is cut to 254 characters, so a longer one would mean that the reader ran past
        // the end of the text. A missing field counts as 0, since the owner also sets empty
        // messages.
        EXPECT_LE(info.getField("msg").eoo() ? 0 : std::string(info.getField("msg").valuestr()).size(), 254u);
        const BSONElement plan = info.getField("planSummary");
        if (!plan.eoo()) {
            // The owner writes nothing but "p" here, so another character would have come from a
            // torn or freed text. The field may be missing, because the summary is sometimes empty
            // or has just been reset.
            EXPECT_EQ(std::string::npos, std::string(plan.valuestr()).find_first_not_of('p'));
        }
    }
    // The owner loops until it sees this flag, so it has to be set before waiting for the thread
    // to finish.
    stop = true;
    ASSERT_TRUE(owner.finishes());
}

}  // namespace
}  // namespace telvo
