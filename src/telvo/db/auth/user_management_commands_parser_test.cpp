#include "telvo/db/auth/user_management_commands_parser.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/client/auth_helpers.h"
#include "telvo/db/auth/auth_initializers_test_support.h"

namespace telvo {
namespace user_management_commands_parser_test {

using UserManagementCommandsParserTest = unittest::AuthorizationInitializedTest;

TEST_F(UserManagementCommandsParserTest, UserDefinitions) {
    struct Case {
        const char* command;
        const char* name;
        const char* result;
    };
    const Case cases[] = {
        {"{createUser: 'u', foo: 1}", "createUser", "BadValue \"foo\" is not a valid argument to createUser"},
        {"{updateUser: 'u', foo: 1}", "updateUser", "BadValue \"foo\" is not a valid argument to updateUser"},
        {"{createUser: 'u', pwd: ''}", "createUser", "BadValue User passwords must not be empty"},
        {"{createUser: 'u', pwd: '084584ef587f8a002262ab56c0717492', digestPassword: false, roles: []}",
         "createUser", "OK u@test 084584ef587f8a002262ab56c0717492 roles:0"},
        {"{createUser: 'u', pwd: 'p', digestPassword: false, roles: []}", "createUser",
         "BadValue With \"digestPassword\" false, \"pwd\" must be a password digest of 32 lower-case hexadecimal "
         "characters"},
        {"{updateUser: 'u', pwd: '084584EF587F8A002262AB56C0717492', digestPassword: false}", "updateUser",
         "BadValue With \"digestPassword\" false"},
        {"{updateUser: 'u', pwd: '084584ef587f8a002262ab56c071749', digestPassword: 0}", "updateUser",
         "BadValue With \"digestPassword\" false"},
        {"{updateUser: 'u', pwd: '084584ef587f8a002262ab56c0717492z', digestPassword: false}", "updateUser",
         "BadValue With \"digestPassword\" false"},
        {"{createUser: 'u', roles: ['read', {role: 'r', db: 'other'}]}", "createUser", "OK u@test  roles:2"},
        {"{createUser: 'u', roles: [1]}", "createUser", "BadValue User and role names must be either strings or objects"},
        {"{createUser: 'u', writeConcern: 1}", "createUser", "TypeMismatch"},
    };
    for (const Case& c : cases) {
        auth::UserDefinitionArguments args;
        const Status status = auth::parseUserDefinitionArguments(fromjson(c.command), c.name, "test", &args);
        const std::string result = status.isOK()
            ? "OK " + args.userName.getFullName() + " " + args.hashedPassword + " roles:" +
                std::to_string(args.roles.size())
            : status.toString();
        EXPECT_EQ(result.substr(0, std::string(c.result).size()), c.result) << c.command;
    }
    auth::UserDefinitionArguments digested;
    ASSERT_TRUE(auth::parseUserDefinitionArguments(fromjson("{createUser: 'u', pwd: 'p'}"), "createUser", "test",
                                                   &digested)
                    .isOK());
    EXPECT_EQ(digested.hashedPassword, passwordDigest("u", "p"));
    EXPECT_EQ(digested.hashedPassword.size(), 32u);
    EXPECT_TRUE(digested.writeConcern.isEmpty());
}

TEST_F(UserManagementCommandsParserTest, InfoAndGrants) {
    struct Case {
        const char* command;
        const char* result;
    };
    const Case cases[] = {
        {"{usersInfo: 1}", "OK all"},
        {"{usersInfo: 1.7}", "OK all"},
        {"{usersInfo: NumberLong(1)}", "OK all"},
        {"{usersInfo: 0}", "BadValue User and role names must be either strings or objects"},
        {"{usersInfo: true}", "BadValue User and role names must be either strings or objects"},
        {"{usersInfo: 'alice'}", "OK alice@test"},
        {"{usersInfo: {user: 'bob', db: 'other'}}", "OK bob@other"},
        {"{usersInfo: {user: 'bob'}}", "NoSuchKey"},
        {"{usersInfo: ['a', {user: 'b', db: 'c'}]}", "OK a@test b@c"},
        {"{usersInfo: 1, writeConcern: {}}", "BadValue \"writeConcern\" is not a valid argument to usersInfo"},
    };
    for (const Case& c : cases) {
        auth::UsersInfoArguments args;
        const Status status = auth::parseUsersInfoArguments(fromjson(c.command), "test", &args);
        std::string result = status.isOK() ? std::string("OK") : status.toString();
        if (status.isOK() && args.allForDB)
            result += " all";
        for (const UserName& name : args.userNames)
            result += " " + name.getFullName();
        EXPECT_EQ(result.substr(0, std::string(c.result).size()), c.result) << c.command;
    }
    std::string target;
    std::vector<RoleName> roles;
    BSONObj writeConcern;
    EXPECT_EQ(auth::parseRoleGrantArguments(fromjson("{grantRolesToUser: 'u', roles: []}"), "grantRolesToUser",
                                            "test", &target, &roles, &writeConcern)
                  .toString(),
              "BadValue grantRolesToUser command requires a non-empty \"roles\" array");
    RoleName role;
    PrivilegeVector privileges;
    EXPECT_EQ(auth::parsePrivilegeGrantArguments(fromjson("{grantPrivilegesToRole: 'r', privileges: [1, {}]}"),
                                                 "grantPrivilegesToRole", "test", &role, &privileges, &writeConcern)
                  .toString(),
              "FailedToParse Elements in privilege arrays must be objects");
    EXPECT_TRUE(auth::parseDropAllUsersArguments(fromjson("{dropAllUsersFromDatabase: {x: 1}}"), &writeConcern).isOK());
    int maxSteps = 0;
    bool upgradeShards = false;
    ASSERT_TRUE(auth::parseAuthSchemaUpgradeArguments(fromjson("{authSchemaUpgrade: 1}"), &maxSteps, &upgradeShards,
                                                      &writeConcern)
                    .isOK());
    EXPECT_EQ(maxSteps, 2);
    EXPECT_TRUE(upgradeShards);
    EXPECT_EQ(auth::parseAuthSchemaUpgradeArguments(fromjson("{authSchemaUpgrade: 1, maxSteps: 3}"), &maxSteps,
                                                    &upgradeShards, &writeConcern)
                  .toString(),
              "BadValue Legal values for \"maxSteps\" are at least 1 and no more than 2; found 3");
    EXPECT_FALSE(auth::parseAuthSchemaUpgradeArguments(fromjson("{authSchemaUpgrade: 1, maxSteps: 1.5}"), &maxSteps,
                                                       &upgradeShards, &writeConcern)
                     .isOK());
    auth::RoleDefinitionArguments roleArgs;
    ASSERT_TRUE(auth::parseRoleDefinitionArguments(
                    fromjson("{createRole: 'r', roles: [], privileges: [{resource: {cluster: true}, actions: "
                             "['shutdown']}]}"),
                    "createRole", "test", &roleArgs)
                    .isOK());
    EXPECT_TRUE(roleArgs.hasRoles);
    ASSERT_EQ(roleArgs.privileges.size(), 1u);
    auth::RolesInfoArguments rolesInfo;
    ASSERT_TRUE(auth::parseRolesInfoArguments(fromjson("{rolesInfo: 'r', showBuiltinRoles: 1}"), "test", &rolesInfo)
                    .isOK());
    EXPECT_TRUE(rolesInfo.showBuiltinRoles);
    EXPECT_EQ(rolesInfo.roleNames, std::vector<RoleName>{RoleName("r", "test")});
}

}  // namespace user_management_commands_parser_test
}  // namespace telvo
