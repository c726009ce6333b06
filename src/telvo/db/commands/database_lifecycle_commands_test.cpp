/*
 * Sends lifecycle commands through the command fixture and checks the reply, then the state left
 * behind. Collections are made by direct inserts and looked up again under a write context. For
 * the drops, a helper runs a second client thread that poses as an index build and stays active
 * until it is asked whether it was killed. Some tests change global server or storage parameters,
 * which they must put back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

class LifecycleCommandTest : public unittest::CommandTest {
protected:
    // Inserting into a missing collection creates it, along with its _id index, so one call is
    // enough to set a test up.
    void insert(const std::string& ns, int id) {
        DBDirectClient client(DirectPrivilege::kSession);
        client.insert(ns, BSONObjBuilder().append("_id", id).obj());
    }
    // Under a write context, which may reopen a closed database.
    static bool exists(const std::string& db, const std::string& coll) {
        Client::WriteContext context(db + "." + coll);
        return context.ctx().db()->getCollection(db + "." + coll) != nullptr;
    }
};

// An index build of another client, recorded as the catalog records one: an
// insert of the spec on "<db>.system.indexes". It stays active until
// finish; killed() then tells whether something halted it.
class RecordedIndexBuild {
public:
    RecordedIndexBuild(const std::string& indexesNs, const std::string& specNs) {
        // The thread may run before _thread has been assigned. It touches only the mutex, the
        // condition and the flags, which are constructed by then.
        _thread = std::thread([this, indexesNs, specNs] {
            Client::initThread("build");
            CurOp& curop = *cc().curop();
            curop.resetWithRemote(HostAndPort(), dbInsert);
            curop.setQuery(indexesNs.c_str(), DOC("ns" << specNs << "key" << DOC("a" << 1) << "name" << "a_1"));
            curop.ensureStarted();
            std::unique_lock<std::mutex> lk(_m);
            _ready = true;
            _cv.notify_all();
            // Waiting releases _m, which lets the constructor and finish take it. The predicate
            // covers spurious wakeups and a release that came before the wait.
            _cv.wait(lk, [this] { return _release; });
            // Must be read before the client shuts down, as the flag belongs to that client's
            // current operation.
            _killed = cc().curop()->killPending();
            lk.unlock();
            cc().shutdown();
            Client::detachThread(std::string());
        });
        std::unique_lock<std::mutex> lk(_m);
        // The constructor returns only when the operation is recorded, so a command run on the
        // next line cannot miss it.
        _cv.wait(lk, [this] { return _ready; });
    }
    // Needed for a test that leaves early: destroying a std::thread that is still joinable ends
    // the process.
    ~RecordedIndexBuild() {
        finish();
    }
    // Ends the build, so ask only after the command under test. Joining the thread first makes it
    // fine to read _killed without the mutex.
    bool killed() {
        finish();
        return _killed;
    }

private:
    void finish() {
        // After the first join the thread is no longer joinable, so killed() and the destructor
        // can both call this.
        if (!_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lk(_m);
            _release = true;
            _cv.notify_all();
        }
        // Outside the block on purpose: the thread needs _m to return from its wait, and joining
        // with the mutex held would deadlock.
        _thread.join();
    }

    std::mutex _m;
    std::condition_variable _cv;
    bool _ready = false;
    bool _release = false;
    bool _killed = false;
    std::thread _thread;
};

// The single index is the one on _id. Comparing the whole text also pins the order of the fields.
TEST_F(LifecycleCommandTest, DropAnswersTheNamespaceAndTheIndexCountInOrder) {
    insert("test.c", 1);
    EXPECT_EQ("{ ns: \"test.c\", nIndexesWas: 1, ok: 1.0 }", run("{drop: 'c'}").toString());
    EXPECT_FALSE(exists("test", "c"));
}

TEST_F(LifecycleCommandTest, DropRefusals) {
    struct Case {
        const char* request;
        const char* errmsg;
    } const cases[] = {
        {"{drop: 'missing'}", "ns not found"},
        {"{drop: 'a$b'}", "can't drop collection with reserved $ character in name"},
    };
    for (const Case& c : cases) {
        const BSONObj reply = run(c.request);
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << c.request;
        EXPECT_EQ(c.errmsg, reply.getField("errmsg").str()) << c.request;
        EXPECT_FALSE(reply.hasFieldNamed("ns")) << c.request;
    }
}

// 1.7 truncates to 1 and drops; true is not a number and 2 is not 1, so both leave the collection
// in place.
TEST_F(LifecycleCommandTest, DropDatabaseTakesOnlyOneTruncatedToAnInt) {
    struct Case {
        const char* request;
        bool drops;
    } const cases[] = {
        {"{dropDatabase: 1.7}", true},
        {"{dropDatabase: true}", false},
        {"{dropDatabase: 2}", false},
    };
    for (const Case& c : cases) {
        // Repeated in each round because a case that drops takes the collection with it.
        insert("test.c", 1);
        unittest::LogCapture logs;
        const BSONObj reply = run(c.request);
        EXPECT_TRUE(logs.count("dropDatabase test starting") == 1) << c.request;
        // Unequal on purpose: a case that drops must find the collection gone, and the others must
        // find it there.
        EXPECT_NE(c.drops, exists("test", "c")) << c.request << " " << reply;
        if (c.drops) {
            EXPECT_EQ("{ dropped: \"test\", ok: 1.0 }", reply.toString());
        } else {
            EXPECT_EQ("{ ok: 0.0, errmsg: \"\" }", reply.toString());
        }
    }
}

TEST_F(LifecycleCommandTest, DropDatabaseRefusesConfigOnAConfigServer) {
    serverGlobalParams.configsvr = true;
    const BSONObj reply = run("{dropDatabase: 1}", "config");
    // Reset before the check, so the flag does not stay set for other tests.
    serverGlobalParams.configsvr = false;
    EXPECT_EQ("Cannot drop 'config' database if telvod started with --configsvr", reply.getField("errmsg").str());
}

// The database's name is compared as text: "a+(" read as a pattern is no
// pattern at all, and "a+" would select the specs of database "aa".
TEST_F(LifecycleCommandTest, DropDatabaseStopsOnlyItsOwnIndexBuilds) {
    // own matches in both parts. other is recorded on the right system.indexes, but its spec names
    // "aa(.c", which does not start with "a+(."; elsewhere differs in the collection it is
    // recorded on as well.
    RecordedIndexBuild own("a+(.system.indexes", "a+(.c");
    RecordedIndexBuild other("a+(.system.indexes", "aa(.c");
    RecordedIndexBuild elsewhere("aa(.system.indexes", "aa(.c");
    const BSONObj reply = run("{dropDatabase: 1}", "a+(");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_TRUE(own.killed());
    EXPECT_FALSE(other.killed());
    EXPECT_FALSE(elsewhere.killed());
}

TEST_F(LifecycleCommandTest, DropStopsTheBuildsOfItsCollectionOnly) {
    insert("test.c", 1);
    RecordedIndexBuild own("test.system.indexes", "test.c");
    // Same system.indexes as own, so only the comparison of the spec's collection tells the two
    // apart.
    RecordedIndexBuild other("test.system.indexes", "test.d");
    EXPECT_EQ(1.0, run("{drop: 'c'}").getField("ok").numberDouble());
    EXPECT_TRUE(own.killed());
    EXPECT_FALSE(other.killed());
}

TEST_F(LifecycleCommandTest, CreateChecksItsRequest) {
    struct Case {
        const char* request;
        int code;  // 0: created
    } const cases[] = {
        {"{create: ''}", 15888},
        {"{create: 5}", 15888},
        {"{create: 'capped', capped: true}", 14832},
        {"{create: 'capped2', capped: true, size: 'x'}", 14832},
        {"{create: 'extents', capped: true, $nExtents: 1}", 0},
        {"{create: 'sized', capped: true, size: 4096}", 0},
        {"{create: 'plain'}", 0},
    };
    for (const Case& c : cases) {
        const BSONObj reply = run(c.request);
        if (c.code == 0) {
            EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << c.request << " " << reply;
        } else {
            EXPECT_EQ(c.code, reply.getField("code").numberInt()) << c.request << " " << reply;
        }
    }
    EXPECT_TRUE(exists("test", "plain"));
    // 'plain' was created in the loop, so this second attempt fails inside the catalog and its
    // text must reach errmsg.
    EXPECT_EQ("collection already exists", run("{create: 'plain'}").getField("errmsg").str());
    EXPECT_NE(0, run("{create: 'system.foo'}").getField("code").numberInt());
}

TEST_F(LifecycleCommandTest, RepairDatabaseChecksItsOptionAndRepairs) {
    const std::string repairPathBefore = storageGlobalParams.repairPath;
    // The repair works below this path. It is global and is restored at the end, which is reached
    // even after a failure because the checks are EXPECTs, not ASSERTs.
    storageGlobalParams.repairPath = storageGlobalParams.dbpath;
    insert("test.c", 1);
    EXPECT_EQ("bad option", run("{repairDatabase: 2}").getField("errmsg").str());
    // The number 1 is not a Bool, so the backup option is read as false and the repair goes ahead
    // without it.
    const BSONObj reply = run("{repairDatabase: 1, backupOriginalFiles: 1}");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_TRUE(exists("test", "c"));
    storageGlobalParams.repairPath = repairPathBefore;
}

TEST_F(LifecycleCommandTest, CloseAllDatabasesListsTheClosedDatabases) {
    insert("test.c", 1);
    const BSONObj reply = run("{closeAllDatabases: 1}", "admin");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_EQ(Array, reply.getField("dbs").type());
    // Run on the default database instead of admin, the command is refused, hence a code other
    // than zero.
    EXPECT_NE(0.0, run("{closeAllDatabases: 1}").getField("code").numberDouble());
    // The lookup opens the closed database again and finds the collection, so closing has lost no
    // data.
    EXPECT_TRUE(exists("test", "c"));
}

}  // namespace
}  // namespace telvo
