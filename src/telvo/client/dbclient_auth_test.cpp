#include "telvo/client/dbclient_auth.h"

#include <gtest/gtest.h>

#include "telvo/client/auth_helpers.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/md5.h"
#include "telvo/logger/log.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

using client_test::FakeDBClient;
using unittest::thrownException;

std::string md5Hex(const std::string& text) {
    MD5State state;
    md5Init(&state);
    md5Append(&state, text.data(), static_cast<int>(text.size()));
    md5digest d;
    md5Finish(&state, d);
    return digestToHex(d);
}

BSONObj params(const char* json) {
    return fromjson(json);
}

TEST(DBClientAuthTest, ChallengeResponseSendsTheNonceRequestThenTheKey) {
    struct Case {
        const char* params;
        std::string digest;  // what enters the key after the nonce and the user
    };
    const std::vector<Case> cases = {
        {"{mechanism: \"TELVODB-CR\", db: \"d\", user: \"u\", pwd: \"p\"}", passwordDigest("u", "p")},
        {"{mechanism: \"TELVODB-CR\", db: \"d\", user: \"u\", pwd: \"p\", digestPassword: false}", "p"},
        {"{mechanism: \"TELVODB-CR\", db: \"d\", user: \"u\", pwd: \"p\", digestPassword: 0}", "p"},
        {"{mechanism: \"TELVODB-CR\", userSource: \"d\", user: \"u\", pwd: \"p\"}", passwordDigest("u", "p")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.params);
        FakeDBClient c;
        c.queueCommandReply("{ok: 1, nonce: \"abc\"}");
        c.queueCommandReply("{ok: 1}");
        c.auth(params(k.params));
        ASSERT_EQ(c.sent.size(), 2u);
        EXPECT_EQ(c.request(0).ns, "d.$cmd");
        EXPECT_TRUE(c.command(0).binaryEqual(fromjson("{getnonce: 1}")));
        BSONObjBuilder expected;
        expected.append("authenticate", 1);
        expected.append("nonce", "abc");
        expected.append("user", "u");
        expected.append("key", md5Hex("abcu" + k.digest));
        EXPECT_TRUE(c.command(1).binaryEqual(expected.obj())) << c.command(1).toString();
    }
}

TEST(DBClientAuthTest, MalformedParametersFailBeforeAnythingIsSent) {
    struct Case {
        const char* params;
        int code;
        std::string messageStart;
    };
    const std::vector<Case> cases = {
        {"{db: \"d\", user: \"u\", pwd: \"p\"}", ErrorCode::NoSuchKey, ""},
        {"{mechanism: 1, db: \"d\"}", ErrorCode::TypeMismatch, ""},
        {"{mechanism: \"TELVODB-CR\", db: \"d\", userSource: \"d\", user: \"u\", pwd: \"p\"}", 17232,
         "You cannot specify both 'db' and 'userSource'. Please use only 'db'."},
        {"{mechanism: \"TELVODB-CR\", user: \"u\", pwd: \"p\"}", ErrorCode::NoSuchKey, ""},
        {"{mechanism: \"TELVODB-CR\", db: \"d\", pwd: \"p\"}", ErrorCode::NoSuchKey, ""},
        {"{mechanism: \"TELVODB-CR\", db: \"d\", user: \"u\", pwd: \"p\", digestPassword: \"no\"}",
         ErrorCode::TypeMismatch, ""},
        {"{mechanism: \"telvodb-cr\", db: \"d\", user: \"u\", pwd: \"p\"}", ErrorCode::BadValue,
         "telvodb-cr mechanism support not compiled into client library."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.params);
        FakeDBClient c;
        const auto e = thrownException([&] { c.auth(params(k.params)); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, k.code);
        EXPECT_EQ(e->message.substr(0, k.messageStart.size()), k.messageStart);
        EXPECT_TRUE(c.sent.empty());
    }
    FakeDBClient c;
    const auto e =
        thrownException([&] { c.auth(params("{mechanism: \"TELVODB-CR\", user: \"u\", pwd: \"p\"}")); });
    ASSERT_TRUE(e);
    EXPECT_NE(e->message.find("db"), std::string::npos);
}

// A refusal coded 18, and one that carries no code, are both a refusal of
// the credentials: false with the reply's text. Other codes propagate.
TEST(DBClientAuthTest, OlderAuthTurnsRefusedCredentialsIntoFalse) {
    struct Case {
        const char* refusal;
        bool returnsFalse;
    };
    const std::vector<Case> cases = {
        {"{ok: 0, errmsg: \"auth failed\", code: 18}", true},
        {"{ok: 0, errmsg: \"auth failed\"}", true},
        {"{ok: 0, errmsg: \"not now\", code: 13}", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.refusal);
        FakeDBClient c;
        c.queueCommandReply("{ok: 1, nonce: \"abc\"}");
        c.queueCommandReply(k.refusal);
        std::string errmsg;
        if (k.returnsFalse) {
            EXPECT_FALSE(c.auth("d", "u", "p", errmsg));
            EXPECT_EQ(errmsg, fromjson(k.refusal).toString());
        } else {
            const auto e = thrownException([&] { c.auth("d", "u", "p", errmsg); });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code, 13);
        }
    }
    FakeDBClient c;
    c.queueCommandReply("{ok: 1, nonce: \"abc\"}");
    c.queueCommandReply("{ok: 1}");
    std::string errmsg;
    EXPECT_TRUE(c.auth("d", "u", "p", errmsg));
    EXPECT_TRUE(c.command(1).hasFieldNamed("key"));
}

// Even at the most verbose level, no secret of the exchange reaches the log.
TEST(DBClientAuthTest, LogsNoPasswordDigestNonceOrKey) {
    logger::MessageLogDomain* global = logger::globalLogDomain();
    const logger::LogSeverity before = global->getMinimumLoggedSeverity();
    global->setMinimumLoggedSeverity(logger::LogSeverity::Debug(5));
    unittest::LogCapture capture;
    for (const char* refusal : {"{ok: 1}", "{ok: 0, errmsg: \"auth failed\"}"}) {
        FakeDBClient c;
        c.queueCommandReply("{ok: 1, nonce: \"n0nce\"}");
        c.queueCommandReply(refusal);
        std::string errmsg;
        c.auth("d", "u", "s3cret", errmsg);
    }
    global->setMinimumLoggedSeverity(before);
    const std::string digest = passwordDigest("u", "s3cret");
    for (const std::string& secret : {std::string("s3cret"), digest, std::string("n0nce"),
                                      md5Hex("n0nceu" + digest)})
        EXPECT_EQ(capture.count(secret), 0) << secret;
}

TEST(DBClientAuthTest, ANonceThatIsNoStringSendsNoAuthenticateCommand) {
    FakeDBClient c;
    c.queueCommandReply("{ok: 1, nonce: 5}");
    EXPECT_THROW(c.auth(params("{mechanism: \"TELVODB-CR\", db: \"d\", user: \"u\", pwd: \"p\"}")),
                 AssertionException);
    EXPECT_EQ(c.sent.size(), 1u);
}

TEST(DBClientAuthTest, LogoutAndCertificateLogin) {
    FakeDBClient c;
    c.queueCommandReply("{ok: 0}");
    BSONObj info;
    c.logout("d", info);
    EXPECT_TRUE(c.command(0).binaryEqual(fromjson("{logout: 1}")));
    c.queueCommandReply("{ok: 1}");
    EXPECT_TRUE(c.authX509("$external", "CN=u", info));
    EXPECT_TRUE(
        c.command(1).binaryEqual(fromjson("{authenticate: 1, mechanism: \"TELVODB-X509\", user: \"CN=u\"}")));
}

TEST(DBClientAuthTest, RemoteStoredAuthorizationVersion) {
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    struct Case {
        const char* reply;  // null: no reply at all
        int code;
        int version;  // the version after the call, from 99
    };
    const std::vector<Case> cases = {
        {"{ok: 1, authSchemaVersion: 3}", ErrorCode::OK, 3},
        {"{ok: 1}", ErrorCode::UnknownError, 99},
        {"{ok: 0, errmsg: \"no option found to get\"}", ErrorCode::OK, 1},
        {"{ok: 0, errmsg: \"no such cmd: getParameter\"}", ErrorCode::OK, 1},
        {"{ok: 0, errmsg: \"no option found to get x\"}", ErrorCode::UnknownError, 99},
        {"{ok: 0, errmsg: \"unauthorized\", code: 13}", 13, 99},
        {nullptr, 10276, 99},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reply ? k.reply : "no reply");
        FakeDBClient c;
        if (k.reply)
            c.queueCommandReply(k.reply);
        int version = 99;
        const Status status = getRemoteStoredAuthorizationVersion(&c, &version);
        const int code = status.location() != 0 ? status.location() : static_cast<int>(status.code());
        EXPECT_EQ(code, k.code);
        EXPECT_EQ(version, k.version);
        EXPECT_TRUE(c.command(0).binaryEqual(fromjson("{getParameter: 1, authSchemaVersion: 1}")));
    }
}

}  // namespace
}  // namespace telvo
