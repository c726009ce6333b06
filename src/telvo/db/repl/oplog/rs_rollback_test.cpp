/*
 * Runs the rollback of a replica-set member against a fake sync source on a loopback port and
 * compares what is left afterwards. FakeRollbackSource answers wire requests from an oplog,
 * documents and a rollback id that the test sets, while RollbackTest keeps the local oplog, the
 * local data and the member's state. A test enters at one of three depths: rollbackRefetch() for a
 * single entry, walk() for the common point, or rollbackOnce() for a whole attempt including the
 * fix-up. A fix-up test first puts entries into the local oplog, then gives the source its own
 * oplog and documents, runs the attempt, and checks documents, oplog, minValid, state, rollback id
 * and saved files. The rollback's sleeps go through its hook into a recorder, so a failing attempt
 * does not hold up the run.
 */
#include "telvo/db/repl/oplog/rs_rollback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/election_test_support.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_admin_commands.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/platform/file_io.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

using unittest::thrownException;

// An oplog entry at (secs, inc) with hash h; rest holds its other fields.
BSONObj entry(unsigned secs, unsigned inc, long long h, const std::string& rest = "op: 'n', ns: '', o: {}") {
    // The text in rest is spliced in as it stands, so it must be a list of fields without outer
    // braces. The default is a no-op with an empty namespace, which applyLocally() logs without
    // applying.
    return fromjson("{ts: Timestamp(" + std::to_string(secs) + ", " + std::to_string(inc) + "), h: NumberLong(" +
                    std::to_string(h) + "), " + rest + "}");
}

// A sync source on 127.0.0.1: its oplog (served newest first to any query of
// "local.oplog.rs"), its documents by namespace (a query gets those whose
// fields equal every field of its filter), its rollback id, and isMaster.
class FakeRollbackSource {
public:
    // The handler captures this and runs on the server's threads, so it may use the other members
    // only because _server is declared, and therefore constructed, after them.
    FakeRollbackSource() : _server([this](const LoopbackRequest& request) { return answer(request); }) {}

    std::string host() const {
        return _server.hostText();
    }
    void setOplog(const std::vector<BSONObj>& oldestFirst) {
        std::lock_guard<std::mutex> lk(_mutex);
        // Callers list entries in the order they were written; the reverse copy stores them newest
        // first, the order in which answer() hands them out.
        _oplog.assign(oldestFirst.rbegin(), oldestFirst.rend());
    }
    void add(const std::string& ns, const char* json) {
        std::lock_guard<std::mutex> lk(_mutex);
        _docs[ns].push_back(fromjson(json));
    }
    // The rollback id of the n-th replSetGetRBID (from 1).
    void setRbid(std::function<int(int call)> rbid) {
        std::lock_guard<std::mutex> lk(_mutex);
        _rbid = std::move(rbid);
    }
    // Answers find-ones of the oplog (newest entry) with nothing.
    void hideNewestEntry() {
        std::lock_guard<std::mutex> lk(_mutex);
        _hideNewest = true;
    }
    // Answers queries of the oplog with a query failure.
    void failOplogQueries() {
        std::lock_guard<std::mutex> lk(_mutex);
        _failOplog = true;
    }
    std::vector<client_test::Asked> asked() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _asked;
    }

private:
    // Records the request, then picks the reply by kind: nothing for anything but a query, one
    // fixed document for a command, the stored oplog for "local.oplog.rs", and matching documents
    // for other namespaces. The lock is held from the recording to the finished reply, so a setter
    // called by the test takes effect between two answers and not within one.
    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer out;
        std::lock_guard<std::mutex> lk(_mutex);
        _asked.push_back(asked);
        if (asked.op != dbQuery)
            return out;
        // The suffix ".$cmd" is five characters long. Requiring more than five keeps the
        // subtraction from wrapping around for short names and leaves at least one character for
        // the database.
        if (asked.ns.size() > 5 && asked.ns.compare(asked.ns.size() - 5, 5, ".$cmd") == 0) {
            BSONObjBuilder reply;
            // The counter goes up before the function is called, so the first replSetGetRBID
            // passes 1. Other commands leave it alone, and the handshake of a connection does not
            // shift the numbering.
            if (asked.command() == "replSetGetRBID")
                reply.append("rbid", _rbid(++_rbidCalls));
            reply.append("ismaster", true);
            reply.append("maxWireVersion", 2);
            reply.append("ok", 1);
            out.replies.push_back(client_test::replyFrame({reply.obj()}));
            return out;
        }
        // A filter may arrive bare or wrapped in "query" or "$query" beside options such as a sort
        // order. A bare filter on a field named "query" would be taken for a wrapper, so test
        // documents should not be looked up by such a field.
        const BSONObj filter = !asked.query.getField("query").eoo() ? asked.query.getObjectField("query")
                                                             : !asked.query.getField("$query").eoo()
                                                                   ? asked.query.getObjectField("$query")
                                                                   : asked.query;
        std::vector<BSONObj> found;
        if (asked.ns == "local.oplog.rs" && _failOplog) {
            out.replies.push_back(client_test::replyFrame({fromjson("{$err: 'oplog read failed', code: 12345}")}, 0, 2));
            return out;
        }
        if (asked.ns == "local.oplog.rs") {
            // Only a query with a limit is hidden from. One with ntoreturn 0 still gets the whole
            // oplog, so the walk can find its common point before the later lookup of the newest
            // entry comes back empty.
            if (!(_hideNewest && asked.ntoreturn != 0))
                found = _oplog;
        } else {
            // Indexing the map creates an empty list for a namespace no test has filled, so such a
            // query is answered with zero documents and not with an error.
            for (const BSONObj& doc : _docs[asked.ns]) {
                bool matches = true;
                for (BSONObjIterator it(filter); it.hasMore();) {
                    const BSONElement want = it.next();
                    // A field the document lacks compares unequal, which is how a refetch finds
                    // nothing. An empty filter runs the loop zero times and matches each document,
                    // as a copy of a whole collection needs.
                    matches = matches && doc.getField(want.fieldName()).woCompare(want, false) == 0;
                }
                if (matches)
                    found.push_back(doc);
            }
        }
        // Both 1 and -1 ask for a single document. The min matters for an empty result: a plain
        // resize to 1 would add an empty document, and the client would see a match where there is
        // none.
        if (asked.ntoreturn == 1 || asked.ntoreturn == -1)
            found.resize(std::min<std::size_t>(found.size(), 1));
        out.replies.push_back(client_test::replyFrame(found));
        return out;
    }

    // Guards the members below it except _server, since the test's thread sets them while the
    // server's threads read them. It is mutable because asked() is const and still has to lock.
    mutable std::mutex _mutex;
    std::vector<BSONObj> _oplog;  // newest first
    std::map<std::string, std::vector<BSONObj>> _docs;
    // A constant id means the source did not roll back itself during the attempt. A test that
    // wants a change installs a function of the call number.
    std::function<int(int)> _rbid = [](int) { return 7; };
    int _rbidCalls = 0;
    bool _hideNewest = false;
    bool _failOplog = false;
    std::vector<client_test::Asked> _asked;
    LoopbackTestServer _server;  // last: its threads stop first
};


// The fixture makes the tested member a SECONDARY in a two-member set whose other member is the
// fake source. Its helpers build the local side, start the walk or the attempt, and turn plans and
// rollback files into text for comparison.
class RollbackTest : public unittest::OplogTest {
protected:
    void SetUp() override {
        OplogTest::SetUp();
        startReplicaSet();
        // The source's port is known only once its server runs, so the configuration is put
        // together here and not written as a constant.
        rs = unittest::makeReplSet("{_id: 0, host: '127.0.0.1:1'}, {_id: 1, host: '" + source.host() + "'}");
        // Starting as SECONDARY makes the move into ROLLBACK and on to RECOVERING visible; a test
        // that needs another starting state requests it itself.
        rs->driver().requestState(MemberState::kSecondary);
        published = std::make_unique<unittest::ScopedPublishedReplSet>(rs.get());
    }
    void TearDown() override {
        // The published object was given a raw pointer to the set, so it has to go before rs does
        // and before the base fixture takes its environment down.
        published.reset();
        OplogTest::TearDown();
    }

    // An empty local oplog, for the next case of a table.
    void resetLocalOplog() {
        // The cases of a table start again at low times: one may end at second 20001 and the next
        // begin at 100. The last written time and hash therefore go back to their null values
        // together with the oplog.
        rs->setLastOpWrittenValue(OpTime(), 0);
        {
            // The inner block releases the lock and the context before createOplog() is called.
            Lock::GlobalWrite lk;
            Client::Context ctx("local.oplog.rs");
            ctx.db()->dropCollection("local.oplog.rs");
            resetOplogCache();
        }
        createOplog();
    }
    // Appends the entries to the local oplog as they are.
    static void writeLocalOplog(const std::vector<BSONObj>& entries) {
        // Only the oplog changes here. An entry such as a dropDatabase can thus stand in it as
        // something to roll back without being carried out on the local data.
        Lock::GlobalWrite lk;
        for (const BSONObj& e : entries)
            logOpObjRS(e);
    }
    // Applies each entry to the local data, then appends it to the oplog,
    // as a secondary does.
    static void applyLocally(const std::vector<BSONObj>& entries) {
        Lock::GlobalWrite lk;
        for (const BSONObj& e : entries) {
            const std::string ns = e.getField("ns").stringValueOrEmpty();
            // No-ops built by entry() have an empty namespace, for which there is no database to
            // open, so they are only logged.
            if (!ns.empty()) {
                Client::Context ctx(ns);
                applyOperation(e);
            }
            logOpObjRS(e);
        }
    }
    // The common point walk against the source, under the global lock.
    RollbackPlan walk() {
        // The connection is made before the lock is taken, and the walk then runs under the lock
        // it requires. A failed connection is reported as a test failure but does not stop the
        // call.
        DBClientConnection conn(false);
        std::string errmsg;
        EXPECT_TRUE(conn.connect(HostAndPort(source.host()), errmsg)) << errmsg;
        RollbackPlan plan;
        Lock::GlobalWrite lk;
        rollbackFindCommonPoint(&conn, plan);
        return plan;
    }
    // The text of rsfatal from the walk; empty when none was thrown.
    std::string walkFatal() {
        // Only rsfatal is turned into text. A DBException goes through to the caller, so a network
        // or type error cannot pass for a refusal.
        try {
            walk();
        } catch (const rsfatal& e) {
            return e.what();
        }
        return "";
    }
    // Makes one attempt over a fresh connection and returns its result code. The tests expect 0
    // after a finished fix-up and 2 when the attempt ends early or the member becomes FATAL; a
    // DBException passes through to the caller.
    int rollbackOnce() {
        OplogReader reader;
        EXPECT_TRUE(reader.connect(source.host()));
        return rs->_syncRollback(reader);
    }

    static std::filesystem::path rollbackDir() {
        return std::filesystem::path(storageGlobalParams.dbpath) / "rollback";
    }
    // Every rollback file, by name, with its documents as text.
    static std::map<std::string, std::string> rollbackFiles() {
        std::map<std::string, std::string> files;
        // A rollback that saved nothing may leave no directory at all, and iterating over a
        // missing one would throw.
        if (!std::filesystem::exists(rollbackDir()))
            return files;
        for (const auto& file : std::filesystem::directory_iterator(rollbackDir())) {
            const std::string bytes = unittest::fileBytes(file.path());
            std::string text;
            // The file is a run of BSON documents without separators, and each begins with its own
            // length in four bytes, so at least four must remain. A document {_id: 1} with a
            // 32-bit integer takes 14 bytes, which puts the next one at offset 14.
            for (std::size_t ofs = 0; ofs + 4 <= bytes.size();) {
                const BSONObj doc(bytes.data() + ofs);
                EXPECT_TRUE(doc.valid()) << file.path();
                text += doc.toString() + ";";
                ofs += static_cast<std::size_t>(doc.objsize());
            }
            files[file.path().filename().string()] = text;
        }
        return files;
    }
    // The lines come out in the order of the set, by namespace and then by _id. Expected lists
    // must be written in that order and not in the order of the oplog entries.
    static std::vector<std::string> planDocs(const RollbackPlan& plan) {
        std::vector<std::string> out;
        for (const RollbackDocRef& d : plan.refetchDocs)
            out.push_back(d.ns + " " + d.idQuery.toString());
        return out;
    }

    // Declared before rs and published, so it is destroyed after them and the source outlives the
    // set that names it.
    FakeRollbackSource source;
    std::unique_ptr<ReplSet> rs;
    // Takes over the sleep hook for the duration of a test, so that the 60 seconds asked for after
    // a failed walk are noted and not waited for.
    unittest::RecordedSleeps sleeps{rollbackSleep()};
    std::unique_ptr<unittest::ScopedPublishedReplSet> published;
};

// ---- The common point.

TEST_F(RollbackTest, TheWalkStopsAtTheNewestEntryBothOplogsHold) {
    // Both oplogs are listed oldest first. The expected refetch list holds the documents of the
    // local entries above the common point.
    struct Case {
        const char* name;
        std::vector<BSONObj> ours;
        std::vector<BSONObj> theirs;
        OpTime common;
        std::vector<std::string> refetch;
    };
    const std::string insert1 = "op: 'i', ns: 't.c', o: {_id: 1}";
    const std::string insert2 = "op: 'i', ns: 't.c', o: {_id: 2}";
    // With ours at 100 and 101 (hash 2) and theirs at 100 and 101 (hash 3), the times match but
    // the hashes do not, so both sides step back and meet at 100. The 30-minute limit compares the
    // newest entries only: 20001 against 20001 passes although the common point lies 19901 seconds
    // back, and 1900 against 100 is exactly 1800 and passes too.
    const std::vector<Case> cases = {
        {"same newest entry", {entry(100, 1, 1), entry(101, 1, 2)}, {entry(100, 1, 1), entry(101, 1, 2)},
         OpTime(101, 1), {}},
        {"same time, other hash: both sides step back",
         {entry(100, 1, 1), entry(101, 1, 2, insert1)},
         {entry(100, 1, 1), entry(101, 1, 3)},
         OpTime(100, 1),
         {"t.c { _id: 1 }"}},
        {"ours newer", {entry(100, 1, 1), entry(102, 1, 5, insert1), entry(103, 1, 6, insert2)},
         {entry(100, 1, 1), entry(101, 1, 4)}, OpTime(100, 1), {"t.c { _id: 1 }", "t.c { _id: 2 }"}},
        {"theirs newer: their newer entries are passed", {entry(100, 1, 1), entry(101, 1, 2, insert1)},
         {entry(100, 1, 1), entry(105, 1, 9), entry(106, 1, 10)}, OpTime(100, 1), {"t.c { _id: 1 }"}},
        {"hours back while the newest entries are close",
         {entry(100, 1, 1), entry(20000, 1, 2, insert1), entry(20001, 1, 3, insert2)},
         {entry(100, 1, 1), entry(20000, 2, 4), entry(20001, 2, 5)},
         OpTime(100, 1),
         {"t.c { _id: 1 }", "t.c { _id: 2 }"}},
        {"exactly 30 minutes proceeds", {entry(100, 1, 1), entry(1900, 1, 2, insert1)}, {entry(100, 1, 1)},
         OpTime(100, 1), {"t.c { _id: 1 }"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLocalOplog();
        writeLocalOplog(c.ours);
        source.setOplog(c.theirs);
        unittest::LogCapture log;
        const RollbackPlan plan = walk();
        EXPECT_EQ(c.common, plan.commonPointTime);
        EXPECT_FALSE(plan.commonPointOurDiskloc.isNull());
        EXPECT_EQ(c.refetch, planDocs(plan));
        // The plan holds the id only if the source was asked for it; -1 makes a missing one fail
        // the comparison.
        EXPECT_EQ(7, plan.sourceRbid.value_or(-1));
        EXPECT_EQ(1, log.count("replSet rollback found matching events at " + c.common.toStringPretty()));
    }
}

TEST_F(RollbackTest, TheWalkRefusesWhatItCannotRollBack) {
    struct Case {
        const char* name;
        std::vector<BSONObj> ours;
        std::vector<BSONObj> theirs;
        std::string fatal;
    };
    // Each case leaves a step with nowhere to go. Ours at 101 with hash 2 and theirs at 101 with
    // hash 3 makes both sides step; whichever oplog has no older entry decides between RS100 [2]
    // and RS101 [1]. With unequal times only the newer side steps, which gives RS100 [1] and RS101
    // [2]. In the first case 1901 - 100 = 1801 is one second over the limit.
    const std::vector<Case> cases = {
        {"more than 30 minutes", {entry(100, 1, 1), entry(1901, 1, 2)}, {entry(100, 1, 1)},
         "rollback error: not willing to roll back more than 30 minutes of data"},
        {"their oplog ends while stepping theirs", {entry(100, 1, 1)}, {entry(101, 1, 2)},
         "RS100 reached beginning of remote oplog [1]"},
        {"their oplog ends at equal times", {entry(100, 1, 1), entry(101, 1, 2)}, {entry(101, 1, 3)},
         "RS100 reached beginning of remote oplog [2]"},
        {"our oplog ends at equal times", {entry(101, 1, 2)}, {entry(100, 1, 1), entry(101, 1, 3)},
         "RS101 reached beginning of local oplog [1]"},
        {"our oplog ends while stepping ours", {entry(102, 1, 2)}, {entry(101, 1, 1)},
         "RS101 reached beginning of local oplog [2]"},
        {"empty remote oplog", {entry(100, 1, 1)}, {}, "remote oplog empty or unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLocalOplog();
        writeLocalOplog(c.ours);
        source.setOplog(c.theirs);
        // A walk that succeeds gives an empty text, so a missing refusal fails here as well as a
        // wrong one.
        EXPECT_EQ(c.fatal, walkFatal());
    }
}

TEST_F(RollbackTest, AnEmptyLocalOplogIsRefusedBeforeTheSourceIsAsked) {
    // The source does have an entry, so the refusal can only come from the local side.
    source.setOplog({entry(100, 1, 1)});
    EXPECT_EQ("our oplog empty or unreadable", walkFatal());
    // Connecting may send commands of its own, so the loop rules out the rollback id request alone
    // and does not demand an empty list.
    for (const client_test::Asked& asked : source.asked())
        EXPECT_NE("replSetGetRBID", asked.command());
}

TEST_F(RollbackTest, AHashThatIsNotANumberLongIsAnError) {
    writeLocalOplog({entry(100, 1, 1)});
    // The time equals the local entry's, so the type of "h" is the only thing wrong: a plain 1 in
    // JSON is not a NumberLong. The test calls walk() directly because this is a DBException and
    // not an rsfatal.
    source.setOplog({fromjson("{ts: Timestamp(100, 1), h: 1}")});
    const auto thrown = thrownException([&] { walk(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13111, thrown->code);
}

// ---- Classification.

TEST_F(RollbackTest, EachDivergentEntryIsClassifiedIntoThePlan) {
    // The entries carry no "ts" or "h", since the classification works from the operation, the
    // namespace and the objects. An empty logged text means that the log is not checked, not that
    // it must be silent.
    struct Case {
        std::string entry;
        std::vector<std::string> refetch;
        std::vector<std::string> drop;
        std::vector<std::string> resync;
        std::string logged;
    };
    // An update is identified by the _id in "o2", an insert or a delete by the one in "o".
    // Commands name a collection without its database, so {drop: 'c'} on "d.$cmd" becomes "d.c",
    // while renameCollection carries full names and puts both into the resync set. A created
    // collection only has to be dropped again, whereas a dropped one has to be copied back.
    const std::vector<Case> cases = {
        {"{op: 'i', ns: 't.c', o: {_id: 1, x: 1}}", {"t.c { _id: 1 }"}, {}, {}, ""},
        {"{op: 'u', ns: 't.c', o2: {_id: 2}, o: {$set: {x: 1}}}", {"t.c { _id: 2 }"}, {}, {}, ""},
        {"{op: 'd', ns: 't.c', o: {_id: 'a'}}", {"t.c { _id: \"a\" }"}, {}, {}, ""},
        {"{op: 'n', ns: 't.c', o: {_id: 1}}", {}, {}, {}, ""},
        {"{op: 'i', o: {_id: 1}}", {}, {}, {}, "replSet WARNING ignoring op on rollback no ns TODO : "},
        {"{op: 'i', ns: 't.c', o: {}}", {}, {}, {}, "replSet warning ignoring op on rollback : "},
        {"{op: 'i', ns: 't.system.indexes', o: {ns: 't.c', key: {x: 1}, name: 'x_1'}}", {}, {}, {},
         "replSet WARNING ignoring op on rollback no _id TODO : t.system.indexes "},
        {"{op: 'c', ns: 'd.$cmd', o: {create: 'c'}}", {}, {"d.c"}, {}, ""},
        {"{op: 'c', ns: 'd.$cmd', o: {drop: 'c'}}", {}, {}, {"d.c"}, ""},
        {"{op: 'c', ns: 'd.$cmd', o: {dropIndexes: 'c', index: 'x_1'}}", {}, {}, {"d.c"},
         "replSet info rollback of dropIndexes is slow in this version of telvod"},
        {"{op: 'c', ns: 'd.$cmd', o: {deleteIndexes: 'c', index: '*'}}", {}, {}, {"d.c"},
         "replSet info rollback of dropIndexes is slow in this version of telvod"},
        {"{op: 'c', ns: 'admin.$cmd', o: {renameCollection: 'd.a', to: 'd.b'}}", {}, {}, {"d.a", "d.b"},
         "replSet info rollback of renameCollection is slow in this version of telvod"},
        {"{op: 'c', ns: 'd.$cmd', o: {reIndex: 'c'}}", {}, {}, {}, ""},
        {"{op: 'c', ns: 'd.$cmd', o: {collMod: 'c', usePowerOf2Sizes: true}}", {}, {}, {},
         "replSet not rolling back change of usePowerOf2Sizes: "},
        {"{op: 'c', ns: 'd.$cmd', o: {noSuchCommandHere: 1}}", {}, {}, {},
         "replSet warning rollback no suchcommand noSuchCommandHere - different telvod versions perhaps?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        RollbackPlan plan;
        unittest::LogCapture log;
        rollbackRefetch(plan, fromjson(c.entry));
        EXPECT_EQ(c.refetch, planDocs(plan));
        EXPECT_EQ(c.drop, std::vector<std::string>(plan.dropCollections.begin(), plan.dropCollections.end()));
        EXPECT_EQ(c.resync, std::vector<std::string>(plan.resyncCollections.begin(), plan.resyncCollections.end()));
        if (!c.logged.empty()) {
            EXPECT_EQ(1, log.count(c.logged));
        }
    }
}

TEST_F(RollbackTest, CommandsThatCannotBeUndoneAreFatal) {
    // The collMod cases mark the border with the table above: usePowerOf2Sizes alone is logged and
    // left as it is, but one more option beside it, or another option in its place, is fatal.
    for (const char* command : {"{op: 'c', ns: 'd.$cmd', o: {dropDatabase: 1}}",
                                "{op: 'c', ns: 'd.$cmd', o: {collMod: 'c', usePowerOf2Sizes: true, x: 1}}",
                                "{op: 'c', ns: 'd.$cmd', o: {collMod: 'c', index: {}}}",
                                "{op: 'c', ns: 'd.$cmd', o: {convertToCapped: 'c', size: 1000}}"}) {
        SCOPED_TRACE(command);
        RollbackPlan plan;
        try {
            rollbackRefetch(plan, fromjson(command));
            ADD_FAILURE() << "not fatal";
        } catch (const rsfatal& e) {
            // The text is the default of rsfatal, and it is the same for all four commands; other
            // exception types are not caught here and would fail the test.
            EXPECT_STREQ("replica set fatal exception", e.what());
        }
    }
    // A "create" that is not a string is malformed input and not a command that cannot be undone,
    // so it raises a coded DBException and leaves rsfatal aside.
    const auto badCreate =
        thrownException([] { RollbackPlan plan; rollbackRefetch(plan, fromjson("{op: 'c', ns: 'd.$cmd', o: {create: 1}}")); });
    ASSERT_TRUE(badCreate);
    EXPECT_EQ(13111, badCreate->code);
}

TEST_F(RollbackTest, ADocumentIsFetchedOncePerNamespaceWhateverTouchedIt) {
    RollbackPlan plan;
    for (const char* e : {"{op: 'u', ns: 't.c', o2: {_id: 1}, o: {$set: {x: 1}}}",
                          "{op: 'u', ns: 't.c', o2: {_id: 1}, o: {$set: {x: 2}}}",
                          "{op: 'u', ns: 't.c', o2: {_id: 1.0}, o: {$set: {x: 3}}}",
                          "{op: 'd', ns: 't.c', o: {_id: 1}}", "{op: 'i', ns: 't.d', o: {_id: 1}}",
                          "{op: 'i', ns: 't.c', o: {_id: '1'}}"})
        rollbackRefetch(plan, fromjson(e));
    // Six entries leave three documents. The _id 1.0 equals 1 because numbers compare by value
    // across their types, and the set keeps the form inserted first. The string "1" is a different
    // type, sorts after the numbers and stays separate.
    EXPECT_EQ((std::vector<std::string>{"t.c { _id: 1 }", "t.c { _id: \"1\" }", "t.d { _id: 1 }"}), planDocs(plan));
}

// ---- The fix-up.

TEST_F(RollbackTest, DivergentWritesAreUndoneFromTheSourcesDocumentsAndSaved) {
    // The walk steps ours from 106 down to (102, 1), which is older than the source's (102, 2). It
    // then steps theirs to (100, 2), and ours to the same entry with the same hash 2.
    const BSONObj common = entry(100, 2, 2, "op: 'i', ns: 't.c', o: {_id: 2, v: 1}");
    applyLocally({entry(100, 1, 1, "op: 'i', ns: 't.c', o: {_id: 1, v: 1}"), common,
                  entry(102, 1, 31, "op: 'i', ns: 't.c', o: {_id: 3, v: 1}"),
                  entry(103, 1, 32, "op: 'u', ns: 't.c', o2: {_id: 1}, o: {_id: 1, v: 2}"),
                  entry(104, 1, 33, "op: 'd', ns: 't.c', o: {_id: 2}"),
                  entry(105, 1, 34, "op: 'c', ns: 't.$cmd', o: {create: 'fresh'}"),
                  entry(106, 1, 35, "op: 'i', ns: 't.fresh', o: {_id: 9}")});
    const BSONObj theirNewest = entry(102, 2, 41, "op: 'u', ns: 't.c', o2: {_id: 1}, o: {_id: 1, v: 5}");
    source.setOplog({entry(100, 1, 1, "op: 'i', ns: 't.c', o: {_id: 1, v: 1}"), common, theirNewest});
    // The source has nothing for _id 3 or for "t.fresh", and a refetch that finds nothing turns
    // the local document into a deletion.
    source.add("t.c", "{_id: 1, v: 5}");
    source.add("t.c", "{_id: 2, v: 1}");
    const int rbidBefore = rollbackId();

    unittest::LogCapture log;
    EXPECT_EQ(0, rollbackOnce());

    EXPECT_EQ("{ _id: 1, v: 5 };{ _id: 2, v: 1 };", contentsById("t.c"));
    EXPECT_TRUE(documents("t.fresh").empty()) << "created after the common point";
    const std::vector<BSONObj> oplog = rsEntries();
    // The ASSERT stops the test here because back() on an empty vector is undefined.
    ASSERT_FALSE(oplog.empty());
    EXPECT_EQ(0, oplog.back().woCompare(common)) << oplog.back();
    EXPECT_EQ(OpTime(100, 2), rs->lastOpTimeWrittenValue());
    // minValid is the source's newest entry and not the common point: the refetched _id 1 already
    // has v: 5 from (102, 2), so the data is consistent only once the oplog has been applied up to
    // there.
    EXPECT_EQ(OpTime(102, 2), getMinValid());
    // The id goes up by two once the fix-up is entered. Attempts that fail in the walk leave it
    // unchanged, as the tests below check.
    EXPECT_EQ(rbidBefore + 2, rollbackId());
    EXPECT_EQ(MemberState::kRecovering, rs->currentState());
    EXPECT_FALSE(rs->rollbackIncomplete());
    EXPECT_EQ("rollback done", rs->hbmsg());
    EXPECT_EQ(1, log.count("replSet rollback 5 d:2 u:2")) << "_id 3 and the fresh collection's _id 9 are deletes";
    EXPECT_EQ(2, log.count("rollback cannot find object by id")) << "_id 2 deleted here, _id 9 dropped with its collection";

    // One file per namespace that saved something, named
    // <ns>.<time>.<counter>.bson, holding the local versions back to back.
    const std::map<std::string, std::string> files = rollbackFiles();
    ASSERT_EQ(1u, files.size());
    const std::string name = files.begin()->first;
    EXPECT_EQ(0u, name.rfind("t.c.", 0)) << name;
    EXPECT_EQ(".bson", std::filesystem::path(name).extension().string());
    // The prefix "t.c." is 4 characters long and the time 19, with the 'T' between date and time
    // at index 10. It must hold no ':', which some file systems do not accept in names.
    const std::string stamp = name.substr(4, 19);
    EXPECT_EQ('T', stamp[10]) << name;
    EXPECT_EQ(std::string::npos, stamp.find(':')) << name;
    // The saved versions are the ones about to be lost: _id 1 with the local v: 2 and _id 3. There
    // is none for _id 2, which was already deleted locally.
    EXPECT_EQ("{ _id: 1, v: 2 };{ _id: 3, v: 1 };", files.begin()->second);

    // A replica set secondary again once minValid is reached.
    OpTime minvalid;
    // The last written entry is (100, 2) and minValid (102, 2), so the member has to wait.
    // Applying the source's newest entry brings both to the same time, which is enough.
    EXPECT_FALSE(rs->tryGoLiveAsSecondary(minvalid));
    applyLocally({theirNewest});
    EXPECT_TRUE(rs->tryGoLiveAsSecondary(minvalid));
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
}

TEST_F(RollbackTest, TwoNamespacesGetTwoFilesWithConsecutiveCounters) {
    applyLocally({entry(100, 1, 1), entry(101, 1, 2, "op: 'i', ns: 't.a', o: {_id: 1}"),
                  entry(101, 2, 3, "op: 'i', ns: 't.b', o: {_id: 1}"),
                  entry(101, 3, 4, "op: 'i', ns: 't.b', o: {_id: 2}")});
    // The source keeps only the common entry and has no documents, so all three local inserts are
    // saved and then deleted.
    source.setOplog({entry(100, 1, 1)});
    EXPECT_EQ(0, rollbackOnce());
    const std::map<std::string, std::string> files = rollbackFiles();
    ASSERT_EQ(2u, files.size());
    std::vector<long> counters;
    for (const auto& [name, text] : files) {
        const std::string stem = std::filesystem::path(name).stem().string();
        // The stem drops ".bson", and what follows its last dot is the counter; the dots inside
        // the namespace do not matter because the search runs from the end.
        counters.push_back(std::stol(stem.substr(stem.rfind('.') + 1)));
        EXPECT_EQ(name.rfind("t.a.", 0) == 0 ? "{ _id: 1 };" : "{ _id: 1 };{ _id: 2 };", text) << name;
    }
    // Either file may have the lower number; the two must only be neighbours.
    EXPECT_EQ(1, std::abs(counters[0] - counters[1]));
    EXPECT_TRUE(documents("t.a").empty());
}

TEST_F(RollbackTest, TheRollbackIdAndStateMoveAsTheAttemptEnds) {
    // A command that cannot be undone: FATAL, the rollback id unchanged.
    applyLocally({entry(100, 1, 1)});
    // The entry is written without being applied, because only its presence in the oplog matters
    // to the walk.
    writeLocalOplog({entry(101, 1, 2, "op: 'c', ns: 'd.$cmd', o: {dropDatabase: 1}")});
    source.setOplog({entry(100, 1, 1)});
    const int rbid = rollbackId();
    EXPECT_EQ(2, rollbackOnce());
    // The walk classifies the entry before the fix-up begins, so the refusal comes before the
    // rollback id moves.
    EXPECT_EQ(rbid, rollbackId());
    EXPECT_EQ(MemberState::kFatal, rs->currentState());
    EXPECT_EQ("replica set fatal exception", rs->hbmsg());
}

TEST_F(RollbackTest, AFailureToReadTheSourceDuringTheWalkSleepsWithoutTheLockAndPassesOn) {
    applyLocally({entry(100, 1, 1), entry(101, 1, 2)});
    source.failOplogQueries();
    const int rbid = rollbackId();
    const auto thrown = thrownException([&] { rollbackOnce(); });
    ASSERT_TRUE(thrown);
    // The code is the one the client raises for an error document; the 12345 inside the source's
    // reply is not the code that is thrown.
    EXPECT_EQ(13106, thrown->code) << "an error document of the source";
    EXPECT_EQ((std::vector<int>{60}), unittest::RecordedSleeps::seconds());
    // Only the start is compared, since the text of the exception follows it.
    EXPECT_EQ(0u, rs->hbmsg().rfind("rollback 2 exception ", 0)) << rs->hbmsg();
    // The failure came before the fix-up, so the member stays in ROLLBACK. It does not move to
    // RECOVERING or FATAL.
    EXPECT_EQ(MemberState::kRollback, rs->currentState());
    EXPECT_EQ(rbid, rollbackId());
    EXPECT_FALSE(Lock::isLocked());
}

TEST_F(RollbackTest, AMinValidAheadOfTheOplogMakesTheMemberFatalWithoutAskingTheSource) {
    applyLocally({entry(100, 1, 1), entry(101, 1, 2)});
    // minValid at (101, 2) is one increment ahead of the newest local entry (101, 1): the member
    // has not yet reached a consistent state, so it must not go further back.
    setMinValid(entry(101, 2, 0));
    OplogReader reader;
    ASSERT_TRUE(reader.connect(source.host()));
    // Counted after connecting, because the connection itself may have asked something;
    // syncRollback() must add nothing to it.
    const std::size_t before = source.asked().size();
    unittest::LogCapture log;
    rs->syncRollback(reader);
    EXPECT_EQ(MemberState::kFatal, rs->currentState());
    EXPECT_EQ(1, log.count("replSet need to rollback, but in inconsistent state"));
    EXPECT_EQ(before, source.asked().size());

    // Equal times proceed.
    rs->driver().requestState(MemberState::kSecondary);
    // The second half shows the border of the check: with minValid at (101, 1), equal to the
    // newest local entry, the rollback goes ahead.
    setMinValid(entry(101, 1, 0));
    source.setOplog({entry(100, 1, 1)});
    rs->syncRollback(reader);
    EXPECT_EQ(MemberState::kRecovering, rs->currentState());
    EXPECT_TRUE(unittest::RecordedSleeps::seconds().empty());
}

TEST_F(RollbackTest, ARunStartedInRecoveringStaysRecovering) {
    applyLocally({entry(100, 1, 1), entry(101, 1, 2)});
    source.setOplog({entry(100, 1, 1)});
    rs->driver().requestState(MemberState::kRecovering);
    unittest::LogCapture log;
    EXPECT_EQ(0, rollbackOnce());
    // The change into ROLLBACK is skipped for a member that is already RECOVERING, so its log line
    // must be absent although the rollback itself runs to the end.
    EXPECT_EQ(0, log.count("replSet ROLLBACK"));
    EXPECT_EQ(MemberState::kRecovering, rs->currentState());
}

// The drop puts "t.d" into the resync set. The insert of _id 2 is newer than the common point as
// well, but the copy replaces the whole collection, so no single document is counted as deleted or
// updated.
TEST_F(RollbackTest, ACollectionDroppedAfterTheCommonPointIsCopiedWholeFromTheSource) {
    applyLocally({entry(100, 1, 1, "op: 'i', ns: 't.d', o: {_id: 1}"),
                  entry(101, 1, 2, "op: 'i', ns: 't.d', o: {_id: 2}"),
                  entry(102, 1, 3, "op: 'c', ns: 't.$cmd', o: {drop: 'd'}")});
    source.setOplog({entry(100, 1, 1, "op: 'i', ns: 't.d', o: {_id: 1}")});
    source.add("t.system.namespaces", "{name: 't.d'}");
    source.add("t.d", "{_id: 1}");
    unittest::LogCapture log;
    EXPECT_EQ(0, rollbackOnce());
    EXPECT_EQ("{ _id: 1 };", contentsById("t.d"));
    EXPECT_TRUE(rollbackFiles().empty()) << "documents of a copied collection are not saved";
    EXPECT_EQ(1, log.count("replSet rollback 5 d:0 u:0"));
}

// ---- Mends.

// A rollback that ends before undoing anything leaves the divergent entries
// in the oplog: the member must not become SECONDARY over them.
TEST_F(RollbackTest, AnAttemptEndedEarlyKeepsTheMemberOutOfSecondary) {
    // The order of the passes matters because the source keeps its settings. The first pass gets 7
    // and then 8, which cancels it; in the second the call count is already past 1, so both
    // requests get 8 and the attempt gets as far as the missing newest entry.
    for (const bool rbidChanges : {true, false}) {
        SCOPED_TRACE(rbidChanges ? "the source's rollback id changed" : "no newest entry on the source");
        resetLocalOplog();
        // The pass before ended in RECOVERING, so the member is put back to SECONDARY.
        rs->driver().requestState(MemberState::kSecondary);
        // resetLocalOplog() empties the oplog but not the data, so each pass needs a namespace
        // that the other has not filled.
        const std::string ns = rbidChanges ? "t.e1" : "t.e2";
        applyLocally({entry(100, 1, 1), entry(101, 1, 2, "op: 'i', ns: '" + ns + "', o: {_id: 1}")});
        source.setOplog({entry(100, 1, 1)});
        if (rbidChanges)
            source.setRbid([](int call) { return call == 1 ? 7 : 8; });
        else
            source.hideNewestEntry();
        const int rbid = rollbackId();

        EXPECT_EQ(2, rollbackOnce());
        EXPECT_EQ(rbid + 2, rollbackId());
        EXPECT_EQ(MemberState::kRecovering, rs->currentState());
        EXPECT_EQ(rbidChanges ? "rollback rbid on source changed during rollback, cancelling this attempt"
                              : "rollback error newMinValid empty?",
                  rs->hbmsg());
        EXPECT_EQ("{ _id: 1 };", contentsById(ns)) << "nothing changed";
        // This flag marks that divergent entries are still in the oplog, and it has to outlast the
        // attempt so that tryGoLiveAsSecondary() keeps refusing.
        EXPECT_TRUE(rs->rollbackIncomplete());
        OpTime minvalid;
        EXPECT_FALSE(rs->tryGoLiveAsSecondary(minvalid));
        EXPECT_EQ(MemberState::kRecovering, rs->currentState());
    }
}

// A local version that cannot be saved is not changed, nor is any other.
TEST_F(RollbackTest, AVersionThatCannotBeSavedStopsTheFixUpBeforeAnyChange) {
    applyLocally({entry(100, 1, 1), entry(101, 1, 2, "op: 'i', ns: 't.s', o: {_id: 1}"),
                  entry(101, 2, 3, "op: 'i', ns: 't.s', o: {_id: 2}")});
    source.setOplog({entry(100, 1, 1)});
    // A file where the rollback directory should be.
    std::ofstream(rollbackDir()).put('x');
    const int rbid = rollbackId();
    unittest::LogCapture log;
    const auto thrown = thrownException([&] { rollbackOnce(); });
    EXPECT_TRUE(thrown);
    if (thrown)
        EXPECT_NE(std::string::npos, thrown->message.find("could not save the local version of ns:t.s"))
            << thrown->message;
    // Two versions needed saving, but the fix-up stops at the first failure, so the error is
    // logged once and both documents are still there.
    EXPECT_EQ(1, log.count("couldn't create file: "));
    EXPECT_EQ("{ _id: 1 };{ _id: 2 };", contentsById("t.s"));
    // The exception leaves the fix-up after it was entered, so the id has moved by two here too.
    EXPECT_EQ(rbid + 2, rollbackId());
    EXPECT_NE(MemberState::kSecondary, rs->currentState());
    EXPECT_TRUE(rs->rollbackIncomplete());
    OpTime minvalid;
    EXPECT_FALSE(rs->tryGoLiveAsSecondary(minvalid));
}

// The sync observer calls this in the middle of a fix-up that already holds the global write lock,
// so it relies on the same thread being able to take that lock again. A missing collection counts
// as zero records.
std::size_t recordsOf(const std::string& ns) {
    Lock::GlobalWrite lk;
    Client::Context ctx(ns);
    const Collection* const collection = ctx.db()->getCollection(ns);
    return collection ? static_cast<std::size_t>(collection->numRecords()) : 0;
}

// The documents of "t.f" each time the rollback directory was made durable.
std::vector<std::size_t>& documentsAtRollbackDirSync() {
    // The observer is a plain function pointer and can carry no state, so the counts live in a
    // function-local static. They also outlast the observer's scope and can be read after it ends.
    static std::vector<std::size_t> counts;
    return counts;
}

// Installs the observer for one scope, starting with an empty list of counts. Copying is ruled out
// because the destructor of a copy would remove the observer while the first object still needs
// it.
class RecordedRollbackDirSyncs {
public:
    RecordedRollbackDirSyncs() {
        documentsAtRollbackDirSync().clear();
        platform::setDirectorySyncObserver(&record);
    }
    ~RecordedRollbackDirSyncs() {
        platform::setDirectorySyncObserver(nullptr);
    }
    RecordedRollbackDirSyncs(const RecordedRollbackDirSyncs&) = delete;
    RecordedRollbackDirSyncs& operator=(const RecordedRollbackDirSyncs&) = delete;

private:
    static void record(const std::string& directory, int error) {
        // A sync that failed made nothing durable and is not counted. The comparison takes the
        // last component of the path, which leaves out syncs of other directories.
        if (error == 0 && std::filesystem::path(directory).filename() == "rollback")
            documentsAtRollbackDirSync().push_back(recordsOf("t.f"));
    }
};

TEST_F(RollbackTest, TheRollbackFilesAreDurableBeforeTheFirstDocumentChanges) {
    applyLocally({entry(100, 1, 1), entry(101, 1, 2, "op: 'i', ns: 't.f', o: {_id: 1}"),
                  entry(101, 2, 3, "op: 'i', ns: 't.f', o: {_id: 2}")});
    source.setOplog({entry(100, 1, 1)});
    {
        RecordedRollbackDirSyncs syncs;
        EXPECT_EQ(0, rollbackOnce());
    }
    EXPECT_TRUE(documents("t.f").empty());
    ASSERT_FALSE(documentsAtRollbackDirSync().empty());
    // The first count is the one that matters: both documents must still be there when the files
    // become durable. A sync made after the deletions had begun would show 1 or 0.
    EXPECT_EQ(2u, documentsAtRollbackDirSync().front());
}

// Truncating a capped collection removes every newer record, among them one
// that the same fix-up restored.
TEST_F(RollbackTest, ACappedTruncationKeepsTheVersionsRestoredBesideIt) {
    // Undoing the insert of _id 3 means truncating the capped collection from that record on.
    // Restoring _id 2 appends it behind _id 3, so a truncation that came afterwards would take the
    // restored version with it, and the result would hold _id 1 alone.
    const BSONObj create = entry(100, 1, 1, "op: 'c', ns: 't.$cmd', o: {create: 'cap', capped: true, size: 65536}");
    const BSONObj first = entry(100, 2, 2, "op: 'i', ns: 't.cap', o: {_id: 1, v: 1}");
    // _id 2 is updated here but is missing locally; the source has it.
    applyLocally({create, first, entry(101, 1, 3, "op: 'u', ns: 't.cap', o2: {_id: 2}, o: {$set: {v: 3}}"),
                  entry(101, 2, 4, "op: 'i', ns: 't.cap', o: {_id: 3, v: 1}")});
    source.setOplog({create, first});
    source.add("t.cap", "{_id: 1, v: 1}");
    source.add("t.cap", "{_id: 2, v: 2}");
    EXPECT_EQ(0, rollbackOnce());
    EXPECT_EQ("{ _id: 1, v: 1 };{ _id: 2, v: 2 };", contentsById("t.cap"));
}

// Namespace texts become single safe entries of the rollback directory.
TEST_F(RollbackTest, RollbackFileNamesEncodeTheNamespace) {
    // Encoding '%' itself is what keeps the names distinct: "t.a/b" gives "t.a%2Fb", while a
    // namespace spelled "t.a%2Fb" gives "t.a%252Fb". Of the dots only a leading one is written as
    // %2E; those further on are harmless once the slashes between them are gone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"t.c", "t.c"},
        {"t.a/b", "t.a%2Fb"},
        {"t.a_b", "t.a_b"},
        {"t.a\\b", "t.a%5Cb"},
        {"../../outside", "%2E.%2F..%2Foutside"},
        {"t.100%", "t.100%25"},
        {std::string("t.\nx", 4), "t.%0Ax"},
    };
    for (const auto& [ns, encoded] : cases) {
        SCOPED_TRACE(ns);
        EXPECT_EQ(encoded, rollbackFileNamespace(ns));
        Helpers::RemoveSaver saver("rollback", "", rollbackFileNamespace(ns));
        // The parent must be the rollback directory itself, which would not hold for
        // "../../outside" if its slashes survived.
        EXPECT_EQ(rollbackDir(), saver.file().parent_path());
        EXPECT_EQ(0u, saver.file().filename().string().rfind(encoded + ".", 0));
        ASSERT_TRUE(saver.saveDocument(fromjson("{_id: 1}")).isOK());
        ASSERT_TRUE(saver.flush().isOK());
        EXPECT_TRUE(std::filesystem::is_regular_file(saver.file()));
    }
    // As many files as cases means that no two namespaces shared a name.
    EXPECT_EQ(cases.size(), rollbackFiles().size());
}

TEST_F(RollbackTest, ASaverDoesNotWriteThroughALinkPlantedAtItsFile) {
    const std::filesystem::path outside = std::filesystem::path(storageGlobalParams.dbpath) / "outside.bson";
    std::ofstream(outside).put('x');
    // The saver is made first because it settles the file's name at construction, and the link has
    // to be placed at exactly that name.
    Helpers::RemoveSaver saver("rollback", "", "t.c");
    std::filesystem::create_directories(rollbackDir());
    std::filesystem::create_symlink(outside, saver.file());
    EXPECT_FALSE(saver.saveDocument(fromjson("{_id: 1}")).isOK());
    // The target still holds the single byte written above, so the failed save neither appended to
    // it nor truncated it.
    EXPECT_EQ(1u, std::filesystem::file_size(outside));
}

}  // namespace
}  // namespace telvo
