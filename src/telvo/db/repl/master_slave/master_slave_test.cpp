/*
 * Exercises a slave's side of master/slave replication against a fake master on loopback. Plain
 * tests feed documents to the checking functions; the fixture tests script the master's oplog and
 * database list, load a ReplSource from "local.sources", run passes on the test's own thread, and
 * compare what a recording applier received with the position stored afterwards. Settings, halt
 * reason and batch size are process-wide, so a test that changes one puts it back or works in a
 * child process. Loading and inspecting need the global write lock, but a pass is run without it,
 * since it takes the lock itself while applying.
 */
#include "telvo/db/repl/master_slave/master_slave.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/repl/master_slave/master_slave_test_support.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/platform/thread.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

using unittest::entry;
using unittest::FakeMaster;

// ---- What a master sends, checked before anything is applied.

TEST(PrefixPatternTest, QuotesEveryByteButLettersDigitsUnderscoreAndHighBytes) {
    // The text with a zero byte is built with an explicit length of 5, because a plain literal
    // would end at "nul". Its pattern holds a backslash and the digit 0, not a zero byte. In the
    // last but one case the two bytes of each accented letter are above 127 and pass through
    // unquoted.
    const struct {
        std::string text;
        std::string pattern;
    } cases[] = {
        {"test", "^test"},
        {"a_Z9", "^a_Z9"},
        {"a.b", "^a\\.b"},
        {"x-y$(z)", "^x\\-y\\$\\(z\\)"},
        {"back\\slash", "^back\\\\slash"},
        {"sp ace", "^sp\\ ace"},
        {std::string("nul\0b", 5), "^nul\\0b"},
        {"\xc3\xa9t\xc3\xa9", "^\xc3\xa9t\xc3\xa9"},
        {"", "^"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prefixPattern(c.text), c.pattern) << c.text;
}

// An empty refusal stands for an accepted entry. The accepted rows show the lenient edges: a Date
// serves as "ts" as well as a Timestamp, and a no-op needs neither "ns" nor "o". The number 5 is
// refused as "ts" with the same reason as a missing field.
TEST(CheckPulledEntryTest, RefusesEntriesWhoseFieldsAreNotWhatTheProtocolPromises) {
    const struct {
        const char* entry;
        const char* refusal;  // empty: accepted
    } cases[] = {
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: 'i', ns: 'test.c', o: {_id: 1}}", ""},
        {"{ts: {$date: 1000}, op: 'd', ns: 'test.c', o: {_id: 1}}", ""},
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: 'u', ns: 'test.c', o2: {_id: 1}, o: {$set: {a: 1}}}", ""},
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: 'n', ns: '', o: {}}", ""},
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: 'n'}", ""},
        {"{op: 'i', ns: 'test.c', o: {_id: 1}}", "no ts found"},
        {"{ts: 5, op: 'i', ns: 'test.c', o: {_id: 1}}", "no ts found"},
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: 7, ns: 'test.c', o: {}}", "\"op\" is not a non-empty string"},
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: '', ns: 'test.c', o: {}}", "\"op\" is not a non-empty string"},
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: 'i', ns: 3, o: {}}", "\"ns\" is not a string"},
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: 'i', ns: 'test.c', o: 'x'}", "\"o\" is not a document"},
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: 'c', ns: 'test.$cmd'}", "\"o\" is not a document"},
        {"{ts: {$timestamp: {t: 1, i: 1}}, op: 'u', ns: 'test.c', o: {a: 1}}",
         "\"o2\" of an update is not a document"},
    };
    for (const auto& c : cases) {
        // Entries are parsed from raw JSON here and not built with entry(), which supplies a valid
        // "ts" of its own.
        const Status status = checkPulledEntry(fromjson(c.entry));
        EXPECT_EQ(status.isOK() ? "" : status.reason(), c.refusal) << c.entry;
    }
}

TEST(ParseDatabaseListTest, ReadsNamesAndEmptinessAndRefusesOtherShapes) {
    // Database c has empty: 1 and is still read as not empty, so a number does not count as true
    // here. Reading it as empty would make a database with data look like one that needs no clone.
    const auto list = parseDatabaseList(
        fromjson("{databases: [{name: 'a', empty: false}, {name: 'b', empty: true}, {name: 'c', empty: 1}], ok: 1}"));
    ASSERT_TRUE(list.isOK());
    const std::vector<std::pair<std::string, bool>> expected = {{"a", false}, {"b", true}, {"c", false}};
    EXPECT_EQ(list.getValue(), expected);

    const struct {
        const char* reply;
        const char* refusal;
    } refused[] = {
        {"{ok: 1}", "\"databases\" is not an array"},
        {"{databases: {name: 'a'}}", "\"databases\" is not an array"},
        {"{databases: [5]}", "an element of \"databases\" is not a document"},
        {"{databases: [{empty: true}]}", "a database \"name\" is not a string"},
        {"{databases: [{name: 'a/b'}]}", "database name 'a/b': "},
        {"{databases: [{name: ''}]}", "database name '': "},
    };
    for (const auto& c : refused) {
        const auto parsed = parseDatabaseList(fromjson(c.reply));
        ASSERT_FALSE(parsed.isOK()) << c.reply;
        // rfind with position 0 is a test for a prefix. The two bad names are refused with a
        // reason that goes on after the colon, and that tail is left open here.
        EXPECT_EQ(parsed.getStatus().reason().rfind(c.refusal, 0), 0u) << parsed.getStatus().reason();
    }
}

TEST(PulledOpTimeTest, ReadsTheEightBytesOfADateOrTimestamp) {
    EXPECT_EQ(pulledOpTime(fromjson("{ts: {$timestamp: {t: 7, i: 3}}}")), OpTime(7, 3));
    // The Date is taken as 8 raw bytes, not as milliseconds: 4294967298 is 2^32 + 2, so the high
    // word gives 1 second and the low word increment 2.
    EXPECT_EQ(pulledOpTime(fromjson("{ts: {$date: 4294967298}}")), OpTime(1, 2));
    EXPECT_TRUE(pulledOpTime(fromjson("{ts: 7}")).isNull());
    EXPECT_TRUE(pulledOpTime(BSONObj()).isNull());
}

// The bound is inclusive: with 10 stored, entries at 9 and 10 are skipped and 11 is not.
TEST(IgnoredDatabasesTest, SkipsEntriesUpToTheStoredTime) {
    IgnoredDatabases ignored;
    EXPECT_FALSE(ignored.isIgnoredAt("db", OpTime(5, 0)));
    ignored.ignoreUntil("db", OpTime(10, 0));
    ignored.ignoreUntil("db", OpTime(8, 0));  // an older time keeps the newer one
    EXPECT_TRUE(ignored.isIgnoredAt("db", OpTime(9, 0)));
    EXPECT_TRUE(ignored.isIgnoredAt("db", OpTime(10, 0)));
    // This query changes the object as well as reading it: asking about a time past the bound
    // removes the database, which is why time 9, skipped a moment ago, is no longer skipped below.
    // The order of these expectations therefore matters.
    EXPECT_FALSE(ignored.isIgnoredAt("db", OpTime(11, 0)));
    // Past the time the entry is forgotten.
    EXPECT_FALSE(ignored.isIgnoredAt("db", OpTime(9, 0)));
}

// ---- A slave over a database directory, reading a master on loopback.

// Records every entry it is asked to apply; an entry whose "o" has
// {fail: true} cannot be applied.
class RecordingApplier final : public ReplicationFace {
public:
    bool applyOperation(const BSONObj& op, bool fromRepl, bool convertUpdateToUpsert) override {
        EXPECT_TRUE(fromRepl);
        EXPECT_FALSE(convertUpdateToUpsert);
        // The failure is thrown before the entry is recorded, so a refused entry does not show up
        // in applied().
        if (op.getObjectField("o").getField("fail").trueValue())
            uassertFailed(17999, "cannot apply this entry");
        std::lock_guard<std::mutex> lk(_mutex);
        // An owned copy keeps the recorded entry valid whatever becomes of the buffer op was read
        // from.
        _applied.push_back(op.getOwned());
        return false;
    }
    // Returns a copy made under the mutex, so a caller can walk the entries without holding it.
    std::vector<BSONObj> applied() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _applied;
    }

private:
    mutable std::mutex _mutex;
    std::vector<BSONObj> _applied;
};

class MasterSlaveTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // A halt reason or source setting left by an earlier test would change what the first pass
        // or the loading of sources does here.
        clearReplAllDead();
        replSettings.source.clear();
        replSettings.only.clear();
        // The slave holds the database the entries write, so that they are
        // applied instead of starting a clone.
        DBDirectClient local(DirectPrivilege::kInternal);
        local.insert("test.here", fromjson("{_id: 0}"));
    }
    // Resets just the halt reason and the two source settings. A test that changes slave,
    // slavedelay, pretouch, fastsync or the batch size has to restore it itself.
    void TearDown() override {
        clearReplAllDead();
        replSettings.source.clear();
        replSettings.only.clear();
        CommandTest::TearDown();
    }

    // The source after its first pass over a master whose oplog holds one
    // no-op of time 100; null when that pass did not end as it should.
    std::shared_ptr<ReplSource> positionedSource() {
        // entry() stamps time 100 with increment 1, hence the comparison with OpTime(100, 1). A
        // no-op as the newest entry leaves the applier's record empty. Failure is reported by a
        // null pointer because gtest's ASSERT macros work only in functions that return void;
        // callers assert on the result.
        master.setOplog({entry(100, "{op: 'n', ns: '', o: {}}")});
        std::shared_ptr<ReplSource> source = loadTheSource();
        return pass(*source) == 1 && source->syncedTo == OpTime(100, 1) ? source : nullptr;
    }
    // Goes through the settings as a real start does: loadSources creates the "local.sources"
    // document from replSettings.source when there is none. The lock ends on return, so the caller
    // can run a pass; the shared pointer keeps the source alive after the list is gone.
    std::shared_ptr<ReplSource> loadTheSource() {
        replSettings.source = master.host();
        Lock::GlobalWrite lk;
        ReplSource::SourceList sources;
        ReplSource::loadSources(sources);
        EXPECT_EQ(sources.size(), 1u);
        return sources.at(0);
    }
    // The copy is made while the lock is still held, so the result stays usable after the
    // collection changes.
    BSONObj storedSource() {
        Lock::GlobalWrite lk;
        BSONObj doc;
        Helpers::getFirstDocument("local.sources", doc);
        return doc.getOwned();
    }
    OpTime storedSyncedTo() {
        // pulledOpTime looks at a field called "ts", so the stored "syncedTo" is wrapped under
        // that name to be decoded by the same code as an entry.
        return pulledOpTime(BSONObjBuilder().appendAs(storedSource().getField("syncedTo"), "ts").obj());
    }
    static int pass(ReplSource& source) {
        int n = 0;
        return source.runPass(n);
    }
    // An entry whose "o" has no _id yields 0, since a missing field reads as the number 0. An
    // update with {$set: ...} therefore appears as 0 in the list.
    std::vector<int> appliedIds() const {
        std::vector<int> ids;
        for (const BSONObj& op : applier->applied())
            ids.push_back(op.getObjectField("o").getField("_id").numberInt());
        return ids;
    }

    // gtest builds a new fixture object per test, so the record starts empty there. Within a test
    // that loops over cases it keeps growing, and expectations must allow for that.
    unittest::ScopedHook<ReplicationFace, RecordingApplier> applier;
    FakeMaster master;
};

TEST_F(MasterSlaveTest, ANewSourceIsPositionedAtTheMastersNewestEntryAndThenAppliesWhatFollows) {
    master.setOplog({entry(100, "{op: 'i', ns: 'test.c', o: {_id: 1}}")});
    master.setDatabases("{databases: [{name: 'local', empty: false}, {name: 'e', empty: true}], ok: 1}");
    std::shared_ptr<ReplSource> source = loadTheSource();
    // The generated _id differs from run to run and is filtered out before comparing. What remains
    // also shows that a source without a position is stored without "syncedTo".
    EXPECT_EQ(storedSource().filterTopLevelFields(fromjson("{_id: 1}"), false).toString(),
              "{ host: \"" + master.host() + "\", source: \"main\" }");

    EXPECT_EQ(pass(*source), 1);
    EXPECT_EQ(source->syncedTo, OpTime(100, 1));
    EXPECT_TRUE(appliedIds().empty());  // the entry at the position is not applied again
    EXPECT_EQ(storedSyncedTo(), OpTime(100, 1));

    master.append(entry(101, "{op: 'i', ns: 'test.c', o: {_id: 2}}"));
    master.append(entry(102, "{op: 'n', ns: '', o: {}}"));
    master.append(entry(103, "{op: 'u', ns: 'test.c', o2: {_id: 2}, o: {$set: {a: 1}}}"));
    EXPECT_EQ(pass(*source), 1);
    // Entry 101 gives 2. The no-op at 102 is not handed to the applier. The update at 103 has no
    // _id in its "o" and gives 0. The position below still ends at 103, so it moves over no-ops
    // too.
    EXPECT_EQ(appliedIds(), (std::vector<int>{2, 0}));
    EXPECT_EQ(storedSyncedTo(), OpTime(103, 1));
}

TEST_F(MasterSlaveTest, AnEntryThatCannotBeAppliedHaltsReplicationBeforeIt) {
    std::shared_ptr<ReplSource> source = positionedSource();
    ASSERT_TRUE(source);

    master.append(entry(101, "{op: 'i', ns: 'test.c', o: {_id: 1}}"));
    master.append(entry(102, "{op: 'i', ns: 'test.c', o: {_id: 2, fail: true}}"));
    master.append(entry(103, "{op: 'i', ns: 'test.c', o: {_id: 3}}"));
    // Entry 103 is valid, but applying it after a failed 102 would leave a gap in the data, so the
    // pass must end here.
    EXPECT_THROW(pass(*source), SyncException);

    EXPECT_EQ(appliedIds(), std::vector<int>{1});
    const std::optional<std::string> reason = replAllDead();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find(OpTime(102, 1).toString()), std::string::npos) << *reason;
    EXPECT_NE(reason->find("test.c"), std::string::npos) << *reason;
    EXPECT_NE(reason->find(master.host()), std::string::npos) << *reason;
    EXPECT_NE(reason->find("cannot apply this entry"), std::string::npos) << *reason;
    // The stored position may lie at 101 or before it; what counts is that it has not reached 102.
    // Pulling 101 again is acceptable, while a saved 102 would mean the failed entry is lost.
    EXPECT_LT(storedSyncedTo(), OpTime(102, 1));
}

TEST_F(MasterSlaveTest, AMalformedEntryHaltsReplicationNamingTheMaster) {
    // Each bad entry sits between a good one at 101 and a good one at 300, so the checks can tell
    // apart what was applied before it and what must not be applied after it. The last row is well
    // formed but has time 100, behind the 101 just read, and so breaks the ascending order.
    const struct {
        const char* entry;  // follows an entry of time 101
        const char* reason;
        bool namesMaster;
    } cases[] = {
        {"{op: 'i', ns: 'test.c', o: {_id: 9}}", "sync error: no ts found querying remote oplog record", true},
        {"{ts: {$timestamp: {t: 200, i: 1}}, op: 4, ns: 'test.c', o: {_id: 9}}", "bad object in oplog", true},
        {"{ts: {$timestamp: {t: 200, i: 1}}, op: 'i', ns: 'test.c', o: [1]}", "bad object in oplog", true},
        {"{ts: {$timestamp: {t: 200, i: 1}}, op: 'u', ns: 'test.c', o: {$set: {a: 1}}}", "bad object in oplog", true},
        {"{ts: {$timestamp: {t: 200, i: 1}}, op: 'i', ns: '', o: {_id: 9}}", "bad object in oplog", false},
        {"{ts: {$timestamp: {t: 100, i: 1}}, op: 'i', ns: 'test.c', o: {_id: 9}}", "sync error last >= nextOpTime",
         false},
    };
    for (const auto& c : cases) {
        clearReplAllDead();
        {
            Lock::GlobalWrite lk;
            // Without this the next case would load the stored source with its old position and
            // would not be positioned afresh. The lock is confined to this block because
            // positionedSource() takes it itself.
            Helpers::emptyCollection("local.sources");
        }
        std::shared_ptr<ReplSource> source = positionedSource();
        ASSERT_TRUE(source);
        master.append(entry(101, "{op: 'i', ns: 'test.c', o: {_id: 1}}"));
        master.append(fromjson(c.entry));
        master.append(entry(300, "{op: 'i', ns: 'test.c', o: {_id: 3}}"));

        unittest::LogCapture logged;
        // Any exception type is accepted here, since the rows do not all have to fail with a
        // SyncException; the halt reason below tells the cases apart.
        EXPECT_TRUE(unittest::thrownException([&] { pass(*source); })) << c.entry;
        EXPECT_EQ(replAllDead().value_or(""), c.reason) << c.entry;
        if (c.namesMaster) {
            EXPECT_EQ(logged.count("repl: halting replication from " + master.host()), 1) << c.entry;
        }
        // The ids of earlier cases are still in the record, so just the newest is compared: 1 is
        // the entry at 101, while 9 or 3 would mean that the bad entry or the one after it got
        // through.
        EXPECT_EQ(appliedIds().back(), 1) << c.entry;  // nothing after the bad entry
        // Entry 101 has been applied, yet the position saved is still before it: the halt comes
        // before the new position is written.
        EXPECT_LT(storedSyncedTo(), OpTime(101, 1)) << c.entry;
    }
}

TEST_F(MasterSlaveTest, AMasterWhoseOplogNoLongerReachesThePositionHaltsAsTooStale) {
    std::shared_ptr<ReplSource> source = positionedSource();
    ASSERT_TRUE(source);
    // The oplog now begins at 150 while the slave stands at 100. Entries in between may have been
    // dropped, so applying 150 would hide a gap; the pass must halt without applying anything.
    master.setOplog({entry(150, "{op: 'i', ns: 'test.c', o: {_id: 1}}")});
    EXPECT_THROW(pass(*source), SyncException);
    EXPECT_EQ(replAllDead().value_or(""), "data too stale halted replication");
    EXPECT_TRUE(appliedIds().empty());
}

// A slave of one database that the master does not have yet: positioning
// finds no entry of it, and the database's first write lands before the
// oplog is queried. That write is no sign of a stale slave: the database
// is cloned, and its later entries applied.
TEST_F(MasterSlaveTest, AnOnlyDatabaseFirstWrittenWhileANewSourceIsPositionedIsClonedAndFollowed) {
    replSettings.only = "kept";
    master.setOplog({entry(100, "{op: 'i', ns: 'other.c', o: {_id: 1}}")});
    master.setDatabases("{databases: [{name: 'other', empty: false}], ok: 1}");
    // The entry becomes visible once the master has answered the database list, which places it
    // between positioning and the oplog query. At that point the source has no position, so the
    // usual comparison with the first entry returned cannot be made.
    master.appendAfterDatabaseList(entry(101, "{op: 'i', ns: 'kept.c', o: {_id: 1}}"));
    std::shared_ptr<ReplSource> source = loadTheSource();

    EXPECT_EQ(pass(*source), 1);
    EXPECT_FALSE(replAllDead()) << *replAllDead();
    // The position moves over the entry at 101 although it was not applied, because the clone
    // started by it stands for its effect.
    EXPECT_EQ(storedSyncedTo(), OpTime(101, 1));
    EXPECT_TRUE(appliedIds().empty());  // the entry that started the clone is not applied
    {
        Lock::GlobalWrite lk;
        EXPECT_TRUE(globalDatabaseHolder().isLoaded("kept", storageGlobalParams.dbpath));
        EXPECT_FALSE(globalDatabaseHolder().isLoaded("other", storageGlobalParams.dbpath));
    }
    {
        // What the clone copies from a master that holds the document.
        DBDirectClient local(DirectPrivilege::kInternal);
        // Also keeps "kept" from being empty. An entry for an empty database would start another
        // clone, and 102 would then not be applied.
        local.insert("kept.c", fromjson("{_id: 1}"));
    }

    master.append(entry(102, "{op: 'i', ns: 'kept.c', o: {_id: 2}}"));
    // The query for a single database matches by prefix, so "keptnot" is returned along with
    // "kept". The slave must drop it by exact name, yet its time still counts: the position ends
    // at 103. The entry of "other" at 104 does not match the prefix, and so the position does not
    // reach it.
    master.append(entry(103, "{op: 'i', ns: 'keptnot.c', o: {_id: 3}}"));
    master.append(entry(104, "{op: 'i', ns: 'other.c', o: {_id: 4}}"));
    EXPECT_EQ(pass(*source), 1);
    EXPECT_EQ(appliedIds(), std::vector<int>{2});
    EXPECT_EQ(storedSyncedTo(), OpTime(103, 1));
}

TEST_F(MasterSlaveTest, MalformedRepliesOfTheMasterAreErrorsNamingIt) {
    master.setDatabases("{databases: 'all of them', ok: 1}");
    std::shared_ptr<ReplSource> source = loadTheSource();
    const auto refused = unittest::thrownException([&] { pass(*source); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 10389);
    EXPECT_NE(refused->message.find(master.host()), std::string::npos) << refused->message;
    // A failed positioning leaves nothing stored, so the next pass positions the source again from
    // the start.
    EXPECT_TRUE(storedSource().getField("syncedTo").eoo());

    master.setDatabases("{databases: [], ok: 1}");
    master.setOplog({entry(100, "{op: 'n', ns: '', o: {}}")});
    // The codes inside the replies are the master's; the slave answers with its own. "not master"
    // becomes 13344, another $err becomes 10390, and a document that is neither an error nor an
    // entry with "ts" becomes 10391. Each reply is tried on a fresh connection.
    master.setOplogReply(fromjson("{$err: 'not master', code: 13051}"));
    source->reader->resetConnection();
    EXPECT_EQ(unittest::thrownException([&] { pass(*source); })->code, 13344);
    master.setOplogReply(fromjson("{$err: 'query failed', code: 2}"));
    source->reader->resetConnection();
    EXPECT_EQ(unittest::thrownException([&] { pass(*source); })->code, 10390);
    master.setOplogReply(fromjson("{nots: 1}"));
    source->reader->resetConnection();
    EXPECT_EQ(unittest::thrownException([&] { pass(*source); })->code, 10391);
    EXPECT_TRUE(appliedIds().empty());
}

TEST_F(MasterSlaveTest, ADatabaseNameThatDiffersOnlyInCaseFollowsTheMaster) {
    std::shared_ptr<ReplSource> source = positionedSource();
    ASSERT_TRUE(source);
    {
        DBDirectClient local(DirectPrivilege::kInternal);
        local.insert("CaseDb.c", fromjson("{_id: 0}"));
    }
    closeAll();

    // The master has only the other form of the name: the entries of
    // casedb up to the master's newest one are skipped.
    master.setDatabases("{databases: [{name: 'CaseDb', empty: false}], ok: 1}");
    // At 101 the slave finds that the master lists only "CaseDb", and it ignores "casedb" up to
    // the master's newest entry, which is 102. The second entry is then skipped by that bound
    // alone.
    master.append(entry(101, "{op: 'i', ns: 'casedb.c', o: {_id: 1}}"));
    master.append(entry(102, "{op: 'i', ns: 'casedb.c', o: {_id: 2}}"));
    EXPECT_EQ(pass(*source), 1);
    EXPECT_TRUE(appliedIds().empty());
    EXPECT_TRUE(ignoredDatabases().isIgnoredAt("casedb", OpTime(102, 1)));

    // The master has exactly this form: the local one of the other case
    // goes, and casedb is cloned from the master.
    master.setDatabases("{databases: [{name: 'casedb', empty: false}], ok: 1}");
    // Time 103 lies past the bound of 102, so the name conflict is examined again, this time
    // against the new database list.
    master.append(entry(103, "{op: 'i', ns: 'casedb.c', o: {_id: 3}}"));
    EXPECT_EQ(pass(*source), 1);
    // Taken after the last pass and held to the end of the test, as the lookups below need it.
    Lock::GlobalWrite lk;
    EXPECT_EQ(Database::duplicateUncasedName(false, "casedb", storageGlobalParams.dbpath), "");
    EXPECT_TRUE(globalDatabaseHolder().isLoaded("casedb", storageGlobalParams.dbpath));
    EXPECT_TRUE(appliedIds().empty());  // the entry that started the clone is not applied
}

TEST_F(MasterSlaveTest, BatchesApplyUnderOneLockUpToTheBatchSize) {
    std::shared_ptr<ReplSource> source = positionedSource();
    ASSERT_TRUE(source);
    // With a batch size of 10, 25 entries cannot be split evenly, so a shorter last batch has to
    // be applied and its position saved as well.
    for (int i = 1; i <= 25; ++i)
        master.append(entry(100 + i, "{op: 'i', ns: 'test.c', o: {_id: " + std::to_string(i) + "}}"));
    // The setter refuses a machine that is not a slave, so the role is set first. For the same
    // reason the batch size is put back to 1 before the role is.
    replSettings.slave = ReplSettings::SimpleSlave;
    ASSERT_TRUE(setReplApplyBatchSize(10).isOK());
    int n = 0;
    EXPECT_EQ(source->runPass(n), 1);
    ASSERT_TRUE(setReplApplyBatchSize(1).isOK());
    replSettings.slave = ReplSettings::NotSlave;
    EXPECT_EQ(n, 25);
    EXPECT_EQ(appliedIds().size(), 25u);
    EXPECT_EQ(storedSyncedTo(), OpTime(125, 1));
}

TEST_F(MasterSlaveTest, PretouchReadsTheComingEntriesOnAPoolBeforeEachIsApplied) {
    std::shared_ptr<ReplSource> source = positionedSource();
    ASSERT_TRUE(source);
    // Every third entry is a delete, giving 10 deletes among 20 updates. Pretouching handles
    // inserts and updates, so the deletes check that other kinds pass through it unharmed. The
    // updates name the document that SetUp inserted, so there is something to touch.
    for (int i = 1; i <= 30; ++i)
        master.append(entry(100 + i, i % 3 == 0 ? "{op: 'd', ns: 'test.here', o: {_id: 0}}"
                                                : "{op: 'u', ns: 'test.here', o2: {_id: 0}, o: {$set: {a: 1}}}"));
    replSettings.pretouch = 20;
    int n = 0;
    const int result = source->runPass(n);
    replSettings.pretouch = 0;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(n, 30);
    EXPECT_NE(source->pretouchPool, nullptr);
    // Touching must neither drop an entry nor apply one twice, so the count is exactly 30.
    EXPECT_EQ(applier->applied().size(), 30u);
}

TEST_F(MasterSlaveTest, AnAutomaticResyncRunsAtOnceAndThenAtMostEveryTenMinutes) {
    setReplAllDead("data too stale halted replication");
    Lock::GlobalWrite lk;
    EXPECT_TRUE(autoResyncIfDue("auto"));
    EXPECT_FALSE(replAllDead());
    setReplAllDead("data too stale halted replication");
    // The second request comes well within 600 seconds and is refused. The halt reason must
    // survive the refusal, or the slave would go on pulling without having been resynced.
    EXPECT_FALSE(autoResyncIfDue("auto"));
    EXPECT_TRUE(replAllDead());
}

TEST_F(MasterSlaveTest, AnEntryYoungerThanTheSlaveDelayWaitsForItsTime) {
    std::shared_ptr<ReplSource> source = positionedSource();
    ASSERT_TRUE(source);
    const std::uint32_t now = static_cast<std::uint32_t>(curTimeMillis64() / 1000);
    master.append(entry(200, "{op: 'i', ns: 'test.c', o: {_id: 1}}"));
    // With a delay of 3600 seconds this entry, 10 seconds old, is not due yet, while the one at
    // 200 seconds after the epoch is long overdue and is applied at once.
    master.append(entry(now - 10, "{op: 'i', ns: 'test.c', o: {_id: 2}}"));
    replSettings.slavedelay = 3600;
    int n = 0;
    const int result = source->runPass(n);
    replSettings.slavedelay = 0;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(appliedIds(), std::vector<int>{1});
    // The source resumes one second after the entry comes due: now - 10 + 3600 + 1. That is about
    // 3591 seconds away, and the bound of 3589 below allows two seconds for the test to run.
    EXPECT_EQ(source->resumeAt, now - 10 + 3601);
    EXPECT_GE(source->secondsToWait(), 3589);
    // The position stays before the delayed entry, so a later pass pulls it again when its time
    // has come.
    EXPECT_EQ(storedSyncedTo(), OpTime(200, 1));
}

TEST_F(MasterSlaveTest, APassOverTheSourcesChoosesTheSleepBeforeTheNext) {
    // The list starts empty on each call, so whatever a pass knows of earlier ones comes from
    // "local.sources" and not from objects in memory.
    const auto sleepAfterPass = [&] {
        ReplSource::SourceList sources;
        int n = 0;
        return _replMain(sources, n);
    };
    {
        unittest::LogCapture logged;
        replSettings.fastsync = true;
        EXPECT_EQ(sleepAfterPass(), 20);
        EXPECT_FALSE(replSettings.fastsync.load());
        EXPECT_EQ(logged.count("no source given, add a master to local.sources to start replication"), 1);
    }

    master.setOplog({entry(100, "{op: 'n', ns: '', o: {}}")});
    replSettings.source = master.host();
    EXPECT_EQ(sleepAfterPass(), 1);  // nothing new, and no await-capable cursor

    // The previous call stored position 100, and an oplog that begins at 150 no longer contains
    // it.
    master.setOplog({entry(150, "{op: 'n', ns: '', o: {}}")});
    EXPECT_EQ(sleepAfterPass(), 10);  // too stale
    clearReplAllDead();

    {
        Lock::GlobalWrite lk;
        // The stored document names the first master. With a different source in the settings,
        // loading would end the process with exit code 3.
        Helpers::emptyCollection("local.sources");
    }
    std::string closedHost;
    {
        // The fake master is destroyed at the end of this block, which leaves an address where
        // nothing listens. Connecting then fails and the pass takes the unreachable path.
        FakeMaster gone;
        closedHost = gone.host();
    }
    replSettings.source = closedHost;
    EXPECT_EQ(sleepAfterPass(), 3);
}

TEST(MasterSlaveSettingsTest, TheBatchSizeAndPretouchMayChangeWhileTheSlaveReadsThem) {
    replSettings.slave = ReplSettings::SimpleSlave;
    std::atomic<bool> done{false};
    platform::Thread writer = platform::startThread([&] {
        for (int i = 0; i < 2000; ++i) {
            EXPECT_TRUE(setReplApplyBatchSize(1 + i % 7).isOK());
            replSettings.pretouch = i % 3;
        }
        done = true;
    });
    long long seen = 0;
    // The body runs before the condition is tested, so there is at least one read even if the
    // writer has finished already. The batch size is never below 1 here, which makes the sum
    // positive.
    do {
        seen += replApplyBatchSizeValue() + replSettings.pretouch.load();
    } while (!done);
    // The writer must be finished before the values are restored below, or it could overwrite
    // them.
    writer.join();
    EXPECT_GT(seen, 0);
    EXPECT_TRUE(setReplApplyBatchSize(1).isOK());
    replSettings.pretouch = 0;
    replSettings.slave = ReplSettings::NotSlave;
}

TEST(MasterSlaveSettingsTest, AReplicaSetTextHandsStartUpToTheReplicaSet) {
    // The replica-set flag, the registered start-up and these settings are process-wide and would
    // mislead later tests, so they are changed in a child process.
    unittest::expectInChild([] {
        unittest::LogCapture logged;
        replSettings.replSet = "rs0/a:1";
        replSettings.master = true;
        // Without a registered start-up (the replica set registers its own
        // while static objects are built) there is nothing to hand over to.
        setReplicaSetStarter(nullptr);
        EXPECT_EQ(unittest::thrownException([] { startReplication(); })->code, 17410);
        // The flag is set before the missing start-up is noticed, so it stays true although the
        // call threw. Asking for the master role as well is logged as an error but does not stop
        // the hand-over.
        EXPECT_TRUE(replSetEnabled.load());
        EXPECT_EQ(logged.count("ERROR: can't use --slave or --master replication options with --replSet"), 1);
        bool started = false;
        setReplicaSetStarter([&] { started = true; });
        startReplication();
        EXPECT_TRUE(started);
    });
}

// ---- Sources and their documents.

TEST_F(MasterSlaveTest, SourceDocumentsAreReadAndWrittenFieldByField) {
    const struct {
        const char* doc;
        int code;  // 0: accepted
    } cases[] = {
        {"{source: 'main'}", 10118},
        {"{host: ''}", 10118},
        {"{host: 5}", 10118},
        {"{host: 'm:1', source: 'other'}", 10119},
        {"{host: 'm:1', syncedTo: 5}", 10120},
        {"{host: 'm:1', syncedTo: {$date: 4294967298}}", 0},
    };
    // Constructing a source may write "local.me", which needs the global write lock even where the
    // document is then refused.
    Lock::GlobalWrite lk;
    for (const auto& c : cases) {
        const auto thrown = unittest::thrownException([&] { ReplSource source(fromjson(c.doc)); });
        EXPECT_EQ(thrown ? thrown->code : 0, c.code) << c.doc;
    }

    // In "dbsNextPass" and "incompleteCloneDbs" the field names count and the values do not: a: 0
    // and b: false both name databases. An array is a document with the field names 0, 1 and so
    // on, so ['x'] yields the name "0". Writing the source back turns the values into true and the
    // empty source label into "main".
    ReplSource source(fromjson(
        "{host: 'm:1', source: '', only: 'db', syncedTo: {$timestamp: {t: 9, i: 2}}, dbsNextPass: {a: 0, b: false},"
        " incompleteCloneDbs: ['x']}"));
    EXPECT_EQ(source.syncedTo, OpTime(9, 2));
    EXPECT_EQ(source.addDbNextPass, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(source.incompleteCloneDbs, (std::set<std::string>{"0"}));
    EXPECT_EQ(source.toDocument().toString(),
              "{ host: \"m:1\", source: \"main\", only: \"db\", syncedTo: Timestamp 9000|2, dbsNextPass: { a: true, "
              "b: true }, incompleteCloneDbs: { 0: true } }");
    EXPECT_EQ(ReplSource(fromjson("{host: 'm:1'}")).toDocument().toString(), "{ host: \"m:1\", source: \"main\" }");
    EXPECT_EQ(source.remoteOplogNamespace(), "local.oplog.$main");
}

TEST_F(MasterSlaveTest, AnEqualSourceWithAPositionKeepsItsObjectFromLoadToLoad) {
    Lock::GlobalWrite lk;
    ReplSource stored(fromjson("{host: 'm:1', syncedTo: {$timestamp: {t: 9, i: 2}}}"));
    stored.persist();
    ReplSource::SourceList sources;
    ReplSource::loadSources(sources);
    ASSERT_EQ(sources.size(), 1u);
    // Compared by address: an equal source with a position must be carried over as the same
    // object, because its reader belongs to it and would otherwise be lost with each load.
    const ReplSource* first = sources[0].get();
    ReplSource::loadSources(sources);
    EXPECT_EQ(sources.at(0).get(), first);

    // persist() writes over the document with the same host, so "local.sources" still holds one
    // source, now without "syncedTo".
    ReplSource unpositioned(fromjson("{host: 'm:1'}"));
    unpositioned.persist();
    ReplSource::loadSources(sources);
    const ReplSource* again = sources.at(0).get();
    ReplSource::loadSources(sources);
    EXPECT_NE(sources.at(0).get(), again);
}

TEST_F(MasterSlaveTest, TheIdentityStaysWhileTheHostNameStays) {
    Lock::GlobalWrite lk;
    const BSONObj identity = ReplSource().identity;
    EXPECT_EQ(ReplSource().identity.toString(), identity.toString());
    EXPECT_EQ(identity.getField("_id").type(), ObjectId);

    // The document keeps the old _id but names another host, as if the data had been moved to a
    // different machine. The next construction must then replace the _id too and not just correct
    // the name.
    Helpers::replaceSingleton(
        "local.me", BSONObjBuilder().append("_id", identity.getField("_id").oid()).append("host", "elsewhere").obj());
    const BSONObj renamed = ReplSource().identity;
    EXPECT_NE(renamed.getField("_id").toString(), identity.getField("_id").toString());
    EXPECT_EQ(renamed.getField("host").str(), identity.getField("host").str());
}

TEST_F(MasterSlaveTest, SecondsToWaitCountsDownToResumeAt) {
    Lock::GlobalWrite lk;
    ReplSource source;
    EXPECT_EQ(source.secondsToWait(), 0);
    source.resumeAt = static_cast<std::uint32_t>(curTimeMillis64() / 1000) + 100;
    // The clock may move to the next second between the two readings, so 99 is as good as 100.
    EXPECT_GE(source.secondsToWait(), 99);
    EXPECT_LE(source.secondsToWait(), 100);
    // A time long past must give 0, not the wrapped difference of two unsigned numbers.
    source.resumeAt = 5;
    EXPECT_EQ(source.secondsToWait(), 0);
}

// Shortens the 30-second wait before the exit.
void shortenIntervals() {
    enableTestCommands = 1;
    ASSERT_TRUE(ServerParameterSet::getGlobal()->getMap().at("replTestIntervalPercent")->setFromString("1").isOK());
}

using MasterSlaveDeathTest = MasterSlaveTest;

TEST_F(MasterSlaveDeathTest, SourcesThatDisagreeWithTheSettingsEndTheProcess) {
    // In this style gtest starts the test program again for the child and runs the test up to the
    // EXPECT_EXIT, so the fixture's set-up and the stored source exist there too. A plain fork
    // would copy a process whose other threads are gone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        Lock::GlobalWrite lk;
        ReplSource(fromjson("{host: 'stored:1'}")).persist();
    }
    // The stored source is stored:1 without an "only". The rows differ from it in the host, then
    // in "only"; the last gives "only" without a source, which is refused with its own exit code,
    // 2.
    const struct {
        const char* source;
        const char* only;
        int exitCode;
    } cases[] = {
        {"other:2", "", 3},
        {"stored:1", "db", 3},
        {"", "db", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                shortenIntervals();
                replSettings.source = c.source;
                replSettings.only = c.only;
                Lock::GlobalWrite lk;
                ReplSource::SourceList sources;
                ReplSource::loadSources(sources);
            },
            ::testing::ExitedWithCode(c.exitCode), "")
            << c.source << " " << c.only;
    }
}

TEST_F(MasterSlaveDeathTest, StartUpWaitsForFastsyncOnlyOnASlave) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A start-up that waits is a failure here, not a hang.
            platform::startThread([] {
                sleepmillis(10000);
                // _Exit leaves without running static destructors or exit handlers, which could
                // otherwise run into threads that are still working. Code 9 differs from the
                // expected 0, so a start-up that hangs fails after 10 seconds.
                std::_Exit(9);
            }).detach();
            ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
            replSettings.master = true;
            replSettings.fastsync = true;
            startMasterSlaveReplication();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- The batch size and the resync command.

TEST_F(MasterSlaveTest, TheBatchSizeParameterChecksItsValue) {
    ServerParameter* parameter = ServerParameterSet::getGlobal()->getMap().at("replApplyBatchSize");
    EXPECT_TRUE(parameter->allowedToChangeAtRuntime());
    // The rows build on each other: a refused value leaves the one stored before, so 12 survives
    // two refusals. Text is read up to the first character that is no digit, so "12abc" stores 12,
    // while "many" and a number too large for an int end in the range error. With a slave delay, 1
    // is still accepted.
    const struct {
        int slave;
        int slavedelay;
        const char* text;
        const char* refusal;  // empty: stored
        int stored;
    } cases[] = {
        {1, 0, "0", "replApplyBatchSize has to be >= 1 and < 1024", 1},
        {1, 0, "1024", "replApplyBatchSize has to be >= 1 and < 1024", 1},
        {1, 0, "many", "replApplyBatchSize has to be >= 1 and < 1024", 1},
        {1, 0, "1023", "", 1023},
        {1, 0, "12abc", "", 12},
        {0, 0, "1", "can't set replApplyBatchSize on a non-slave machine", 12},
        {1, 3600, "2", "can't use a batch size > 1 with slavedelay", 12},
        {1, 3600, "1", "", 1},
        {1, 0, "99999999999999999999", "replApplyBatchSize has to be >= 1 and < 1024", 1},
    };
    for (const auto& c : cases) {
        replSettings.slave = static_cast<ReplSettings::SlaveTypes>(c.slave);
        replSettings.slavedelay = c.slavedelay;
        const Status status = parameter->setFromString(c.text);
        EXPECT_EQ(status.isOK() ? "" : status.reason(), c.refusal) << c.text;
        EXPECT_EQ(replApplyBatchSizeValue(), c.stored) << c.text;
    }
    replSettings.slave = ReplSettings::SimpleSlave;
    replSettings.slavedelay = 0;
    // A fraction is cut off, not rounded: 7.9 stores 7. A double outside the range of int, such as
    // 1e300 below, must be refused before any conversion, since converting it is undefined.
    EXPECT_TRUE(parameter->set(fromjson("{v: 7.9}").firstElement()).isOK());
    EXPECT_EQ(replApplyBatchSizeValue(), 7);
    EXPECT_FALSE(parameter->set(fromjson("{v: 'x'}").firstElement()).isOK());
    EXPECT_FALSE(parameter->set(fromjson("{v: 1e300}").firstElement()).isOK());
    EXPECT_TRUE(parameter->set(fromjson("{v: 1}").firstElement()).isOK());
    replSettings.slave = ReplSettings::NotSlave;
}

// force has to be the boolean true: the number 1 is treated as if it were absent.
TEST_F(MasterSlaveTest, ResyncRunsOnlyWhenReplicationHaltedOrIsForced) {
    const struct {
        const char* command;
        bool dead;
        const char* errmsg;  // empty: triggered
    } cases[] = {
        {"{resync: 1}", false, "not dead, no need to resync"},
        {"{resync: 1, force: 1}", false, "not dead, no need to resync"},
        {"{resync: 1, force: true}", false, ""},
        {"{resync: 1}", true, ""},
    };
    for (const auto& c : cases) {
        if (c.dead)
            setReplAllDead("data too stale halted replication");
        const BSONObj reply = run(c.command, "admin");
        EXPECT_EQ(reply.getField("errmsg").str(), c.errmsg) << c.command << reply;
        if (*c.errmsg == 0) {
            EXPECT_EQ(reply.getField("info").str(), "triggered resync for all sources") << reply;
        }
        // Holds for every row: either no reason was set, or the resync has removed it. The next
        // row therefore starts without a halt.
        EXPECT_FALSE(replAllDead()) << c.command;
    }
    // The same command is refused on a database other than admin.
    EXPECT_EQ(run("{resync: 1}", "test").getField("ok").numberInt(), 0);
}

}  // namespace
}  // namespace telvo
