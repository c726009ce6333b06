// Copies between two test servers: copydb, clone and cloneCollection run on
// one server and read from the other over the messaging port.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/foundation/md5.h"
#include "telvo/tools/test_server_child_test_support.h"

namespace telvo {
namespace {

using unittest::kServerPassword;
using unittest::kServerUser;
using unittest::TestServer;

// Since 300 is 42 * 7 + 6, storing a = i % 7 gives the values 0 to 5 43 documents each and the
// value 6 only 42. The tests expect kCopiedDocuments / 7 + 1 = 43 matches for a = 3, which holds
// only while the remainder of this count by 7 is above 3.
constexpr int kCopiedDocuments = 300;

// Each test gets two servers of its own: the source is filled in SetUp, commands run on the
// target, and the results are read back from the target through ordinary queries. The source's
// address reaches the target only as a command field, so documents that show up there were fetched
// by the target itself.
class CloneEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        connect(_target, _targetServer);
        connect(_source, _sourceServer);
        for (int i = 0; i < kCopiedDocuments; ++i)
            _source.insert("src.c", BSONObjBuilder().append("_id", i).append("a", i % 7).obj());
        // A second collection with a single document and no index beyond the one on _id shows
        // whether an index ends up on the collection it belongs to.
        _source.insert("src.d", fromjson("{_id: 'only'}"));
        _source.ensureIndex("src.c", fromjson("{a: 1}"));
    }
    void TearDown() override {
        // A server that exits with anything but 0 fails the test even when the copy itself passed,
        // and its log is printed with the failure.
        EXPECT_EQ(0, _targetServer.stop()) << _targetServer.log();
        EXPECT_EQ(0, _sourceServer.stop()) << _sourceServer.log();
    }

    // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to be
    // void.
    static void connect(DBClientConnection& connection, const TestServer& server) {
        std::string errmsg;
        ASSERT_TRUE(connection.connect(HostAndPort("127.0.0.1", server.port()), errmsg)) << errmsg;
    }
    // The result of runCommand is dropped on purpose of use: callers read ok, errmsg or code from
    // the reply, so successes and refusals go through the same path.
    BSONObj onTarget(const char* db, const BSONObj& cmd) {
        BSONObj reply;
        _target.runCommand(db, cmd, reply);
        return reply.getOwned();
    }
    // The names of the indexes of ns on the target.
    std::set<std::string> targetIndexes(const std::string& db, const std::string& ns) {
        // A set makes the comparison independent of the order in which system.indexes returns its
        // entries.
        std::set<std::string> names;
        std::unique_ptr<DBClientCursor> cursor =
            _target.query(db + ".system.indexes", BSONObjBuilder().append("ns", ns).obj());
        while (cursor->more())
            names.insert(cursor->next().getField("name").str());
        return names;
    }

    // Members are destroyed in reverse order, so both connections go before the server objects
    // they talk to.
    TestServer _targetServer;
    TestServer _sourceServer;
    DBClientConnection _target;
    DBClientConnection _source;
};

TEST_F(CloneEndToEndTest, CopydbCopiesEveryDocumentAndIndex) {
    const BSONObj reply = onTarget("admin", BSONObjBuilder()
                                                .append("copydb", 1)
                                                .append("fromhost", _sourceServer.host())
                                                .append("fromdb", "src")
                                                .append("todb", "dst")
                                                .obj());
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply << _targetServer.log();
    EXPECT_EQ(static_cast<unsigned long long>(kCopiedDocuments), _target.count("dst.c"));
    EXPECT_EQ(1u, _target.count("dst.d"));
    EXPECT_EQ(static_cast<unsigned long long>(kCopiedDocuments / 7 + 1), _target.count("dst.c", fromjson("{a: 3}")));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::set<std::string>{"_id_", "a_1"}), targetIndexes("dst", "dst.c"));
    EXPECT_EQ((std::set<std::string>{"_id_"}), targetIndexes("dst", "dst.d"));
}

TEST_F(CloneEndToEndTest, CloneCopiesEveryDocumentAndIndexAndNamesTheCollections) {
    // clone takes no database names: it is run on src and fills the database of that name on the
    // target, hence the src.c counted below.
    const BSONObj reply = onTarget("src", BSONObjBuilder().append("clone", _sourceServer.host()).obj());
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply << _targetServer.log();
    // The expected array is wrapped in an object to be parsed, then taken out again. Comparing as
    // text makes the order of the names count, and an extra name would fail too.
    EXPECT_EQ(fromjson("{a: ['src.c', 'src.d']}").firstElement().Obj().toString(),
              reply.getField("clonedColls").Obj().toString());
    EXPECT_EQ(static_cast<unsigned long long>(kCopiedDocuments), _target.count("src.c"));
    EXPECT_EQ((std::set<std::string>{"_id_", "a_1"}), targetIndexes("src", "src.c"));
}

TEST_F(CloneEndToEndTest, CloneCollectionHonoursCopyindexes) {
    struct Case {
        // The field name is part of the case because its spelling matters: false under the other
        // spelling leaves the indexes copied, as they are by default.
        const char* copyIndexesField;
        bool copyIndexes;
        std::set<std::string> indexes;
    } const cases[] = {
        {"copyindexes", false, {"_id_"}},
        {"copyIndexes", false, {"_id_", "a_1"}},  // not the field read
        {"copyindexes", true, {"_id_", "a_1"}},
    };
    for (const Case& c : cases) {
        // Documents and indexes of the previous round must go first, or an a_1 left by the second
        // case would let the third pass without copying it. The reply is ignored, as the first
        // round has no collection to drop.
        onTarget("src", fromjson("{drop: 'c'}"));
        const BSONObj reply = onTarget("src", BSONObjBuilder()
                                                  .append("cloneCollection", "src.c")
                                                  .append("from", _sourceServer.host())
                                                  .append("query", fromjson("{a: 3}"))
                                                  .append(c.copyIndexesField, c.copyIndexes)
                                                  .obj());
        ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply << _targetServer.log();
        // The query field limits the copy to a = 3, so 43 documents arrive instead of 300.
        EXPECT_EQ(static_cast<unsigned long long>(kCopiedDocuments / 7 + 1), _target.count("src.c"));
        EXPECT_EQ(c.indexes, targetIndexes("src", "src.c")) << c.copyIndexesField << " " << c.copyIndexes;
    }
}

TEST_F(CloneEndToEndTest, CopydbFromThisServerAndItsRefusals) {
    for (int i = 0; i < 3; ++i)
        _target.insert("here.c", BSONObjBuilder().append("_id", i).obj());
    // Without fromhost the server copies between two of its own databases.
    const BSONObj copied =
        onTarget("admin", fromjson("{copydb: 1, fromdb: 'here', todb: 'there'}"));
    ASSERT_EQ(1.0, copied.getField("ok").numberDouble()) << copied << _targetServer.log();
    EXPECT_EQ(3u, _target.count("there.c"));
    EXPECT_EQ("can't clone from self (localhost).",
              onTarget("admin", fromjson("{copydb: 1, fromdb: 'here', todb: 'here'}")).getField("errmsg").str());
    EXPECT_EQ("parms missing - {copydb: 1, fromhost: <hostname>, fromdb: <db>, todb: <db>}",
              onTarget("admin", fromjson("{copydb: 1, fromdb: 'here'}")).getField("errmsg").str());
    // Login fields are given here although no copydbgetnonce ran before on this connection.
    EXPECT_EQ(13008, onTarget("admin", fromjson("{copydb: 1, fromdb: 'here', todb: 'x', username: 'u', nonce: 'n', "
                                                 "key: 'k'}"))
                         .getField("code")
                         .numberInt());
    EXPECT_EQ("can't cloneCollection from self",
              onTarget("src", BSONObjBuilder()
                                  .append("cloneCollection", "src.c")
                                  .append("from", _targetServer.host())
                                  .obj())
                  .getField("errmsg")
                  .str());
}

// copydb from a server with authorization on, logged in there as the
// caller's own user: copydbgetnonce asks the source for a nonce, the caller
// answers it with its key, and copydb logs in with it before it copies. A
// key the source refuses copies nothing.
TEST(CopydbAuthenticatedTest, LogsInOnTheSourceWithTheCallersKeyAndCopies) {
    TestServer source(true);
    TestServer target;
    DBClientConnection toSource;
    DBClientConnection toTarget;
    std::string errmsg;
    ASSERT_TRUE(toSource.connect(HostAndPort("127.0.0.1", source.port()), errmsg)) << errmsg;
    ASSERT_TRUE(toTarget.connect(HostAndPort("127.0.0.1", target.port()), errmsg)) << errmsg;
    ASSERT_TRUE(toSource.auth("test", kServerUser, kServerPassword, errmsg)) << errmsg;
    for (int i = 0; i < 5; ++i)
        toSource.insert("test.c", BSONObjBuilder().append("_id", 100 + i).obj());
    // The count is read from the server, so the later comparison does not rely on test.c having
    // been empty before the five inserts.
    const unsigned long long sourceCount = toSource.count("test.c");

    // Every call fetches a fresh nonce and then runs copydb over the same connection. The key is
    // the MD5 of nonce, user and password digest, so a wrong password changes only the key while
    // the nonce and user stay valid.
    auto copyWithKey = [&](const char* todb, bool rightKey) {
        BSONObj nonceReply;
        toTarget.runCommand("admin",
                            BSONObjBuilder().append("copydbgetnonce", 1).append("fromhost", source.host()).obj(),
                            nonceReply);
        EXPECT_EQ(1.0, nonceReply.getField("ok").numberDouble()) << nonceReply << target.log();
        const std::string nonce = nonceReply.getField("nonce").str();
        const std::string digest = passwordDigest(kServerUser, rightKey ? kServerPassword : "wrong");
        BSONObj reply;
        toTarget.runCommand("admin",
                            BSONObjBuilder()
                                .append("copydb", 1)
                                .append("fromhost", source.host())
                                .append("fromdb", "test")
                                .append("todb", todb)
                                .append("username", kServerUser)
                                .append("nonce", nonce)
                                .append("key", md5HexOfParts({nonce, kServerUser, digest}))
                                .obj(),
                            reply);
        return reply.getOwned();
    };

    const BSONObj copied = copyWithKey("copied", true);
    ASSERT_EQ(1.0, copied.getField("ok").numberDouble()) << copied << target.log() << source.log();
    EXPECT_EQ(sourceCount, toTarget.count("copied.c"));

    // This runs after a successful login, so it also shows that the earlier one does not serve a
    // later copydb. The separate todb keeps the count of 0 below free of the first copy's
    // documents.
    const BSONObj refused = copyWithKey("refused", false);
    EXPECT_EQ(0.0, refused.getField("ok").numberDouble()) << refused;
    EXPECT_NE(std::string::npos, refused.getField("errmsg").str().find("unable to login")) << refused;
    EXPECT_EQ(0u, toTarget.count("refused.c"));

    EXPECT_EQ(0, target.stop()) << target.log();
    EXPECT_EQ(0, source.stop()) << source.log();
    // The digest is all that is needed besides the user name to compute a key for any nonce, so
    // the target's log must not contain it.
    EXPECT_EQ(std::string::npos, target.log().find(passwordDigest(kServerUser, kServerPassword)));
}

}  // namespace
}  // namespace telvo
