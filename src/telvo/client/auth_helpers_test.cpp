#include "telvo/client/auth_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

using unittest::thrownException;

TEST(AuthHelpersTest, ParameterNameIsSetByTheInitializers) {
    const Status status = unittest::runGlobalInitializersOnce();
    ASSERT_TRUE(status.isOK()) << status.toString();
    EXPECT_EQ(authSchemaVersionParameterName, "authSchemaVersion");
}

// Expected digests: md5sum over "<user>:telvo:<password>".
TEST(AuthHelpersTest, PasswordDigestIsTheMD5OfNameSeparatorAndPassword) {
    struct Case {
        std::string user;
        std::string password;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "", "1a2c5c139e7c473f43ead24b450acbd5"},
        {"alice", "secret", "62a3fa0cef86f023696772a0b61fb729"},
        {"alice", "", "6e505701229c632605d7716e0419108f"},
        {"", "secret", "8f42f424ecbe0d455f4726f153a5e131"},
        {std::string("a\0b", 3), std::string("p\0w", 3), "c2e1fac33c24a18c91bcde5c04c51005"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(passwordDigest(c.user, c.password), c.digest) << c.user.size() << " " << c.password.size();
}

struct Upgrade {
    BSONObj query;
    BSONObj update;
};

Upgrade upgrade(const std::string& sourceDB, const std::string& oldUserJson) {
    Upgrade result;
    getUpdateToUpgradeUser(sourceDB, fromjson(oldUserJson), &result.query, &result.update);
    return result;
}

TEST(AuthHelpersTest, UpgradesOldUserDocuments) {
    struct Case {
        const char* what;
        std::string sourceDB;
        std::string oldUser;
        std::string query;
        std::string update;
    };
    const std::vector<Case> cases = {
        {"read-only elsewhere", "test", "{user: 'u', pwd: 'd', readOnly: true}", "{_id: 'test.u'}",
         "{$set: {user: 'u', db: 'test', credentials: {'TELVODB-CR': 'd'}}, $pushAll: {roles: [{role: 'read', db: "
         "'test'}]}}"},
        {"read-only in admin", "admin", "{user: 'u', pwd: 'd', readOnly: 1}", "{_id: 'admin.u'}",
         "{$set: {user: 'u', db: 'admin', credentials: {'TELVODB-CR': 'd'}}, $pushAll: {roles: [{role: "
         "'readAnyDatabase', db: 'admin'}]}}"},
        {"no roles elsewhere", "test", "{user: 'u', pwd: 'd', readOnly: false}", "{_id: 'test.u'}",
         "{$set: {user: 'u', db: 'test', credentials: {'TELVODB-CR': 'd'}}, $pushAll: {roles: [{role: 'dbOwner', "
         "db: 'test'}]}}"},
        {"no roles in admin", "admin", "{user: 'u', pwd: 'd', readOnly: null}", "{_id: 'admin.u'}",
         "{$set: {user: 'u', db: 'admin', credentials: {'TELVODB-CR': 'd'}}, $pushAll: {roles: [{role: 'root', db: "
         "'admin'}]}}"},
        {"read-only ignores malformed roles", "test", "{user: 'u', readOnly: 'yes', roles: 5, otherDBRoles: 5}",
         "{_id: 'test.u'}", "{$set: {user: 'u', db: 'test'}, $pushAll: {roles: [{role: 'read', db: 'test'}]}}"},
        {"external source", "test", "{user: 'u', userSource: '$external', roles: ['r1', 'r2']}",
         "{_id: '$external.u'}",
         "{$set: {user: 'u', db: '$external', credentials: {external: true}}, $pushAll: {roles: [{role: 'r1', db: "
         "'test'}, {role: 'r2', db: 'test'}]}}"},
        {"password beats external", "test", "{user: 'u', userSource: '$external', pwd: 'd', roles: []}",
         "{_id: '$external.u'}",
         "{$set: {user: 'u', db: '$external', credentials: {'TELVODB-CR': 'd'}}, $pushAll: {roles: []}}"},
        {"other source, no credentials", "test", "{user: 'u', userSource: 'other', roles: ['r']}",
         "{_id: 'other.u'}", "{$set: {user: 'u', db: 'other'}, $pushAll: {roles: [{role: 'r', db: 'test'}]}}"},
        {"otherDBRoles ignored elsewhere", "test", "{user: 'u', roles: [], otherDBRoles: 5}", "{_id: 'test.u'}",
         "{$set: {user: 'u', db: 'test'}, $pushAll: {roles: []}}"},
        {"otherDBRoles in admin, local skipped", "admin",
         "{user: 'u', roles: ['r'], otherDBRoles: {a: ['x', 'y'], local: 7, b: []}}", "{_id: 'admin.u'}",
         "{$set: {user: 'u', db: 'admin'}, $pushAll: {roles: [{role: 'r', db: 'admin'}, {role: 'x', db: 'a'}, "
         "{role: 'y', db: 'a'}]}}"},
        {"admin compared exactly", "Admin", "{user: 'u', roles: ['r'], otherDBRoles: 5}", "{_id: 'Admin.u'}",
         "{$set: {user: 'u', db: 'Admin'}, $pushAll: {roles: [{role: 'r', db: 'Admin'}]}}"},
    };
    for (const Case& c : cases) {
        const Upgrade result = upgrade(c.sourceDB, c.oldUser);
        EXPECT_TRUE(result.query.binaryEqual(fromjson(c.query))) << c.what << ": " << result.query.toString();
        EXPECT_TRUE(result.update.binaryEqual(fromjson(c.update))) << c.what << ": " << result.update.toString();
    }
}

TEST(AuthHelpersTest, RefusesMalformedOldUserDocuments) {
    struct Case {
        const char* what;
        std::string sourceDB;
        std::string oldUser;
        int code;
        std::optional<std::string> query;  // the query written before the failure
    };
    const std::vector<Case> cases = {
        {"userSource not a string", "test", "{user: 'u', userSource: 1}", ErrorCode::TypeMismatch, std::nullopt},
        {"user missing", "test", "{pwd: 'd'}", 13111, std::nullopt},
        {"user not a string", "test", "{user: 1}", 13111, std::nullopt},
        {"pwd not a string", "test", "{user: 'u', pwd: 1}", 13111, "{_id: 'test.u'}"},
        {"roles not an array", "test", "{user: 'u', roles: {a: 1}}", 17252, "{_id: 'test.u'}"},
        {"role not a string", "test", "{user: 'u', roles: [1]}", 13111, "{_id: 'test.u'}"},
        {"otherDBRoles not an object", "admin", "{user: 'u', roles: [], otherDBRoles: []}", 17253, "{_id: 'admin.u'}"},
        {"otherDBRoles member not an array", "admin", "{user: 'u', roles: [], otherDBRoles: {a: 'x'}}", 17254,
         "{_id: 'admin.u'}"},
        {"otherDBRoles role not a string", "admin", "{user: 'u', roles: [], otherDBRoles: {a: [1]}}", 13111,
         "{_id: 'admin.u'}"},
    };
    const BSONObj untouched = fromjson("{untouched: 1}");
    for (const Case& c : cases) {
        BSONObj query = untouched;
        BSONObj update = untouched;
        const auto thrown =
            thrownException([&] { getUpdateToUpgradeUser(c.sourceDB, fromjson(c.oldUser), &query, &update); });
        ASSERT_TRUE(thrown.has_value()) << c.what;
        EXPECT_EQ(thrown->code, c.code) << c.what << ": " << thrown->message;
        EXPECT_TRUE(query.binaryEqual(c.query ? fromjson(*c.query) : untouched)) << c.what;
        EXPECT_TRUE(update.binaryEqual(untouched)) << c.what;
    }
}

TEST(AuthHelpersTest, RefusalsNameTheRule) {
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"{user: 'u', roles: 'r'}", "roles field in v2.4 user documents must be an array"},
        {"{user: 'u', roles: [], otherDBRoles: 1}", "otherDBRoles field in v2.4 user documents must be an object."},
        {"{user: 'u', roles: [], otherDBRoles: {a: 1}}", "Member fields of otherDBRoles objects must be arrays."},
    };
    for (const auto& [oldUserText, message] : messages) {
        const std::string& oldUser = oldUserText;
        const auto thrown = thrownException([&] { upgrade("admin", oldUser); });
        ASSERT_TRUE(thrown.has_value()) << oldUser;
        EXPECT_EQ(thrown->message, message);
    }
}

}  // namespace
}  // namespace telvo
