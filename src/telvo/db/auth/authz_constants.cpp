#include "telvo/db/auth/authz_constants.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo::authz {

const std::string userNameFieldName = "user";
const std::string userDbFieldName = "db";
const std::string roleNameFieldName = "role";
const std::string roleDbFieldName = "db";
const std::string passwordFieldName = "pwd";
const std::string v1UserNameFieldName = "user";
const std::string v1UserSourceFieldName = "userSource";

const NamespaceString adminCommandNs("admin.$cmd");
const NamespaceString rolesNs("admin.system.roles");
const NamespaceString newUsersNs("admin.system.new_users");
const NamespaceString backupUsersNs("admin.system.backup_users");
const NamespaceString usersNs("admin.system.users");
const NamespaceString versionNs("admin.system.version");

namespace {

BSONObj makeVersionDocQuery() {
    BSONObjBuilder builder(64);
    builder.append("_id", "authSchema");
    return builder.obj();
}

BSONObj keyPattern(const std::string& first, const std::string& second) {
    BSONObjBuilder builder;
    builder.append(first, 1);
    builder.append(second, 1);
    return builder.obj();
}

}  // namespace

const BSONObj versionDocQuery = makeVersionDocQuery();
const std::string versionFieldName = "currentVersion";

const RoleName userAdminAnyDatabaseRole("userAdminAnyDatabase", "admin");

BSONObj userIndexKeyPattern;
BSONObj roleIndexKeyPattern;
std::string userIndexName;
std::string roleIndexName;

TELVO_INITIALIZER(AuthIndexKeyPatterns)(InitializerContext*) {
    userIndexKeyPattern = keyPattern(userNameFieldName, userDbFieldName);
    roleIndexKeyPattern = keyPattern(roleNameFieldName, roleDbFieldName);
    userIndexName = userNameFieldName + "_1_" + userDbFieldName + "_1";
    roleIndexName = roleNameFieldName + "_1_" + roleDbFieldName + "_1";
    return Status::OK();
}

}  // namespace telvo::authz
