#include "telvo/db/catalog/introspect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/operation/curop.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/message.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// An authorization whose current client has authenticated as the given users.
class UsersStand : public CatalogAuthorization {
public:
    // The list is fixed for the life of the hook, so each call of authenticatedUsers() answers the
    // same users in the same order.
    explicit UsersStand(std::vector<AuthenticatedUser> users) : _users(std::move(users)) {}
    std::vector<AuthenticatedUser> authenticatedUsers() override {
        return _users;
    }

private:
    std::vector<AuthenticatedUser> _users;
};

using ScopedUsers = unittest::ScopedHook<CatalogAuthorization, UsersStand>;

class ProfilerTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // profile() skips a database that is not loaded, so prof is set up here even though no
        // documents are needed.
        appendDocuments("prof.c", {});
    }

    // Creates the capped profile collection of the database, as switching
    // profiling on does.
    static void createProfileCollection(const std::string& dbname) {
        Lock::GlobalWrite lk;
        Client::Context ctx(dbname + ".c");
        // Forced because the default profiling level is 0 in these tests, and an unforced call
        // would then return null instead of creating the collection.
        ASSERT_NE(getOrCreateProfileCollection(ctx.db(), true), nullptr);
    }

    // Leaves the client's operation as the request dispatcher does once a
    // request on ns has run.
    static CurOp& operationOn(const std::string& ns, int op, const BSONObj& query, const BSONObj& update = BSONObj()) {
        // This is the client's own CurOp, not a copy: a second call resets the operation that an
        // earlier reference still points to.
        CurOp& curop = *cc().curop();
        curop.reset();
        curop.setOp(op);
        curop.setNS(ns);
        OpDebug& debug = curop.debug();
        debug.op = op;
        // Decides under which name the document is stored: the tests find it as "command" for
        // "prof.$cmd" and as "query" for "prof.c".
        debug.iscommand = ns.find(".$cmd") != std::string::npos;
        debug.ns = ns;
        debug.query = query;
        debug.updateobj = update;
        // Comes back as "millis": 3 in the stored entry.
        debug.executionTime = 3;
        return curop;
    }

    // The documents of "<dbname>.system.profile"; none when it is missing.
    static std::vector<BSONObj> profileEntries(const std::string& dbname) {
        Lock::GlobalWrite lk;
        Client::Context ctx(dbname + ".c");
        std::vector<BSONObj> docs;
        Collection* collection = ctx.db()->getCollection(dbname + ".system.profile");
        if (!collection)
            return docs;
        // Walks forward, so the entries come out in the order they were inserted and back() is the
        // newest.
        std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
        while (!it->isEOF())
            docs.push_back(collection->docFor(it->getNext()).getOwned());
        return docs;
    }

    // Tells a missing collection from an empty one, which profileEntries() cannot do because it
    // answers an empty list for both.
    static bool profileCollectionExists(const std::string& dbname) {
        Lock::GlobalWrite lk;
        Client::Context ctx(dbname + ".c");
        return ctx.db()->getCollection(dbname + ".system.profile") != nullptr;
    }
};

TEST_F(ProfilerTest, ProfiledOperationWritesItsStatisticsAndWhoRanIt) {
    createProfileCollection("prof");
    // Only b belongs to the database of prof.c, so b@prof is expected as "user" although a comes
    // first in the list.
    ScopedUsers users(std::vector<AuthenticatedUser>{{"a", "test"}, {"b", "prof"}});
    CurOp& curop = operationOn("prof.c", dbQuery, DOC("x" << 1));
    curop.debug().nreturned = 2;

    profile(cc(), dbQuery, curop);

    const std::vector<BSONObj> entries = profileEntries("prof");
    ASSERT_EQ(entries.size(), 1u);
    const BSONObj& entry = entries[0];
    EXPECT_EQ(entry.getField("op").str(), "query");
    EXPECT_EQ(entry.getField("ns").str(), "prof.c");
    EXPECT_EQ(entry.getObjectField("query").toString(), DOC("x" << 1).toString());
    EXPECT_EQ(entry.getField("nreturned").numberInt(), 2);
    EXPECT_EQ(entry.getField("millis").numberInt(), 3);
    EXPECT_EQ(entry.getField("ts").type(), Date);
    EXPECT_EQ(entry.getField("client").str(), "");
    EXPECT_EQ(entry.getField("allUsers").toString(false),
              "[ { user: \"a\", db: \"test\" }, { user: \"b\", db: \"prof\" } ]");
    EXPECT_EQ(entry.getField("user").str(), "b@prof");
    // The entry info follows the statistics.
    std::vector<std::string> names;
    BSONObjIterator it(entry);
    while (it.hasMore())
        names.push_back(it.next().fieldName());
    // Guards the names.end() - 4 below, which would step before the beginning of a shorter list.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
              (std::vector<std::string>{"ts", "client", "allUsers", "user"}));
}

// The cases cover a match on the last user, two matches where the later one wins, no match where
// the first user is taken, and an empty list.
TEST_F(ProfilerTest, ChosenUserIsTheLastOfTheOperationsDatabaseElseTheFirst) {
    const struct {
        const char* ns;
        std::vector<AuthenticatedUser> users;
        const char* allUsers;
        const char* user;
    } cases[] = {
        {"admin.x", {{"a", "test"}, {"b", "admin"}}, "[ { user: \"a\", db: \"test\" }, { user: \"b\", db: \"admin\" } ]",
         "b@admin"},
        {"admin.x", {{"a", "admin"}, {"b", "admin"}}, "[ { user: \"a\", db: \"admin\" }, { user: \"b\", db: \"admin\" } ]",
         "b@admin"},
        {"other.x", {{"a", "test"}, {"b", "admin"}}, "[ { user: \"a\", db: \"test\" }, { user: \"b\", db: \"admin\" } ]",
         "a@test"},
        {"admin.x", {}, "[]", ""},
    };
    for (const auto& c : cases) {
        const std::string ns = c.ns;
        // No database is needed: appendUserInfo() takes only the namespace from the context, so
        // "admin.x" is enough to make it look for users of admin.
        Client::Context ctx(ns, static_cast<Database*>(nullptr));
        BSONObjBuilder b;
        appendUserInfo(cc(), b, c.users);
        const BSONObj info = b.obj();
        EXPECT_EQ(info.getField("allUsers").toString(false), c.allUsers) << c.ns;
        EXPECT_EQ(info.getField("user").str(), c.user) << c.ns;
    }
}

TEST_F(ProfilerTest, TooLargeEntryIsReplacedByOneNamingTheError) {
    createProfileCollection("prof");
    unittest::LogCapture logs;
    // Two strings of 60000 characters make 120000, above the limit of 102400, while either one
    // alone would fit.
    const std::string big(60000, 'u');
    CurOp& curop = operationOn("prof.c", dbUpdate, DOC("q" << big), DOC("$set" << DOC("v" << big)));

    profile(cc(), dbUpdate, curop);

    const std::vector<BSONObj> entries = profileEntries("prof");
    ASSERT_EQ(entries.size(), 1u);
    const BSONObj& entry = entries[0];
    // The statistics were written first and then thrown away with the buffer reset, so the
    // replacement starts directly with "ts".
    EXPECT_FALSE(entry.hasFieldNamed("op"));
    EXPECT_EQ(entry.firstElement().fieldNameSlice(), "ts");
    EXPECT_EQ(entry.getField("user").str(), "");
    EXPECT_EQ(entry.getField("err").str(), "profile line too large (max is 100KB)");
    // The cut statistics are short, so their text is kept.
    const std::string abbreviated = entry.getField("abbreviated").str();
    EXPECT_NE(abbreviated.find("op: \"update\""), std::string::npos) << abbreviated;
    // The dots show that the documents were cut. It is that cut, not the size of the finished
    // entry, that led to the replacement here.
    EXPECT_NE(abbreviated.find("..."), std::string::npos) << abbreviated;
    EXPECT_EQ(logs.count("can't add full line to system.profile: "), 1);
}

TEST_F(ProfilerTest, DatabaseClosedMeanwhileIsNotProfiled) {
    // The collection exists before the close, so the empty result at the end means that nothing
    // was written and not that there was nowhere to write.
    createProfileCollection("prof");
    closeAll();
    unittest::LogCapture logs;
    CurOp& curop = operationOn("prof.c", dbQuery, DOC("x" << 1));

    profile(cc(), dbQuery, curop);

    EXPECT_EQ(logs.count("note: not profiling because db went away - probably a close on: prof.c"), 1);
    // profileEntries() opens the closed database again through its context and reads the
    // collection from the files.
    EXPECT_TRUE(profileEntries("prof").empty());
}

TEST_F(ProfilerTest, AnAssertionWhileProfilingIsLoggedAndNotThrown) {
    unittest::LogCapture logs;
    // The space makes the database name invalid, so a call inside the try block of profile()
    // raises an assertion before anything is written.
    CurOp& curop = operationOn("a b.c", dbQuery, DOC("x" << 1));
    EXPECT_NO_THROW(profile(cc(), dbQuery, curop));
    EXPECT_EQ(logs.count("Caught Assertion while trying to profile query against a b.c: "), 1);
}

TEST_F(ProfilerTest, UncappedProfileCollectionStoresNothing) {
    {
        Lock::GlobalWrite lk;
        Client::Context ctx("prof.c");
        std::string errmsg;
        // Empty options give an ordinary collection. It carries the right name but is not capped,
        // so the lookup finds it and turns it down.
        ASSERT_TRUE(createCollectionWithOptions("prof.system.profile", BSONObj(), errmsg, false)) << errmsg;
    }
    unittest::LogCapture logs;
    for (int i = 0; i < 2; ++i)
        profile(cc(), dbQuery, operationOn("prof.c", dbQuery, DOC("x" << i)));

    // One line per operation: this refusal is not rate limited, unlike the warning about a missing
    // collection.
    EXPECT_EQ(logs.count("prof.system.profile exists but isn't capped"), 2);
    EXPECT_TRUE(profileEntries("prof").empty());
}

TEST_F(ProfilerTest, MissingProfileCollectionIsNotCreatedByAnOperation) {
    // The test means something only at level 0, since at any other level the unforced lookup would
    // create the collection.
    ASSERT_EQ(serverGlobalParams.defaultProfilingLevel, 0);
    profile(cc(), dbQuery, operationOn("prof.c", dbQuery, DOC("x" << 1)));
    EXPECT_FALSE(profileCollectionExists("prof"));
}

// Each case runs an operation that carries the word "secret" and looks for it in both outputs: the
// text of report() and the stored entry. The expected values differ in how much is hidden: single
// fields of a command, the whole documents array of an insert into system.users, or the complete
// query or update on admin.system.users.
TEST_F(ProfilerTest, SecretsNeverReachTheProfileOrTheSlowOperationLine) {
    appendDocuments("admin.c", {});
    createProfileCollection("prof");
    createProfileCollection("admin");
    const struct {
        const char* ns;
        int op;
        BSONObj query;
        BSONObj update;
        const char* field;
        // Compared as printed text. A hidden document has become a string, which is why its
        // expected value carries quotes of its own.
        const char* stored;
    } cases[] = {
        {"prof.$cmd", dbQuery, DOC("createUser" << "u" << "pwd" << "secret"), BSONObj(), "command",
         "{ createUser: \"xxx\", pwd: \"xxx\" }"},
        {"prof.$cmd", dbQuery, DOC("authenticate" << 1 << "user" << "u" << "nonce" << "secret" << "key" << "secret"),
         BSONObj(), "command", "{ authenticate: 1, user: \"u\", nonce: \"xxx\", key: \"xxx\" }"},
        {"admin.$cmd", dbQuery,
         fromjson("{insert: 'system.users', documents: [{user: 'u', pwd: 'secret'}]}"),
         BSONObj(), "command", "{ insert: \"system.users\", documents: \"xxx\" }"},
        {"admin.system.users", dbQuery, DOC("user" << "u" << "pwd" << "secret"), BSONObj(), "query",
         "\"{ <redacted> }\""},
        {"admin.system.users", dbUpdate, DOC("user" << "u"), DOC("$set" << DOC("pwd" << "secret")), "updateobj",
         "\"{ <redacted> }\""},
    };
    for (const auto& c : cases) {
        // "prof.$cmd" gives "prof" and "admin.system.users" gives "admin", the two databases that
        // got a profile collection above.
        const std::string dbname = std::string(c.ns).substr(0, std::string(c.ns).find('.'));
        CurOp& curop = operationOn(c.ns, c.op, c.query, c.update);
        EXPECT_EQ(curop.debug().report(curop).find("secret"), std::string::npos) << c.ns;

        profile(cc(), c.op, curop);

        const std::vector<BSONObj> entries = profileEntries(dbname);
        ASSERT_FALSE(entries.empty()) << c.ns;
        // Entries of earlier cases stay in the collection, so only the last one belongs to this
        // case.
        const BSONObj& entry = entries.back();
        EXPECT_EQ(entry.getField(c.field).toString(false), c.stored) << c.ns;
        EXPECT_EQ(entry.toString().find("secret"), std::string::npos) << entry.toString();
    }
}

}  // namespace
}  // namespace telvo
