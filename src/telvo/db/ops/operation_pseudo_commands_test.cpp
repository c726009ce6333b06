/*
 * Drives the three pseudo-commands with real query messages and examines the documents they answer
 * with. Scoped hooks replace the authorization and the fsync lock observer, so a test can grant
 * rights, record what was asked and pretend that the server is locked. The fixture gives the test
 * thread a client record, whose operation serves as a subject of the listings. One test adds a
 * worker thread with an operation of its own, stepped through its life by gates.
 */
#include "telvo/db/ops/operation_pseudo_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/fsync_lock_observer.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::ClientScope;
using unittest::Gate;

// Grants every action on the cluster and records which were asked for.
struct ClusterRights : CatalogAuthorization {
    // Kept in order of asking, so tests can compare the exact sequence of authorization checks.
    std::vector<std::string> asked;
    bool isAuthorizedForActionsOnCluster(StringData action) override {
        asked.push_back(action.toString());
        return true;
    }
};

// A server held locked against writes by fsync.
struct FsyncLockRecorder : FsyncLockObserver {
    // Lets a test tell a release that happened from one that was stopped earlier.
    int releases = 0;
    // Stays true even after a release; the recorder counts releases but does not model the lock's
    // state.
    bool lockedForWriting() override {
        return true;
    }
    bool releaseFsyncLock() override {
        ++releases;
        return true;
    }
};

enum class Pseudo { inprog, killop, unlock };

class PseudoCommandsTest : public ::testing::Test {
protected:
    // Runs the pseudo-command on a query of ns; the reply must be exactly
    // one document with response flags 0.
    BSONObj run(Pseudo which, const std::string& ns, const BSONObj& query) {
        Message request;
        assembleQueryRequest(ns, query, 1, 0, nullptr, 0, request);
        DbResponse result;
        switch (which) {
            case Pseudo::inprog:
                inProgCommand(request, result);
                break;
            case Pseudo::killop:
                killOpCommand(request, result);
                break;
            case Pseudo::unlock:
                unlockFsyncCommand(ns, request, result);
                break;
        }
        EXPECT_NE(nullptr, result.response);
        // EXPECT_NE does not end the function, so a missing response must be caught here before it
        // is dereferenced.
        if (!result.response)
            return BSONObj();
        // The reply must name the request it answers, so that the caller can pair them.
        EXPECT_EQ(request.header()->id(), result.responseTo);
        QueryResult reply(result.response->singleData());
        EXPECT_EQ(0, reply.resultFlags());
        EXPECT_EQ(1, reply.nReturned());
        // The document lies in the response held by result, which goes away on return, so the
        // caller gets a copy of its own.
        return BSONObj(reply.data()).getOwned();
    }

    BSONObj inprog(const char* queryJson) {
        return run(Pseudo::inprog, "admin.$cmd.sys.inprog", fromjson(queryJson));
    }

    // The operation numbers an inprog reply lists.
    static std::vector<unsigned> listedOps(const BSONObj& reply) {
        std::vector<unsigned> ops;
        BSONObjIterator it(reply.getObjectField("inprog"));
        while (it.hasMore())
            ops.push_back(static_cast<unsigned>(it.next().Obj().getField("opid").numberInt()));
        return ops;
    }
    static bool lists(const BSONObj& reply, unsigned opNum) {
        const std::vector<unsigned> ops = listedOps(reply);
        return std::find(ops.begin(), ops.end(), opNum) != ops.end();
    }

    // The calling thread's record, started anew on ns with query.
    CurOp& startOwnOperation(StringData ns, const BSONObj& query) {
        CurOp& op = *cc().curop();
        // The same record serves one case after another, so the previous operation is cleared
        // before the new query is set and started.
        op.reset();
        op.setQuery(ns, query);
        op.ensureStarted();
        return op;
    }

    // The client record of the test thread. cc() and the handlers depend on it, so it lasts as
    // long as the fixture.
    ClientScope _scope{"pseudotest"};
};

TEST_F(PseudoCommandsTest, EachIsRefusedWithoutItsClusterAction) {
    // Installs the plain base class, whose own answer is to refuse the actions.
    const unittest::ScopedHook<CatalogAuthorization, CatalogAuthorization> noAuthorization;
    for (const Pseudo which : {Pseudo::inprog, Pseudo::killop, Pseudo::unlock}) {
        // The query has a valid op and the namespace is in admin, so only the missing right can
        // explain the refusal.
        const BSONObj reply = run(which, "admin.$cmd.sys.x", fromjson("{op: 1}"));
        EXPECT_EQ(0, reply.woCompare(fromjson("{\"err\":\"unauthorized\"}"))) << reply.toString();
    }
}

TEST_F(PseudoCommandsTest, FixedRepliesOfKillopAndUnlock) {
    const unittest::ScopedHook<CatalogAuthorization, ClusterRights> rights;
    // The killop rows cover three numeric types, a string and a missing op. The unlock rows cover
    // a foreign database, a name that merely begins with "admin", and a server that is not locked,
    // since no fsync observer is hooked in here.
    const struct {
        Pseudo which;
        const char* ns;
        const char* query;
        const char* reply;
    } cases[] = {
        {Pseudo::killop, "admin.$cmd.sys.killop", "{op: 12}", "{\"info\":\"attempting to kill op\"}"},
        {Pseudo::killop, "admin.$cmd.sys.killop", "{op: 12.0}", "{\"info\":\"attempting to kill op\"}"},
        {Pseudo::killop, "admin.$cmd.sys.killop", "{op: {$numberLong: \"12\"}}", "{\"info\":\"attempting to kill op\"}"},
        {Pseudo::killop, "admin.$cmd.sys.killop", "{op: \"12\"}", "{\"err\":\"no op number field specified?\"}"},
        {Pseudo::killop, "admin.$cmd.sys.killop", "{}", "{\"err\":\"no op number field specified?\"}"},
        {Pseudo::unlock, "test.$cmd.sys.unlock", "{}",
         "{\"err\":\"unauthorized - this command must be run against the admin DB\"}"},
        {Pseudo::unlock, "admins.$cmd.sys.unlock", "{}",
         "{\"err\":\"unauthorized - this command must be run against the admin DB\"}"},
        {Pseudo::unlock, "admin.$cmd.sys.unlock", "{}", "{ok:0,\"errmsg\":\"not locked\"}"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a message from an earlier row is not counted again.
        unittest::LogCapture logs;
        const BSONObj reply = run(c.which, c.ns, fromjson(c.query));
        EXPECT_EQ(0, reply.woCompare(fromjson(c.reply))) << c.query << " on " << c.ns << ": " << reply.toString();
        const bool killAsked = StringData(c.reply).find("attempting") != StringData::npos;
        // "op:" appears twice because the message ends with it and the element prints its own
        // field name as well.
        EXPECT_EQ(killAsked ? 1 : 0, logs.count("going to kill op: op: 12")) << c.query;
    }
    // Five killop rows and three unlock rows give eight asks. Rows refused for a bad op or the
    // wrong database are included, because the right is checked first.
    const std::vector<std::string> expectedAsks = {"killop", "killop", "killop", "killop", "killop",
                                                   "unlock", "unlock", "unlock"};
    EXPECT_EQ(expectedAsks, rights->asked);
}

TEST_F(PseudoCommandsTest, RunningOperationIsListedByFilterAndKilled) {
    const unittest::ScopedHook<CatalogAuthorization, ClusterRights> rights;
    // The gates open in the order running, goIdle, idle, finish: the worker opens running and
    // idle, the test opens the other two.
    Gate running, goIdle, idle, finish;
    // Atomic because the worker writes these values and the test thread reads them.
    std::atomic<unsigned> workerOp{0};
    std::atomic<bool> killSeen{false};
    unittest::ClientThread worker(
        [&] {
            CurOp& op = *cc().curop();
            op.reset();
            op.setQuery("test.pseudo", fromjson("{x: 1}"));
            op.ensureStarted();
            // Stored before running opens, so the number is in place once the test thread gets
            // past its wait.
            workerOp = op.opNum();
            running.open();
            goIdle.wait();
            // Read while the operation is still active; done() comes afterwards.
            killSeen = op.killPendingStrict();
            op.done();
            idle.open();
            // Keeps the worker and its client alive while idle, so that the "$all" listing still
            // has an idle operation to show.
            finish.wait();
        },
        "pseudoworker");
    ASSERT_TRUE(running.wait());

    const BSONObj listed = inprog("{ns: \"test.pseudo\"}");
    // Comparing the whole list also proves that the filter leaves out the test thread's own
    // operation.
    ASSERT_EQ(std::vector<unsigned>{workerOp.load()}, listedOps(listed)) << listed.toString();
    const BSONObj report = listed.getObjectField("inprog").firstElement().Obj();
    EXPECT_TRUE(report.getField("active").trueValue());
    EXPECT_EQ(0, report.getObjectField("query").woCompare(fromjson("{x: 1}")));
    EXPECT_EQ("pseudoworker", report.getField("desc").str());
    EXPECT_TRUE(listedOps(inprog("{ns: \"test.other\"}")).empty());

    BSONObjBuilder kill;
    kill.append("op", static_cast<int>(workerOp.load()));
    EXPECT_EQ(0, run(Pseudo::killop, "admin.$cmd.sys.killop", kill.obj())
                     .woCompare(fromjson("{\"info\":\"attempting to kill op\"}")));
    // Opened only after the killop reply, so the kill has been requested by the time the worker
    // looks for it.
    goIdle.open();
    ASSERT_TRUE(idle.wait());
    EXPECT_TRUE(killSeen.load());

    // Idle now: left out unless all are asked for, when the rest of the
    // query is no filter.
    EXPECT_FALSE(lists(inprog("{ns: \"test.pseudo\"}"), workerOp));
    // The namespace matches neither operation, so finding both below shows that "$all" overrides
    // the rest of the query.
    const BSONObj everything = inprog("{$all: 1, ns: \"test.other\"}");
    EXPECT_TRUE(lists(everything, workerOp)) << everything.toString();
    EXPECT_TRUE(lists(everything, cc().curop()->opNum())) << everything.toString();

    // The worker waits on this gate, so it must open before the thread can be expected to finish.
    finish.open();
    ASSERT_TRUE(worker.finishes());
    // Brings an exception thrown on the worker over to this thread, where it fails the test.
    worker.rethrow();
    // One ask per request, in order: two listings, the kill, then two more listings.
    const std::vector<std::string> expectedAsks = {"inprog", "inprog", "killop", "inprog", "inprog"};
    EXPECT_EQ(expectedAsks, rights->asked);
}

TEST_F(PseudoCommandsTest, HiddenOperationIsListedOnlyWithAll) {
    const unittest::ScopedHook<CatalogAuthorization, ClusterRights> rights;
    CurOp& op = startOwnOperation("test.hidden", BSONObj());
    // Shows that the operation is listed while visible, so its absence below can only come from
    // setHidden().
    EXPECT_TRUE(lists(inprog("{ns: \"test.hidden\"}"), op.opNum()));
    op.setHidden();
    EXPECT_FALSE(op.displayInCurop());
    EXPECT_FALSE(lists(inprog("{ns: \"test.hidden\"}"), op.opNum()));
    EXPECT_TRUE(lists(inprog("{$all: true}"), op.opNum()));
    // An explicit false behaves as if "$all" were absent: the hidden operation stays out although
    // the namespace matches.
    EXPECT_FALSE(lists(inprog("{$all: false, ns: \"test.hidden\"}"), op.opNum()));
    op.done();
    EXPECT_FALSE(op.displayInCurop());
}

TEST_F(PseudoCommandsTest, FilterThatDoesNotParseIsRaisedWithoutReply) {
    const unittest::ScopedHook<CatalogAuthorization, ClusterRights> rights;
    Message request;
    // Built by hand because run() expects a reply, and here there must be none.
    assembleQueryRequest("admin.$cmd.sys.inprog", fromjson("{$foo: 1}"), 1, 0, nullptr, 0, request);
    DbResponse result;
    const auto thrown = unittest::thrownException([&] { inProgCommand(request, result); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16810, thrown->code);
    // The exception leaves inProgCommand before it stores a reply, so the response is still null.
    EXPECT_EQ(nullptr, result.response);
}

TEST_F(PseudoCommandsTest, FsyncLockIsReportedAndReleased) {
    const unittest::ScopedHook<CatalogAuthorization, ClusterRights> rights;
    const unittest::ScopedHook<FsyncLockObserver, FsyncLockRecorder> fsyncLock;
    const BSONObj listed = inprog("{}");
    // Only the two lock fields are compared; the reports in the "inprog" array vary from run to
    // run.
    const BSONObj tail = BSONObjBuilder().append(listed.getField("fsyncLock")).append(listed.getField("info")).obj();
    EXPECT_EQ(0, tail.woCompare(fromjson(
                     "{fsyncLock: true, info: \"use db.fsyncUnlock() to terminate the fsync write/snapshot lock\"}")))
        << listed.toString();
    // The array must stay the first field of the reply, ahead of the lock fields.
    EXPECT_EQ("inprog", std::string(listed.firstElement().fieldName()));

    unittest::LogCapture logs;
    EXPECT_EQ(0, run(Pseudo::unlock, "admin.$cmd.sys.unlock", BSONObj())
                     .woCompare(fromjson("{ok:1,\"info\":\"unlock completed\"}")));
    EXPECT_EQ(1, fsyncLock->releases);
    EXPECT_EQ(1, logs.count("command: unlock requested"));

    // Releasing waits for the fsync worker, which needs the locks.
    Lock::GlobalRead held;
    // Calls the handler directly, as it must fail its check while the read lock above is held and
    // so gives no reply for run() to examine.
    Message request;
    assembleQueryRequest("admin.$cmd.sys.unlock", BSONObj(), 1, 0, nullptr, 0, request);
    DbResponse result;
    EXPECT_TRUE(unittest::failsVerify([&] { unlockFsyncCommand("admin.$cmd.sys.unlock", request, result); },
                                      "!Lock::isLocked()"));
    // Still one: the check fired before the observer was asked to release again.
    EXPECT_EQ(1, fsyncLock->releases);
}

TEST_F(PseudoCommandsTest, ListingNeverShowsTheSecretsOfCommandsOrCredentials) {
    const unittest::ScopedHook<CatalogAuthorization, ClusterRights> rights;
    // Commands have their sensitive fields masked, credentials are masked by the namespace they
    // are written to, and copydb keeps its harmless fields. The last row shows that a field named
    // pwd in an ordinary collection is listed unchanged.
    const struct {
        const char* ns;
        const char* query;
        bool command;
        const char* listed;
    } cases[] = {
        {"admin.$cmd", "{createUser: \"bob\", pwd: \"s3cret\", roles: [\"root\"]}", true,
         "{createUser: \"xxx\", pwd: \"xxx\", roles: \"xxx\"}"},
        {"todb.c", "{copydb: 1, fromdb: \"a\", nonce: \"n\", key: \"s3cret\"}", true,
         "{copydb: 1, fromdb: \"a\", nonce: \"xxx\", key: \"xxx\"}"},
        {"admin.system.users", "{user: \"bob\", pwd: \"s3cret\"}", false,
         "{user: \"xxx\", pwd: \"xxx\"}"},
        {"test.c", "{pwd: \"plain\"}", false, "{pwd: \"plain\"}"},
    };
    for (const auto& c : cases) {
        CurOp& op = startOwnOperation(c.ns, fromjson(c.query));
        // Set before the listing, since the masking of the first two rows depends on the operation
        // being a command.
        if (c.command)
            op.markCommand();
        const BSONObj listed = inprog("{}");
        // Searches the text of the whole reply, so a secret repeated in some other field of a
        // report is found as well.
        EXPECT_EQ(std::string::npos, listed.toString().find("s3cret")) << listed.toString();
        BSONObj report;
        BSONObjIterator it(listed.getObjectField("inprog"));
        while (it.hasMore()) {
            const BSONObj candidate = it.next().Obj();
            // Picks this thread's report by number, as the listing may hold others. If none
            // matches, report stays empty and the comparison below fails.
            if (static_cast<unsigned>(candidate.getField("opid").numberInt()) == op.opNum())
                report = candidate;
        }
        EXPECT_EQ(0, report.getObjectField("query").woCompare(fromjson(c.listed))) << report.toString();
        op.done();
    }
}

}  // namespace
}  // namespace telvo
