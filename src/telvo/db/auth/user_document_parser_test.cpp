#include "telvo/db/auth/user_document_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "telvo/bson/json.h"
#include "telvo/db/auth/user.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace user_document_parser_test {

// The roles of the user as sorted full names, or the failure.
std::string v1Roles(const std::string& json, const char* db) {
    User user(UserName("u", db));
    const Status status = V1UserDocumentParser::initializeRoles(&user, fromjson(json), db);
    std::vector<std::string> roles;
    for (RoleNameIterator it = user.getRoles(); it.more();)
        roles.push_back(it.next().getFullName());
    std::sort(roles.begin(), roles.end());
    std::string out = status.isOK() ? "OK" : status.toString();
    for (const std::string& role : roles)
        out += " " + role;
    return out;
}

TEST(V1UserDocumentParserTest, Roles) {
    struct Case {
        const char* json;
        const char* db;
        const char* roles;
    };
    const Case cases[] = {
        {"{user: 'u', pwd: 'p', readOnly: true}", "test", "OK read@test"},
        {"{user: 'u', pwd: 'p', readOnly: true}", "admin", "OK readAnyDatabase@admin"},
        {"{user: 'u', pwd: 'p'}", "test", "OK dbOwner@test"},
        {"{user: 'u', pwd: 'p', readOnly: 0}", "admin", "OK root@admin"},
        {"{user: 'u', roles: ['a', ''], readOnly: false}", "test",
         "UnsupportedFormat User documents may not contain both \"readonly\" and \"roles\" fields"},
        {"{user: 'u', roles: ['a', 'b']}", "test", "OK a@test b@test"},
        {"{user: 'u', roles: ['a', 1]}", "test",
         "TypeMismatch Roles in V1 user documents must be enumerated in an array of strings. a@test"},
        {"{user: 'u', roles: 'a'}", "test",
         "TypeMismatch Roles in V1 user documents must be enumerated in an array of strings."},
        {"{user: 'u', roles: [], otherDBRoles: {}}", "test",
         "UnsupportedFormat Only the admin database may contain a field called \"otherDBRoles\""},
        {"{user: 'u', roles: [], otherDBRoles: {}}", "admin", "OK"},
        {"{user: 'u', roles: [], otherDBRoles: {x: ['read', 2]}}", "admin",
         "TypeMismatch Roles in V1 user documents must be enumerated in an array of strings. read@x"},
        {"{user: 'u', roles: [], otherDBRoles: 3}", "admin",
         "TypeMismatch Field \"otherDBRoles\" must be an object, if present."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(v1Roles(c.json, c.db), c.roles) << c.json;
}

TEST(V1UserDocumentParserTest, Credentials) {
    struct Case {
        const char* json;
        const char* result;
    };
    const Case cases[] = {
        {"{user: 'u', pwd: 'digest'}", "OK digest internal"},
        {"{user: 'u', userSource: '$external'}", "OK  external"},
        {"{user: 'u', userSource: 'other'}",
         "UnsupportedFormat Cannot extract credentials from user documents without a password and with "
         "userSource != \"$external\""},
        {"{user: 'u'}", "UnsupportedFormat Invalid user document: must have one of \"pwd\" and \"userSource\""},
    };
    for (const Case& c : cases) {
        User user(UserName("u", "test"));
        const Status status = V1UserDocumentParser::initializeCredentials(&user, fromjson(c.json));
        const std::string result = status.isOK()
            ? "OK " + user.getCredentials().password + (user.getCredentials().isExternal ? " external" : " internal")
            : status.toString();
        EXPECT_EQ(result, c.result) << c.json;
    }
    User user(UserName("u", "test"));
    EXPECT_THROW(V1UserDocumentParser::initializeCredentials(&user, fromjson("{pwd: 5}")), DBException);
    EXPECT_EQ(V1UserDocumentParser::readUserName(fromjson("{user: 5}")), "");
    EXPECT_EQ(V1UserDocumentParser::checkRolesArray(fromjson("{r: ['a', '']}").firstElement()).toString(),
              "BadValue Roles must be non-empty strings.");
    EXPECT_EQ(V1UserDocumentParser::checkRolesArray(fromjson("{r: 1}").firstElement()).toString(),
              "BadValue Role fields must be an array when present in system.users entries");
}

TEST(V2UserDocumentParserTest, ValidUserDocuments) {
    struct Case {
        const char* json;
        const char* status;
    };
    const Case cases[] = {
        {"{user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: [{role: 'read', db: 'test'}]}", "OK"},
        {"{user: 'u', db: '$external', credentials: {external: true}, roles: []}", "OK"},
        {"{user: 5}", "BadValue User document needs 'user' field to be a string"},
        {"{user: ''}", "BadValue User document needs 'user' field to be non-empty"},
        {"{user: 'u'}", "BadValue User document needs 'db' field to be a non-empty string"},
        {"{user: 'u', db: 'a.b'}", "BadValue 'a.b' is not a valid value for the db field."},
        {"{user: 'u', db: 'test'}", "BadValue User document needs 'credentials' object"},
        {"{user: 'u', db: 'test', credentials: 1}", "BadValue User document needs 'credentials' field to be an object"},
        {"{user: 'u', db: 'test', credentials: {}}",
         "BadValue User document needs 'credentials' field to be a non-empty object"},
        {"{user: 'u', db: 'test', credentials: {x: 1}}",
         "BadValue User document must provide TELVODB-CR credential to all non-external users"},
        {"{user: 'u', db: 'test', credentials: {'TELVODB-CR': ''}}",
         "BadValue TELVODB-CR credential must to be a non-empty string, if present"},
        {"{user: 'u', db: '$external', credentials: {external: false}}",
         "BadValue User documents for users defined on '$external' must have 'credentials' field set to "
         "{external: true}"},
        {"{user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'}}",
         "BadValue User document needs 'roles' field to be provided"},
        {"{user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: 1}", "BadValue 'roles' field must be an array"},
        {"{user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: [1]}",
         "BadValue Elements in 'roles' array must objects"},
        {"{user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: [{role: '', db: 'x'}]}",
         "UnsupportedFormat Role names must be non-empty strings"},
        {"{user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'}, roles: [{role: 'r'}]}",
         "UnsupportedFormat Role db must be non-empty strings"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(V2UserDocumentParser::checkValidUserDocument(fromjson(c.json)).toString(), c.status) << c.json;
}

TEST(V2UserDocumentParserTest, ReadsDescriptions) {
    unittest::LogCapture logs;
    const BSONObj description = fromjson(
        "{user: 'u', db: 'test', credentials: {'TELVODB-CR': 'digest'}, roles: [{role: 'read', db: 'test'}],"
        " inheritedPrivileges: [{resource: {db: 'test', collection: ''}, actions: ['find']}, 5,"
        " {resource: {db: 'test'}, actions: ['find']}]}");
    User user(UserName("u", "test"));
    ASSERT_TRUE(V2UserDocumentParser::initializeCredentials(&user, description).isOK());
    ASSERT_TRUE(V2UserDocumentParser::initializeRoles(description, &user).isOK());
    ASSERT_TRUE(V2UserDocumentParser::initializeInheritedPrivileges(description, &user).isOK());
    EXPECT_EQ(user.getCredentials().password, "digest");
    EXPECT_TRUE(user.hasRole(RoleName("read", "test")));
    EXPECT_EQ(user.getPrivileges().size(), 1u);
    EXPECT_EQ(logs.count("Wrong type of element in inheritedPrivileges array for u@test: 1: 5"), 1);
    EXPECT_EQ(logs.count("Could not parse privilege element in user document for u@test: "), 1);

    struct Case {
        const char* json;
        const char* status;
    };
    const Case credentialCases[] = {
        {"{db: 'test'}", "UnsupportedFormat Cannot extract credentials from user documents without a 'credentials' field"},
        {"{db: 'test', credentials: 1}", "UnsupportedFormat 'credentials' field in user documents must be an object"},
        {"{db: 'test', credentials: {}}",
         "UnsupportedFormat User documents must provide credentials for TELVODB-CR authentication"},
        {"{db: 'test', credentials: {'TELVODB-CR': 1}}", "UnsupportedFormat TELVODB-CR credentials must be non-empty strings"},
        {"{db: '$external', credentials: {}}",
         "UnsupportedFormat User documents defined on '$external' must provide set credentials to {external:true}"},
        {"{db: '$external', credentials: {external: 1}}",
         "UnsupportedFormat 'external' field in credentials object must be set to true"},
        {"{db: '$external', credentials: {external: true}}", "OK"},
    };
    for (const Case& c : credentialCases) {
        User other(UserName("u", "test"));
        EXPECT_EQ(V2UserDocumentParser::initializeCredentials(&other, fromjson(c.json)).toString(), c.status);
    }
    const Case roleCases[] = {
        {"{roles: 1}", "UnsupportedFormat User document needs 'roles' field to be an array"},
        {"{roles: [1]}", "UnsupportedFormat User document needs values in 'roles' array to be a sub-documents"},
        {"{roles: [{role: 'a', db: 'b'}, {role: 'c'}]}", "UnsupportedFormat Role db must be non-empty strings"},
        {"{roles: [{role: 'a', db: 'b'}], inheritedPrivileges: 1}", "OK"},
    };
    for (const Case& c : roleCases) {
        User other(UserName("u", "test"));
        other.addRole(RoleName("kept", "x"));
        const Status status = V2UserDocumentParser::initializeRoles(fromjson(c.json), &other);
        EXPECT_EQ(status.toString(), c.status);
        EXPECT_EQ(other.hasRole(RoleName("kept", "x")), !status.isOK());
    }
    User other(UserName("u", "test"));
    EXPECT_EQ(V2UserDocumentParser::initializeInheritedPrivileges(fromjson("{inheritedPrivileges: 1}"), &other)
                  .toString(),
              "UnsupportedFormat User document 'inheritedPrivileges' element must be Array if present.");
}

TEST(V2UserDocumentParserTest, RoleObjectArrays) {
    std::vector<RoleName> roles{RoleName("before", "x")};
    EXPECT_EQ(V2UserDocumentParser::parseRoleObjectArray(fromjson("{'0': {role: 'a', db: 'b'}, '1': 'c'}"), &roles)
                  .toString(),
              "TypeMismatch Roles must be objects.");
    EXPECT_EQ(roles, std::vector<RoleName>{RoleName("before", "x")});
    ASSERT_TRUE(V2UserDocumentParser::parseRoleObjectArray(fromjson("{'0': {role: 'a', db: 'b'}}"), &roles).isOK());
    EXPECT_EQ(roles, std::vector<RoleName>{RoleName("a", "b")});
}

}  // namespace user_document_parser_test
}  // namespace telvo
