/*
 * Calls doTTLPass directly, without the background thread, and checks which of five documents
 * survive, how the metrics move and whether the collection is marked for power-of-2 sizes. The
 * fixture inserts the documents, and each test adds TTL indexes by inserting specs into
 * test.system.indexes. The counters belong to the whole process, so tests compare them with values
 * read beforehand.
 */
#include <gtest/gtest.h>

#include <memory>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/ttl_monitor.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/time_support.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

class TTLMonitorTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // Three documents an hour old and two a second old.
        const long long now = static_cast<long long>(curTimeMillis64());
        for (int i = 0; i < 5; ++i) {
            // Ids 0 to 2 lie 3600000 milliseconds back, ids 3 and 4 only 1000. Expiry times of 60
            // and 1800 seconds fall between the two, so a pass that deletes leaves two.
            const long long at = i < 3 ? now - 3600 * 1000 : now - 1000;
            client.insert("test.c", BSONObjBuilder().append("_id", i).appendDate("t", Date_t(at)).obj());
        }
    }

    void addTTLIndex(const char* spec) {
        client.insert("test.system.indexes", fromjson(spec));
    }

    long long count() {
        return static_cast<long long>(client.count("test.c"));
    }

    bool usesPowerOf2Sizes() {
        // Bit 1 of userFlags is the power-of-2 flag that the monitor sets.
        const BSONObj stats = run("{collStats: 'c'}");
        return (stats.getField("userFlags").numberInt() & 1) != 0;
    }

    DBDirectClient client{DirectPrivilege::kSession};
};

TEST_F(TTLMonitorTest, OnePassRemovesTheExpiredDocuments) {
    // The fraction shows that a double is accepted as the expiry time.
    addTTLIndex("{key: {t: 1}, name: 't_1', ns: 'test.c', expireAfterSeconds: 1800.9}");
    const long long passes = ttlPasses.get();
    const long long deleted = ttlDeletedDocuments.get();
    TTLMonitor().doTTLPass();
    EXPECT_EQ(2, count());
    EXPECT_EQ(passes + 1, ttlPasses.get());
    EXPECT_EQ(deleted + 3, ttlDeletedDocuments.get());
    EXPECT_TRUE(usesPowerOf2Sizes());
}

TEST_F(TTLMonitorTest, ADisabledMonitorDoesNothing) {
    addTTLIndex("{key: {t: 1}, name: 't_1', ns: 'test.c', expireAfterSeconds: 60}");
    const long long passes = ttlPasses.get();
    ttlMonitorEnabled = false;
    TTLMonitor().doTTLPass();
    // The flag is global and must be back on for the tests that follow.
    ttlMonitorEnabled = true;
    EXPECT_EQ(5, count());
    EXPECT_EQ(passes, ttlPasses.get());
}

TEST_F(TTLMonitorTest, BadIndexesAreSkippedAndTheOthersUsed) {
    addTTLIndex("{key: {t: 1, _id: 1}, name: 'c_1', ns: 'test.c', expireAfterSeconds: 60}");
    addTTLIndex("{key: {t: -1}, name: 't_-1', ns: 'test.c', expireAfterSeconds: 'x'}");
    unittest::LogCapture logs;
    TTLMonitor().doTTLPass();
    EXPECT_EQ(5, count());
    EXPECT_EQ(1, logs.count("key for ttl index can only have 1 field"));
    EXPECT_EQ(1, logs.count("ttl indexes require the expireAfterSeconds field to be numeric but received a type of: "
                            "String"));
    // The two bad indexes are still there, so this pass must go on past them to reach the good
    // one.
    addTTLIndex("{key: {t: 1}, name: 't_1', ns: 'test.c', expireAfterSeconds: 60}");
    TTLMonitor().doTTLPass();
    EXPECT_EQ(2, count());
}

// A node that does not accept writes for the database deletes nothing but
// still marks the collection for power-of-2 sizes.
TEST_F(TTLMonitorTest, ASecondaryOnlyMarksTheCollection) {
    // Overrides only the write check, so the pass itself is not skipped and processDatabase runs
    // with isMaster false.
    struct Secondary final : ReplicationFace {
        bool isMasterForDatabase(StringData) override {
            return false;
        }
    };
    addTTLIndex("{key: {t: 1}, name: 't_1', ns: 'test.c', expireAfterSeconds: 60}");
    std::unique_ptr<ReplicationFace> previous = setReplicationFace(std::make_unique<Secondary>());
    TTLMonitor().doTTLPass();
    // Puts the former face back before the checks, so they and later tests run with it.
    setReplicationFace(std::move(previous));
    EXPECT_EQ(5, count());
    EXPECT_TRUE(usesPowerOf2Sizes());
}

}  // namespace
}  // namespace telvo
