// What the end-to-end tests of replica sets on a TestCluster share: the
// flags of a member of the set "rs0", initiating a three-member set and
// waiting until it has elected a primary, a member's replSetGetStatus, and
// waits for a member to be SECONDARY again or to hold a ledger's writes;
// the key file of a set whose members authenticate to each other, and the
// internal user's credentials for its key.
//
// Each wait is bounded; a member that never gets there fails the test. For
// tests only; one thread, as the cluster they drive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/client/query.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo::unittest {

inline constexpr const char* kSetName = "rs0";
inline constexpr const char* kSavedAnswer = "Config now saved locally.  Should come online in about a minute.";
// Acknowledged once a majority of the set has the write on its journal.
inline const BSONObj kMajority = fromjson("{w: 'majority', j: true, wtimeout: 60000}");
// The member states replSetGetStatus reports as "myState".
inline constexpr int kPrimary = 1;
inline constexpr int kSecondary = 2;

// An election follows two heartbeat intervals of 2 seconds and the
// election's own rounds; the set forms, or a new primary is chosen, well
// within this.
inline constexpr std::chrono::milliseconds kElectionWait = std::chrono::seconds(60);

// The flags of a member of replSet (a set name, or "name/seeds"), with a
// small oplog; more go after them (a later "--oplogSize" replaces this one).
inline std::vector<std::string> memberFlags(const std::string& replSet, const std::vector<std::string>& more = {}) {
    std::vector<std::string> flags = {"--replSet", replSet, "--oplogSize", "1", "--noscripting"};
    flags.insert(flags.end(), more.begin(), more.end());
    return flags;
}

// Starts members 1 and 2 with member 0 as their seed (member 0 already
// runs); whether all three listen.
inline ::testing::AssertionResult addSeededMembers(TestCluster& cluster, const std::vector<std::string>& more = {}) {
    for (int i = 0; i < 2; ++i)
        cluster.add(memberFlags(std::string(kSetName) + "/" + cluster.host(0), more));
    if (cluster.allListening())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << cluster.member(1).log() << cluster.member(2).log();
}

// Runs replSetInitiate with config on member i once the member has looked
// for a configuration everywhere and found none; the last reply.
inline BSONObj initiate(const TestCluster& cluster, std::size_t i, const BSONObj& config) {
    BSONObj reply;
    cluster.commandReaches(
        i, "admin", BSONObjBuilder().append("replSetInitiate", config).obj(),
        [](const BSONObj& r) {
            return r.getField("errmsg").str() != "all members and seeds must be reachable to initiate set";
        },
        &reply);
    return reply;
}

inline BSONObj statusOf(const TestCluster& cluster, std::size_t i) {
    BSONObj status;
    cluster.commandReaches(
        i, "admin", fromjson("{replSetGetStatus: 1}"), [](const BSONObj& r) { return r.getField("ok").trueValue(); },
        &status, std::chrono::seconds(2));
    return status;
}

// The member that reports itself PRIMARY, once exactly one does and every
// other running member reports SECONDARY, within the limit; none otherwise.
// Members in skip are not asked (a killed one).
inline std::optional<std::size_t> settledPrimary(const TestCluster& cluster, std::chrono::milliseconds limit,
                                                 const std::vector<std::size_t>& skip = {}) {
    std::optional<std::size_t> primary;
    waitUntilPaced(
        [&] {
            primary.reset();
            int primaries = 0;
            for (std::size_t i = 0; i < cluster.size(); ++i) {
                if (std::find(skip.begin(), skip.end(), i) != skip.end())
                    continue;
                const int state = statusOf(cluster, i).getField("myState").numberInt();
                if (state == kPrimary) {
                    ++primaries;
                    primary = i;
                } else if (state != kSecondary) {
                    return false;
                }
            }
            if (primaries != 1)
                primary.reset();
            return primaries == 1;
        },
        limit);
    return primary;
}

// Whether member i reports itself SECONDARY within the limit.
inline ::testing::AssertionResult rejoinsAsSecondary(TestCluster& cluster, std::size_t i,
                                                     std::chrono::milliseconds limit = kElectionWait) {
    if (cluster.commandReaches(
            i, "admin", fromjson("{replSetGetStatus: 1}"),
            [](const BSONObj& r) { return r.getField("myState").numberInt() == kSecondary; }, nullptr, limit))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << statusOf(cluster, i) << cluster.member(i).log();
}

// Whether secondary i holds every write of the ledger within the limit (it
// applies its primary's writes a moment after the primary acknowledged
// them); the last answer when not.
inline ::testing::AssertionResult heldOnceApplied(const TestCluster& cluster, std::size_t i,
                                                  const WriteLedger& ledger) {
    ::testing::AssertionResult held = ::testing::AssertionFailure();
    waitUntilPaced(
        [&] {
            held = ledger.heldBy(*cluster.connect(i), QueryOption_SlaveOk);
            return static_cast<bool>(held);
        },
        kElectionWait);
    return held;
}

// A key file only its owner may read, in dir.
inline std::string writeKeyFile(const std::filesystem::path& dir, const std::string& name, const std::string& key) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / name;
    std::ofstream(path) << key << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    return path.string();
}

// The internal user's credentials for key.
inline BSONObj internalUserParams(const std::string& key) {
    return BSONObjBuilder()
        .append("mechanism", "TELVODB-CR")
        .append("db", "local")
        .append("user", "__system")
        .append("pwd", passwordDigest("__system", key))
        .append("digestPassword", false)
        .obj();
}

// A three-member set, initiated on member 0 with its default members; every
// member is started with the same flags.
class InitiatedSet {
public:
    explicit InitiatedSet(const std::vector<std::string>& more = {})
        : cluster(1, memberFlags(kSetName, more)), _more(more) {}

    // Starts the two other members and initiates the set; the reply of
    // replSetInitiate.
    BSONObj start() {
        EXPECT_TRUE(cluster.allListening()) << cluster.member(0).log();
        EXPECT_TRUE(addSeededMembers(cluster, _more));
        config = cluster.replicaSetConfig(kSetName);
        return initiate(cluster, 0, config);
    }

    // Starts the set and waits until it has elected a primary: its index.
    // None when that failed the test.
    std::optional<std::size_t> startAndElect() {
        const BSONObj reply = start();
        EXPECT_EQ(kSavedAnswer, reply.getField("info").str()) << reply << cluster.member(0).log();
        if (reply.getField("info").str() != kSavedAnswer)
            return std::nullopt;
        const std::optional<std::size_t> primary = settledPrimary(cluster, kElectionWait);
        EXPECT_TRUE(primary) << statusOf(cluster, 0) << cluster.member(0).log();
        return primary;
    }

    TestCluster cluster;
    BSONObj config;

private:
    std::vector<std::string> _more;
};

}  // namespace telvo::unittest
