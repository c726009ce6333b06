// The recipient's migrate thread and its start command, driven against a
// fake peer on loopback that serves both as the config server (the
// collection's entry and chunks) and as the donor shard (the collection's
// options and indexes, _migrateClone and _transferMods batches). Each test
// runs in a child process: starting a migration turns sharding on for the
// whole process.
#include "telvo/s/shard/migrate_recipient.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/auth/authorization_manager_test_support.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/s/shard/range_deleter.h"
#include "telvo/s/shard/range_deleter_db_env.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/fail_point_on.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/same_document.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

using unittest::thrownException;

constexpr const char* kMigratedNs = "test.c";
const char* const kDonorEpoch = "{$oid: '5a5a5a5a5a5a5a5a5a5a5a5a'}";

// The fake peer. Replies are built from what the test queued; every
// _migrateClone after the queued batches answers an empty batch, every
// _transferMods after the queued ones answers {size: 0}.
class FakeDonor {
public:
    FakeDonor()
        : _server([this](const LoopbackRequest& request) { return answer(request); }) {}

    std::string host() const {
        return _server.hostText();
    }
    void queueClone(const std::string& objectsJson) {
        std::lock_guard<std::mutex> lk(_mutex);
        _clones.push_back(fromjson("{objects: " + objectsJson + ", ok: 1}"));
    }
    void queueMods(const std::string& replyJson) {
        std::lock_guard<std::mutex> lk(_mutex);
        _mods.push_back(fromjson(replyJson));
    }
    // From now on every _transferMods past the queued ones reloads one
    // document: the donor never runs out of changes.
    void changeForever() {
        std::lock_guard<std::mutex> lk(_mutex);
        _changeForever = true;
    }
    int commandsNamed(const std::string& name) const {
        std::lock_guard<std::mutex> lk(_mutex);
        int n = 0;
        for (const std::string& c : _commands)
            n += c == name;
        return n;
    }

    int queriesOf(const std::string& ns) const {
        std::lock_guard<std::mutex> lk(_mutex);
        int n = 0;
        for (const std::string& q : _queried)
            n += q == ns;
        return n;
    }

private:
    static BSONObj unwrapped(const BSONObj& query) {
        const BSONElement inner = query.firstElement();
        if ((std::string(inner.fieldName()) == "query" || std::string(inner.fieldName()) == "$query") &&
            inner.type() == Object)
            return inner.Obj();
        return query;
    }

    LoopbackAnswer answer(const LoopbackRequest& request) {
        const client_test::Asked asked = client_test::readRequest(request);
        LoopbackAnswer reply;
        if (asked.op == dbGetMore) {
            reply.replies.push_back(client_test::replyFrame({}));
            return reply;
        }
        if (asked.op != dbQuery)
            return reply;  // inserts of the change log: no reply
        std::vector<BSONObj> docs;
        const BSONObj query = unwrapped(asked.query);
        std::lock_guard<std::mutex> lk(_mutex);
        _queried.push_back(asked.ns);
        if (asked.ns.ends_with(".$cmd")) {
            const std::string name = query.isEmpty() ? "" : query.firstElement().fieldName();
            _commands.push_back(name);
            if (name == "_migrateClone" && !_clones.empty()) {
                docs.push_back(_clones.front());
                _clones.pop_front();
            } else if (name == "_migrateClone") {
                docs.push_back(fromjson("{objects: [], ok: 1}"));
            } else if (name == "_transferMods" && !_mods.empty()) {
                docs.push_back(_mods.front());
                _mods.pop_front();
            } else if (name == "_transferMods" && _changeForever) {
                docs.push_back(fromjson("{reload: [{_id: 6, x: 6}], size: 20, ok: 1}"));
            } else if (name == "_transferMods") {
                docs.push_back(fromjson("{size: 0, ok: 1}"));
            } else {
                docs.push_back(fromjson("{ok: 1}"));
            }
        } else if (asked.ns == "config.collections") {
            docs.push_back(fromjson(std::string("{_id: 'test.c', lastmod: {$date: 1000}, dropped: false,"
                                                " key: {x: 1}, unique: false, lastmodEpoch: ") +
                                    kDonorEpoch + "}"));
        } else if (asked.ns == "config.chunks") {
            docs.push_back(fromjson(std::string("{_id: 'test.c-x_MinKey', ns: 'test.c', min: {x: {$minKey: 1}},"
                                                " max: {x: {$maxKey: 1}}, shard: 'donor',"
                                                " lastmod: {$timestamp: {t: 1, i: 0}}, lastmodEpoch: ") +
                                    kDonorEpoch + "}"));
        } else if (asked.ns == "test.system.namespaces") {
            docs.push_back(fromjson("{name: 'test.c', options: {}}"));
        } else if (asked.ns == "test.system.indexes") {
            docs.push_back(fromjson("{v: 1, key: {_id: 1}, name: '_id_', ns: 'test.c'}"));
            docs.push_back(fromjson("{v: 1, key: {x: 1}, name: 'x_1', ns: 'test.c'}"));
        }
        reply.replies.push_back(client_test::replyFrame(docs));
        return reply;
    }

    mutable std::mutex _mutex;
    std::deque<BSONObj> _clones;
    std::deque<BSONObj> _mods;
    std::vector<std::string> _commands;
    std::vector<std::string> _queried;
    bool _changeForever = false;
    LoopbackTestServer _server;
};

class MigrateThreadTest : public unittest::DatabaseTest {
protected:
    // Runs body in a child process with the initializers run, an
    // authorization manager without authorization, and a fake donor.
    static void inChildWithDonor(const std::function<void(FakeDonor&)>& body) {
        unittest::expectInChild([&body] {
            ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
            unittest::ScopedGlobalAuthorizationManager authorization(false);
            FakeDonor donor;
            body(donor);
        });
    }

    // {_recvChunkStart: ns, from, min: {x: 0}, max: {x: 10}, ...} with the
    // fields given, run as the donor would.
    static bool start(const FakeDonor& donor, std::string& errmsg, BSONObjBuilder& result) {
        BSONObjBuilder cmd;
        cmd.append("_recvChunkStart", kMigratedNs);
        cmd.append("from", donor.host());
        cmd.append("min", fromjson("{x: 0}"));
        cmd.append("max", fromjson("{x: 10}"));
        cmd.append("shardKeyPattern", fromjson("{x: 1}"));
        cmd.append("configServer", donor.host());
        cmd.append("toShardName", "recipient");
        return runCommand(cmd.obj(), errmsg, result);
    }
    static bool runCommand(BSONObj cmd, std::string& errmsg, BSONObjBuilder& result) {
        Command* const command = Command::findCommand(cmd.firstElement().fieldName());
        return command->run("admin", cmd, 0, errmsg, result, false);
    }
    static bool finished() {
        return !migrateStatus().getActive();
    }
    static std::vector<BSONObj> documents() {
        Lock::GlobalWrite lk;
        return Helpers::findAllMatching(kMigratedNs, BSONObj());
    }
    // The documents' numeric ids in ascending order, each marked "*" when
    // it carries a "y".
    static std::string idsOf(const std::vector<BSONObj>& docs) {
        std::map<int, bool> ids;
        for (const BSONObj& doc : docs)
            ids[doc.getField("_id").numberInt()] = !doc.getField("y").eoo();
        std::string text;
        for (const auto& [id, marked] : ids)
            text += std::to_string(id) + (marked ? "*" : "") + " ";
        return text;
    }
    void fillLocal() {
        Lock::GlobalWrite lk;
        Helpers::upsert(kMigratedNs, fromjson("{_id: 100, x: 3}"));
        Helpers::upsert(kMigratedNs, fromjson("{_id: 101, x: 50}"));
    }
};

TEST_F(MigrateThreadTest, CopiesTheRangeAndAppliesTheTransferredModifications) {
    fillLocal();
    inChildWithDonor([](FakeDonor& donor) {
        donor.queueClone("[{_id: 1, x: 1}, {_id: 2, x: 2}]");
        donor.queueClone("[{_id: 3, x: 3}]");
        donor.queueMods("{deleted: [{_id: 1}, {_id: 101}], reload: [{_id: 2, x: 2, y: 'new'}, {_id: 4, x: 4}],"
                        " size: 90, ok: 1}");

        std::string errmsg;
        BSONObjBuilder result;
        ASSERT_TRUE(start(donor, errmsg, result)) << errmsg;
        EXPECT_TRUE(result.obj().getField("started").trueValue());

        ASSERT_TRUE(unittest::waitUntil(
            [] { return finished() || migrateStatus().getState() == MigrateStatus::STEADY; }))
            << migrateStatus().stateName();
        ASSERT_EQ(MigrateStatus::STEADY, migrateStatus().getState()) << migrateStatus().errmsg();
        donor.queueMods("{reload: [{_id: 5, x: 5}], size: 20, ok: 1}");

        BSONObjBuilder committed;
        ASSERT_TRUE(runCommand(fromjson("{_recvChunkCommit: 1}"), errmsg, committed));
        const BSONObj report = committed.obj();
        EXPECT_EQ("done", report.getField("state").str()) << report;
        EXPECT_EQ(3, report.getObjectField("counts").getField("cloned").numberLong());
        EXPECT_FALSE(report.getField("active").trueValue());

        // 100 lay in the range and went before the clone; the deletion of
        // 101, outside the range, was not applied.
        EXPECT_EQ("2* 3 4 5 101 ", idsOf(documents()));
        {
            Lock::GlobalWrite lk;
            Client::Context ctx(kMigratedNs);
            EXPECT_TRUE(ctx.db()->getCollection(kMigratedNs)->getIndexCatalog()->findIndexByName("x_1"));
        }
        EXPECT_LE(2, donor.commandsNamed("_transferMods"));

        // The removed documents were saved, readable by their owner alone:
        // 100 before the clone, 1 when its deletion was applied.
        const std::filesystem::path saved = std::filesystem::path(storageGlobalParams.dbpath) / "moveChunk";
        std::map<std::string, std::filesystem::perms> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(saved))
            files[entry.path().filename().string().substr(0, entry.path().filename().string().find('.'))] =
                entry.status().permissions();
        ASSERT_EQ(3u, files.size());
        EXPECT_EQ(std::filesystem::perms::owner_all, files["test"]);
        EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, files["preCleanup"]);
        EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, files["removedDuring"]);
        EXPECT_EQ(std::filesystem::perms::owner_all, std::filesystem::status(saved).permissions());
    });
}

TEST_F(MigrateThreadTest, AnAbortBeforeTheCloneEndsTheRunAsAbortedWithTheRangeQueuedForDeletion) {
    inChildWithDonor([](FakeDonor& donor) {
        donor.queueClone("[{_id: 1, x: 1}]");
        // A cursor open on the collection holds the range's queued deletion
        // back, so that the deleter still counts it below.
        {
            Lock::GlobalWrite lk;
            for (int i = 0; i < 3; ++i)
                Helpers::upsert(kMigratedNs, BSONObjBuilder().append("_id", 200 + i).append("x", 50 + i).obj());
        }
        DBDirectClient client{DirectPrivilege::kSession};
        const std::unique_ptr<DBClientCursor> open = client.query(kMigratedNs, BSONObj(), 0, 0, nullptr, 0, 1);
        ASSERT_TRUE(open && open->more());
        open->next();
        std::string errmsg;
        BSONObjBuilder result;
        {
            unittest::FailPointOn hang(&migrateThreadHangAtStep(2));
            ASSERT_TRUE(start(donor, errmsg, result)) << errmsg;
            // Past the start of step 1, before the clone.
            ASSERT_TRUE(unittest::waitUntil([&] { return donor.queriesOf("test.system.indexes") > 0; }));
            BSONObjBuilder aborted;
            ASSERT_TRUE(runCommand(fromjson("{_recvChunkAbort: 1}"), errmsg, aborted));
            EXPECT_EQ("abort", aborted.obj().getField("state").str());
        }
        ASSERT_TRUE(unittest::waitUntil(finished)) << migrateStatus().stateName();
        EXPECT_EQ(MigrateStatus::ABORT, migrateStatus().getState());
        EXPECT_EQ(0, donor.commandsNamed("_migrateClone"));
        EXPECT_EQ(1, getRangeDeleter()->counters().getTotalDeletes());
        EXPECT_EQ("200 201 202 ", idsOf(documents()));

        // The queued deletion holds back the next migration.
        BSONObjBuilder refused;
        EXPECT_FALSE(start(donor, errmsg, refused));
        EXPECT_EQ("can't accept new chunks because  there are still 1 deletes from previous migration", errmsg);
    });
}

TEST_F(MigrateThreadTest, AnAbortInTheCatchUpEndsTheRunAsAborted) {
    inChildWithDonor([](FakeDonor& donor) {
        donor.queueClone("[{_id: 1, x: 1}]");
        std::string errmsg;
        BSONObjBuilder result;
        {
            unittest::FailPointOn hang(&migrateThreadHangAtStep(4));
            ASSERT_TRUE(start(donor, errmsg, result)) << errmsg;
            ASSERT_TRUE(unittest::waitUntil([&] { return donor.commandsNamed("_transferMods") > 0; }));
            BSONObjBuilder aborted;
            ASSERT_TRUE(runCommand(fromjson("{_recvChunkAbort: 1}"), errmsg, aborted));
        }
        ASSERT_TRUE(unittest::waitUntil(finished)) << migrateStatus().stateName();
        EXPECT_EQ(MigrateStatus::ABORT, migrateStatus().getState());
        // Documents already copied stay; the range is no longer pending.
        EXPECT_EQ("1 ", idsOf(documents()));
    });
}

TEST_F(MigrateThreadTest, ACommitThatRunsOutOfTimeEndsTheThreadWithTheTimeOut) {
    inChildWithDonor([](FakeDonor& donor) {
        donor.queueClone("[{_id: 1, x: 1}]");
        std::string errmsg;
        BSONObjBuilder result;
        ASSERT_TRUE(start(donor, errmsg, result)) << errmsg;
        ASSERT_TRUE(unittest::waitUntil(
            [] { return finished() || migrateStatus().getState() == MigrateStatus::STEADY; }));
        donor.changeForever();
        EXPECT_FALSE(migrateStatus().startCommit(std::chrono::milliseconds(50)));
        ASSERT_TRUE(unittest::waitUntil(finished));
        EXPECT_EQ(MigrateStatus::FAIL, migrateStatus().getState());
        EXPECT_EQ("timed out waiting for commit", migrateStatus().errmsg());
    });
}

TEST_F(MigrateThreadTest, ADonorReplyOfTheWrongShapeFailsTheMigrationNamingTheDonor) {
    inChildWithDonor([](FakeDonor& donor) {
        donor.queueClone("[{_id: 1, x: 1}, 7]");
        std::string errmsg;
        BSONObjBuilder result;
        ASSERT_TRUE(start(donor, errmsg, result)) << errmsg;
        ASSERT_TRUE(unittest::waitUntil(finished)) << migrateStatus().stateName();
        EXPECT_EQ(MigrateStatus::FAIL, migrateStatus().getState());
        EXPECT_NE(std::string::npos, migrateStatus().errmsg().find("bad reply from donor " + donor.host()))
            << migrateStatus().errmsg();
        EXPECT_EQ("", idsOf(documents()));
    });
}

TEST_F(MigrateThreadTest, StartDerivesAMissingPatternFromTheBoundsAndDropsTheThrottleWithoutReplication) {
    inChildWithDonor([](FakeDonor& donor) {
        unittest::LogCapture log;
        BSONObjBuilder cmd;
        cmd.append("_recvChunkStart", kMigratedNs);
        cmd.append("from", donor.host());
        cmd.append("min", fromjson("{a: 1, b: 5}"));
        cmd.append("max", fromjson("{a: 10, b: 0}"));
        cmd.append("configServer", donor.host());
        cmd.append("toShardName", "recipient");
        cmd.appendBool("secondaryThrottle", true);
        std::string errmsg;
        BSONObjBuilder result;
        ASSERT_TRUE(runCommand(cmd.obj(), errmsg, result)) << errmsg;
        EXPECT_TRUE(unittest::sameDocument(fromjson("{a: 1, b: 1}"), migrateStatus().shardKeyPattern));
        EXPECT_FALSE(migrateStatus().secondaryThrottle);
        EXPECT_EQ(1, log.count("No shard key pattern provided by source shard for migration. This is likely"
                               " because the source shard is running a version prior to 2.2. Falling back to"
                               " assuming the shard key matches the pattern of the min and max chunk range"
                               " specifiers.  Inferred shard key: { a: 1, b: 1 }"));
        EXPECT_EQ(1, log.count("secondaryThrottle asked for, but not replication"));
        // No index serves the derived pattern: the clean-up of the range
        // fails the migration.
        ASSERT_TRUE(unittest::waitUntil(finished));
        EXPECT_EQ("collection or index dropped during migrate", migrateStatus().errmsg());
    });
}

TEST_F(MigrateThreadTest, StartRefusesWhileAMigrationIsActive) {
    inChildWithDonor([](FakeDonor& donor) {
        migrateStatus().prepare();
        std::string errmsg;
        BSONObjBuilder result;
        EXPECT_FALSE(start(donor, errmsg, result));
        EXPECT_EQ("migrate already in progress", errmsg);
        EXPECT_EQ("", migrateStatus().ns);
    });
}

TEST_F(MigrateThreadTest, StartRefusesBadArguments) {
    inChildWithDonor([](FakeDonor& donor) {
        const std::string host = donor.host();
        struct Case {
            std::string cmd;
            int code;
        };
        const std::string rest = ", configServer: '" + host + "', toShardName: 'recipient'";
        const Case cases[] = {
            {"{_recvChunkStart: 5, from: '" + host + "', min: {x: 0}, max: {x: 10}" + rest + "}", 13111},
            {"{_recvChunkStart: 'test.c', min: {x: 0}, max: {x: 10}" + rest + "}", 13111},
            {"{_recvChunkStart: 'test.c', from: 3, min: {x: 0}, max: {x: 10}" + rest + "}", 13111},
            {"{_recvChunkStart: 'test.c', from: '" + host + "', min: 1, max: {x: 10}" + rest + "}", 10065},
            {"{_recvChunkStart: 'test.c', from: '" + host + "', min: {x: 0}" + rest + "}", 10065},
            {"{_recvChunkStart: 'test.c', from: '" + host + "', min: {x: 0}, max: {x: 10}," +
                 " shardKeyPattern: 'x'" + rest + "}",
             10065},
        };
        for (const Case& c : cases) {
            std::string errmsg;
            BSONObjBuilder result;
            const auto thrown = thrownException([&] { runCommand(fromjson(c.cmd), errmsg, result); });
            ASSERT_TRUE(thrown) << c.cmd;
            EXPECT_EQ(c.code, thrown->code) << c.cmd << " " << thrown->message;
            EXPECT_FALSE(migrateStatus().getActive());
        }
    });
}

}  // namespace
}  // namespace telvo
