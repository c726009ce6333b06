/*
 * Sends collMod requests as JSON text to a small collection with two indexes, one that expires and
 * one that does not, and compares the replies. What was really stored is read back from
 * system.namespaces and system.indexes, since a reply only tells what the command reported.
 * Requests within a test build on the state left by the earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "telvo/db/commands/command_test_fixture.h"

namespace telvo {
namespace {

class CollModTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        DBDirectClient client(DirectPrivilege::kSession);
        // This insert brings test.c into being; without it collMod would answer "ns does not
        // exist".
        client.insert("test.c", BSONObjBuilder().append("_id", 1).append("t", 1).obj());
        // A TTL index of 600 seconds on t, its expiry a 32-bit integer.
        client.insert("test.system.indexes",
                      fromjson("{key: {t: 1}, name: 't_1', ns: 'test.c', expireAfterSeconds: 600}"));
        // The index on u has no expiry, which the "no expireAfterSeconds field to update" case
        // needs.
        client.insert("test.system.indexes", fromjson("{key: {u: 1}, name: 'u_1', ns: 'test.c'}"));
    }

    // The stored spec of the index on t.
    BSONObj ttlSpec() {
        DBDirectClient client(DirectPrivilege::kSession);
        // getOwned gives the result its own copy of the bytes, so it stays valid after the local
        // client is gone.
        return client.findOne("test.system.indexes", fromjson("{name: 't_1'}")).getOwned();
    }
};

TEST_F(CollModTest, PowerOf2SizesReportsOnlyAChange) {
    EXPECT_EQ("{ usePowerOf2Sizes_old: false, usePowerOf2Sizes_new: true, ok: 1.0 }",
              run("{collMod: 'c', usePowerOf2Sizes: true}").toString());
    // The flag is already on from the request before, so neither the old nor the new value is
    // reported.
    EXPECT_EQ("{ ok: 1.0 }", run("{collMod: 'c', usePowerOf2Sizes: true}").toString());
    // The flag is repeated in the collection's catalog document.
    DBDirectClient client(DirectPrivilege::kSession);
    const BSONObj entry = client.findOne("test.system.namespaces", fromjson("{name: 'test.c'}"));
    EXPECT_EQ(1, entry.getObjectField("options").getField("flags").numberInt()) << entry;
    // maxTimeMS is accepted beside the option and neither fails the request nor shows in the
    // reply.
    EXPECT_EQ("{ usePowerOf2Sizes_old: true, usePowerOf2Sizes_new: false, ok: 1.0 }",
              run("{collMod: 'c', usePowerOf2Sizes: false, maxTimeMS: 100}").toString());
}

TEST_F(CollModTest, IndexExpiryChangesInPlaceKeepingItsType) {
    EXPECT_EQ("{ expireAfterSeconds_old: 600, expireAfterSeconds_new: 3600, ok: 1.0 }",
              run("{collMod: 'c', index: {keyPattern: {t: 1}, expireAfterSeconds: 3600}}").toString());
    EXPECT_EQ(3600, ttlSpec().getField("expireAfterSeconds").numberInt());
    // 3600.0 is a double and the stored 3600 an integer, yet they are equal in value, so no change
    // is reported.
    EXPECT_EQ("{ ok: 1.0 }", run("{collMod: 'c', index: {keyPattern: {t: 1}, expireAfterSeconds: 3600.0}}").toString());
    EXPECT_EQ("{ expireAfterSeconds_old: 3600, expireAfterSeconds_new: 3600.7, ok: 1.0 }",
              run("{collMod: 'c', index: {keyPattern: {t: 1}, expireAfterSeconds: 3600.7}}").toString());
    const BSONObj spec = ttlSpec();
    const BSONElement stored = spec.getField("expireAfterSeconds");
    // The request carried the double 3600.7, but the stored field keeps its 32-bit integer type
    // and loses the fraction.
    EXPECT_EQ(NumberInt, stored.type());
    EXPECT_EQ(3600, stored.numberInt());
}

TEST_F(CollModTest, FailuresNameTheirCause) {
    // None of these requests changes anything before it fails, so all can share one fixture. No
    // index has the key z, and the one on u lacks an expiry.
    const struct {
        const char* request;
        const char* errmsg;
    } cases[] = {
        {"{collMod: 'nope', usePowerOf2Sizes: true}", "ns does not exist"},
        {"{collMod: 'c', foo: 1}", "unknown option to collMod: foo"},
        {"{collMod: 'c', index: {expireAfterSeconds: 5}}", "no keyPattern specified"},
        {"{collMod: 'c', index: {keyPattern: {t: 1}}}", "no expireAfterSeconds field"},
        {"{collMod: 'c', index: {keyPattern: {t: 1}, expireAfterSeconds: 'x'}}",
         "expireAfterSeconds field must be a number"},
        {"{collMod: 'c', index: {keyPattern: {z: 1}, expireAfterSeconds: 5}}",
         "cannot find index { z: 1 } for ns test.c"},
        {"{collMod: 'c', index: {keyPattern: {u: 1}, expireAfterSeconds: 5}}", "no expireAfterSeconds field to update"},
    };
    for (const auto& c : cases) {
        const BSONObj reply = run(c.request);
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << c.request;
        EXPECT_EQ(c.errmsg, reply.getField("errmsg").str()) << c.request << ": " << reply;
    }
    // An index that is no object raises an exception, which reaches the caller as a code in the
    // reply.
    EXPECT_EQ(10065, run("{collMod: 'c', index: 5}").getField("code").numberInt());
    // The flag change before the unknown field stays.
    const BSONObj partial = run("{collMod: 'c', usePowerOf2Sizes: true, foo: 1}");
    // A failed reply still reports the change made before the failure.
    EXPECT_TRUE(partial.getField("usePowerOf2Sizes_new").boolean()) << partial;
    EXPECT_EQ("unknown option to collMod: foo", partial.getField("errmsg").str());
}

}  // namespace
}  // namespace telvo
