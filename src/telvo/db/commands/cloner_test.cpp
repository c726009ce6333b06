/*
 * Runs clone passes against two kinds of source. ClonerCredentialsTest aims them at a loopback
 * server that records each frame and then drops the connection, so its passes fail by design and
 * the checks look at recorded bytes and connection counts. ClonerFromThisServerTest gives this
 * server's own port as the host, so real documents and indexes move between two local databases.
 * Each whole-database pass runs under the global write lock with a Client::Context open on its
 * target.
 */
#include "telvo/db/commands/cloner.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/structure/catalog/stored_functions_notifier.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// Every host is a member of the cluster.
class EveryHostAMember final : public ReplicationFace {
public:
    // The loopback server's address passes the membership check this way without any cluster being
    // configured.
    bool isConfiguredMember(const std::string&) override {
        return true;
    }
};

// A pass towards a loopback server that records what reaches it and closes
// every connection, with authorization on and internal credentials set.
class ClonerCredentialsTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        authorization.manager().setAuthEnabled(true);
        // The parameters are global to the process, so they are kept here for TearDown to put
        // back; otherwise later tests would run with these credentials.
        _savedParams = internalSecurity.authParams;
        internalSecurity.authParams = fromjson(
            "{mechanism: 'TELVODB-CR', db: 'local', user: '__system', pwd: 'internal-secret', digestPassword: false}");
    }
    void TearDown() override {
        internalSecurity.authParams = _savedParams;
        authorization.manager().setAuthEnabled(false);
        CommandTest::TearDown();
    }

    // Folds both ways a pass can fail into one result: a returned false keeps the errmsg it set,
    // and a DBException becomes false with its text as errmsg. The lock is declared before the
    // context, so the context closes while the lock is still held.
    bool clonePass(bool useReplAuth, std::string& errmsg) {
        ClonerOptions options;
        options.fromDatabase = "src";
        options.logToOplog = false;
        options.useReplAuth = useReplAuth;
        options.allowYield = false;
        Lock::GlobalWrite lock;
        Client::Context context("dst");
        try {
            return cloneFrom(context, source.hostText(), options, errmsg);
        } catch (const DBException& e) {
            errmsg = e.what();
            return false;
        }
    }
    // Whether any received frame holds the text.
    bool received(const std::string& text) const {
        // A plain substring search works on the raw frame, because namespaces, command names and
        // string values stand in it as readable bytes.
        for (const LoopbackRequest& r : source.requests())
            if (r.frame.find(text) != std::string::npos)
                return true;
        return false;
    }

    // The connection closes without a reply, so a pass gets no further than its first request.
    // Which request arrives first therefore tells whether the pass began with a login or with the
    // collection listing.
    LoopbackTestServer source{[](const LoopbackRequest&) {
        LoopbackAnswer answer;
        answer.close = true;
        return answer;
    }};

private:
    BSONObj _savedParams;
};

TEST_F(ClonerCredentialsTest, ReplicationsPassTowardsAnUnconfiguredHostIsRefusedBeforeConnecting) {
    // If the server were not listening, the zero connection counts below would hold for the wrong
    // reason.
    ASSERT_TRUE(source.listening());
    std::string errmsg;
    EXPECT_FALSE(clonePass(true, errmsg));
    EXPECT_EQ("not presenting the internal credentials to " + source.hostText() + ": not a member of this cluster",
              errmsg);
    // Zero accepted connections shows that the refusal comes before the connect, not merely before
    // the login.
    EXPECT_EQ(0, source.connectionsAccepted());

    // The single-collection entry point reports the same refusal by throwing instead of returning
    // false.
    EXPECT_THROW(cloneCollectionFromHost(source.hostText(), "src.c", errmsg), UserException);
    EXPECT_EQ(0, source.connectionsAccepted());
}

TEST_F(ClonerCredentialsTest, AUsersPassPresentsNoCredentials) {
    std::string errmsg;
    EXPECT_FALSE(clonePass(false, errmsg));
    // The checks for absent text mean something only once a request has arrived; with nothing
    // recorded they would all pass.
    ASSERT_TRUE(source.waitForRequests(1));
    EXPECT_TRUE(received("src.system.namespaces"));
    EXPECT_FALSE(received("getnonce"));
    EXPECT_FALSE(received("__system"));
    EXPECT_FALSE(received("internal-secret"));
}

TEST_F(ClonerCredentialsTest, ReplicationsPassTowardsAMemberLogsInAsTheInternalUser) {
    unittest::ScopedHook<ReplicationFace, EveryHostAMember> members;
    std::string errmsg;
    EXPECT_FALSE(clonePass(true, errmsg));
    ASSERT_TRUE(source.waitForRequests(1));
    // The login opens with getnonce and the server hangs up on it, so the listing of src must
    // never be sent.
    EXPECT_TRUE(received("getnonce"));
    EXPECT_FALSE(received("src.system.namespaces"));
}

TEST_F(ClonerCredentialsTest, FromThisServerNeedsNoConnection) {
    EXPECT_TRUE(clonerSourceIsThisServer("localhost:" + std::to_string(serverGlobalParams.port)));
    EXPECT_TRUE(clonerSourceIsThisServer("127.0.0.1:" + std::to_string(serverGlobalParams.port)));
    EXPECT_FALSE(clonerSourceIsThisServer("127.0.0.2:" + std::to_string(serverGlobalParams.port)));
    EXPECT_FALSE(clonerSourceIsThisServer("localhost"));
}

int storedFunctionNotices = 0;
void countStoredFunctionNotice() {
    ++storedFunctionNotices;
}

class ClonerFromThisServerTest : public unittest::CommandTest {};

TEST_F(ClonerFromThisServerTest, CopiesDataIndexesAndTheTravellingSystemCollections) {
    DBDirectClient direct(DirectPrivilege::kInternal);
    // The field a cycles through 0, 1 and 2, so each value lands in 100 of the 300 documents; a =
    // 2 is held by i = 2, 5, ... 299.
    for (int i = 0; i < 300; ++i)
        direct.insert("csrc.c", BSONObjBuilder().append("_id", i).append("a", i % 3).obj());
    direct.ensureIndex("csrc.c", fromjson("{a: 1}"));
    direct.insert("csrc.system.js", fromjson("{_id: 'f', value: 1}"));
    direct.insert("csrc.ignored", fromjson("{_id: 1}"));
    // The ignored collection gets an index as well as a document, so that both kinds of leak into
    // the target could be seen.
    direct.ensureIndex("csrc.ignored", fromjson("{b: 1}"));

    ClonerOptions options;
    options.fromDatabase = "csrc";
    options.logToOplog = false;
    options.collsToIgnore.insert("csrc.ignored");
    const StoredFunctionsChangedHandler previous = setStoredFunctionsChangedHandler(countStoredFunctionNotice);
    storedFunctionNotices = 0;
    std::string errmsg;
    std::set<std::string> cloned;
    bool ok = false;
    {
        Lock::GlobalWrite lock;
        Client::Context context("cdst");
        ok = cloneFrom(context, "127.0.0.1:" + std::to_string(serverGlobalParams.port), options, errmsg, nullptr,
                       &cloned);
    }
    // The old handler goes back before ASSERT_TRUE, which leaves the test at once on failure and
    // would otherwise leave the counting handler installed.
    setStoredFunctionsChangedHandler(previous);
    ASSERT_TRUE(ok) << errmsg;
    EXPECT_EQ((std::set<std::string>{"csrc.c", "csrc.system.js"}), cloned);
    // One when the listing names the stored functions, one for their insert.
    EXPECT_EQ(2, storedFunctionNotices);
    EXPECT_EQ(300u, direct.count("cdst.c"));
    EXPECT_EQ(100u, direct.count("cdst.c", fromjson("{a: 2}")));
    EXPECT_EQ(1u, direct.count("cdst.system.js"));
    EXPECT_EQ(0u, direct.count("cdst.ignored"));
    const BSONObj spec = direct.findOne("cdst.system.indexes", Query(fromjson("{name: 'a_1'}")));
    // The copied spec must name the target collection: csrc.c in the source becomes cdst.c here.
    EXPECT_EQ("cdst.c", spec.getField("ns").str()) << spec;
    EXPECT_TRUE(direct.findOne("cdst.system.indexes", Query(fromjson("{ns: 'cdst.ignored'}"))).isEmpty());

    // With the context open on csrc and options still naming csrc, source and target are the same
    // database, which the pass refuses.
    Lock::GlobalWrite lock;
    Client::Context context("csrc");
    EXPECT_FALSE(cloneFrom(context, "localhost:" + std::to_string(serverGlobalParams.port), options, errmsg));
    EXPECT_EQ("can't clone from self (localhost).", errmsg);
}

// Both databases hold a user with _id 'u', so copying the source's document hits a duplicate key
// and the pass throws.
TEST_F(ClonerFromThisServerTest, AFailedInsertOfCredentialsLogsNoSecret) {
    DBDirectClient direct(DirectPrivilege::kInternal);
    direct.insert("usrc.system.users", fromjson("{_id: 'u', user: 'u', db: 'usrc', credentials: "
                                                 "{'TELVODB-CR': 'secret-digest'}, roles: []}"));
    direct.insert("udst.system.users", fromjson("{_id: 'u', user: 'u', db: 'udst', credentials: "
                                                 "{'TELVODB-CR': 'other'}, roles: []}"));
    ClonerOptions options;
    options.fromDatabase = "usrc";
    options.logToOplog = false;
    std::string errmsg;
    unittest::LogCapture logs;
    {
        Lock::GlobalWrite lock;
        Client::Context context("udst");
        EXPECT_THROW(cloneFrom(context, "127.0.0.1:" + std::to_string(serverGlobalParams.port), options, errmsg),
                     UserException);
    }
    // Finding the error line proves that the failure was logged and captured, which gives the zero
    // count for the digest its weight.
    EXPECT_EQ(1, logs.count("error: exception cloning object in usrc.system.users"));
    EXPECT_EQ(0, logs.count("secret-digest"));
}

}  // namespace
}  // namespace telvo
