// The data of a replica set of telvo_test_server children: the secondaries
// apply what the primary writes, counted in the applier's metrics, and hold
// while "rsSyncApplyStop" is on; a member added by a reconfiguration copies
// the data by initial sync while writes go on; a secondary syncs from
// another secondary on request, and a write waits for a member two hops
// away; a primary killed with writes no other member has rolls them back
// into its rollback files when it returns.
//
// Every write a test had acknowledged is checked at the end on the members
// that must hold it; a database's dbHash is compared across members once
// they have caught up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/tools/replica_set_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/file_bytes.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using unittest::InitiatedSet;
using unittest::kElectionWait;
using unittest::kMajority;
using unittest::kSetName;
using unittest::memberFlags;
using unittest::rejoinsAsSecondary;
using unittest::settledPrimary;
using unittest::statusOf;
using unittest::TestCluster;
using unittest::WriteLedger;

constexpr const char* kDataSyncNs = "test.c";
constexpr const char* kDataSyncDb = "test";

// Members with room in their oplogs for every write of a test (a secondary
// that fell off its source's oplog would need a resync), and with the
// test commands that switch fail points.
const std::vector<std::string> kDataSyncFlags = {"--oplogSize", "64", "--setParameter", "enableTestCommands=1"};

// Secondaries catch up with a primary's batch of writes within this.
constexpr std::chrono::milliseconds kCatchUpWait = 60s;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Documents {_id: first .. first + count - 1, x: _id modulo 100, s: text},
// about a hundred bytes each.
std::vector<BSONObj> numberedDocs(int first, int count) {
    std::vector<BSONObj> docs;
    docs.reserve(static_cast<std::size_t>(count));
    for (int id = first; id < first + count; ++id) {
        docs.push_back(BSONObjBuilder()
                           .append("_id", id)
                           .append("x", id % 100)
                           .append("s", "document number " + std::to_string(id) + " of the data-sync tests")
                           .obj());
    }
    return docs;
}

// Inserts count numbered documents from first into ns on connection, in
// batches of batchSize, each acknowledged with the write concern; whether
// all were acknowledged (the last reply goes to *reply).
bool insertNumbered(WriteLedger& ledger, DBClientBase& connection, int first, int count, int batchSize,
                    const BSONObj& writeConcern, BSONObj* reply) {
    for (int at = first; at < first + count; at += batchSize) {
        const int n = std::min(batchSize, first + count - at);
        if (!ledger.insertBatch(connection, kDataSyncNs, numberedDocs(at, n), writeConcern, reply))
            return false;
    }
    return true;
}

// The element of doc at a dotted path ("metrics.repl.apply.ops"); EOO when
// a step is missing.
BSONElement elementAtPath(const BSONObj& doc, const std::string& path) {
    BSONObj at = doc;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const BSONElement e = at.getField(path.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos || e.type() != Object)
            return dot == std::string::npos ? e : BSONElement();
        at = e.Obj();
        start = dot + 1;
    }
}

// A server-status number of member i, by dotted path; -1 when not reported.
long long serverStatusNumber(const TestCluster& cluster, std::size_t i, const std::string& path) {
    BSONObj status;
    cluster.commandReaches(
        i, "admin", fromjson("{serverStatus: 1}"), [](const BSONObj& r) { return r.getField("ok").trueValue(); },
        &status);
    const BSONElement e = elementAtPath(status, path);
    return e.isNumber() ? e.numberLong() : -1;
}

// The dbHash digest of database db on member i; empty when not answered.
std::string databaseDigest(const TestCluster& cluster, std::size_t i, const std::string& db) {
    BSONObj reply;
    cluster.commandReaches(
        i, db, fromjson("{dbHash: 1}"), [](const BSONObj& r) { return r.getField("ok").trueValue(); }, &reply);
    return reply.getField("md5").str();
}

// Whether every member of members reports the digest of db that the first
// one does, within the limit; the digests of the last try when not.
::testing::AssertionResult digestsAgree(const TestCluster& cluster, const std::vector<std::size_t>& members,
                                        const std::string& db, std::chrono::milliseconds limit = kCatchUpWait) {
    std::string last;
    const bool agree = unittest::waitUntilPaced(
        [&] {
            last.clear();
            std::set<std::string> digests;
            for (std::size_t i : members) {
                const std::string digest = databaseDigest(cluster, i, db);
                last += " member " + std::to_string(i) + ": " + digest;
                digests.insert(digest);
            }
            return digests.size() == 1 && !digests.begin()->empty();
        },
        limit);
    if (agree)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dbHash of " << db << " differs:" << last;
}

// Switches fail point name on member i always on, or off.
::testing::AssertionResult switchFailPoint(const TestCluster& cluster, std::size_t i, const std::string& name,
                                           bool on) {
    BSONObj reply;
    const BSONObj command =
        BSONObjBuilder().append("configureFailPoint", name).append("mode", on ? "alwaysOn" : "off").obj();
    if (cluster.commandReaches(
            i, "admin", command, [](const BSONObj& r) { return r.getField("ok").trueValue(); }, &reply))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "configureFailPoint on member " << i << ": " << reply;
}

// The minValid document of member i (empty when it has none).
BSONObj minValidOf(const TestCluster& cluster, std::size_t i) {
    return cluster.connect(i)->findOne("local.replset.minvalid", Query(), nullptr, QueryOption_SlaveOk).getOwned();
}

// The time of a minValid document as one number: seconds, then increment.
unsigned long long minValidTime(const BSONObj& minValid) {
    const BSONElement ts = minValid.getField("ts");
    return ts.type() == Timestamp ? (ts.timestampMillis() / 1000) << 32 | ts.timestampIncrement() : 0;
}

// Runs command on member i once; the reply, or {exception: text}.
BSONObj replyOf(const TestCluster& cluster, std::size_t i, const BSONObj& command) {
    BSONObj reply;
    try {
        cluster.connect(i)->runCommand("admin", command, reply);
    } catch (const DBException& e) {
        reply = BSONObjBuilder().append("exception", e.toString()).obj();
    }
    return reply.getOwned();
}

// The other two members of a three-member set.
std::vector<std::size_t> othersThan(std::size_t member) {
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i != member)
            others.push_back(i);
    }
    return others;
}

// A three-member set of members with kDataSyncFlags that has elected its
// primary; each test prints how long it took in all.
class ReplicaSetDataEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<std::size_t> elected = set.startAndElect();
        ASSERT_TRUE(elected);
        primary = *elected;
        secondaries = othersThan(primary);
    }
    void TearDown() override {
        std::printf("%s took %.1f s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                    secondsSince(started));
    }

    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    InitiatedSet set{kDataSyncFlags};
    TestCluster& cluster = set.cluster;
    std::size_t primary = 0;
    std::vector<std::size_t> secondaries;
};

TEST_F(ReplicaSetDataEndToEndTest, SecondariesApplyBatchesAndHoldWhileApplyStopIsOn) {
    std::vector<long long> batchesBefore;
    std::vector<long long> opsBefore;
    for (std::size_t s : secondaries) {
        batchesBefore.push_back(serverStatusNumber(cluster, s, "metrics.repl.apply.batches.num"));
        opsBefore.push_back(serverStatusNumber(cluster, s, "metrics.repl.apply.ops"));
        ASSERT_LE(0, batchesBefore.back()) << "member " << s;
        ASSERT_LE(0, opsBefore.back()) << "member " << s;
    }

    constexpr int kInserted = 6000;
    WriteLedger ledger;
    BSONObj reply;
    {
        auto connection = cluster.connect(primary);
        ASSERT_TRUE(insertNumbered(ledger, *connection, 0, kInserted, 500, BSONObj(), &reply)) << reply;
        ASSERT_TRUE(ledger.insert(*connection, kDataSyncNs, fromjson("{_id: 'last of the first'}"), kMajority,
                                  &reply))
            << reply;
    }
    ASSERT_TRUE(digestsAgree(cluster, {0, 1, 2}, kDataSyncDb));
    for (std::size_t k = 0; k < secondaries.size(); ++k) {
        const std::size_t s = secondaries[k];
        const long long batches = serverStatusNumber(cluster, s, "metrics.repl.apply.batches.num") - batchesBefore[k];
        const long long ops = serverStatusNumber(cluster, s, "metrics.repl.apply.ops") - opsBefore[k];
        EXPECT_LE(kInserted + 1, ops) << "member " << s;
        // A batch holds at most 5001 entries.
        EXPECT_LE(2, batches) << "member " << s;
        EXPECT_LE(batches, ops) << "member " << s;
    }

    // Held, a secondary fetches the primary's writes but neither applies
    // them nor moves its minValid; the other secondary acknowledges them.
    const std::size_t held = secondaries[0];
    const std::size_t other = secondaries[1];
    ASSERT_TRUE(switchFailPoint(cluster, held, "rsSyncApplyStop", true));
    const BSONObj minValidBefore = minValidOf(cluster, held);
    ASSERT_FALSE(minValidBefore.getField("ts").eoo()) << minValidBefore;
    const long long fetchedBefore = serverStatusNumber(cluster, held, "metrics.repl.network.ops");
    const long long appliedBefore = serverStatusNumber(cluster, held, "metrics.repl.apply.ops");
    constexpr int kWhileHeld = 1000;
    WriteLedger whileHeld;
    {
        auto connection = cluster.connect(primary);
        ASSERT_TRUE(insertNumbered(whileHeld, *connection, kInserted, kWhileHeld, 250, BSONObj(), &reply)) << reply;
        ASSERT_TRUE(whileHeld.insert(*connection, kDataSyncNs, fromjson("{_id: 'last while held'}"), kMajority,
                                     &reply))
            << reply;
    }
    ASSERT_TRUE(digestsAgree(cluster, {primary, other}, kDataSyncDb));
    EXPECT_TRUE(unittest::waitUntilPaced(
        [&] {
            return serverStatusNumber(cluster, held, "metrics.repl.network.ops") >= fetchedBefore + kWhileHeld + 1;
        },
        kCatchUpWait))
        << serverStatusNumber(cluster, held, "metrics.repl.network.ops") - fetchedBefore;
    EXPECT_EQ(appliedBefore, serverStatusNumber(cluster, held, "metrics.repl.apply.ops"));
    EXPECT_TRUE(minValidOf(cluster, held).binaryEqual(minValidBefore)) << minValidOf(cluster, held);
    EXPECT_EQ(static_cast<unsigned long long>(kInserted + 1),
              cluster.connect(held)->count(kDataSyncNs, BSONObj(), QueryOption_SlaveOk));
    EXPECT_NE(databaseDigest(cluster, primary, kDataSyncDb), databaseDigest(cluster, held, kDataSyncDb));

    ASSERT_TRUE(switchFailPoint(cluster, held, "rsSyncApplyStop", false));
    EXPECT_TRUE(digestsAgree(cluster, {0, 1, 2}, kDataSyncDb));
    const BSONObj minValidAfter = minValidOf(cluster, held);
    EXPECT_LT(minValidTime(minValidBefore), minValidTime(minValidAfter)) << minValidAfter;
    EXPECT_LE(appliedBefore + kWhileHeld + 1, serverStatusNumber(cluster, held, "metrics.repl.apply.ops"));
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        EXPECT_TRUE(ledger.heldBy(*cluster.connect(i), QueryOption_SlaveOk));
        EXPECT_TRUE(whileHeld.heldBy(*cluster.connect(i), QueryOption_SlaveOk));
    }
}

// The documents the initial-sync test writes before the new member joins;
// TELVO_INITIAL_SYNC_DOCS sets another number (100000 take about 65 s in
// all, 22 s of them the initial sync).
int initialSyncDocumentCount() {
    const char* const text = std::getenv("TELVO_INITIAL_SYNC_DOCS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 20000;
}

TEST_F(ReplicaSetDataEndToEndTest, AMemberAddedByReconfigurationCopiesTheDataWhileWritesGoOn) {
    const int documents = initialSyncDocumentCount();
    WriteLedger ledger;
    BSONObj reply;
    {
        auto connection = cluster.connect(primary);
        ASSERT_TRUE(connection->ensureIndex(kDataSyncNs, fromjson("{x: 1}")));
        ASSERT_TRUE(insertNumbered(ledger, *connection, 0, documents, 1000, BSONObj(), &reply)) << reply;
        ASSERT_TRUE(
            ledger.insert(*connection, kDataSyncNs, fromjson("{_id: 'before the new member'}"), kMajority, &reply))
            << reply;
    }
    const double filledAt = secondsSince(started);

    const std::size_t added = cluster.add(memberFlags(kSetName, kDataSyncFlags));
    ASSERT_TRUE(cluster.allListening()) << cluster.member(added).log();
    BSONObjBuilder config;
    config.append("_id", kSetName);
    config.append("version", 2);
    BSONArrayBuilder members(config.subarrayStart("members"));
    for (const BSONElement& member : set.config.getField("members").Array())
        members.append(member.Obj());
    members.append(BSONObjBuilder().append("_id", static_cast<int>(added)).append("host", cluster.host(added)).obj());
    members.done();
    // The reconfiguration closes the primary's connections, its own too.
    replyOf(cluster, primary, BSONObjBuilder().append("replSetReconfig", config.obj()).obj());
    ASSERT_TRUE(cluster.commandReaches(
        primary, "admin", fromjson("{isMaster: 1}"),
        [](const BSONObj& r) { return r.getField("setVersion").numberInt() == 2 && r.getField("ismaster").trueValue(); },
        &reply, kElectionWait))
        << reply;

    // A client writes on its own thread, with a ledger of its own, until
    // the new member is SECONDARY; each try writes a document of its own
    // (one whose acknowledgement was lost may still have written). The
    // writes are paced, a few hundred a second, so that the ledger stays
    // quick to check.
    std::atomic<bool> writing{true};
    WriteLedger duringSync;
    std::thread writer([&cluster = cluster, &writing, &duringSync, at = primary] {
        int next = 0;
        std::unique_ptr<DBClientConnection> connection;
        while (writing.load()) {
            if (!connection)
                connection = cluster.connect(at);
            const BSONObj doc = BSONObjBuilder().append("_id", "during sync " + std::to_string(next++)).obj();
            if (!duringSync.insert(*connection, kDataSyncNs, doc))
                connection.reset();
            std::this_thread::sleep_for(2ms);
        }
    });
    const bool secondary = static_cast<bool>(rejoinsAsSecondary(cluster, added, 5 * kElectionWait));
    writing.store(false);
    writer.join();
    const double syncedAt = secondsSince(started);
    ASSERT_TRUE(secondary) << statusOf(cluster, added) << cluster.member(added).log();
    EXPECT_LT(0u, duringSync.size());

    {
        auto connection = cluster.connect(primary);
        ASSERT_TRUE(ledger.insert(*connection, kDataSyncNs, fromjson("{_id: 'after the sync'}"), kMajority, &reply))
            << reply;
    }
    EXPECT_TRUE(digestsAgree(cluster, {primary, added}, kDataSyncDb));
    const BSONObj index = cluster.connect(added)->findOne("test.system.indexes", Query(fromjson("{name: 'x_1'}")), nullptr,
                                                          QueryOption_SlaveOk);
    EXPECT_TRUE(index.getField("key").Obj().binaryEqual(fromjson("{x: 1}"))) << index;
    // The writes are checked where they matter, on the primary and the copy.
    for (std::size_t i : {primary, added}) {
        EXPECT_TRUE(unittest::heldOnceApplied(cluster, i, ledger));
        EXPECT_TRUE(unittest::heldOnceApplied(cluster, i, duringSync));
    }
    std::printf("%d documents written by %.1f s, initial sync done %.1f s later (%zu writes during it)\n", documents,
                filledAt, syncedAt - filledAt, duringSync.size());
}

// Whether the replSetGetStatus of member i names target as its sync
// source within the limit.
::testing::AssertionResult syncsFrom(const TestCluster& cluster, std::size_t i, const std::string& target) {
    BSONObj status;
    if (cluster.commandReaches(
            i, "admin", fromjson("{replSetGetStatus: 1}"),
            [&](const BSONObj& r) { return r.getField("syncingTo").str() == target; }, &status, kCatchUpWait))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "member " << i << " does not sync from " << target << ": " << status;
}

struct SyncFromRefusal {
    const char* what;
    bool onPrimary;     // asked of the primary, else of the chained secondary
    const char* host;   // "<self>" stands for the asked member's own host
    const char* errmsg;
};

TEST_F(ReplicaSetDataEndToEndTest, ASecondarySyncsFromAnotherOnRequestAndAWriteReachesThreeMembers) {
    // Each secondary has chosen a source once it has applied a write.
    {
        WriteLedger first;
        BSONObj reply;
        ASSERT_TRUE(first.insert(*cluster.connect(primary), kDataSyncNs, fromjson("{_id: 'first'}"),
                                 fromjson("{w: 3, wtimeout: 60000}"), &reply))
            << reply;
    }
    const std::size_t chained = secondaries[0];
    const std::size_t middle = secondaries[1];

    const SyncFromRefusal refusals[] = {
        {"itself", false, "<self>", "I cannot sync from myself"},
        {"a host outside the set", false, "127.0.0.1:1", "could not find member in replica set"},
        {"no host at all", false, "", "could not find member in replica set"},
        {"a primary", true, "<self>", "primaries don't sync"},
    };
    for (const SyncFromRefusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        const std::size_t asked = refusal.onPrimary ? primary : chained;
        const std::string host = std::string(refusal.host) == "<self>" ? cluster.host(asked) : refusal.host;
        const BSONObj reply = replyOf(cluster, asked, BSONObjBuilder().append("replSetSyncFrom", host).obj());
        EXPECT_FALSE(reply.getField("ok").trueValue()) << reply;
        EXPECT_EQ(refusal.errmsg, reply.getField("errmsg").str()) << reply;
    }

    const BSONObj accepted =
        replyOf(cluster, chained, BSONObjBuilder().append("replSetSyncFrom", cluster.host(middle)).obj());
    ASSERT_TRUE(accepted.getField("ok").trueValue()) << accepted;
    EXPECT_EQ(cluster.host(middle), accepted.getField("syncFromRequested").str()) << accepted;
    // The source it fetched from until then: a member it saw primary or
    // secondary.
    const std::string previous = accepted.getField("prevSyncTarget").str();
    EXPECT_TRUE(previous == cluster.host(primary) || previous == cluster.host(middle)) << accepted;
    ASSERT_TRUE(syncsFrom(cluster, chained, cluster.host(middle)));

    WriteLedger ledger;
    BSONObj reply;
    {
        auto connection = cluster.connect(primary);
        ASSERT_TRUE(ledger.insert(*connection, kDataSyncNs, fromjson("{_id: 'to three members'}"),
                                  fromjson("{w: 3, wtimeout: 60000}"), &reply))
            << reply << statusOf(cluster, chained);
    }
    std::set<std::string> writtenTo;
    for (const BSONElement& member : reply.getField("writtenTo").Array())
        writtenTo.insert(member.Obj().getField("host").str());
    EXPECT_EQ((std::set<std::string>{cluster.host(0), cluster.host(1), cluster.host(2)}), writtenTo) << reply;
    EXPECT_TRUE(syncsFrom(cluster, chained, cluster.host(middle)));
    for (std::size_t i = 0; i < cluster.size(); ++i)
        EXPECT_TRUE(ledger.heldBy(*cluster.connect(i), QueryOption_SlaveOk)) << "member " << i;
}

// The rollback files of the member with data directory dbpath.
std::vector<std::filesystem::path> rollbackFilesIn(const std::filesystem::path& dbpath) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dbpath / "rollback", ec))
        files.push_back(entry.path());
    return files;
}

// The documents a rollback file holds back to back; a document that does
// not fit what is left fails the test.
std::vector<BSONObj> documentsOfFile(const std::filesystem::path& path) {
    const std::string bytes = unittest::fileBytes(path);
    std::vector<BSONObj> docs;
    for (std::size_t at = 0; at < bytes.size();) {
        int size = 0;
        if (bytes.size() - at >= sizeof size)
            std::memcpy(&size, bytes.data() + at, sizeof size);
        if (size < 5 || static_cast<std::size_t>(size) > bytes.size() - at) {
            ADD_FAILURE() << path << ": a document of " << size << " bytes at " << at << " of " << bytes.size();
            break;
        }
        docs.push_back(BSONObj(bytes.data() + at).getOwned());
        at += static_cast<std::size_t>(size);
    }
    return docs;
}

// Whether member i holds no document in kDataSyncNs with the _id of doc.
bool lacksDocumentLike(const TestCluster& cluster, std::size_t i, const BSONObj& doc) {
    const BSONObj byId = BSONObjBuilder().append(doc.getField("_id")).obj();
    return cluster.connect(i)->findOne(kDataSyncNs, Query(byId), nullptr, QueryOption_SlaveOk).isEmpty();
}

// The rollback id of member i; nothing when it does not answer.
std::optional<int> rollbackIdOf(const TestCluster& cluster, std::size_t i) {
    BSONObj reply;
    if (!cluster.commandReaches(
            i, "admin", fromjson("{replSetGetRBID: 1}"), [](const BSONObj& r) { return r.getField("ok").trueValue(); },
            &reply, kCatchUpWait))
        return std::nullopt;
    return reply.getField("rbid").numberInt();
}

TEST_F(ReplicaSetDataEndToEndTest, AKilledPrimaryRollsBackItsUnreplicatedWritesWhenItReturns) {
    WriteLedger ledger;
    BSONObj reply;
    {
        auto connection = cluster.connect(primary);
        ASSERT_TRUE(ledger.insert(*connection, kDataSyncNs, fromjson("{_id: 'common'}"), kMajority, &reply))
            << reply;
    }

    // The fetchers hold before they choose their next source; a request to
    // sync from the primary ends each one's pass over it, and the next
    // pass, on a reader of its own, holds.
    for (std::size_t s : secondaries) {
        ASSERT_TRUE(switchFailPoint(cluster, s, "rsBgSyncProduce", true));
        const long long readersBefore = serverStatusNumber(cluster, s, "metrics.repl.network.readersCreated");
        const BSONObj accepted =
            replyOf(cluster, s, BSONObjBuilder().append("replSetSyncFrom", cluster.host(primary)).obj());
        ASSERT_TRUE(accepted.getField("ok").trueValue()) << accepted;
        ASSERT_TRUE(unittest::waitUntilPaced(
            [&] {
                return serverStatusNumber(cluster, s, "metrics.repl.network.readersCreated") > readersBefore;
            },
            kCatchUpWait))
            << "member " << s << " kept its reader";
    }
    std::vector<long long> fetchedBefore;
    for (std::size_t s : secondaries)
        fetchedBefore.push_back(serverStatusNumber(cluster, s, "metrics.repl.network.ops"));

    // Journaled on the primary alone: acknowledged, and rolled back later.
    const std::vector<BSONObj> unreplicated = {fromjson("{_id: 'lost 1', n: 1}"), fromjson("{_id: 'lost 2', n: 2}"),
                                               fromjson("{_id: 'lost 3', n: 3}")};
    WriteLedger rolledBack;
    {
        auto connection = cluster.connect(primary);
        for (const BSONObj& doc : unreplicated)
            ASSERT_TRUE(rolledBack.insert(*connection, kDataSyncNs, doc, unittest::kJournaled, &reply)) << reply;
    }
    ASSERT_EQ(unittest::kKilledServerExitCode, cluster.kill(primary));
    for (std::size_t k = 0; k < secondaries.size(); ++k) {
        EXPECT_EQ(fetchedBefore[k], serverStatusNumber(cluster, secondaries[k], "metrics.repl.network.ops"))
            << "member " << secondaries[k] << " fetched while held";
        for (const BSONObj& doc : unreplicated)
            EXPECT_TRUE(lacksDocumentLike(cluster, secondaries[k], doc)) << "member " << secondaries[k] << ": " << doc;
    }

    for (std::size_t s : secondaries)
        ASSERT_TRUE(switchFailPoint(cluster, s, "rsBgSyncProduce", false));
    const std::optional<std::size_t> successor = settledPrimary(cluster, kElectionWait, {primary});
    ASSERT_TRUE(successor) << statusOf(cluster, secondaries[0]) << cluster.member(secondaries[0]).log();
    {
        auto connection = cluster.connect(*successor);
        ASSERT_TRUE(ledger.insert(*connection, kDataSyncNs, fromjson("{_id: 'after the failover'}"), kMajority,
                                  &reply))
            << reply;
    }

    // The others are stopped while the old primary starts, so that its
    // rollback id is read before it can find a source to roll back
    // against.
    for (std::size_t s : secondaries)
        ASSERT_TRUE(cluster.stop(s));
    ASSERT_TRUE(cluster.restart(primary)) << cluster.member(primary).log();
    const std::optional<int> rbidBefore = rollbackIdOf(cluster, primary);
    for (std::size_t s : secondaries)
        ASSERT_TRUE(cluster.resume(s));
    ASSERT_TRUE(rbidBefore) << cluster.member(primary).log();

    EXPECT_TRUE(unittest::waitUntilPaced(
        [&] { return cluster.member(primary).log().find("replSet rollback done") != std::string::npos; },
        kElectionWait))
        << cluster.member(primary).log();
    ASSERT_TRUE(rejoinsAsSecondary(cluster, primary));
    // A rollback whose fix-up returned raises the id by two.
    EXPECT_EQ(*rbidBefore + 2, rollbackIdOf(cluster, primary));

    const std::vector<std::filesystem::path> files = rollbackFilesIn(cluster.dbpath(primary));
    ASSERT_EQ(1u, files.size()) << cluster.member(primary).log();
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(test\.c\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.0\.bson)")))
        << files[0];
    std::set<std::string> saved;
    for (const BSONObj& doc : documentsOfFile(files[0]))
        saved.insert(doc.toString());
    std::set<std::string> lost;
    for (const BSONObj& doc : unreplicated) {
        lost.insert(doc.toString());
        EXPECT_TRUE(lacksDocumentLike(cluster, primary, doc)) << doc;
    }
    EXPECT_EQ(lost, saved);
    EXPECT_EQ(unreplicated.size(), rolledBack.size());

    const std::optional<std::size_t> settled = settledPrimary(cluster, kElectionWait);
    ASSERT_TRUE(settled) << statusOf(cluster, primary);
    EXPECT_TRUE(digestsAgree(cluster, {0, 1, 2}, kDataSyncDb));
    for (std::size_t i = 0; i < cluster.size(); ++i)
        EXPECT_TRUE(unittest::heldOnceApplied(cluster, i, ledger));
}

}  // namespace
}  // namespace telvo
