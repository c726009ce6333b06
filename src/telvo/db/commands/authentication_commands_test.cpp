/*
 * Runs getnonce, authenticate and logout as a client would and checks their replies, the users the
 * session then holds, and the log lines. The fixture stores one user, u of database test, with the
 * digest of password p. A test asks for a nonce, computes the answering key from nonce, user and
 * digest, and sends it; the pending challenge and the logged-in user live in the current client's
 * sessions, so the order of calls within a test matters. Other tests call the redaction and the
 * nonce and key helpers directly, or look up the commands in the registry.
 */
#include "telvo/db/commands/authentication_commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "telvo/bson/mutable/document.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/foundation/md5.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

const char* const kAuthTestUser = "u";
const char* const kAuthTestPassword = "p";

class AuthenticationCommandsTest : public unittest::CommandTest {
protected:
    static void SetUpTestSuite() {
        unittest::runAuthorizationInitializers();
    }

    void SetUp() override {
        CommandTest::SetUp();
        // ASSERT rather than EXPECT: a failure here keeps the test body from running against a
        // store without its version document or user.
        ASSERT_TRUE(authorization.manager()
                        .getExternalState()
                        ->insert(authz::versionNs, fromjson("{_id: 'authSchema', currentVersion: 3}"), BSONObj())
                        .isOK());
        BSONObjBuilder user;
        user.append("_id", std::string("test.") + kAuthTestUser);
        user.append("user", kAuthTestUser);
        user.append("db", "test");
        // The nested builder writes into the buffer of user, so done() has to close it before the
        // next field, roles, is appended.
        BSONObjBuilder credentials(user.subobjStart("credentials"));
        // The stored credential is the digest, not the password; authenticate hashes this same
        // text into the key it expects.
        credentials.append("TELVODB-CR", digest());
        credentials.done();
        user.appendArray("roles", BSONObj());
        ASSERT_TRUE(authorization.manager().insertUserDocument(user.obj(), BSONObj()).isOK());
    }

    static std::string digest() {
        return passwordDigest(kAuthTestUser, kAuthTestPassword);
    }

    // Leaves the challenge pending on the current client and replaces an earlier one, so a nonce
    // from a previous call can no longer be answered.
    std::string getNonce() {
        const BSONObj reply = run("{getnonce: 1}");
        EXPECT_EQ(1.0, reply.getField("ok").numberDouble());
        return reply.getField("nonce").str();
    }

    // The authenticate request of user u answering nonce with key.
    static BSONObj authenticateRequest(const std::string& nonce, const std::string& key) {
        // The field order shows up in the log line that NoLogLineShowsTheKeyOrTheNonce looks for,
        // and "authenticate" has to be first, since the first field names the command.
        BSONObjBuilder b;
        b.append("authenticate", 1);
        b.append("user", kAuthTestUser);
        b.append("nonce", nonce);
        b.append("key", key);
        return b.obj();
    }

    // Hashes the parts itself instead of calling expectedAuthenticationKey, so a change to the
    // order of the parts there makes the logins in these tests fail.
    static std::string rightKey(const std::string& nonce) {
        return md5HexOfParts({nonce, kAuthTestUser, digest()});
    }

    static std::string authenticatedUsers() {
        return cc().getAuthorizationSession()->authenticatedUserNamesText();
    }
};

TEST_F(AuthenticationCommandsTest, TheRightKeyAuthenticatesAndLogoutEndsIt) {
    const std::string nonce = getNonce();
    EXPECT_EQ("{ dbname: \"test\", user: \"u\", ok: 1.0 }",
              run(authenticateRequest(nonce, rightKey(nonce))).toString());
    // The length is given because the text starts with a NUL, where a plain C string would end:
    // NUL, "u", "@" and "test" make 1 + 1 + 1 + 4 = 7.
    EXPECT_EQ(std::string("\0u@test", 7), authenticatedUsers());
    EXPECT_EQ("{ ok: 1.0 }", run("{logout: 1}").toString());
    EXPECT_EQ("", authenticatedUsers());
    // Logging out with nobody logged in succeeds as well.
    EXPECT_EQ("{ ok: 1.0 }", run("{logout: 1}").toString());
}

TEST_F(AuthenticationCommandsTest, RefusalsAnswerWithTheirCodeAndHideTheReason) {
    struct Case {
        const char* name;
        const char* request;  // the nonce and key, when the request holds them, are filled in
        bool withNonce;
        // Chooses between the key computed from u's digest and a made-up one; read only when
        // withNonce is set.
        bool rightKey;
        const char* reply;
    };
    const Case cases[] = {
        {"wrong key", "{authenticate: 1, user: 'u'}", true, false,
         "{ ok: 0.0, errmsg: \"auth failed\", code: 18 }"},
        {"unknown user", "{authenticate: 1, user: 'nobody'}", true, true,
         "{ ok: 0.0, errmsg: \"auth failed\", code: 18 }"},
        {"no key", "{authenticate: 1, user: 'u', nonce: 'abc'}", false, false,
         "{ ok: 0.0, errmsg: \"field missing/wrong type in received authenticate command\", code: 17 }"},
        {"unsupported mechanism", "{authenticate: 1, user: 'u', mechanism: 'TELVODB-X509'}", true, true,
         "{ ok: 0.0, errmsg: \"Unsupported mechanism: TELVODB-X509\", code: 2 }"},
    };
    // The replies for a wrong key and an unknown user are the same text, so a client cannot tell
    // which names exist. Only AuthenticationFailed (18) is blanked this way; the other codes keep
    // their message.
    for (const Case& c : cases) {
        BSONObjBuilder request;
        request.appendElements(fromjson(c.request));
        if (c.withNonce) {
            const std::string nonce = getNonce();
            request.append("nonce", nonce);
            // The wrong key has the 32 characters of a real one, so it is the content that differs
            // and not the length.
            request.append("key", c.rightKey ? rightKey(nonce) : std::string(32, '0'));
        }
        EXPECT_EQ(c.reply, run(request.obj()).toString()) << c.name;
        EXPECT_EQ("", authenticatedUsers()) << c.name;
    }
}

// The session holds the only reference to its user: authenticate gives back
// the one it checked the key with. A password changed while the user is
// cached (the store tells the manager of the write, as the server's write
// listener does) is the one the next attempt must answer.
TEST_F(AuthenticationCommandsTest, TheSessionHoldsTheOnlyReferenceAndAChangedPasswordCountsAtOnce) {
    AuthorizationManager& manager = authorization.manager();
    auto* store = static_cast<AuthzManagerExternalStateMock*>(manager.getExternalState());
    // Without this link the manager would not hear of the update below, and the cached user would
    // go on answering with the old password.
    store->setAuthorizationManager(&manager);
    std::string nonce = getNonce();
    ASSERT_EQ(1.0, run(authenticateRequest(nonce, rightKey(nonce))).getField("ok").numberDouble());
    const User* held = cc().getAuthorizationSession()->lookupUser(UserName(kAuthTestUser, "test"));
    ASSERT_NE(nullptr, held);
    // One reference is the session's. A count of 2 would mean that authenticate kept the one it
    // took with acquireUser.
    EXPECT_EQ(1u, held->getRefCount());

    const std::string newDigest = passwordDigest(kAuthTestUser, "changed");
    ASSERT_TRUE(manager
                    .updateUserDocument(UserName(kAuthTestUser, "test"),
                                        fromjson("{$set: {'credentials.TELVODB-CR': '" + newDigest + "'}}"), BSONObj())
                    .isOK());
    nonce = getNonce();
    // rightKey still uses the digest of "p", so this is the old password: refused with 18,
    // although the session is still logged in from before.
    EXPECT_EQ(18, run(authenticateRequest(nonce, rightKey(nonce))).getField("code").numberInt());
    // The refused attempt spent its nonce, so the new password needs a fresh one.
    nonce = getNonce();
    EXPECT_EQ(1.0, run(authenticateRequest(nonce, md5HexOfParts({nonce, kAuthTestUser, newDigest})))
                       .getField("ok")
                       .numberDouble());
    held = cc().getAuthorizationSession()->lookupUser(UserName(kAuthTestUser, "test"));
    ASSERT_NE(nullptr, held);
    // Authenticating again on top of an existing login must not leave a second reference behind.
    EXPECT_EQ(1u, held->getRefCount());
    store->setAuthorizationManager(nullptr);
}

TEST_F(AuthenticationCommandsTest, WithoutAChallengeThereIsNoPendingNonce) {
    // The request has all its fields and a key that fits its nonce, so it passes the field check
    // and fails only because getnonce was not called first.
    EXPECT_EQ("{ ok: 0.0, errmsg: \"No pending nonce\", code: 17 }",
              run(authenticateRequest("abc", rightKey("abc"))).toString());
}

// A nonce answers one attempt: the first one that names it spends it,
// whether its key was right or wrong.
TEST_F(AuthenticationCommandsTest, ANonceIsSpentByTheAttemptThatAnswersIt) {
    const char* const noPendingNonce = "{ ok: 0.0, errmsg: \"No pending nonce\", code: 17 }";
    const std::string wrongNonce = getNonce();
    // The nonce is right and the key wrong, so the attempt gets as far as the key comparison. By
    // then the challenge is already taken from the client, and the right key below comes too late.
    EXPECT_EQ(18, run(authenticateRequest(wrongNonce, std::string(32, 'f'))).getField("code").numberInt());
    EXPECT_EQ(noPendingNonce, run(authenticateRequest(wrongNonce, rightKey(wrongNonce))).toString());

    const std::string usedNonce = getNonce();
    EXPECT_EQ(1.0, run(authenticateRequest(usedNonce, rightKey(usedNonce))).getField("ok").numberDouble());
    // Logs out first, so that the empty user list at the end shows that the repeated request added
    // nobody.
    run("{logout: 1}");
    EXPECT_EQ(noPendingNonce, run(authenticateRequest(usedNonce, rightKey(usedNonce))).toString());
    EXPECT_EQ("", authenticatedUsers());
}

TEST_F(AuthenticationCommandsTest, OnlyTheLatestChallengeCounts) {
    unittest::LogCapture log;
    const std::string first = getNonce();
    const std::string second = getNonce();
    // Were the two nonces equal, the first would count as the latest and the test would prove
    // nothing.
    ASSERT_NE(first, second);
    EXPECT_EQ("{ ok: 0.0, errmsg: \"auth failed\", code: 18 }",
              run(authenticateRequest(first, rightKey(first))).toString());
    // The client sees only "auth failed"; the log is the one place that tells a wrong nonce from a
    // wrong key.
    EXPECT_EQ(1, log.count("Failed to authenticate u@test with mechanism TELVODB-CR: "
                           "AuthenticationFailed Received wrong nonce."));
}

TEST_F(AuthenticationCommandsTest, AnAttemptWithoutItsFieldsLeavesTheChallengePending) {
    const std::string nonce = getNonce();
    BSONObjBuilder noKey;
    noKey.append("authenticate", 1);
    noKey.append("user", kAuthTestUser);
    noKey.append("nonce", nonce);
    // The field check returns before the pending session is swapped out, so the same nonce still
    // works in the complete request that follows.
    EXPECT_EQ(17, run(noKey.obj()).getField("code").numberInt());
    EXPECT_EQ(1.0, run(authenticateRequest(nonce, rightKey(nonce))).getField("ok").numberDouble());
}

TEST_F(AuthenticationCommandsTest, NoLogLineShowsTheKeyOrTheNonce) {
    // Raises the verbosity before the first request, so that the more detailed log lines are
    // searched too.
    unittest::LogLevel verbose(5);
    unittest::LogCapture log;
    const std::string nonce = getNonce();
    const std::string key = rightKey(nonce);
    ASSERT_EQ(1.0, run(authenticateRequest(nonce, key)).getField("ok").numberDouble());
    run(authenticateRequest(nonce, key));
    EXPECT_EQ(0, log.count(key));
    EXPECT_EQ(0, log.count(digest()));
    EXPECT_EQ(2, log.count(" authenticate db: test { authenticate: 1, user: \"u\", nonce: \"xxx\", key: \"xxx\" }"));
    // The nonce may be short enough to occur in other text: look for it as
    // a quoted value only.
    EXPECT_EQ(0, log.count("\"" + nonce + "\""));
}

// A request whose text outgrows a text buffer fails the request; its log
// line still tells that an authenticate arrived, up to the command's text.
TEST_F(AuthenticationCommandsTest, ARequestTooLongToShowIsLoggedWithoutItsText) {
    unittest::LogCapture log;
    BSONObjBuilder b;
    b.append("authenticate", 1);
    {
        // An undefined value of an empty name takes two bytes and shows as
        // thirteen (": undefined, "): the text passes the buffer's 64 MB.
        constexpr int kValues = 5 * 1024 * 1024 + 512 * 1024;
        // The count is 5,767,168 values: about 11.5 million bytes as BSON, but 74,973,184
        // characters as text, against a limit of 67,108,864.
        BSONObjBuilder big(b.subobjStart("big"));
        for (int i = 0; i < kValues; ++i)
            big.appendUndefined("");
        big.done();
    }
    // The request takes long enough to count as slow, and the slow
    // operation's report would fail on the same text.
    const std::int32_t slowBefore = serverGlobalParams.slowOpThresholdMs;
    // Raises the threshold to 1,000,000 ms, about 17 minutes, for this one request. The setting is
    // process-wide, so it is put back before the checks.
    serverGlobalParams.slowOpThresholdMs = 1000 * 1000;
    const BSONObj reply = run(b.obj());
    serverGlobalParams.slowOpThresholdMs = slowBefore;
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
    // The first count finds the line's beginning, which run() logs before it rethrows; the second
    // shows that no part of the command's text, not even its opening brace, came along.
    EXPECT_EQ(1, log.count(" authenticate db: test "));
    EXPECT_EQ(0, log.count(" authenticate db: test {"));
}

TEST_F(AuthenticationCommandsTest, TheInternalUserMustUseX509WhenTheClusterDoes) {
    // The mode is shared by the whole process, so it is restored right after the request and
    // before the checks; left at x509 it would reach into later tests.
    const std::int32_t before = serverGlobalParams.clusterAuthMode.load();
    serverGlobalParams.clusterAuthMode.store(ServerGlobalParams::ClusterAuthMode_x509);
    unittest::LogCapture log;
    const std::string nonce = getNonce();
    BSONObjBuilder request;
    request.append("authenticate", 1);
    request.append("user", "__system");
    request.append("nonce", nonce);
    // Any key will do: the x509 refusal comes before the fields are read.
    request.append("key", std::string(32, '0'));
    // The database matters as much as the name: the internal user is recognised by both, so
    // __system on another database would not meet this refusal.
    const BSONObj reply = run(request.obj(), "local");
    serverGlobalParams.clusterAuthMode.store(before);
    EXPECT_EQ("{ ok: 0.0, errmsg: \"auth failed\", code: 18 }", reply.toString());
    EXPECT_EQ(1, log.count("Failed to authenticate __system@local with mechanism TELVODB-CR: AuthenticationFailed "
                           "Mechanism x509 is required for internal cluster authentication"));
    // The refusal came before the challenge was looked at: it is still there.
    EXPECT_EQ(1.0, run(authenticateRequest(nonce, rightKey(nonce))).getField("ok").numberDouble());
}

TEST_F(AuthenticationCommandsTest, RedactionBlanksTopLevelKeyAndNonceOnly) {
    Command* authenticate = Command::findCommand("authenticate");
    ASSERT_NE(authenticate, nullptr);
    // The number 5 becomes "xxx" too, since redaction goes by field name and not by type. The key
    // inside other stays, being below the top level.
    EXPECT_EQ("{ authenticate: 1, user: \"u\", nonce: \"xxx\", key: \"xxx\", other: { key: \"k\" } }",
              authenticate->redactedCopy("test", fromjson("{authenticate: 1, user: 'u', nonce: 'n', key: 5, "
                                                  "other: {key: 'k'}}"))
                  .toString());
}

TEST_F(AuthenticationCommandsTest, RedactionForLoggingSetsEachTopLevelKeyAndNonce) {
    Command* authenticate = Command::findCommand("authenticate");
    ASSERT_NE(authenticate, nullptr);
    const struct {
        const char* command;
        const char* redacted;
    } cases[] = {
        {"{key: 'xxx', nonce: 'xxx'}", "{ key: \"xxx\", nonce: \"xxx\" }"},
        {"{key: 'xxxx', nonce: 'xx', user: 'xxx'}", "{ key: \"xxx\", nonce: \"xxx\", user: \"xxx\" }"},
        {"{key: 5, a: {key: 'k'}, nonce: ['xxx'], nonce: 'n'}",
         "{ key: \"xxx\", a: { key: \"k\" }, nonce: \"xxx\", nonce: \"xxx\" }"},
        {"{key: {$symbol: 'xxx'}, nonce: ''}", "{ key: \"xxx\", nonce: \"xxx\" }"},
    };
    // Calls the command's own redaction without the common one, so these rows show what it does
    // alone. Only a string of exactly "xxx" is left as it is: "xx", "xxxx", an array and an empty
    // string are all replaced, and a repeated nonce is replaced both times.
    for (const auto& row : cases) {
        MutableDocument copy(fromjson(row.command));
        authenticate->redactForLogging(&copy);
        const BSONObj redacted = copy.getObject();
        EXPECT_EQ(row.redacted, redacted.toString()) << row.command;
        // Compares bytes as well as text, so that types count: a symbol holding 'xxx' has to come
        // out as a string.
        EXPECT_TRUE(redacted.binaryEqual(fromjson(row.redacted))) << row.command;
    }
}

// The log line's form is the redacted copy, whatever the command holds.
TEST_F(AuthenticationCommandsTest, TheLoggedCommandIsTheRedactedCopy) {
    // loggedCommand belongs to CmdAuthenticate and not to Command, hence the cast; it gives null
    // if another class is registered under the name.
    auto* authenticate = dynamic_cast<CmdAuthenticate*>(Command::findCommand("authenticate"));
    ASSERT_NE(authenticate, nullptr);
    const char* const commands[] = {
        "{authenticate: 1, nonce: 'n', user: 'u', key: 'k'}",
        "{authenticate: 1, user: 'u', nonce: 'n', key: 5, other: {key: 'k', pwd: 'p'}, pwd: 'p'}",
        "{authenticate: 1, key: 'a', key: {b: 1}, nonce: [1, 2], credentials: {x: 1}, 'credentials.y': 2}",
        "{authenticate: 'system.users', user: 'u', nonce: 'n', key: 'k', mechanism: 'M'}",
        "{authenticate: 'admin.system.version', key: 'k'}",
        "{authenticate: {ns: 'system.users'}, key: 'k', nonce: 'n'}",
        "{authenticate: {key: 'k'}, nonce: 'n'}",
        "{authenticate: 1}",
        "{query: {authenticate: 1, key: 'k'}, key: 'k', nonce: 'n'}",
        "{$query: {authenticate: 1, nonce: 'n'}}",
        "{user: 'u', authenticate: 1, key: 'k'}",
        "{}",
    };
    for (const char* text : commands) {
        // Each command is tried on an ordinary database and on admin, 12 commands and 2 databases
        // making 24 pairs, and the three ways to a redacted copy have to agree byte for byte.
        for (const char* db : {"test", "admin"}) {
            const BSONObj command = fromjson(text);
            EXPECT_TRUE(authenticate->loggedCommand(db, command).binaryEqual(authenticate->redactedCopy(db, command)))
                << text << " on " << db << ": " << authenticate->loggedCommand(db, command);
            EXPECT_TRUE(
                authenticate->loggedCommand(db, command).binaryEqual(authenticate->redactedCopyRebuilt(db, command)))
                << text << " on " << db << ": " << authenticate->redactedCopyRebuilt(db, command);
        }
    }
}

TEST(AuthenticationKeyTest, NonceTextAndExpectedKey) {
    // Zero still gives one digit, because the loop writes a digit before it tests for the end.
    EXPECT_EQ("0", nonceText(0));
    EXPECT_EQ("f", nonceText(15));
    // Digits are written from the end: 16 gives "0" first, then "1" in front of it.
    EXPECT_EQ("10", nonceText(16));
    // All 16 digits are needed here, which fills nonceText's buffer exactly.
    EXPECT_EQ("ffffffffffffffff", nonceText(~0ULL));
    EXPECT_EQ("2b07e4c0a0cbc9a5", nonceText(0x2b07e4c0a0cbc9a5ULL));
    // Generated values of every length, as printf writes them.
    std::uint64_t value = 0x9e3779b97f4a7c15ULL;
    // The shift shortens the value step by step: 0 keeps all 64 bits, 60 leaves one hex digit and
    // 63 a single bit. The multiplication wraps, as unsigned arithmetic does, so each run sees the
    // same values.
    for (int shift = 0; shift < 64; ++shift) {
        value = value * 6364136223846793005ULL + 1442695040888963407ULL;
        // Room for 16 digits and the terminating NUL.
        char expected[17];
        std::snprintf(expected, sizeof(expected), "%llx", static_cast<unsigned long long>(value >> shift));
        EXPECT_EQ(expected, nonceText(value >> shift));
    }
    // MD5("abc") from RFC 1321's test suite, split over the three parts.
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", expectedAuthenticationKey("a", "b", "c"));
}

TEST(AuthenticationCommandsRegistryTest, PropertiesOfTheThreeCommands) {
    // The commands are found by name because their global objects registered themselves at
    // start-up.
    for (const char* name : {"getnonce", "authenticate", "logout"}) {
        Command* c = Command::findCommand(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(0, c->lockType()) << name;
        EXPECT_TRUE(c->slaveOk()) << name;
        EXPECT_FALSE(c->logTheOp()) << name;
        std::vector<Privilege> privileges;
        c->addRequiredPrivileges("test", BSONObj(), &privileges);
        // No privilege may be asked for: a connection calls getnonce and authenticate before it
        // has any user.
        EXPECT_TRUE(privileges.empty()) << name;
    }
}

}  // namespace
}  // namespace telvo
