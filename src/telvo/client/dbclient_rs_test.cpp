/*
 * Runs a replica-set connection, and cursors opened through it, against a set of fake members,
 * then checks which member got which request. A typical test sets roles, tags or reply rules on
 * the fake set, connects, issues reads or writes, and compares the host text in the answer or the
 * requests each member recorded. Member 0 starts as primary and the others as secondaries, and the
 * expected indexes depend on that. Monitors are shared by the whole process, so the fixture clears
 * them around each test. The cases cover read routing, retries, a change of primary,
 * authentication, lazy sends and connection strings.
 */
#include "telvo/client/dbclient_rs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/fake_replica_set_test_support.h"
#include "telvo/logger/log.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using client_test::Asked;
using client_test::FakeReplicaSet;
using client_test::replyFrame;
using Role = FakeReplicaSet::Role;

const char* const kNs = "test.docs";

// The host text a fake member names in its default answer.
std::string answeringMember(const BSONObj& doc) {
    // An error document has no member field, so it gives an empty string, for which indexOf
    // returns -1.
    return doc.getField("member").stringValueOrEmpty();
}

// The default tag list holds one empty document, which puts no condition on the member, so the
// mode alone decides.
Query readPrefQuery(const std::string& mode, const std::string& tagsJson = "[{}]") {
    return Query(fromjson("{query: {}, $readPreference: {mode: '" + mode + "', tags: " + tagsJson + "}}"));
}

// A rule that answers every query with an error document of the code.
FakeReplicaSet::ReplyRule errorReplies(const std::string& text, int code, long long cursorId = 0) {
    // The captures are copies because the rule outlives this call.
    return [text, code, cursorId](const Asked& a) -> std::optional<LoopbackAnswer> {
        // Commands and operations other than queries get no answer from this rule, so a member
        // that refuses reads still answers commands such as authenticate as before.
        if (a.op != dbQuery || a.ns.ends_with(".$cmd"))
            return std::nullopt;
        // The frame is built without result flags, so the $err document alone marks the reply as
        // an error. A cursorId other than 0 makes the reply leave a cursor open that the client
        // then has to kill.
        LoopbackAnswer out;
        out.replies.push_back(replyFrame({[&] {
            BSONObjBuilder b;
            b.append("$err", text);
            b.append("code", code);
            return b.obj();
        }()}, cursorId));
        return out;
    };
}

// What a member that is neither primary nor secondary answers a read.
const char* const kNotSecondaryText = "not master or secondary; cannot currently read from this replSet member";

// Members 1 and 2 of a three-member set refuse every read.
void secondariesRefuseReads(FakeReplicaSet& set) {
    for (int i : {1, 2})
        set.setReplyRule(i, errorReplies(kNotSecondaryText, 13436));
}

// Turns a host text back into a member index, or -1 if no member has it. The loop bound is fixed,
// so it fits sets of three members.
int indexOf(const FakeReplicaSet& set, const std::string& hostText) {
    for (int i = 0; i < 3; ++i)
        if (set.host(i).toString() == hostText)
            return i;
    return -1;
}

// No monitor and no watcher thread outlives a test: the watcher logs, and a
// later test's log capture must not attach while it does.
class DBClientReplicaSetTest : public ::testing::Test {
protected:
    // Clearing before the test as well keeps out a monitor left behind by tests that don't use
    // this fixture.
    void SetUp() override {
        ReplicaSetMonitor::clearAll();
    }
    void TearDown() override {
        ReplicaSetMonitor::clearAll();
    }
};

TEST_F(DBClientReplicaSetTest, ReadsGoWhereTheirReadPreferenceAndTagsAllow) {
    FakeReplicaSet set(3);
    set.setTags(1, fromjson("{dc: 'east'}"));
    set.setTags(2, fromjson("{dc: 'west'}"));
    DBClientReplicaSet rs(set.name(), set.hosts());
    ASSERT_TRUE(rs.connect());
    // Member selection works from the monitor's view, so that view is brought up to date before
    // the first read.
    set.refreshMonitor();

    struct Case {
        Query query;
        int options;
        // A list, because the choice between equally fitting members isn't fixed: a SlaveOk read
        // may go to 1 or 2.
        std::vector<int> allowed;
    };
    // Tag documents are tried in order. For [{dc: 'north'}, {dc: 'west'}] no member has 'north',
    // so the second document decides and member 2 is the one answer allowed, although the mode is
    // nearest.
    const std::vector<Case> cases = {
        {Query(BSONObj()), 0, {0}},
        {Query(BSONObj()), QueryOption_SlaveOk, {1, 2}},
        {readPrefQuery("secondary", "[{dc: 'west'}]"), 0, {2}},
        {readPrefQuery("secondary", "[{dc: 'east'}]"), 0, {1}},
        {readPrefQuery("nearest", "[{dc: 'north'}, {dc: 'west'}]"), 0, {2}},
        {readPrefQuery("primary"), 0, {0}},
    };
    for (const Case& c : cases) {
        const std::string member = answeringMember(rs.findOne(kNs, c.query, nullptr, c.options));
        const int index = indexOf(set, member);
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), index), c.allowed.end())
            << c.query.obj.toString() << " options " << c.options << " went to " << member << " (" << index << ")";
        // The same read through query() has to reach the member that findOne() used. Where two
        // members are allowed, this also checks that the first choice is kept.
        std::unique_ptr<DBClientCursor> cursor = rs.query(kNs, c.query, 0, 0, nullptr, c.options);
        ASSERT_TRUE(cursor && cursor->more());
        EXPECT_EQ(member, answeringMember(cursor->next())) << c.query.obj.toString();
    }
}

// Member 1 refuses reads with 13436, so whichever secondary is tried first, the document has to
// come from member 2. The caller sees neither an exception nor the error document.
TEST_F(DBClientReplicaSetTest, SecondaryThatIsNoLongerOneIsRetriedOnAnother) {
    FakeReplicaSet set(3);
    set.setReplyRule(1, errorReplies(kNotSecondaryText, 13436));
    DBClientReplicaSet rs(set.name(), set.hosts());
    ASSERT_TRUE(rs.connect());
    // Several rounds, since the first pick may be member 2, in which case that round doesn't go
    // through the retry.
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<DBClientCursor> cursor = rs.query(kNs, readPrefQuery("secondary"));
        ASSERT_TRUE(cursor && cursor->more());
        EXPECT_EQ(set.host(2).toString(), answeringMember(cursor->next()));
    }
}

// A secondary's "not master or secondary" used to reach the set's connection
// as the primary's "not master": the healthy primary was marked down in the
// process's view, its connection dropped, and a primary-preferred read then
// went to a secondary.
TEST_F(DBClientReplicaSetTest, ASecondarysRefusalLeavesThePrimaryInPlace) {
    FakeReplicaSet set(3);
    secondariesRefuseReads(set);
    DBClientReplicaSet rs(set.name(), set.hosts());
    ASSERT_TRUE(rs.connect());
    set.refreshMonitor();
    // Opens the primary connection beforehand. Without it isFailed() would be true from the start
    // and the check below would say nothing about the refusal.
    rs.primaryConn();
    unittest::LogCapture logs;
    // Both secondaries refuse, so the query has to end in an exception. What matters is the state
    // it leaves behind, checked next.
    EXPECT_THROW(rs.query(kNs, readPrefQuery("secondary")), DBException);

    EXPECT_EQ(0, logs.count("got not master for: "));
    EXPECT_FALSE(rs.isFailed());
    EXPECT_TRUE(rs.getMonitor()->isPrimary(set.host(0)));
    // With primaryPreferred the read goes to a secondary as soon as the primary is thought to be
    // down, so an answer from member 0 shows that it is still in use.
    EXPECT_EQ(set.host(0).toString(), answeringMember(rs.findOne(kNs, readPrefQuery("primaryPreferred"))));
}

TEST_F(DBClientReplicaSetTest, ThreeFailedSecondariesEndTheQueryWith16370) {
    FakeReplicaSet set(3);
    secondariesRefuseReads(set);
    DBClientReplicaSet rs(set.name(), set.hosts());
    ASSERT_TRUE(rs.connect());
    // A try block instead of EXPECT_THROW, because both the code and the text of the exception are
    // checked.
    try {
        rs.query(kNs, readPrefQuery("secondary"));
        FAIL() << "no error";
    } catch (const DBException& e) {
        EXPECT_EQ(16370, e.getCode());
        const std::string text = e.what();
        // Position 0 means that the message starts with this text; the detail about the last
        // member follows it.
        EXPECT_EQ(0u, text.find("Failed to do query, no good nodes in " + set.name() +
                                ", last error: can't query replica set node "))
            << text;
        EXPECT_NE(std::string::npos, text.find("is no longer secondary")) << text;
    }
    // Three attempts are spread over two secondaries, so one of them is asked at least twice.
    // Which one isn't fixed, hence the sum. The primary must not be used as a fallback for mode
    // secondary.
    EXPECT_EQ(3u, set.received(1).size() + set.received(2).size());
    EXPECT_EQ(0u, set.received(0).size());
}

TEST_F(DBClientReplicaSetTest, WriteAfterThePrimaryChangedReachesTheNewPrimary) {
    FakeReplicaSet set(3);
    DBClientReplicaSet rs(set.name(), set.hosts());
    ASSERT_TRUE(rs.connect());
    rs.insert(kNs, fromjson("{x: 1}"));
    // An insert gets no reply, so the test waits until member 0 has recorded it. Otherwise the
    // role change could overtake it.
    ASSERT_TRUE(set.server(0).waitForRequests(1));

    set.setRole(0, Role::Secondary);
    set.setRole(1, Role::Primary);
    // The old primary refuses the next read; its connection hears it and
    // tells the set's connection, which lets the connection go.
    set.setReplyRule(0, errorReplies("not master", 13435, 77));
    // Whether the refusal arrives as an exception or as a returned error document doesn't matter
    // here; the lost primary connection is what the test needs.
    try {
        rs.findOne(kNs, Query(BSONObj()));
    } catch (const DBException&) {
    }
    EXPECT_TRUE(rs.isFailed());

    rs.insert(kNs, fromjson("{x: 2}"));
    // Counts inserts alone, because the list of received requests holds reads too.
    auto inserts = [&](int i) {
        int n = 0;
        for (const Asked& a : set.received(i))
            n += a.op == dbInsert;
        return n;
    };
    // Still 1, the insert from before the change: the second one must not have gone to the old
    // primary.
    EXPECT_EQ(1, inserts(0));
    rs.findOne(kNs, Query(BSONObj()));  // the insert has arrived once its successor is answered
    EXPECT_EQ(1, inserts(1));
}

TEST_F(DBClientReplicaSetTest, NotMasterDuringTheMembersOwnOperationLeavesItAlive) {
    // The member connection calls back into the set's connection from inside
    // the query, and its cursor (left open by the reply) is killed through
    // that connection after the release.
    FakeReplicaSet set(2);
    // Cursor id 99 makes the refusal leave a cursor open, so a kill is due after the set's
    // connection has let the member connection go.
    set.setReplyRule(0, errorReplies("not master", 13435, 99));
    DBClientReplicaSet rs(set.name(), set.hosts());
    ASSERT_TRUE(rs.connect());
    // The reference is to a connection the set's connection manages. It is released while its own
    // findOne is still running, so it must stay alive until that call returns. The test doesn't
    // use the reference afterwards.
    DBClientConnection& primary = rs.primaryConn();
    try {
        primary.findOne(kNs, Query(BSONObj()));
    } catch (const DBException&) {
    }
    EXPECT_TRUE(rs.isFailed());
}

BSONObj challengeResponseParams(const std::string& db, const std::string& user, const std::string& pwd) {
    BSONObjBuilder b;
    b.append("mechanism", "TELVODB-CR");
    b.append("db", db);
    b.append("user", user);
    b.append("pwd", pwd);
    return b.obj();
}

// Authenticating goes to the primary at once. A secondary gets the credentials when a read first
// makes the set's connection talk to it, and the secondary that isn't used gets none.
TEST_F(DBClientReplicaSetTest, AuthenticationIsReplayedOnTheMemberItTalksTo) {
    FakeReplicaSet set(3);
    DBClientReplicaSet rs(set.name(), set.hosts());
    ASSERT_TRUE(rs.connect());
    rs.authenticate(challengeResponseParams("admin", "ann", "pw1"));
    EXPECT_EQ(1, set.commandsReceived(0, "authenticate"));

    const std::string member = answeringMember(rs.findOne(kNs, readPrefQuery("secondary")));
    const int secondary = indexOf(set, member);
    // Has to hold before the index is used: 3 - secondary names the other secondary for 1 and 2 (3
    // - 1 = 2, 3 - 2 = 1), but would give 4 for an index of -1.
    ASSERT_TRUE(secondary == 1 || secondary == 2) << member;
    EXPECT_EQ(1, set.commandsReceived(secondary, "authenticate"));
    EXPECT_EQ(0, set.commandsReceived(3 - secondary, "authenticate"));
}

TEST_F(DBClientReplicaSetTest, CredentialsAppearInNoLogLineAndNoErrorText) {
    const std::string password = "s3cret-Passw0rd";
    // The digest is derived from the password and is searched for in the same way.
    const std::string digest = passwordDigest("ann", password);
    logger::MessageLogDomain* domain = logger::globalLogDomain();
    // The severity belongs to the global log domain, so it is saved here and put back at the end
    // for later tests.
    const logger::LogSeverity before = domain->getMinimumLoggedSeverity();
    // Debug level 5 turns on the detailed lines too, so the search below covers them.
    domain->setMinimumLoggedSeverity(logger::LogSeverity::Debug(5));
    unittest::LogCapture capture;

    std::vector<std::string> texts;
    {
        // The set and its connection live in an inner block, so that lines logged while they are
        // destroyed are still captured at the raised severity.
        FakeReplicaSet set(3);
        // The tag sends the read below to member 1 for certain, and so to the refused replay.
        set.setTags(1, fromjson("{dc: 'x'}"));
        // Member 1 refuses every replay; member 2 fails authentication with
        // an error other than a refusal.
        set.setReplyRule(1, [](const Asked& a) -> std::optional<LoopbackAnswer> {
            if (a.command() != "authenticate")
                return std::nullopt;
            LoopbackAnswer out;
            out.replies.push_back(client_test::commandReply("{ok: 0, errmsg: 'auth fails', code: 18}"));
            return out;
        });
        DBClientReplicaSet rs(set.name(), set.hosts());
        ASSERT_TRUE(rs.connect());
        // The primary accepts this, which gives the set's connection credentials to replay on
        // other members.
        rs.authenticate(challengeResponseParams("admin", "ann", password));
        // Member 1 refuses the replay, yet the read must still return: no handler surrounds it, so
        // an exception would fail the test.
        rs.findOne(kNs, readPrefQuery("secondary", "[{dc: 'x'}]"));
        // Taking the primary down and cutting its open connections makes the following
        // authentications turn to the secondaries, which fail in the two different ways set up
        // here.
        set.setRole(0, Role::Down);
        set.server(0).closeConnections();
        set.setReplyRule(2, [](const Asked& a) -> std::optional<LoopbackAnswer> {
            if (a.command() != "getnonce")
                return std::nullopt;
            LoopbackAnswer out;
            out.replies.push_back(client_test::commandReply("{ok: 0, errmsg: 'no nonce', code: 2}"));
            return out;
        });
        // Repeated because the members may be tried in a different order and the error text may
        // differ with it.
        for (int i = 0; i < 3; ++i) {
            try {
                rs.authenticate(challengeResponseParams("other", "ann", password));
            } catch (const DBException& e) {
                texts.push_back(e.toString());
            }
        }
        texts.push_back(rs.toString());
    }
    domain->setMinimumLoggedSeverity(before);
    EXPECT_FALSE(texts.empty());
    // Shows that the refused replay was really logged, so the search below doesn't pass merely
    // because that path was skipped.
    EXPECT_GT(capture.count("cached auth failed for set: "), 0);
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(std::string::npos, line.find(password)) << line;
        EXPECT_EQ(std::string::npos, line.find(digest)) << line;
    }
    for (const std::string& text : texts) {
        EXPECT_EQ(std::string::npos, text.find(password)) << text;
        EXPECT_EQ(std::string::npos, text.find(digest)) << text;
    }
}

TEST_F(DBClientReplicaSetTest, LazyReplyIsReadFromTheMemberThatGotTheRequest) {
    FakeReplicaSet set(3);
    secondariesRefuseReads(set);
    DBClientReplicaSet rs(set.name(), set.hosts());
    ASSERT_TRUE(rs.connect());

    // Both secondaries keep refusing: three re-sends, then none.
    DBClientCursor cursor(&rs, kNs, readPrefQuery("secondary").obj, 0, 0, nullptr, 0, 0);
    cursor.initLazy();
    int sends = 1;
    bool retry = false;
    while (!cursor.finishLazyInit(retry) && retry) {
        cursor.initLazy(true);
        ++sends;
        // Stops the test if retry were to stay true for ever.
        ASSERT_LE(sends, 10);
    }
    // One first send plus three re-sends makes 4. The fourth refusal leaves retry false, which
    // ends the loop.
    EXPECT_EQ(4, sends);
    EXPECT_EQ(4u, set.received(1).size() + set.received(2).size());

    // A healthy secondary answers on the connection the request went out on.
    set.setReplyRule(1, nullptr);
    set.setReplyRule(2, nullptr);
    DBClientCursor good(&rs, kNs, readPrefQuery("secondary").obj, 0, 0, nullptr, 0, 0);
    good.initLazy();
    ASSERT_TRUE(good.finishLazyInit(retry));
    EXPECT_FALSE(retry);
    ASSERT_TRUE(good.more());
    const int member = indexOf(set, answeringMember(good.next()));
    EXPECT_TRUE(member == 1 || member == 2);

    // A write goes to the primary and is never re-sent.
    Message insert;
    {
        // Body of an insert request: a 32-bit word of 0, the namespace with its closing zero byte
        // (hence strlen + 1), then the document.
        BufBuilder b;
        b.putNumber(0);
        b.appendBuf(kNs, static_cast<int>(std::strlen(kNs)) + 1);
        BSONObj doc = fromjson("{x: 1}");
        b.appendBuf(doc.bytes(), doc.objsize());
        insert.setData(dbInsert, b.buf(), b.length());
    }
    std::string host;
    rs.say(insert, false, &host);
    EXPECT_EQ(set.host(0).toString(), host);
    // No data and a count of -1 report that no reply came, as finishLazyInit does after a failed
    // receive. Even then a write must not ask for a re-send, and host has to go on naming the
    // primary.
    rs.checkResponse(nullptr, -1, &retry, &host);
    EXPECT_FALSE(retry);
    EXPECT_EQ(set.host(0).toString(), host);
}

// The single member is the primary, so mode secondary fits nobody and say() has to throw before
// anything is sent.
TEST_F(DBClientReplicaSetTest, LazySendWithoutAnyFittingMemberLeavesNoRequestToReceive) {
    FakeReplicaSet set(1);
    DBClientReplicaSet rs(set.name(), set.hosts());
    ASSERT_TRUE(rs.connect());
    Message query;
    assembleQueryRequest(kNs, readPrefQuery("secondary").obj, 0, 0, nullptr, 0, query);
    try {
        rs.say(query);
        FAIL() << "no error";
    } catch (const DBException& e) {
        EXPECT_EQ(16380, e.getCode());
        EXPECT_EQ("Failed to call say, no good nodes in " + set.name(), std::string(e.what()));
    }
    Message reply;
    // The failed say() must not leave an earlier connection set as the one to receive from; recv
    // has to throw instead of waiting for a reply.
    EXPECT_THROW(rs.recv(reply), AssertionException);
}

// Text that names a set has to parse to type SET and give a connection that finds the primary by
// itself, seen here through the base class interface.
TEST_F(DBClientReplicaSetTest, ConnectionStringOfASetOpensTheSetsConnection) {
    FakeReplicaSet set(2);
    std::string errmsg;
    const ConnectionString where = ConnectionString::parse(set.connectionText(), errmsg);
    ASSERT_TRUE(where.isValid()) << errmsg;
    std::unique_ptr<DBClientBase> conn = where.connect(errmsg);
    ASSERT_TRUE(conn) << errmsg;
    EXPECT_EQ(ConnectionString::SET, conn->type());
    EXPECT_EQ(set.host(0).toString(), answeringMember(conn->findOne(kNs, Query(BSONObj()))));
}

// Constructing the object opens no primary connection, so it counts as failed until primaryConn()
// has made one.
TEST_F(DBClientReplicaSetTest, IsFailedUntilAPrimaryConnectionExists) {
    FakeReplicaSet set(2);
    DBClientReplicaSet rs(set.name(), set.hosts());
    EXPECT_TRUE(rs.isFailed());
    rs.primaryConn();
    EXPECT_FALSE(rs.isFailed());
    EXPECT_TRUE(rs.isStillConnected());
}

}  // namespace
}  // namespace telvo
