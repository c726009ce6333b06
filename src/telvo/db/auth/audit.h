// The audit hooks: every security-relevant event (authentication attempts,
// the authorization decisions of the request and command dispatchers,
// changes of users and roles, catalog changes, replica-set reconfiguration,
// shutdown) passes through one of these functions at the point where it
// happens. This system keeps no audit log: every hook returns at once,
// stores nothing and never throws, and the impersonation hook leaves its
// outputs as the caller set them, so callers' results never depend on
// the hooks. Safe from any thread.
#pragma once

#include <functional>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class AuthorizationSession;
class BSONObjBuilder;
class ClientBasic;
class NamespaceString;


void auditAuthentication(ClientBasic* client, StringData mechanism, const UserName& user, ErrorCode::Error result);
// redactedCmdObj makes the command document as the command redacts it for
// logging; a hook that reads the document calls it, so that a decision no
// hook records costs no copy of the command.
void auditCommandAuthorization(ClientBasic* client, const NamespaceString& ns,
                               const std::function<BSONObj()>& redactedCmdObj, ErrorCode::Error result);
void auditQueryAuthorization(ClientBasic* client, const NamespaceString& ns, const BSONObj& query,
                        ErrorCode::Error result);
void auditGetMoreAuthorization(ClientBasic* client, const NamespaceString& ns, long long cursorId,
                          ErrorCode::Error result);
void auditInsertAuthorization(ClientBasic* client, const NamespaceString& ns, const BSONObj& insertedObj,
                         ErrorCode::Error result);
void auditUpdateAuthorization(ClientBasic* client, const NamespaceString& ns, const BSONObj& query,
                         const BSONObj& updateObj, bool isUpsert, bool isMulti, ErrorCode::Error result);
void auditDeleteAuthorization(ClientBasic* client, const NamespaceString& ns, const BSONObj& pattern,
                         ErrorCode::Error result);
void auditKillCursorsAuthorization(ClientBasic* client, const NamespaceString& ns, long long cursorId,
                              ErrorCode::Error result);
void auditInProgAuthorization(ClientBasic* client, const BSONObj& filter, ErrorCode::Error result);
void auditKillOpAuthorization(ClientBasic* client, const BSONObj& filter, ErrorCode::Error result);
void auditFsyncUnlockAuthorization(ClientBasic* client, ErrorCode::Error result);

// The custom data and role lists are null when the command gave none.
void auditCreateUser(ClientBasic* client, const UserName& username, bool password, const BSONObj* customData,
                   const std::vector<RoleName>& roles);
void auditUpdateUser(ClientBasic* client, const UserName& username, bool password, const BSONObj* customData,
                   const std::vector<RoleName>* roles);
void auditDropUser(ClientBasic* client, const UserName& username);
void auditDropAllUsersFromDatabase(ClientBasic* client, StringData dbname);
void auditGrantRolesToUser(ClientBasic* client, const UserName& username, const std::vector<RoleName>& roles);
void auditRevokeRolesFromUser(ClientBasic* client, const UserName& username, const std::vector<RoleName>& roles);
void auditCreateRole(ClientBasic* client, const RoleName& role, const std::vector<RoleName>& roles,
                   const PrivilegeVector& privileges);
void auditUpdateRole(ClientBasic* client, const RoleName& role, const std::vector<RoleName>* roles,
                   const PrivilegeVector* privileges);
void auditDropRole(ClientBasic* client, const RoleName& role);
void auditDropAllRolesFromDatabase(ClientBasic* client, StringData dbname);
void auditGrantRolesToRole(ClientBasic* client, const RoleName& role, const std::vector<RoleName>& roles);
void auditRevokeRolesFromRole(ClientBasic* client, const RoleName& role, const std::vector<RoleName>& roles);
void auditGrantPrivilegesToRole(ClientBasic* client, const RoleName& role, const PrivilegeVector& privileges);
void auditRevokePrivilegesFromRole(ClientBasic* client, const RoleName& role, const PrivilegeVector& privileges);

void auditCreateDatabase(ClientBasic* client, StringData dbname);
void auditDropDatabase(ClientBasic* client, StringData dbname);
void auditCreateCollection(ClientBasic* client, StringData nsname);
void auditDropCollection(ClientBasic* client, StringData nsname);
void auditRenameCollection(ClientBasic* client, StringData source, StringData target);
void auditCreateIndex(ClientBasic* client, const BSONObj* indexSpec, StringData indexname, StringData nsname);
void auditDropIndex(ClientBasic* client, StringData indexname, StringData nsname);
void auditReplSetReconfig(ClientBasic* client, const BSONObj* oldConfig, const BSONObj* newConfig);
void auditShutdown(ClientBasic* client);

// Leaves *parsedUserNames and *fieldIsPresent as they are: no command
// carries impersonation data here.
void auditParseImpersonatedUsers(BSONObj cmdObj, AuthorizationSession* authSession,
                                         std::vector<UserName>* parsedUserNames, bool* fieldIsPresent);
// Appends nothing.
void auditNoOpHook(BSONObjBuilder* cmd);

}  // namespace telvo
