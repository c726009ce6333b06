#include "telvo/db/repl/oplog/oplog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/db/repl/write_concern.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {
namespace {

using unittest::OplogTest;
using unittest::ScopedReplSet;
using unittest::thrownException;

// One write as a write path reports it, with the fields its entry carries
// besides ts, h and v.
struct WriteCase {
    const char* name;
    WriteOpType op;
    const char* ns;
    const char* obj;
    const char* o2;  // null: none
    int b;           // -1: none, else the flag
    bool fromMigrate;
    const char* rsFields;
    const char* masterSlaveFields;
};

const std::vector<WriteCase> kWriteCases = {
    {"insert", WriteOpType::kInsert, "test.c", "{_id: 1, x: 'a'}", nullptr, -1, false, "ts,h,v,op,ns,o", "ts,op,ns,o"},
    {"update", WriteOpType::kUpdate, "test.c", "{$set: {x: 2}}", "{_id: 1}", 0, false, "ts,h,v,op,ns,b,o2,o",
     "ts,op,ns,b,o2,o"},
    {"upsert", WriteOpType::kUpdate, "test.c", "{_id: 1, x: 3}", "{_id: 1}", 1, false, "ts,h,v,op,ns,b,o2,o",
     "ts,op,ns,b,o2,o"},
    {"delete", WriteOpType::kDelete, "test.c", "{_id: 1}", nullptr, 1, false, "ts,h,v,op,ns,b,o", "ts,op,ns,b,o"},
    {"command", WriteOpType::kCommand, "test.$cmd", "{drop: 'c'}", nullptr, -1, false, "ts,h,v,op,ns,o", "ts,op,ns,o"},
    {"migration", WriteOpType::kInsert, "test.c", "{_id: 2}", nullptr, -1, true, "ts,h,v,op,ns,fromMigrate,o",
     "ts,op,ns,fromMigrate,o"},
    {"migration delete", WriteOpType::kDelete, "test.c", "{_id: 2}", nullptr, 1, true, "ts,h,v,op,ns,fromMigrate,b,o",
     "ts,op,ns,fromMigrate,b,o"},
    {"note", WriteOpType::kNoOp, "", "{msg: 'x'}", nullptr, -1, false, "ts,h,v,op,ns,o", "ts,op,ns,o"},
};

void report(const WriteCase& c) {
    const BSONObj obj = fromjson(c.obj);
    const BSONObj o2 = c.o2 ? fromjson(c.o2) : BSONObj();
    logOp(c.op, c.ns, obj, c.o2 ? &o2 : nullptr, c.b >= 0 ? std::optional<bool>(c.b == 1) : std::nullopt, c.fromMigrate,
          nullptr);
}

void expectEntryOf(const WriteCase& c, const BSONObj& entry, const char* fields) {
    EXPECT_EQ(OplogTest::fieldNames(entry), fields) << c.name;
    EXPECT_EQ(entry.getField("ts").type(), Timestamp) << c.name;
    EXPECT_EQ(entry.getField("op").str(), writeOpName(c.op)) << c.name;
    EXPECT_EQ(entry.getField("ns").str(), c.ns) << c.name;
    EXPECT_EQ(entry.getField("o").embeddedObject().toString(), fromjson(c.obj).toString()) << c.name;
    if (c.o2) {
        EXPECT_EQ(entry.getField("o2").embeddedObject().toString(), fromjson(c.o2).toString()) << c.name;
    }
    if (c.b >= 0) {
        EXPECT_EQ(entry.getField("b").type(), Bool) << c.name;
        EXPECT_EQ(entry.getField("b").boolean(), c.b == 1) << c.name;
    }
    if (c.fromMigrate) {
        EXPECT_TRUE(entry.getField("fromMigrate").boolean()) << c.name;
    }
}

TEST_F(OplogTest, AReplicaSetEntryHasExactlyItsFieldsInOrder) {
    startReplicaSet();
    ScopedReplSet replSet;
    for (const WriteCase& c : kWriteCases)
        report(c);
    const std::vector<BSONObj> entries = rsEntries();
    ASSERT_EQ(entries.size(), kWriteCases.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        expectEntryOf(kWriteCases[i], entries[i], kWriteCases[i].rsFields);
        EXPECT_EQ(entries[i].getField("h").type(), NumberLong);
        EXPECT_EQ(entries[i].getField("v").type(), NumberInt);
        EXPECT_EQ(entries[i].getField("v").numberInt(), 2);
    }
}

TEST_F(OplogTest, AMasterSlaveEntryHasNoHashAndNoVersion) {
    startMaster();
    const size_t before = masterSlaveEntries().size();
    for (const WriteCase& c : kWriteCases)
        report(c);
    const std::vector<BSONObj> entries = masterSlaveEntries();
    ASSERT_EQ(entries.size(), before + kWriteCases.size());
    for (size_t i = 0; i < kWriteCases.size(); ++i)
        expectEntryOf(kWriteCases[i], entries[before + i], kWriteCases[i].masterSlaveFields);
}

// Generated writes, with and without the optional fields, to namespaces of
// every length: each entry stored, byte for byte, is the one built field by
// field with the document builder from its time and hash, which is what an
// entry without "o2", "b" and "fromMigrate" must be however its header is
// written. A disagreement names the write.
class OplogEntryBytesTest : public OplogTest {
protected:
    struct Write {
        std::string op;
        std::string ns;
        BSONObj obj;
        bool hasO2;
        BSONObj o2;
        int b;  // -1: none
        bool fromMigrate;
    };

    static std::vector<Write> generatedWrites(unsigned seed, int count) {
        std::mt19937 random(seed);
        const char* const ops[] = {"i", "u", "d", "c", "n", "db"};
        const std::string nameChars = "abcxyz019._$-";
        std::vector<Write> writes;
        for (int i = 0; i < count; ++i) {
            Write w;
            w.op = ops[random() % 6];
            // Namespaces from empty to long; none in "local", whose writes
            // are never logged.
            const int nsLength = random() % 4 == 0 ? 0 : static_cast<int>(random() % 200);
            w.ns = nsLength == 0 ? "" : "t";
            for (int c = 1; c < nsLength; ++c)
                w.ns += nameChars[random() % nameChars.size()];
            // Runs of writes to one namespace, and neighbours whose
            // operation or namespace is the one before with a character
            // more or less.
            if (!writes.empty()) {
                const Write& last = writes.back();
                switch (random() % 6) {
                    case 0:
                    case 1:
                        w.op = last.op;
                        w.ns = last.ns;
                        break;
                    case 2:
                        w.op = last.op;
                        w.ns = last.ns.empty() ? "t" : last.ns.substr(0, last.ns.size() - 1);
                        break;
                    case 3:
                        w.op = last.op == "d" ? "db" : last.op == "db" ? "d" : last.op;
                        w.ns = last.ns + (random() % 2 == 0 ? "x" : "");
                        break;
                    default:
                        break;
                }
            }
            BSONObjBuilder obj;
            obj.append("_id", i);
            obj.append("x", std::string(random() % 300, 'a' + i % 26));
            w.obj = obj.obj();
            // Half the writes carry none of the optional fields.
            const bool options = random() % 2 == 0;
            w.hasO2 = options && random() % 2 == 0;
            w.o2 = BSONObjBuilder().append("_id", i).obj();
            w.b = options && random() % 2 == 0 ? static_cast<int>(random() % 2) : -1;
            w.fromMigrate = options && random() % 3 == 0;
            writes.push_back(w);
        }
        return writes;
    }

    // Straight to the active writer: an operation text no write path reports
    // ("db") is among the generated ones.
    static void log(const Write& w) {
        bool b = w.b == 1;
        activeOplogWriter()(w.op.c_str(), w.ns.c_str(), w.obj, w.hasO2 ? &w.o2 : nullptr, w.b >= 0 ? &b : nullptr,
                            w.fromMigrate);
    }

    // The entry of w built field by field, with the time and hash (when
    // withHash) of the entry stored.
    static BSONObj expectedEntry(const Write& w, const BSONObj& stored, bool withHash) {
        BSONObjBuilder e;
        e.appendTimestamp("ts", opTimeOf(stored.getField("ts")).asULL());
        if (withHash) {
            e.append("h", stored.getField("h").numberLong());
            e.append("v", 2);
        }
        e.append("op", w.op.c_str());
        e.append("ns", w.ns.c_str());
        if (w.fromMigrate)
            e.appendBool("fromMigrate", true);
        if (w.b >= 0)
            e.appendBool("b", w.b == 1);
        if (w.hasO2)
            e.append("o2", w.o2);
        e.append("o", w.obj);
        return e.obj();
    }

    // Logs the writes of seed and compares what the oplog of the mode
    // (withHash: the replica set's) holds; with TELVO_LONG_DIFFERENTIAL, the
    // writes of a hundred seeds from seed on, each after the one before.
    static void logAndCompare(unsigned seed, bool withHash) {
        const unsigned seeds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 100 : 1;
        for (unsigned s = seed; s < seed + 2 * seeds; s += 2) {
            SCOPED_TRACE(s);
            const std::vector<Write> writes = generatedWrites(s, 150);
            for (const Write& w : writes)
                log(w);
            expectStoredAsBuilt(writes, withHash ? rsEntries() : masterSlaveEntries(), withHash);
        }
    }

    static void expectStoredAsBuilt(const std::vector<Write>& writes, const std::vector<BSONObj>& entries,
                                    bool withHash) {
        ASSERT_GE(entries.size(), writes.size());
        const std::size_t first = entries.size() - writes.size();
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const Write& w = writes[i];
            const BSONObj& stored = entries[first + i];
            const BSONObj expected = expectedEntry(w, stored, withHash);
            ASSERT_EQ(stored.objsize(), expected.objsize()) << "write " << i << " op " << w.op << " ns '" << w.ns
                                                           << "': " << stored.toString();
            EXPECT_EQ(std::memcmp(stored.bytes(), expected.bytes(), expected.objsize()), 0)
                << "write " << i << " op " << w.op << " ns '" << w.ns << "': " << stored.toString() << " vs "
                << expected.toString();
        }
    }
};

TEST_F(OplogEntryBytesTest, AMasterSlaveEntryIsTheDocumentBuiltFieldByField) {
    startMaster();
    logAndCompare(1, false);
}

TEST_F(OplogEntryBytesTest, AReplicaSetEntryIsTheDocumentBuiltFieldByField) {
    startReplicaSet();
    ScopedReplSet replSet;
    logAndCompare(2, true);
}

TEST_F(OplogTest, AnInsertThroughTheWritePathIsLoggedWithItsDocument) {
    startMaster();
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert("test.c", fromjson("{_id: 7, x: 'y'}"));
    const std::vector<BSONObj> entries = masterSlaveEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().getField("op").str(), "i");
    EXPECT_EQ(entries.back().getField("ns").str(), "test.c");
    EXPECT_EQ(entries.back().getField("o").embeddedObject().toString(), "{ _id: 7, x: \"y\" }");
}

// An update by _id through the write path is logged by each writer with
// its modifier entry and selection; with logging off the write is read by
// no one and nothing is logged; before the replica set is up it is refused
// and leaves the document as it was.
TEST_F(OplogTest, AnUpdateThroughTheWritePathIsLoggedOrRefusedByTheActiveWriter) {
    DBDirectClient client(DirectPrivilege::kInternal);
    replSettings.master.store(false);
    client.insert("test.u", fromjson("{_id: 1, a: 1}"));
    EXPECT_FALSE(writeListenersRead(WriteOpType::kUpdate, "test.u"));
    client.update("test.u", Query(fromjson("{_id: 1}")), fromjson("{$inc: {a: 1}}"));
    EXPECT_EQ(client.getLastError(), "");

    const auto expectUpdateEntry = [](const std::vector<BSONObj>& entries, int a) {
        ASSERT_FALSE(entries.empty());
        const BSONObj& entry = entries.back();
        EXPECT_EQ(entry.getField("op").str(), "u");
        EXPECT_EQ(entry.getField("ns").str(), "test.u");
        EXPECT_EQ(entry.getField("o2").embeddedObject().toString(), "{ _id: 1 }");
        EXPECT_EQ(entry.getField("o").embeddedObject().toString(), "{ $set: { a: " + std::to_string(a) + " } }");
    };
    startMaster();
    EXPECT_TRUE(writeListenersRead(WriteOpType::kUpdate, "test.u"));
    client.update("test.u", Query(fromjson("{_id: 1}")), fromjson("{$inc: {a: 1}}"));
    EXPECT_EQ(client.getLastError(), "");
    expectUpdateEntry(masterSlaveEntries(), 3);

    startReplicaSet();
    {
        ScopedReplSet replSet;
        client.update("test.u", Query(fromjson("{_id: 1}")), fromjson("{$inc: {a: 1}}"));
        EXPECT_EQ(client.getLastError(), "");
        expectUpdateEntry(rsEntries(), 4);
    }

    setOplogWriterUninitialized();
    client.update("test.u", Query(fromjson("{_id: 1}")), fromjson("{$inc: {a: 1}}"));
    EXPECT_EQ(client.getLastError(), "replSet error write op to db before replSet initialized");
    EXPECT_EQ(contentsById("test.u"), "{ _id: 1, a: 4 };");
}

// Each form of update and delete whose entry the oplog writer fails to
// write fails with the writer's error and leaves the collection, its
// indexes and the oplog as they were; with the writer working again the
// same write changes the collection.
TEST_F(OplogTest, AnUpdateOrDeleteWhoseEntryCannotBeWrittenIsTakenBack) {
    startReplicaSet();
    ScopedReplSet replSet;
    FailPoint* const refusal = getGlobalFailPointRegistry()->getFailPoint("oplogWriterRefusesEntries");
    ASSERT_NE(nullptr, refusal);
    DBDirectClient client(DirectPrivilege::kInternal);
    const std::string ns = "test.refused";
    const std::string big(2000, 'x');
    // Each write answers the client's error.
    const auto updating = [&](const char* query, BSONObj update, bool upsert = false, bool multi = false) {
        return [&client, &ns, query, update, upsert, multi] {
            client.update(ns, Query(fromjson(query)), update, upsert, multi);
            return client.getLastError();
        };
    };
    const auto removing = [&](const char* query, bool justOne) {
        return [&client, &ns, query, justOne] {
            client.remove(ns, Query(fromjson(query)), justOne);
            return client.getLastError();
        };
    };
    const auto running = [&](const char* command) {
        return [&client, command] {
            BSONObj reply;
            client.runCommand("test", fromjson(command), reply);
            return reply.getField("errmsg").str();
        };
    };
    const struct Case {
        const char* name;
        std::function<std::string()> write;
    } cases[] = {
        {"an update by _id in place", updating("{_id: 1}", fromjson("{$inc: {n: 1}}"))},
        {"an update of an indexed field", updating("{_id: 1}", fromjson("{$set: {a: 10}}"))},
        {"an update that moves the document",
         updating("{_id: 2}", BSONObjBuilder().append("$set", BSONObjBuilder().append("pad", big).obj()).obj())},
        {"a replacement", updating("{_id: 2}", fromjson("{a: 7, replaced: true}"))},
        {"a multi-update", updating("{a: {$gte: 1}}", fromjson("{$inc: {a: 100}}"), false, true)},
        {"an upsert", updating("{_id: 9}", fromjson("{$set: {a: 9}}"), true)},
        {"a delete of one", removing("{_id: 2}", true)},
        {"a delete of many", removing("{a: {$gte: 1}}", false)},
        {"a findAndModify update", running("{findAndModify: 'refused', query: {_id: 3}, update: {$inc: {a: 1}}}")},
        {"a findAndModify remove", running("{findAndModify: 'refused', query: {_id: 3}, remove: true}")},
    };
    // The documents, the keys of each index, and what the index on a finds.
    const auto state = [&] {
        BSONObj validated;
        client.runCommand("test", fromjson("{validate: 'refused', full: true}"), validated);
        EXPECT_TRUE(validated.getField("valid").trueValue()) << validated;
        std::string byIndex;
        const std::unique_ptr<DBClientCursor> cursor =
            client.query(ns, Query(fromjson("{a: {$gte: 0}}")).hint(fromjson("{a: 1}")));
        while (cursor->more())
            byIndex += cursor->next().toString() + ";";
        return contentsById(ns) + "\n" + validated.getField("keysPerIndex").toString() + "\n" + byIndex;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.dropCollection(ns);
        client.insert(ns, {fromjson("{_id: 1, a: 1, n: 0}"), fromjson("{_id: 2, a: 2}"), fromjson("{_id: 3, a: 3}")});
        client.ensureIndex(ns, fromjson("{a: 1}"));
        ASSERT_EQ(client.getLastError(), "");
        const std::string before = state();
        const std::size_t entriesBefore = rsEntries().size();

        refusal->setMode(FailPoint::alwaysOn);
        const std::string refused = c.write();
        refusal->setMode(FailPoint::off);
        EXPECT_NE(refused.find("fail point: oplogWriterRefusesEntries"), std::string::npos) << refused;
        EXPECT_EQ(before, state());
        EXPECT_EQ(entriesBefore, rsEntries().size());

        EXPECT_EQ(c.write(), "");
        EXPECT_NE(before, state());
    }
}

TEST_F(OplogTest, EntriesStandInIncreasingTimeOrder) {
    startMaster();
    for (int i = 0; i < 20; ++i)
        logOp(WriteOpType::kInsert, "test.c", BSONObjBuilder().append("_id", i).obj());
    const std::vector<BSONObj> entries = masterSlaveEntries();
    ASSERT_EQ(entries.size(), 21u);
    for (size_t i = 1; i < entries.size(); ++i) {
        const BSONElement previous = entries[i - 1].getField("ts");
        const BSONElement next = entries[i].getField("ts");
        EXPECT_LT(opTimeOf(previous), opTimeOf(next)) << i;
    }
    EXPECT_EQ(cc().getLastOp(), opTimeOf(entries.back().getField("ts")));
}

TEST_F(OplogTest, WritesToLocalAreNeverLogged) {
    startMaster();
    startReplicaSet();
    ScopedReplSet replSet;
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert("local.things", fromjson("{_id: 1}"));
    logOp(WriteOpType::kInsert, "local.slaves", fromjson("{_id: 2}"));
    logOpMasterSlave("i", "local.me", fromjson("{_id: 3}"), nullptr, nullptr, false);
    EXPECT_TRUE(rsEntries().empty());
    EXPECT_EQ(masterSlaveEntries().size(), 1u);  // the creation's no-op
    EXPECT_EQ(client.count("local.things"), 1u);
}

// Only a namespace of the database "local" goes unlogged: names that share
// its first bytes, or all of its name but the dot, are logged.
TEST_F(OplogTest, OnlyNamespacesInLocalGoUnlogged) {
    startMaster();
    const struct {
        const char* ns;
        bool logged;
    } cases[] = {
        {"", true},         {"l", true},         {"l.c", true},       {"loc.c", true},
        {"local", true},    {"localdb.c", true}, {"Local.c", true},   {"test.local.c", true},
        {"local.", false},  {"local.c", false},  {"local.me", false}, {"local.oplog.$main", false},
    };
    for (const auto& c : cases) {
        const std::size_t before = masterSlaveEntries().size();
        logOpMasterSlave("i", c.ns, fromjson("{_id: 1}"), nullptr, nullptr, false);
        EXPECT_EQ(masterSlaveEntries().size(), before + (c.logged ? 1 : 0)) << "'" << c.ns << "'";
    }
}

TEST_F(OplogTest, WithLoggingOffNothingIsWritten) {
    startReplicaSet();
    ScopedReplSet replSet;
    replSettings.master.store(false);
    logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}"));
    EXPECT_TRUE(rsEntries().empty());
}

TEST_F(OplogTest, TheHashFollowsItsFormulaWithWrapAround) {
    struct Case {
        std::int64_t lastHash;
        OpTime t;
        std::uint32_t selfId;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {0, OpTime(), 0, 0},
        {0, OpTime(5, 1), 3, 365072220180LL},
        {LLONG_MAX, OpTime(0xffffffffU, 0xffffffffU), 7, 9223372036854773571LL},
        {-1, OpTime(1, 2), 0, 73014441839LL},
        {LLONG_MIN, OpTime(0x7fffffffU, 0xffffffffU), 255, 238},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oplogEntryHash(c.lastHash, c.t, c.selfId), c.expected) << c.lastHash << " " << c.t.toString();
}

TEST_F(OplogTest, TheHashChainsFromEntryToEntryAndMovesThePosition) {
    startReplicaSet();
    ScopedReplSet replSet;
    replSet->id = 3;
    replSet->hash = 12345;
    logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}"));
    logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 2}"));
    const std::vector<BSONObj> entries = rsEntries();
    ASSERT_EQ(entries.size(), 2u);
    const auto tsOf = [](const BSONObj& entry) { return opTimeOf(entry.getField("ts")); };
    EXPECT_EQ(entries[0].getField("h").numberLong(), oplogEntryHash(12345, tsOf(entries[0]), 3));
    EXPECT_EQ(entries[1].getField("h").numberLong(),
              oplogEntryHash(entries[0].getField("h").numberLong(), tsOf(entries[1]), 3));
    EXPECT_EQ(replSet->hash, entries[1].getField("h").numberLong());
    EXPECT_EQ(replSet->lastWritten, tsOf(entries[1]));
    EXPECT_EQ(cc().getLastOp(), tsOf(entries[1]));
    EXPECT_TRUE(replSet->syncSourceRequests.empty());
}

TEST_F(OplogTest, AMemberThatIsNotPrimaryRefusesToLog) {
    startReplicaSet();
    ScopedReplSet replSet;
    replSet->memberState = MemberState::kSecondary;
    replSet->lastWritten = OpTime(10, 1);
    const auto thrown = thrownException([] { logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13312);
    EXPECT_EQ(thrown->message, "replSet error : logOp() but not primary?");
    EXPECT_EQ(replSet->lastWritten, OpTime(10, 1));
    EXPECT_TRUE(rsEntries().empty());
}

TEST_F(OplogTest, BeforeTheReplicaSetObjectExistsOnlyTheInitiationNoteIsWritten) {
    startReplicaSet();
    logOpInitiate(fromjson("{msg: 'initiating set'}"));
    EXPECT_TRUE(unittest::failsVerify([] { logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}")); }, "*ns == 0"));
    const std::vector<BSONObj> entries = rsEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].getField("h").numberLong(), 0);
    EXPECT_EQ(entries[0].getField("op").str(), "n");
    EXPECT_EQ(entries[0].getField("o").embeddedObject().toString(), "{ msg: \"initiating set\" }");
}

TEST_F(OplogTest, AStreamThatWentBackInTimeAsksToSyncFromThePrimary) {
    startReplicaSet();
    ScopedReplSet replSet;
    replSet->lastWritten = OpTime::maximum();
    replSet->primary = "p.example:27017";
    replSet->refuseSyncSource = "primaries don't sync";
    unittest::LogCapture logs;
    logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}"));
    EXPECT_EQ(replSet->syncSourceRequests, std::vector<std::string>{"p.example:27017"});
    EXPECT_EQ(logs.count("replication oplog stream went back in time. previous timestamp: 7fffffff:ffffffff"), 1);
    EXPECT_EQ(logs.count("Can't sync from primary: primaries don't sync"), 1);
    EXPECT_EQ(rsEntries().size(), 1u);
    EXPECT_NE(replSet->lastWritten, OpTime::maximum());
}

TEST_F(OplogTest, TheWriterSwitchesChooseTheWriterAndTheLoggingFlag) {
    replSettings.master.store(false);
    setOplogWriterMasterSlave();
    EXPECT_EQ(activeOplogWriter(), &logOpMasterSlave);
    EXPECT_FALSE(replSettings.master.load());

    setOplogWriterUninitialized();
    EXPECT_EQ(activeOplogWriter(), &logOpUninitialized);
    EXPECT_TRUE(replSettings.master.load());

    setOplogWriterReplicaSet();
    EXPECT_EQ(activeOplogWriter(), &logOpRS);
    EXPECT_TRUE(replSettings.master.load());

    setOplogWriterMasterSlave();
    EXPECT_EQ(activeOplogWriter(), &logOpMasterSlave);
    EXPECT_TRUE(replSettings.master.load());
}

TEST_F(OplogTest, BeforeTheReplicaSetIsUpOnlyLocalWritesAndNoOpsPass) {
    setOplogWriterUninitialized();
    const auto refused = thrownException([] { logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}")); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 13288);
    EXPECT_EQ(refused->message, "replSet error write op to db before replSet initialized");
    EXPECT_FALSE(thrownException([] { logOp(WriteOpType::kInsert, "local.system.replset", fromjson("{_id: 1}")); }));
    EXPECT_FALSE(thrownException([] { logNoOpNote(fromjson("{x: 1}")); }));
    EXPECT_FALSE(thrownException([] { logKeepalive(); }));
    EXPECT_TRUE(rsEntries().empty());
}

TEST_F(OplogTest, NotesAndKeepalivesAreNoOpsOfTheActiveWriter) {
    startMaster();
    logNoOpNote(fromjson("{note: 'here'}"));
    logKeepalive();
    const std::vector<BSONObj> entries = masterSlaveEntries();
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(fieldNames(entries[i]), "ts,op,ns,o");
        EXPECT_EQ(entries[i].getField("op").str(), "n");
        EXPECT_EQ(entries[i].getField("ns").str(), "");
    }
    EXPECT_EQ(entries[1].getField("o").embeddedObject().toString(), "{ note: \"here\" }");
    EXPECT_TRUE(entries[2].getField("o").embeddedObject().isEmpty());
}

TEST_F(OplogTest, AMissingOplogFailsTheWrite) {
    replSettings.master.store(true);
    setOplogWriterReplicaSet();
    {
        ScopedReplSet replSet;
        const auto writer = thrownException([] { logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}")); });
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer->code, 13347);
        EXPECT_EQ(writer->message, "local.oplog.rs missing. did you drop it? if so restart server");
        const auto applied = thrownException([] { logOpObjRS(fromjson("{ts: Timestamp(5, 1), h: 1, op: 'n'}")); });
        ASSERT_TRUE(applied);
        EXPECT_EQ(applied->code, 13389);
    }
    setOplogWriterMasterSlave();
    EXPECT_TRUE(unittest::failsVerify([] { logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}")); },
                                      "localOplogMainCollection"));
}

TEST_F(OplogTest, ClosingTheDatabasesForgetsTheCachedOplog) {
    startMaster();
    logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}"));
    closeAll();
    logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 2}"));
    const std::vector<BSONObj> entries = masterSlaveEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].getField("o").embeddedObject().toString(), "{ _id: 2 }");
}

// The tracked slave positions, which "local.slaves" copies, are forgotten
// when that collection is written and when the databases close. In a child:
// tracking a position starts the process's slaves writer.
TEST_F(OplogTest, AWriteToTheSlavesCollectionAndAClosedDatabaseForgetTheSlavePositions) {
    unittest::expectInChild([&] {
        const auto track = [] {
            globalSlaveTracking.recordPosition(fromjson("{_id: ObjectId('000000000000000000000001')}"),
                                               fromjson("{_id: 1, host: 'h1:27017'}"), "local.oplog.$main",
                                               OpTime(10, 1));
            EXPECT_EQ(trackedSlaveCount(), 1u);
        };
        startMaster();
        track();
        logOp(WriteOpType::kUpdate, "local.slaves", fromjson("{$set: {x: 1}}"));
        EXPECT_EQ(trackedSlaveCount(), 0u);
        track();
        logOp(WriteOpType::kInsert, "local.me", fromjson("{_id: 1}"));
        EXPECT_EQ(trackedSlaveCount(), 1u);
        closeAll();
        EXPECT_EQ(trackedSlaveCount(), 0u);
    });
}

TEST_F(OplogTest, TheFaceAnswersTheReplicaSetsNewestWrittenTime) {
    EXPECT_TRUE(replicationFace().lastWrittenOpTime().isNull());
    ScopedReplSet replSet;
    replSet->lastWritten = OpTime(77, 3);
    EXPECT_EQ(replicationFace().lastWrittenOpTime(), OpTime(77, 3));
}

// In a child process, as the times issued afterwards follow the entry's,
// which lies far in the future.
TEST_F(OplogTest, AnEntryBuiltElsewhereIsAppendedAndTheTimesFollowIt) {
    unittest::expectInChild([&] {
        startReplicaSet();
        ScopedReplSet replSet;
        replSet->memberState = MemberState::kSecondary;
        const OpTime future(OpTime::maximum().getSecs() - 1, 9);
        BSONObjBuilder entry;
        entry.appendTimestamp("ts", future.asULL());
        entry.append("h", static_cast<long long>(-77));
        entry.append("v", 2);
        entry.append("op", "i");
        entry.append("ns", "test.c");
        entry.append("o", fromjson("{_id: 1}"));
        const BSONObj built = entry.obj();
        logOpObjRS(built);

        const std::vector<BSONObj> entries = rsEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].toString(), built.toString());
        EXPECT_EQ(replSet->lastWritten, future);
        EXPECT_EQ(replSet->hash, -77);
        const mutex::Guard lock(OpTime::generatorMutex());
        EXPECT_EQ(OpTime::lastIssued(lock), future);
    });
}

// The position an appended entry moves to is read in one walk: its "ts" and
// "h" are the elements getField finds, wherever and however often they stand.
TEST(OplogPositionFieldsTest, FindsTheElementsGetFieldFinds) {
    std::mt19937 random(20261231);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // The names read, and names that share their first bytes with them.
    const char* const names[] = {"ts", "h", "t", "tsx", "hh", "h2", "", "s", "op", "ns", "o"};
    constexpr int kNames = static_cast<int>(std::size(names));
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 100000 : 3000;
    for (int round = 0; round < rounds; ++round) {
        BSONObjBuilder built;
        for (int field = 0, fields = pick(7); field < fields; ++field) {
            const char* const name = names[pick(kNames)];
            switch (pick(5)) {
                case 0:
                    built.appendTimestamp(name, static_cast<unsigned long long>(pick(1000)) << 32 | 7u);
                    break;
                case 1:
                    built.append(name, static_cast<long long>(pick(1000)) - 500);
                    break;
                case 2:
                    built.append(name, std::string(static_cast<std::size_t>(pick(20)), 'x'));
                    break;
                case 3:
                    built.append(name, BSONObjBuilder().append("ts", pick(5)).append("h", 1LL).obj());
                    break;
                default:
                    built.append(name, pick(5));
            }
        }
        const BSONObj entry = built.obj();
        const OplogPositionFields position(entry);
        const BSONElement ts = entry.getField("ts");
        const BSONElement h = entry.getField("h");
        const auto same = [](const BSONElement& a, const BSONElement& b) {
            return a.eoo() == b.eoo() && (a.eoo() || (a.rawdata() == b.rawdata() && a.size() == b.size()));
        };
        ASSERT_TRUE(same(ts, position.ts)) << entry;
        ASSERT_TRUE(same(h, position.h)) << entry;
        ASSERT_EQ(opTimeOf(ts), opTimeOf(position.ts)) << entry;
        ASSERT_EQ(h.numberLong(), position.h.numberLong()) << entry;
    }
    const OplogPositionFields empty{BSONObj()};
    EXPECT_TRUE(empty.ts.eoo() && empty.h.eoo());
}

TEST(OplogDocWriterTest, WritesTheHeaderThenOAsOneValidDocument) {
    BSONObjBuilder header;
    header.appendTimestamp("ts", OpTime(9, 4).asULL());
    header.append("op", "i");
    header.append("ns", "test.c");
    const BSONObj headerObj = header.obj();
    const BSONObj o = fromjson("{_id: 1, text: 'abc'}");
    const OplogDocWriter writer(headerObj, o);
    ASSERT_EQ(writer.documentSize(), static_cast<size_t>(headerObj.objsize() + o.objsize() + 3));
    EXPECT_TRUE(writer.addPadding());

    std::vector<char> buffer(writer.documentSize() + 8, '\x5a');
    writer.write(buffer.data());
    const BSONObj written(buffer.data());
    EXPECT_EQ(written.objsize(), static_cast<int>(writer.documentSize()));
    EXPECT_TRUE(written.valid());
    EXPECT_EQ(written.toString(), "{ ts: Timestamp 9000|4, op: \"i\", ns: \"test.c\", o: { _id: 1, text: \"abc\" } }");
    EXPECT_EQ(buffer[writer.documentSize()], '\x5a');
}

TEST(OplogInsertCheckTest, AFailedInsertFailsTheWrite) {
    checkOplogInsert(Status::OK());
    const auto thrown = thrownException([] { checkOplogInsert(Status(ErrorCode::InternalError, "no room")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 17322);
    EXPECT_EQ(thrown->message, "write to oplog failed: InternalError no room");
}

// ---- Creation and sizing.

TEST(OplogSizeTest, TheDefaultSizeFollowsTheFreeSpace) {
    constexpr std::int64_t kGB = 1024LL * 1024 * 1024;
    struct Case {
        std::int64_t freeBytes;
        double expected;
    };
    const std::vector<Case> cases = {
        {-1, 1038090240.0},
        {0, 1038090240.0},
        {10 * kGB, 1038090240.0},
        {100 * kGB, 5368709120.0},
        {2048 * kGB, 53687091200.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(defaultOplogSize(c.freeBytes), c.expected) << c.freeBytes;
}

TEST_F(OplogTest, TheOplogIsACappedCollectionWithoutIndexesOfTheRequestedSize) {
    for (const bool rs : {true, false}) {
        replSettings.replSet = rs ? "rs0" : "";
        replSettings.oplogSize = 4 * kSmallOplogSize;
        createOplog();
        const char* const ns = rs ? "local.oplog.rs" : "local.oplog.$main";
        Lock::GlobalWrite lock;
        Client::Context ctx(ns);
        Collection* const oplog = ctx.db()->getCollection(ns);
        ASSERT_TRUE(oplog) << ns;
        EXPECT_TRUE(oplog->isCapped()) << ns;
        EXPECT_EQ(oplog->getIndexCatalog()->numIndexesTotal(), 0) << ns;
        EXPECT_EQ(oplog->storageSize() / (1024 * 1024), 4) << ns;
    }
}

TEST_F(OplogTest, AnExistingOplogOfAnotherSizeIsRefused) {
    replSettings.replSet = "rs0";
    replSettings.oplogSize = 2 * kSmallOplogSize;
    createOplog();
    createOplog();
    replSettings.oplogSize = 0;
    createOplog();
    replSettings.oplogSize = 4 * kSmallOplogSize;
    const auto thrown = thrownException([] { createOplog(); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13257);
    EXPECT_EQ(thrown->message.rfind("cmdline oplogsize (4) different than existing (2) see: ", 0), 0u)
        << thrown->message;
}

TEST_F(OplogTest, ANewMasterSlaveOplogHoldsOneNoOp) {
    startMaster();
    const std::vector<BSONObj> entries = masterSlaveEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(fieldNames(entries[0]), "ts,op,ns,o");
    EXPECT_EQ(entries[0].getField("op").str(), "n");
    EXPECT_EQ(entries[0].getField("ns").str(), "");
    EXPECT_TRUE(entries[0].getField("o").embeddedObject().isEmpty());
}

// In a child process, as the times issued afterwards follow the newest
// entry's, which lies far in the future.
TEST_F(OplogTest, AMasterResumesTheTimesAfterItsNewestEntry) {
    unittest::expectInChild([&] {
        startMaster();
        const OpTime future(OpTime::maximum().getSecs() - 5, 3);
        {
            Lock::GlobalWrite lock;
            Client::Context ctx("local.oplog.$main");
            BSONObjBuilder entry;
            entry.appendTimestamp("ts", future.asULL());
            entry.append("op", "n");
            entry.append("ns", "");
            entry.append("o", BSONObj());
            ASSERT_TRUE(ctx.db()->getCollection("local.oplog.$main")->insertDocument(entry.obj(), false).isOK());
        }
        OpTime::setLastIssued(OpTime());
        createOplog();
        logOp(WriteOpType::kInsert, "test.c", fromjson("{_id: 1}"));
        EXPECT_GT(opTimeOf(masterSlaveEntries().back().getField("ts")), future);
    });
}

// A creation that fails part way, here because the data file its extents
// need cannot be made, fails createOplog and leaves no smaller oplog behind
// for the next start to take as it is. In a child process, since the file
// allocator stays failed for a while after a file it could not make.
TEST_F(OplogTest, AFailedCreationFailsAndLeavesNoPartialOplog) {
    unittest::expectInChild([&] {
        std::filesystem::create_directory(dir.path() / "local.1");
        replSettings.replSet = "rs0";
        replSettings.oplogSize = 64 * kSmallOplogSize;
        const auto thrown = thrownException([] { createOplog(); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 17390);
        EXPECT_NE(thrown->message.find("could not create the replication oplog local.oplog.rs: "), std::string::npos)
            << thrown->message;
        // Read locked: a write context refuses while the allocator is failed.
        Lock::DBRead lock("local");
        Client::Context ctx("local.oplog.rs");
        EXPECT_FALSE(ctx.db()->getCollection("local.oplog.rs"));
    });
}

}  // namespace
}  // namespace telvo
