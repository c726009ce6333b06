// Rounds of faults on a three-member replica set of telvo_test_server
// children while two writers insert, one with a majority's acknowledgement
// and one with the primary's: each round SIGKILLs, at a moment drawn from a
// fixed seed, the primary (in some rounds after both secondaries were
// stopped, so that its last inserts are on it alone), or a secondary, or a
// secondary whose data directory was wiped, again while it makes its
// initial sync; then it restarts the killed member, which may roll back. At
// the end every insert a majority acknowledged is on the last primary, every
// insert the primary alone acknowledged is there or in a member's rollback
// file, and the members' dbHash agree.
//
// The number of rounds is TELVO_FAULT_ROUNDS (default 2; a round takes about
// half a minute, mostly the election after a killed primary).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/platform/thread.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/file_bytes.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using unittest::TestCluster;
using unittest::WriteLedger;

constexpr const char* kFaultRoundSet = "faultrs";
constexpr const char* kFaultRoundNs = "test.rounds";
constexpr std::uint32_t kFaultRoundSeed = 20261217;
// Member states as replSetGetStatus reports them.
constexpr int kFaultRoundPrimaryState = 1;
constexpr int kFaultRoundSecondaryState = 2;
constexpr int kFaultRoundInitialSyncState = 5;
// An election, a rollback or an initial sync ends well within this.
constexpr std::chrono::milliseconds kFaultRoundWait = 120s;

// Inserts acknowledged by a majority, each on a journal; and by the primary
// alone, on its journal, so that only a rollback may take them away.
const BSONObj kFaultRoundMajority = fromjson("{w: 'majority', j: true, wtimeout: 60000}");
const BSONObj kFaultRoundPrimaryOnly = fromjson("{w: 1, j: true}");

// The oplog holds every insert of a long run, so that a member killed for a
// round never falls off its sync source's oplog.
std::vector<std::string> faultRoundFlags(const std::string& replSet) {
    return {"--replSet", replSet, "--oplogSize", "16", "--noscripting"};
}

int faultRoundCount() {
    const char* text = std::getenv("TELVO_FAULT_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 2;
}

// The state member i reports of itself; -1 when it does not answer.
int faultRoundStateOf(const TestCluster& cluster, std::size_t i) {
    BSONObj status;
    const auto answered = [](const BSONObj& r) { return r.getField("ok").trueValue(); };
    if (!cluster.commandReaches(i, "admin", fromjson("{replSetGetStatus: 1}"), answered, &status, 2s))
        return -1;
    return status.getField("myState").numberInt();
}

// The one member reporting PRIMARY once every other member but skipped
// reports SECONDARY, within the limit.
std::optional<std::size_t> faultRoundPrimary(const TestCluster& cluster,
                                             std::optional<std::size_t> skipped = std::nullopt) {
    std::optional<std::size_t> primary;
    unittest::waitUntilPaced(
        [&] {
            primary.reset();
            for (std::size_t i = 0; i < cluster.size(); ++i) {
                if (skipped == i)
                    continue;
                const int state = faultRoundStateOf(cluster, i);
                if (state == kFaultRoundPrimaryState && !primary)
                    primary = i;
                else if (state != kFaultRoundSecondaryState)
                    return false;
            }
            return primary.has_value();
        },
        kFaultRoundWait);
    return primary;
}

::testing::AssertionResult faultRoundReachesState(TestCluster& cluster, std::size_t i, int state) {
    if (unittest::waitUntilPaced([&] { return faultRoundStateOf(cluster, i) == state; }, kFaultRoundWait))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "member " << i << " is in state " << faultRoundStateOf(cluster, i)
                                         << ", not " << state << "\n"
                                         << cluster.member(i).log();
}

// Inserts documents into kFaultRoundNs on a thread of its own, through
// whichever member answers isMaster as the primary, until stopped: each of
// an _id of its own (firstId, then every second one), each acknowledged by a
// majority or by the primary alone. The ledger belongs to the thread until
// stop has joined it.
class FaultRoundWriter {
public:
    FaultRoundWriter(std::vector<int> ports, bool byMajority, int firstId)
        : _ports(std::move(ports)), _byMajority(byMajority), _firstId(firstId) {
        _thread = platform::startThread([this] { run(); });
    }
    FaultRoundWriter(const FaultRoundWriter&) = delete;
    FaultRoundWriter& operator=(const FaultRoundWriter&) = delete;
    ~FaultRoundWriter() {
        stop();
    }

    void stop() {
        _stopping = true;
        if (_thread.joinable())
            _thread.join();
    }
    // Inserts acknowledged so far, and the _id of the last; safe from any
    // thread.
    int acknowledged() const {
        return _acknowledged.load();
    }
    int lastAcknowledgedId() const {
        return _lastAcknowledgedId.load();
    }
    // After stop.
    const WriteLedger& ledger() const {
        return _ledger;
    }
    const std::vector<BSONObj>& acknowledgedDocs() const {
        return _acknowledgedDocs;
    }

private:
    std::unique_ptr<DBClientConnection> connectToPrimary() const {
        for (int port : _ports) {
            auto connection = std::make_unique<DBClientConnection>(false, nullptr, 90.0);
            std::string errmsg;
            try {
                BSONObj isMaster;
                if (connection->connect(HostAndPort("127.0.0.1", port), errmsg) &&
                    connection->runCommand("admin", fromjson("{isMaster: 1}"), isMaster) &&
                    isMaster.getField("ismaster").trueValue())
                    return connection;
            } catch (const DBException&) {
            }
        }
        return nullptr;
    }

    void run() {
        std::unique_ptr<DBClientConnection> connection;
        for (int id = _firstId; !_stopping;) {
            if (!connection)
                connection = connectToPrimary();
            if (!connection) {
                // No primary yet: the set is electing one.
                unittest::waitUntil([&] { return _stopping.load(); }, 250ms);
                continue;
            }
            const BSONObj doc = BSONObjBuilder().append("_id", id).append("byMajority", _byMajority).obj();
            id += 2;
            if (_ledger.insert(*connection, kFaultRoundNs, doc,
                               _byMajority ? kFaultRoundMajority : kFaultRoundPrimaryOnly)) {
                _acknowledgedDocs.push_back(doc);
                _lastAcknowledgedId = id - 2;
                ++_acknowledged;
            } else {
                // A killed or stepped-down primary: look for the new one.
                connection.reset();
            }
        }
    }

    const std::vector<int> _ports;
    const bool _byMajority;
    const int _firstId;
    WriteLedger _ledger;
    std::vector<BSONObj> _acknowledgedDocs;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _acknowledged{0};
    std::atomic<int> _lastAcknowledgedId{-1};
    platform::Thread _thread;
};

// Whether member i holds the insert of _id in kFaultRoundNs within the
// limit. A restarted member may report SECONDARY before it finds that its
// oplog left its sync source's and rolls back; an insert made after its
// restart is on it only once the rollback is done.
::testing::AssertionResult faultRoundHolds(const TestCluster& cluster, std::size_t i, int id) {
    if (unittest::waitUntilPaced(
            [&] {
                try {
                    return !cluster.connect(i)
                                ->findOne(kFaultRoundNs, Query(BSONObjBuilder().append("_id", id).obj()), nullptr,
                                          QueryOption_SlaveOk)
                                .isEmpty();
                } catch (const DBException&) {
                    return false;
                }
            },
            kFaultRoundWait))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "member " << i << " lacks the insert of _id " << id;
}

// Every document of the rollback files under dbpath's "rollback" folder,
// each a sequence of BSON documents, by _id; a file that is not such a
// sequence fails the test.
void readRollbackFiles(const std::filesystem::path& dbpath, std::multimap<int, BSONObj>* byId) {
    const std::filesystem::path folder = dbpath / "rollback";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".bson")
            continue;
        const std::string bytes = unittest::fileBytes(entry.path());
        for (std::size_t at = 0; at < bytes.size();) {
            std::int32_t length = 0;
            if (bytes.size() - at >= sizeof(length))
                std::memcpy(&length, bytes.data() + at, sizeof(length));
            if (length < 5 || static_cast<std::size_t>(length) > bytes.size() - at || bytes[at + length - 1] != 0) {
                ADD_FAILURE() << entry.path() << ": no whole document at byte " << at;
                break;
            }
            const BSONObj doc = BSONObj(bytes.data() + at).getOwned();
            byId->emplace(doc.getField("_id").numberInt(), doc);
            at += static_cast<std::size_t>(length);
        }
    }
}

// Deletes what member i keeps in its data directory but its rollback files,
// so that it starts again as a new member would.
void wipeAllButRollbackFiles(const std::filesystem::path& dbpath) {
    for (const auto& entry : std::filesystem::directory_iterator(dbpath)) {
        if (entry.path().filename() != "rollback")
            std::filesystem::remove_all(entry.path());
    }
}

std::string faultRoundHashOf(const TestCluster& cluster, std::size_t i) {
    BSONObj hash;
    cluster.commandReaches(
        i, "test", fromjson("{dbHash: 1}"), [](const BSONObj& r) { return r.getField("ok").trueValue(); }, &hash);
    return hash.getField("md5").str();
}

// The rounds, in this order, over and over: the primary killed while both
// secondaries are stopped (its inserts since are on it alone, and roll back
// when it rejoins), a secondary killed, wiped and killed again in its
// initial sync, the primary killed, a secondary killed.
enum class FaultRoundKind { kCutOffPrimary, kSecondaryInInitialSync, kPrimary, kSecondary };

// By FaultRoundKind.
constexpr const char* kFaultRoundKindNames[] = {"primary cut off from its secondaries", "secondary in initial sync",
                                                "primary", "secondary"};

TEST(ReplicaSetFaultRoundsTest, AcknowledgedInsertsSurviveKilledPrimariesAndSecondaries) {
    const int rounds = faultRoundCount();
    std::printf("fault rounds: %d, seed %u\n", rounds, kFaultRoundSeed);
    std::mt19937 random(kFaultRoundSeed);
    const auto startedAt = std::chrono::steady_clock::now();

    // Members 1 and 2 know member 0 as their seed; the set is initiated on
    // member 0 once it reaches them.
    TestCluster cluster(1, faultRoundFlags(kFaultRoundSet));
    for (int seeded = 0; seeded < 2; ++seeded)
        cluster.add(faultRoundFlags(std::string(kFaultRoundSet) + "/" + cluster.host(0)));
    ASSERT_TRUE(cluster.allListening()) << cluster.member(0).log();
    BSONObj reply;
    cluster.commandReaches(
        0, "admin", BSONObjBuilder().append("replSetInitiate", cluster.replicaSetConfig(kFaultRoundSet)).obj(),
        [](const BSONObj& r) {
            return r.getField("errmsg").str() != "all members and seeds must be reachable to initiate set";
        },
        &reply, kFaultRoundWait);
    ASSERT_TRUE(reply.getField("ok").trueValue()) << reply << cluster.member(0).log();
    ASSERT_TRUE(faultRoundPrimary(cluster)) << cluster.member(0).log();

    const std::vector<int> ports = {cluster.port(0), cluster.port(1), cluster.port(2)};
    FaultRoundWriter majorityWriter(ports, true, 0);
    FaultRoundWriter primaryOnlyWriter(ports, false, 1);
    // Whether the writers have had this many more inserts acknowledged
    // within the limit: the moment of a round's kill.
    const auto insertsGoOn = [&](FaultRoundWriter& writer, int more) {
        const int target = writer.acknowledged() + more;
        return unittest::waitUntil([&] { return writer.acknowledged() >= target; }, kFaultRoundWait);
    };
    for (int round = 0; round < rounds; ++round) {
        const FaultRoundKind kind = static_cast<FaultRoundKind>(round % 4);
        const bool primaryRound = kind == FaultRoundKind::kCutOffPrimary || kind == FaultRoundKind::kPrimary;
        const std::optional<std::size_t> primary = faultRoundPrimary(cluster);
        ASSERT_TRUE(primary) << "round " << round;
        const std::size_t secondary = (*primary + 1 + random() % 2) % cluster.size();
        const std::size_t victim = primaryRound ? *primary : secondary;
        const int moreInserts = 2 + static_cast<int>(random() % 20);
        ASSERT_TRUE(insertsGoOn(majorityWriter, 1)) << "round " << round;
        std::vector<std::size_t> stopped;
        if (kind == FaultRoundKind::kCutOffPrimary) {
            for (std::size_t i = 0; i < cluster.size(); ++i) {
                if (i != *primary && cluster.stop(i))
                    stopped.push_back(i);
            }
        }
        ASSERT_TRUE(insertsGoOn(primaryOnlyWriter, moreInserts)) << "round " << round;
        std::printf("round %d: killing member %zu (%s) after %d more inserts\n", round, victim,
                    kFaultRoundKindNames[static_cast<int>(kind)], moreInserts);
        std::fflush(stdout);
        EXPECT_EQ(unittest::kKilledServerExitCode, cluster.kill(victim));
        for (std::size_t i : stopped)
            EXPECT_TRUE(cluster.resume(i));

        if (primaryRound) {
            ASSERT_TRUE(faultRoundPrimary(cluster, victim)) << "round " << round << cluster.member(*primary).log();
        } else if (kind == FaultRoundKind::kSecondaryInInitialSync) {
            wipeAllButRollbackFiles(cluster.dbpath(victim));
            ASSERT_TRUE(cluster.restart(victim)) << cluster.member(victim).log();
            // A small set may be copied before the state is seen: the member
            // is then killed as a synced secondary.
            int state = -1;
            ASSERT_TRUE(unittest::waitUntilPaced(
                [&] {
                    state = faultRoundStateOf(cluster, victim);
                    return state == kFaultRoundInitialSyncState || state == kFaultRoundSecondaryState;
                },
                kFaultRoundWait))
                << "round " << round << ": state " << state << cluster.member(victim).log();
            std::printf("round %d: killing member %zu again in state %d\n", round, victim, state);
            EXPECT_EQ(unittest::kKilledServerExitCode, cluster.kill(victim));
        }
        ASSERT_TRUE(cluster.restart(victim)) << cluster.member(victim).log();
        ASSERT_TRUE(faultRoundReachesState(cluster, victim, kFaultRoundSecondaryState)) << "round " << round;
        ASSERT_TRUE(insertsGoOn(majorityWriter, 1)) << "round " << round;
        ASSERT_TRUE(faultRoundHolds(cluster, victim, majorityWriter.lastAcknowledgedId()))
            << "round " << round << cluster.member(victim).log();
    }
    // Inserts of both kinds on the set as it stands at the end.
    EXPECT_TRUE(insertsGoOn(majorityWriter, 5));
    EXPECT_TRUE(insertsGoOn(primaryOnlyWriter, 5));
    majorityWriter.stop();
    primaryOnlyWriter.stop();

    const std::optional<std::size_t> primary = faultRoundPrimary(cluster);
    ASSERT_TRUE(primary);
    // The secondaries catch up with the primary's last insert, each rolled back
    // where it left the primary's oplog.
    std::string hashes;
    EXPECT_TRUE(unittest::waitUntilPaced(
        [&] {
            hashes.clear();
            const std::string primaryHash = faultRoundHashOf(cluster, *primary);
            bool agree = !primaryHash.empty();
            for (std::size_t i = 0; i < cluster.size(); ++i) {
                const std::string hash = faultRoundHashOf(cluster, i);
                hashes += " " + hash;
                agree = agree && hash == primaryHash;
            }
            return agree;
        },
        kFaultRoundWait))
        << "the members' dbHash:" << hashes;

    auto connection = cluster.connect(*primary);
    EXPECT_TRUE(majorityWriter.ledger().heldBy(*connection));

    std::multimap<int, BSONObj> rolledBack;
    for (std::size_t i = 0; i < cluster.size(); ++i)
        readRollbackFiles(cluster.dbpath(i), &rolledBack);
    std::size_t rolledBackInserts = 0;
    for (const BSONObj& doc : primaryOnlyWriter.acknowledgedDocs()) {
        BSONObjBuilder byId;
        byId.append(doc.getField("_id"));
        const BSONObj found = connection->findOne(kFaultRoundNs, Query(byId.obj()));
        if (!found.isEmpty()) {
            EXPECT_TRUE(found.binaryEqual(doc)) << found << " instead of " << doc;
            continue;
        }
        bool inRollbackFile = false;
        const auto [first, last] = rolledBack.equal_range(doc.getField("_id").numberInt());
        for (auto it = first; it != last; ++it)
            inRollbackFile = inRollbackFile || it->second.binaryEqual(doc);
        EXPECT_TRUE(inRollbackFile) << "acknowledged by a primary, then neither on the set nor rolled back: " << doc;
        ++rolledBackInserts;
    }

    const auto tookSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt).count();
    std::printf("%d rounds in %lld s: %zu inserts by a majority, %zu by the primary alone, %zu of them rolled back\n",
                rounds, static_cast<long long>(tookSeconds), majorityWriter.ledger().size(),
                primaryOnlyWriter.acknowledgedDocs().size(), rolledBackInserts);
}

}  // namespace
}  // namespace telvo
