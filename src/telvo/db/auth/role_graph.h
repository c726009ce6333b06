// RoleGraph: the in-memory model of role inheritance. Each role is a node;
// an edge from R to S means S was granted to R (S is a subordinate of R, R
// a member of S) and R inherits S's privileges. For every node the graph
// keeps the role's direct privileges and, after recomputePrivilegeData, its
// indirect subordinates and all privileges (direct merged with inherited).
// Edits leave the derived data stale until the next recomputation.
//
// Built-in roles become nodes the first time any operation names them, and
// every change to them is refused.
//
// No locks: one thread at a time. The owner serializes calls under its own
// lock and holds it while it reads through returned references and
// iterators, which are valid only while the graph is unchanged.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/role_name.h"
#include "telvo/db/namespace_string.h"
#include "telvo/foundation/status.h"

namespace telvo {

// The action sets the built-in roles are made of; empty until the start-up
// initializer "AuthorizationBuiltinRoles" fills them, read-only after.
namespace builtin_actions {
extern ActionSet readActions;
extern ActionSet readWriteActions;
extern ActionSet userAdminActions;
extern ActionSet dbAdminActions;
extern ActionSet clusterMonitorClusterActions;
extern ActionSet clusterMonitorDbActions;
extern ActionSet hostManagerClusterActions;
extern ActionSet hostManagerDbActions;
extern ActionSet clusterManagerClusterActions;
extern ActionSet clusterManagerDbActions;
}  // namespace builtin_actions

// The roles a version-1 user document grants.
extern const std::string v1ReadRoleName;            // "read"
extern const std::string v1ReadWriteRoleName;       // "dbOwner"
extern const std::string v1AdminReadRoleName;       // "readAnyDatabase"
extern const std::string v1AdminReadWriteRoleName;  // "root"

// Appends, unmerged, one privilege on every resource holding every action.
void addPrivilegeAllActionsOnAnyResource(PrivilegeVector* privileges);

class RoleGraph {
public:
    RoleGraph() = default;
    RoleGraph(const RoleGraph&) = default;
    RoleGraph& operator=(const RoleGraph&) = default;

    void swap(RoleGraph& other);

    // Whether the name is one of the seventeen built-in roles.
    static bool isBuiltinRole(const RoleName& role);
    // Appends the built-in role's privileges; false, appending nothing, for
    // a name with no builder. Does not check database validity.
    static bool addPrivilegesForBuiltinRole(const RoleName& role, PrivilegeVector* privileges);

    RoleNameIterator getDirectSubordinates(const RoleName& role);
    RoleNameIterator getIndirectSubordinates(const RoleName& role);
    RoleNameIterator getDirectMembers(const RoleName& role);
    // The roles whose database is exactly dbname, in role-name order.
    RoleNameIterator getRolesForDatabase(const std::string& dbname);

    // The shared empty vector for a role that is not a node.
    const PrivilegeVector& getDirectPrivileges(const RoleName& role);
    const PrivilegeVector& getAllPrivileges(const RoleName& role);

    bool roleExists(const RoleName& role);

    Status createRole(const RoleName& role);
    Status deleteRole(const RoleName& role);
    Status grantRoleToRole(const RoleName& recipient, const RoleName& role);
    Status removeRoleFromRole(const RoleName& recipient, const RoleName& role);
    Status removeAllRolesFromRole(const RoleName& role);
    Status grantPrivilegeToRole(const RoleName& role, const Privilege& privilege);
    Status grantPrivilegesToRole(const RoleName& role, const PrivilegeVector& privileges);
    Status removePrivilegeFromRole(const RoleName& role, const Privilege& privilege);
    // Earlier removals stay applied when a later one fails.
    Status removePrivilegesFromRole(const RoleName& role, const PrivilegeVector& privileges);
    Status removeAllPrivilegesFromRole(const RoleName& role);
    // Makes the role's granted roles and direct privileges exactly these;
    // named roles that are not nodes become empty ones. Does not recompute.
    Status replaceRole(const RoleName& role, const std::vector<RoleName>& roles,
                       const PrivilegeVector& privileges);

    // OK, GraphContainsCycle naming the cycle, or RoleNotFound for an edge
    // to a role that is not a node.
    Status recomputePrivilegeData();

    // Applies one replicated write on "admin.system.roles" or a command on
    // "admin.$cmd" (o2: the query of an update, or null). Does not
    // recompute. OplogOperationUnsupported when the graph can no longer
    // follow the collection.
    Status handleLogOp(const char* op, const NamespaceString& ns, const BSONObj& o, const BSONObj* o2);
    // Reads a stored role document and makes the role what it says.
    Status addRoleFromDocument(const BSONObj& doc);

private:
    void createBuiltinRoleIfNeeded(const RoleName& role);
    void createAllBuiltinRolesForDatabase(const std::string& dbname);
    // Existence without materialization.
    bool hasRoleEntries(const RoleName& role) const;
    // Materializes, then tests existence.
    bool materializedRoleExists(const RoleName& role);
    void createRoleEntries(const RoleName& role);
    void addDirectPrivilegeNoChecks(const RoleName& role, const Privilege& privilege);
    Status recomputeFromRole(const RoleName& start, std::unordered_set<RoleName>& visited);
    // RoleNotFound, or InvalidRoleModification "<refusal><role>" for a
    // built-in role; OK otherwise.
    Status checkModifiable(const RoleName& role, const char* refusal);

    std::unordered_map<RoleName, std::vector<RoleName>> _roleSubordinates;
    std::unordered_map<RoleName, std::unordered_set<RoleName>> _roleIndirectSubordinates;
    std::unordered_map<RoleName, std::vector<RoleName>> _roleMembers;
    std::unordered_map<RoleName, PrivilegeVector> _roleDirectPrivileges;
    std::unordered_map<RoleName, PrivilegeVector> _roleAllPrivileges;
    std::set<RoleName> _roleNames;
};

}  // namespace telvo
