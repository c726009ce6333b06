// Rounds of faults on a three-member replica set of telvo_test_server
// children while two writers insert, one with a majority's acknowledgement
// and one with the primary's: each round SIGKILLs, at a moment drawn from a
// fixed seed, the primary (in some rounds after both secondaries were
// stopped, so that its last inserts are on it alone), or a secondary, or a
// secondary whose data directory was wiped, again while it makes its
// initial sync; then it restarts the killed member, which may roll back. At
// the end every insert a majority acknowledged is on the last primary, every
// insert the primary alone acknowledged is there or in a member's rollback
// file, and the members' dbHash agree. A second test runs the members each
// under a user id of its own, so that packets between them can be dropped,
// and makes the primary stop being heard from instead: paused, cut off, or
// both in turn, as described at the test.
//
// The number of rounds is TELVO_FAULT_ROUNDS (default 2 for the kills, 3
// for the pauses and cuts; a round takes about half a minute, mostly the
// election after the primary went).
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
#include "telvo/tools/packet_drop_partition_test_support.h"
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
// A primary that can no longer reach the other members notices once a
// round of heartbeats to each has failed: mostly one time-out of 10
// seconds, but a round that must connect again waits up to 5 seconds for
// each connect and may try twice, and rounds of two members' polls need not
// fail together; seen here up to about 33 seconds.
constexpr std::chrono::milliseconds kFaultRoundIsolatedPrimaryWait = 60s;

// Inserts acknowledged by a majority, each on a journal; and by the primary
// alone, on its journal, so that only a rollback may take them away.
const BSONObj kFaultRoundMajority = fromjson("{w: 'majority', j: true, wtimeout: 60000}");
const BSONObj kFaultRoundPrimaryOnly = fromjson("{w: 1, j: true}");

// The oplog holds every insert of a long run, so that a member killed for a
// round never falls off its sync source's oplog.
std::vector<std::string> faultRoundFlags(const std::string& replSet) {
    return {"--replSet", replSet, "--oplogSize", "16", "--noscripting"};
}

int faultRoundCount(int byDefault = 2) {
    const char* text = std::getenv("TELVO_FAULT_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : byDefault;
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

// Starts the three members of the set in cluster (empty), each through its
// launcher when launchers are given, and initiates the set: members 1 and
// 2 know member 0 as their seed; the set is initiated on member 0 once it
// reaches them. Whether the set has elected a primary.
::testing::AssertionResult startFaultRoundSet(TestCluster& cluster,
                                              const std::vector<std::vector<std::string>>& launchers = {}) {
    const auto launcher = [&](std::size_t i) {
        return launchers.empty() ? std::vector<std::string>() : launchers.at(i);
    };
    cluster.add(faultRoundFlags(kFaultRoundSet), launcher(0));
    for (std::size_t seeded = 1; seeded < 3; ++seeded)
        cluster.add(faultRoundFlags(std::string(kFaultRoundSet) + "/" + cluster.host(0)), launcher(seeded));
    if (!cluster.allListening())
        return ::testing::AssertionFailure() << "not every member listens\n" << cluster.member(0).log();
    BSONObj reply;
    cluster.commandReaches(
        0, "admin", BSONObjBuilder().append("replSetInitiate", cluster.replicaSetConfig(kFaultRoundSet)).obj(),
        [](const BSONObj& r) {
            return r.getField("errmsg").str() != "all members and seeds must be reachable to initiate set";
        },
        &reply, kFaultRoundWait);
    if (!reply.getField("ok").trueValue())
        return ::testing::AssertionFailure() << reply << cluster.member(0).log();
    if (!faultRoundPrimary(cluster))
        return ::testing::AssertionFailure() << "no primary elected\n" << cluster.member(0).log();
    return ::testing::AssertionSuccess();
}

// Whether the writer has had this many more inserts acknowledged within
// the limit.
bool faultRoundInsertsGoOn(FaultRoundWriter& writer, int more) {
    const int target = writer.acknowledged() + more;
    return unittest::waitUntil([&] { return writer.acknowledged() >= target; }, kFaultRoundWait);
}

// Stops both writers once each has had five more inserts acknowledged by
// the set as it stands at the end, then checks the set: the members' dbHash
// agree once the secondaries caught up with the primary (each rolled back
// where it left the primary's oplog), every insert a majority acknowledged
// is on the primary, and every insert the primary alone acknowledged is on
// it or in a member's rollback file. The number of the latter in rollback
// files goes to *rolledBackInserts.
void checkFaultRoundLedgers(TestCluster& cluster, FaultRoundWriter& majorityWriter,
                            FaultRoundWriter& primaryOnlyWriter, std::size_t* rolledBackInserts) {
    EXPECT_TRUE(faultRoundInsertsGoOn(majorityWriter, 5));
    EXPECT_TRUE(faultRoundInsertsGoOn(primaryOnlyWriter, 5));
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
    *rolledBackInserts = 0;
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
        ++*rolledBackInserts;
    }

}

TEST(ReplicaSetFaultRoundsTest, AcknowledgedInsertsSurviveKilledPrimariesAndSecondaries) {
    const int rounds = faultRoundCount();
    std::printf("fault rounds: %d, seed %u\n", rounds, kFaultRoundSeed);
    std::mt19937 random(kFaultRoundSeed);
    const auto startedAt = std::chrono::steady_clock::now();

    TestCluster cluster(0);
    ASSERT_TRUE(startFaultRoundSet(cluster));

    const std::vector<int> ports = {cluster.port(0), cluster.port(1), cluster.port(2)};
    FaultRoundWriter majorityWriter(ports, true, 0);
    FaultRoundWriter primaryOnlyWriter(ports, false, 1);
    // The moment of a round's kill.
    const auto insertsGoOn = faultRoundInsertsGoOn;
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
    std::size_t rolledBackInserts = 0;
    checkFaultRoundLedgers(cluster, majorityWriter, primaryOnlyWriter, &rolledBackInserts);

    const auto tookSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt).count();
    std::printf("%d rounds in %lld s: %zu inserts by a majority, %zu by the primary alone, %zu of them rolled back\n",
                rounds, static_cast<long long>(tookSeconds), majorityWriter.ledger().size(),
                primaryOnlyWriter.acknowledgedDocs().size(), rolledBackInserts);
}

// Milliseconds since then.
long long faultRoundMillisSince(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then).count();
}

// Rounds in which the primary does not crash but stops being heard from,
// in this order, over and over: it is paused (SIGSTOP, a hung host) and,
// once continued, hears no other member while they hear it again, so that
// the new primary learns of the old one before the old one can learn of
// it; it is cut off from both secondaries by dropped packets; or it is
// paused. Each fault lasts until the others have elected a new primary (and
// the cut-off one has given up its role, as it must when it sees no
// majority; the deaf one, until the new primary has seen it); then the
// paused primary is continued or the cuts are healed, the primary elected
// later stays and the old one returns as a secondary. At the end the set
// is checked as in the rounds of kills above.
enum class HeardRoundKind { kPausedThenDeaf, kCutOff, kPaused };

// By HeardRoundKind.
constexpr const char* kHeardRoundKindNames[] = {"paused, then deaf to the others", "cut off", "paused"};

// Whether member i's replSetGetStatus reports member j in the state within
// the limit.
bool faultRoundSeesStateOf(const TestCluster& cluster, std::size_t i, std::size_t j, int state) {
    return cluster.commandReaches(
        i, "admin", fromjson("{replSetGetStatus: 1}"),
        [&](const BSONObj& status) {
            if (!status.getField("members").isABSONObj())
                return false;
            for (const BSONElement& member : status.getField("members").Array()) {
                if (member.Obj().getField("name").str() == cluster.host(j))
                    return member.Obj().getField("state").numberInt() == state;
            }
            return false;
        },
        nullptr, kFaultRoundWait);
}

TEST(ReplicaSetFaultRoundsTest, AcknowledgedInsertsSurvivePausedAndCutOffPrimaries) {
    unittest::PacketDropPartition partition;
    if (!partition.unavailableReason().empty())
        GTEST_SKIP() << "no partitions that drop packets here: " << partition.unavailableReason();
    // One round of each kind.
    const int rounds = faultRoundCount(3);
    std::printf("pause and cut rounds: %d\n", rounds);
    const auto startedAt = std::chrono::steady_clock::now();

    TestCluster cluster(0);
    ASSERT_TRUE(startFaultRoundSet(cluster, {partition.launcher(0), partition.launcher(1), partition.launcher(2)}));
    const std::vector<int> ports = {cluster.port(0), cluster.port(1), cluster.port(2)};
    FaultRoundWriter majorityWriter(ports, true, 0);
    FaultRoundWriter primaryOnlyWriter(ports, false, 1);
    for (int round = 0; round < rounds; ++round) {
        const HeardRoundKind kind = static_cast<HeardRoundKind>(round % 3);
        const bool paused = kind != HeardRoundKind::kCutOff;
        const bool isolated = kind == HeardRoundKind::kCutOff;
        const char* const fault = kHeardRoundKindNames[static_cast<int>(kind)];
        const std::optional<std::size_t> primary = faultRoundPrimary(cluster);
        ASSERT_TRUE(primary) << "round " << round;
        ASSERT_TRUE(faultRoundInsertsGoOn(majorityWriter, 1)) << "round " << round;
        ASSERT_TRUE(faultRoundInsertsGoOn(primaryOnlyWriter, 2)) << "round " << round;
        const auto faultAt = std::chrono::steady_clock::now();
        if (paused)
            ASSERT_TRUE(cluster.stop(*primary)) << "round " << round;
        else
            ASSERT_TRUE(partition.isolate(*primary, ports)) << "round " << round;

        // The others elect a new primary; an isolated primary, which the
        // test still reaches, gives up its role once it sees no majority.
        std::optional<std::size_t> successor;
        long long electedMs = -1;
        long long gaveUpMs = -1;
        unittest::waitUntilPaced(
            [&] {
                if (isolated && gaveUpMs < 0 && faultRoundStateOf(cluster, *primary) != kFaultRoundPrimaryState)
                    gaveUpMs = faultRoundMillisSince(faultAt);
                if (!successor) {
                    int primaries = 0;
                    int secondaries = 0;
                    for (std::size_t i = 0; i < cluster.size(); ++i) {
                        if (i == *primary)
                            continue;
                        const int state = faultRoundStateOf(cluster, i);
                        if (state == kFaultRoundPrimaryState && ++primaries == 1)
                            successor = i;
                        secondaries += state == kFaultRoundSecondaryState ? 1 : 0;
                    }
                    if (primaries == 1 && secondaries == 1)
                        electedMs = faultRoundMillisSince(faultAt);
                    else
                        successor.reset();
                }
                return successor && (!isolated || gaveUpMs >= 0);
            },
            kFaultRoundWait);
        ASSERT_TRUE(successor) << "round " << round << ": no primary elected beside the " << fault << " one";
        if (isolated) {
            ASSERT_GE(gaveUpMs, 0) << "round " << round << ": the cut-off primary stays primary\n"
                                   << cluster.member(*primary).log();
            const long long withinMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(kFaultRoundIsolatedPrimaryWait).count();
            EXPECT_LT(gaveUpMs, withinMs)
                << "round " << round << ": the cut-off primary gave up its role late";
        }

        bool twoPrimaries = false;
        if (kind == HeardRoundKind::kPausedThenDeaf) {
            for (std::size_t i = 0; i < cluster.size(); ++i) {
                if (i != *primary) {
                    ASSERT_TRUE(partition.cut(*primary, i, ports)) << "round " << round;
                }
            }
            ASSERT_TRUE(cluster.resume(*primary)) << "round " << round;
            ASSERT_TRUE(faultRoundSeesStateOf(cluster, *successor, *primary, kFaultRoundPrimaryState))
                << "round " << round << ": the new primary does not see the old one\n"
                << cluster.member(*successor).log();
            twoPrimaries = faultRoundStateOf(cluster, *primary) == kFaultRoundPrimaryState &&
                faultRoundStateOf(cluster, *successor) == kFaultRoundPrimaryState;
        }
        const auto healedAt = std::chrono::steady_clock::now();
        if (kind == HeardRoundKind::kPaused)
            ASSERT_TRUE(cluster.resume(*primary)) << "round " << round;
        else
            ASSERT_TRUE(partition.heal()) << "round " << round;
        ASSERT_TRUE(faultRoundReachesState(cluster, *primary, kFaultRoundSecondaryState)) << "round " << round;
        const std::optional<std::size_t> settled = faultRoundPrimary(cluster);
        ASSERT_TRUE(settled) << "round " << round;
        const long long settledMs = faultRoundMillisSince(healedAt);
        EXPECT_EQ(*successor, *settled) << "round " << round << ": the primary elected later stays\n"
                                        << cluster.member(*primary).log();
        const std::string gaveUp =
            isolated ? ", the old one gave up its role after " + std::to_string(gaveUpMs) + " ms" : "";
        std::printf("round %d: member %zu %s; member %zu primary after %lld ms%s%s; one primary, the others "
                    "secondaries, %lld ms after the fault ended\n",
                    round, *primary, fault, *successor, electedMs, gaveUp.c_str(),
                    twoPrimaries ? ", both primary until the cuts healed" : "", settledMs);
        std::fflush(stdout);
        ASSERT_TRUE(faultRoundInsertsGoOn(majorityWriter, 1)) << "round " << round;
        ASSERT_TRUE(faultRoundHolds(cluster, *primary, majorityWriter.lastAcknowledgedId()))
            << "round " << round << cluster.member(*primary).log();
    }
    std::size_t rolledBackInserts = 0;
    checkFaultRoundLedgers(cluster, majorityWriter, primaryOnlyWriter, &rolledBackInserts);

    std::printf("%d rounds in %lld s: %zu inserts by a majority, %zu by the primary alone, %zu of them rolled back\n",
                rounds, faultRoundMillisSince(startedAt) / 1000, majorityWriter.ledger().size(),
                primaryOnlyWriter.acknowledgedDocs().size(), rolledBackInserts);
}

}  // namespace
}  // namespace telvo
