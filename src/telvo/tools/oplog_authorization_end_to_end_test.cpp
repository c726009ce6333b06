// The oplogs of a replica set under a key file, against its clients: a
// primary and a secondary, and users of the roles that reach "local". The
// secondary applies whatever the primary's oplog holds with the rights of
// the server itself, so an entry a client could write there would run on
// every member; here each client and each write form is refused, nothing
// reaches either oplog, and a user whose creation such an entry describes
// authenticates on neither member. The oplog is read by the grants that
// name "local" and by the cluster roles that read it, not by those of
// every database.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/tools/replica_set_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace oplog_authorization_test {

using unittest::internalUserParams;
using unittest::kElectionWait;
using unittest::kPrimary;
using unittest::kSavedAnswer;
using unittest::kSecondary;
using unittest::kSetName;
using unittest::memberFlags;
using unittest::TestCluster;
using unittest::waitUntilPaced;
using unittest::WriteLedger;

const char* const kKey = "theSetsSharedSecret";
const char* const kPassword = "pw";
const char* const kPlanted = "planted";

// The refusal a write got: its code (0 for none) and message.
struct Refusal {
    int code = 0;
    std::string message;
};

Refusal lastErrorOf(DBClientConnection& connection) {
    const BSONObj lastError = connection.getLastErrorDetailed();
    if (lastError.getField("err").type() != String)
        return {};
    return {lastError.getField("code").numberInt(), lastError.getField("err").str()};
}

Refusal refusalOf(const BSONObj& reply) {
    if (reply.hasFieldNamed("writeErrors")) {
        const BSONObj first = reply.getField("writeErrors").Array().at(0).Obj();
        return {first.getField("code").numberInt(), first.getField("errmsg").str()};
    }
    if (reply.getField("ok").trueValue())
        return {};
    return {reply.getField("code").numberInt(), reply.getField("errmsg").str()};
}

Refusal commandRefusal(DBClientConnection& connection, const std::string& db, const BSONObj& command) {
    BSONObj reply;
    connection.runCommand(db, command, reply);
    return refusalOf(reply.getOwned());
}

// An oplog entry that, applied, stores a user of the role root.
BSONObj plantedRootUserEntry() {
    BSONObjBuilder credentials;
    credentials.append("TELVODB-CR", passwordDigest(kPlanted, kPassword));
    BSONObjBuilder user;
    user.append("_id", std::string("admin.") + kPlanted);
    user.append("user", kPlanted);
    user.append("db", "admin");
    user.append("credentials", credentials.obj());
    user.appendAs(fromjson("{roles: [{role: 'root', db: 'admin'}]}").firstElement(), "roles");
    BSONObjBuilder entry;
    entry.appendTimestamp("ts", (static_cast<unsigned long long>(std::time(nullptr)) + 3600) << 32 | 1);
    entry.append("h", 1LL);
    entry.append("v", 2);
    entry.append("op", "i");
    entry.append("ns", "admin.system.users");
    entry.append("o", user.obj());
    return entry.obj();
}

// A write of the planted entry, or of the oplog at all, into the oplog coll
// of "local", by the connection.
struct WriteForm {
    const char* name;
    // Sent as a legacy write message, refused by the namespace check for
    // an oplog whose name holds a '$'.
    bool legacy;
    std::function<Refusal(DBClientConnection&, const std::string& coll)> write;
};

std::vector<WriteForm> writeForms() {
    const auto ns = [](const std::string& coll) { return "local." + coll; };
    const auto command = [](const char* name, const std::string& coll, const char* rest) {
        return fromjson("{" + std::string(name) + ": '" + coll + "', " + rest + "}");
    };
    const BSONObj entry = plantedRootUserEntry();
    return {
        {"an insert message", true,
         [=](DBClientConnection& c, const std::string& coll) {
             c.insert(ns(coll), entry);
             return lastErrorOf(c);
         }},
        {"an upsert message", true,
         [=](DBClientConnection& c, const std::string& coll) {
             c.update(ns(coll), Query(), entry, true);
             return lastErrorOf(c);
         }},
        {"a remove message", true,
         [=](DBClientConnection& c, const std::string& coll) {
             c.remove(ns(coll), Query());
             return lastErrorOf(c);
         }},
        {"the insert command", false,
         [=](DBClientConnection& c, const std::string& coll) {
             BSONObjBuilder insert;
             insert.append("insert", coll);
             BSONArrayBuilder documents(insert.subarrayStart("documents"));
             documents.append(entry);
             documents.done();
             return commandRefusal(c, "local", insert.obj());
         }},
        {"the update command", false,
         [=](DBClientConnection& c, const std::string& coll) {
             BSONObjBuilder update;
             update.append("update", coll);
             BSONArrayBuilder updates(update.subarrayStart("updates"));
             updates.append(BSONObjBuilder().append("q", BSONObj()).append("u", entry).append("upsert", true).obj());
             updates.done();
             return commandRefusal(c, "local", update.obj());
         }},
        {"the delete command", false,
         [=](DBClientConnection& c, const std::string& coll) {
             return commandRefusal(c, "local", command("delete", coll, "deletes: [{q: {}, limit: 0}]"));
         }},
        {"findAndModify's upsert", false,
         [=](DBClientConnection& c, const std::string& coll) {
             BSONObjBuilder findAndModify;
             findAndModify.append("findAndModify", coll);
             findAndModify.append("query", BSONObj());
             findAndModify.append("update", entry);
             findAndModify.append("upsert", true);
             return commandRefusal(c, "local", findAndModify.obj());
         }},
        {"findAndModify's remove", false,
         [=](DBClientConnection& c, const std::string& coll) {
             return commandRefusal(c, "local", command("findAndModify", coll, "query: {}, remove: true"));
         }},
        {"create", false,
         [=](DBClientConnection& c, const std::string& coll) {
             return commandRefusal(c, "local", command("create", coll, "capped: true, size: 1048576"));
         }},
        {"a map-reduce's output", false,
         [=](DBClientConnection& c, const std::string& coll) {
             return commandRefusal(c, "local",
                                   fromjson("{mapreduce: 'forged', map: 'function() {}', reduce: 'function() {}', "
                                            "out: {merge: '" + coll + "'}}"));
         }},
        {"a rename onto it", false,
         [=](DBClientConnection& c, const std::string& coll) {
             return commandRefusal(
                 c, "admin",
                 BSONObjBuilder().append("renameCollection", "local.forged").append("to", ns(coll)).append(
                     "dropTarget", true).obj());
         }},
    };
}

class OplogAuthorizationEndToEndTest : public ::testing::Test {
protected:
    OplogAuthorizationEndToEndTest()
        : cluster(2, memberFlags(kSetName, {"--auth", "--keyFile", unittest::writeKeyFile(keys.path(), "key", kKey)})) {}

    // A connection to member i as the internal user.
    std::unique_ptr<DBClientConnection> internal(std::size_t i) {
        std::unique_ptr<DBClientConnection> connection = cluster.connect(i);
        connection->auth(internalUserParams(kKey));
        return connection;
    }

    // A connection to member i as the user of "admin", or none when it was
    // refused.
    std::unique_ptr<DBClientConnection> loggedIn(std::size_t i, const std::string& user) {
        std::unique_ptr<DBClientConnection> connection = cluster.connect(i);
        std::string errmsg;
        if (!connection->auth("admin", user, kPassword, errmsg))
            return nullptr;
        return connection;
    }

    // Initiates the set, member 0 its only possible primary, and waits for
    // member 0 PRIMARY and member 1 SECONDARY.
    ::testing::AssertionResult formed() {
        const BSONObj config = fromjson("{_id: '" + std::string(kSetName) + "', members: [{_id: 0, host: '" +
                                        cluster.host(0) + "'}, {_id: 1, host: '" + cluster.host(1) +
                                        "', priority: 0}]}");
        BSONObj reply;
        waitUntilPaced(
            [&] {
                try {
                    internal(0)->runCommand("admin", BSONObjBuilder().append("replSetInitiate", config).obj(), reply);
                    reply = reply.getOwned();
                } catch (const DBException& e) {
                    reply = BSONObjBuilder().append("exception", e.toString()).obj();
                    return false;
                }
                return reply.getField("errmsg").str() != "all members and seeds must be reachable to initiate set";
            },
            kElectionWait);
        if (reply.getField("info").str() != kSavedAnswer)
            return ::testing::AssertionFailure() << reply << cluster.member(0).log();
        const auto stateOf = [&](std::size_t i) {
            BSONObj status;
            try {
                internal(i)->runCommand("admin", fromjson("{replSetGetStatus: 1}"), status);
            } catch (const DBException&) {
                return 0;
            }
            return status.getField("myState").numberInt();
        };
        if (!waitUntilPaced([&] { return stateOf(0) == kPrimary && stateOf(1) == kSecondary; }, kElectionWait))
            return ::testing::AssertionFailure() << "states " << stateOf(0) << " and " << stateOf(1);
        return ::testing::AssertionSuccess();
    }

    void createUser(const std::string& user, const char* roles) {
        BSONObj reply;
        internal(0)->runCommand("admin",
                                BSONObjBuilder()
                                    .append("createUser", user)
                                    .append("pwd", kPassword)
                                    .appendAs(fromjson(std::string("{roles: ") + roles + "}").firstElement(), "roles")
                                    .obj(),
                                reply);
        EXPECT_TRUE(reply.getField("ok").trueValue()) << user << ": " << reply;
    }

    // How many entries of the oplog on member i describe the planted user.
    long long plantedEntries(std::size_t i, const std::string& oplog) {
        return static_cast<long long>(internal(i)->count(oplog, BSONObjBuilder().append("o.user", kPlanted).obj(), QueryOption_SlaveOk));
    }

    unittest::TempDir keys{"keys"};
    TestCluster cluster;
};

TEST_F(OplogAuthorizationEndToEndTest, NoClientWritesAnOplogAndOnlyNamedGrantsReadIt) {
    ASSERT_TRUE(cluster.allListening()) << cluster.member(0).log() << cluster.member(1).log();
    ASSERT_TRUE(formed());

    struct Identity {
        const char* user;
        const char* roles;
        // Its refusal by the write forms: not authorized (13), or, when the
        // identity's grants would let it write any other collection of
        // "local", "cannot write to" the oplog (2).
        int refusal;
        bool readsTheOplog;
    };
    const Identity identities[] = {
        {"rwAny", "[{role: 'readWriteAnyDatabase', db: 'admin'}]", 13, false},
        {"rwLocal", "[{role: 'readWrite', db: 'local'}]", 2, true},
        {"ownerLocal", "[{role: 'dbOwner', db: 'local'}]", 2, true},
        {"readAny", "[{role: 'readAnyDatabase', db: 'admin'}]", 13, false},
        {"readLocal", "[{role: 'read', db: 'local'}]", 13, true},
        {"backup", "[{role: 'backup', db: 'admin'}]", 13, true},
        {"monitor", "[{role: 'clusterMonitor', db: 'admin'}]", 13, true},
    };
    for (const Identity& identity : identities)
        createUser(identity.user, identity.roles);

    const std::vector<WriteForm> forms = writeForms();
    for (const Identity& identity : identities) {
        for (const char* coll : {"oplog.rs", "oplog.$main"}) {
            const std::string oplog = std::string("local.") + coll;
            for (const WriteForm& form : forms) {
                SCOPED_TRACE(std::string(identity.user) + ", " + form.name + " on " + oplog);
                std::unique_ptr<DBClientConnection> connection = loggedIn(0, identity.user);
                ASSERT_TRUE(connection);
                const Refusal refusal = form.write(*connection, coll);
                const bool renames = std::string(form.name) == "a rename onto it";
                if (form.legacy && oplog == "local.oplog.$main") {
                    EXPECT_EQ(2, refusal.code) << refusal.message;
                    EXPECT_EQ("invalid collection name", refusal.message);
                } else if (identity.refusal == 2 && !renames) {
                    EXPECT_EQ(2, refusal.code) << refusal.message;
                    EXPECT_EQ("cannot write to '" + oplog + "'", refusal.message);
                } else {
                    EXPECT_EQ(13, refusal.code) << refusal.message;
                    EXPECT_NE(std::string::npos, refusal.message.find("not authorized")) << refusal.message;
                }
            }
            SCOPED_TRACE(std::string(identity.user) + " reads " + oplog);
            std::unique_ptr<DBClientConnection> connection = loggedIn(0, identity.user);
            ASSERT_TRUE(connection);
            std::string readRefusal;
            try {
                connection->findOne(oplog, Query());
            } catch (const DBException& e) {
                readRefusal = e.toString();
            }
            if (identity.readsTheOplog) {
                EXPECT_EQ("", readRefusal);
            } else {
                EXPECT_NE(std::string::npos, readRefusal.find("not authorized for query on " + oplog)) << readRefusal;
            }
        }
    }

    // The primary's own writer and the secondary's applier go on: a write
    // of the internal user reaches the secondary, after every refused one.
    WriteLedger ledger;
    ASSERT_TRUE(ledger.insert(*internal(0), "test.c", fromjson("{_id: 1}"), fromjson("{w: 2, wtimeout: 60000}")));
    ::testing::AssertionResult held = ::testing::AssertionFailure();
    EXPECT_TRUE(waitUntilPaced(
        [&] {
            held = ledger.heldBy(*internal(1), QueryOption_SlaveOk);
            return static_cast<bool>(held);
        },
        kElectionWait))
        << held.message();
    for (std::size_t member = 0; member < 2; ++member) {
        SCOPED_TRACE("member " + std::to_string(member));
        EXPECT_EQ(0, plantedEntries(member, "local.oplog.rs"));
        EXPECT_EQ(0, plantedEntries(member, "local.oplog.$main"));
        EXPECT_EQ(0u, internal(member)->count("admin.system.users", BSONObjBuilder().append("user", kPlanted).obj(),
                                                QueryOption_SlaveOk));
        EXPECT_FALSE(loggedIn(member, kPlanted));
    }
    EXPECT_TRUE(ledger.heldBy(*internal(0)));
}

}  // namespace oplog_authorization_test
}  // namespace telvo
