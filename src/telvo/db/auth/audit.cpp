/*
 * Defines the audit hooks as empty functions, so a call has no effect beyond evaluating its
 * arguments. The hooks share no state and need no order among themselves. Some parameter types are
 * only forward-declared in the header, so a body that looks inside them needs their full
 * definitions included here.
 */
#include "telvo/db/auth/audit.h"

namespace telvo {

void auditAuthentication(ClientBasic*, StringData, const UserName&, ErrorCode::Error) {}

// The callback is never invoked, so the redacted command document is not built.
void auditCommandAuthorization(ClientBasic*, const NamespaceString&, const std::function<BSONObj()>&, ErrorCode::Error) {}

void auditQueryAuthorization(ClientBasic*, const NamespaceString&, const BSONObj&, ErrorCode::Error) {}

void auditGetMoreAuthorization(ClientBasic*, const NamespaceString&, long long, ErrorCode::Error) {}

void auditInsertAuthorization(ClientBasic*, const NamespaceString&, const BSONObj&, ErrorCode::Error) {}

// The two flags are upsert first, then multi; swapping them at a call would still compile.
void auditUpdateAuthorization(ClientBasic*, const NamespaceString&, const BSONObj&, const BSONObj&, bool, bool, ErrorCode::Error) {}

void auditDeleteAuthorization(ClientBasic*, const NamespaceString&, const BSONObj&, ErrorCode::Error) {}

void auditKillCursorsAuthorization(ClientBasic*, const NamespaceString&, long long, ErrorCode::Error) {}

void auditInProgAuthorization(ClientBasic*, const BSONObj&, ErrorCode::Error) {}

void auditKillOpAuthorization(ClientBasic*, const BSONObj&, ErrorCode::Error) {}

void auditFsyncUnlockAuthorization(ClientBasic*, ErrorCode::Error) {}

void auditCreateUser(ClientBasic*, const UserName&, bool, const BSONObj*, const std::vector<RoleName>&) {}

// Roles come by pointer here, unlike in auditCreateUser, because an update may leave them
// unspecified; a body must test for null before reading them.
void auditUpdateUser(ClientBasic*, const UserName&, bool, const BSONObj*, const std::vector<RoleName>*) {}

void auditDropUser(ClientBasic*, const UserName&) {}

void auditDropAllUsersFromDatabase(ClientBasic*, StringData) {}

void auditGrantRolesToUser(ClientBasic*, const UserName&, const std::vector<RoleName>&) {}

void auditRevokeRolesFromUser(ClientBasic*, const UserName&, const std::vector<RoleName>&) {}

void auditCreateRole(ClientBasic*, const RoleName&, const std::vector<RoleName>&, const PrivilegeVector&) {}

void auditUpdateRole(ClientBasic*, const RoleName&, const std::vector<RoleName>*, const PrivilegeVector*) {}

void auditDropRole(ClientBasic*, const RoleName&) {}

void auditDropAllRolesFromDatabase(ClientBasic*, StringData) {}

void auditGrantRolesToRole(ClientBasic*, const RoleName&, const std::vector<RoleName>&) {}

void auditRevokeRolesFromRole(ClientBasic*, const RoleName&, const std::vector<RoleName>&) {}

void auditGrantPrivilegesToRole(ClientBasic*, const RoleName&, const PrivilegeVector&) {}

void auditRevokePrivilegesFromRole(ClientBasic*, const RoleName&, const PrivilegeVector&) {}

void auditCreateDatabase(ClientBasic*, StringData) {}

void auditDropDatabase(ClientBasic*, StringData) {}

void auditCreateCollection(ClientBasic*, StringData) {}

void auditDropCollection(ClientBasic*, StringData) {}

void auditRenameCollection(ClientBasic*, StringData, StringData) {}

// The index name precedes the namespace, and both have the same type, so the compiler cannot catch
// a swap.
void auditCreateIndex(ClientBasic*, const BSONObj*, StringData, StringData) {}

void auditDropIndex(ClientBasic*, StringData, StringData) {}

// The old configuration comes first, then the new one.
void auditReplSetReconfig(ClientBasic*, const BSONObj*, const BSONObj*) {}

void auditShutdown(ClientBasic*) {}

// Since neither output is written, the caller has to initialise both before the call.
void auditParseImpersonatedUsers(BSONObj, AuthorizationSession*, std::vector<UserName>*, bool*) {}

void auditNoOpHook(BSONObjBuilder*) {}

}  // namespace telvo
