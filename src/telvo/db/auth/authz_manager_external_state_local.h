// AuthzManagerExternalStateLocal: the storage of a process that holds the
// authorization collections itself. It keeps the role graph of every
// stored role in memory, builds it from "admin.system.roles" in
// initialize, follows every logged write to that collection in logOp, and
// answers from it the schema version, user descriptions (with inherited
// roles and privileges) and role descriptions. Reading and writing the
// stored documents stays abstract: subclasses supply those primitives and
// getUserDocument.
//
// The role-graph mutex guards the graph and its state; it is the innermost
// lock on the logOp path. Descriptions of roles hold it for their whole run,
// user descriptions only while they gather roles and privileges.
#pragma once

#include <cstdint>
#include <mutex>

#include "telvo/db/auth/authz_manager_external_state.h"
#include "telvo/db/auth/role_graph.h"

namespace telvo {

// The warning that stands in a description for a privilege that has no
// privilege document: "Skipped privileges on resource <pattern>. Reason:
// <reason>".
std::string skippedPrivilegesWarning(const Privilege& privilege, const std::string& reason);

class AuthzManagerExternalStateLocal : public AuthzManagerExternalState {
public:
    enum RoleGraphState {
        roleGraphStateInitial = 0,
        roleGraphStateConsistent = 1,
        roleGraphStateHasCycle = 2,
    };

    ~AuthzManagerExternalStateLocal() override = default;

    // Builds the role graph; problems are logged and OK is returned.
    Status initialize() override;
    // A missing version document gives 1 when "admin.system.users" holds a
    // document, 3 when it holds none; a failed lookup is returned.
    Status getStoredAuthorizationVersion(int* outVersion) override;
    Status getUserDescription(const UserName& userName, BSONObj* result) override;
    Status getRoleDescription(const RoleName& roleName, bool showPrivileges, BSONObj* result) override;
    Status getRoleDescriptionsForDB(const std::string& dbname, bool showPrivileges, bool showBuiltinRoles,
                                    std::vector<BSONObj>* result) override;
    void logOp(const char* op, const char* ns, const BSONObj& o, const BSONObj* o2, bool* b) override;
    bool readsWrite(const char* op, const char* ns) const override;

    // The stored user document: OK, UserNotFound, or another failure.
    virtual Status getUserDocument(const UserName& userName, BSONObj* userDoc) = 0;

    RoleGraphState getRoleGraphState() {
        std::lock_guard<std::mutex> lock(_roleGraphMutex);
        return _roleGraphState;
    }

protected:
    AuthzManagerExternalStateLocal() = default;

private:
    Status initializeRoleGraph();
    Status getRoleDescriptionInLock(const RoleName& roleName, bool showPrivileges, BSONObj* result);

    RoleGraph _roleGraph;
    RoleGraphState _roleGraphState = roleGraphStateInitial;
    // The writes to the roles that logOp has followed.
    std::uint64_t _roleGraphLogOps = 0;
    std::mutex _roleGraphMutex;
};

}  // namespace telvo
