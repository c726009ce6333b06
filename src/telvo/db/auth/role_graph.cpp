/*
 * Edits the role graph and derives inherited privileges from it in a separate pass. Look-ups and
 * edits go through materializedRoleExists, which may first add a built-in node, and edits of an
 * existing role also pass checkModifiable. A grant is recorded twice, in the recipient's
 * subordinates and in the granted role's members, and the two lists have to change together. Edits
 * write direct data, while recomputePrivilegeData walks the subordinates depth first and rebuilds
 * the indirect roles and merged privileges, so it has to run before those are read.
 */
#include "telvo/db/auth/role_graph.h"

#include <algorithm>

#include "telvo/bson/message_stream.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace {

// The privilege getters return references, so their empty result needs an object that outlives the
// call.
const PrivilegeVector emptyPrivilegeVector;

Status roleNotFound(const RoleName& role) {
    return Status(ErrorCode::RoleNotFound, MessageStream() << "Role: " << role.getFullName() << " does not exist");
}

template <typename Container>
RoleNameIterator iteratorOver(const Container& container) {
    return makeRoleNameIterator(container.begin(), container.end());
}

// Erases the first element equal to name, keeping the order of the rest;
// false when there is none.
bool eraseName(std::vector<RoleName>& names, const RoleName& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end())
        return false;
    names.erase(it);
    return true;
}

}  // namespace

// All six containers describe the same set of roles and have to move together; leaving one behind
// would break the agreement that hasRoleEntries asserts.
void RoleGraph::swap(RoleGraph& other) {
    _roleSubordinates.swap(other._roleSubordinates);
    _roleIndirectSubordinates.swap(other._roleIndirectSubordinates);
    _roleMembers.swap(other._roleMembers);
    _roleDirectPrivileges.swap(other._roleDirectPrivileges);
    _roleAllPrivileges.swap(other._roleAllPrivileges);
    _roleNames.swap(other._roleNames);
}

bool RoleGraph::hasRoleEntries(const RoleName& role) const {
    // A role is a node when it has both a subordinates entry and a direct privileges entry. The
    // members and all-privileges entries are created along with those, so their absence is treated
    // as a broken invariant, not as a missing role.
    if (_roleSubordinates.find(role) == _roleSubordinates.end())
        return false;
    fassert(16825, _roleMembers.find(role) != _roleMembers.end());
    if (_roleDirectPrivileges.find(role) == _roleDirectPrivileges.end())
        return false;
    fassert(16826, _roleAllPrivileges.find(role) != _roleAllPrivileges.end());
    return true;
}

bool RoleGraph::materializedRoleExists(const RoleName& role) {
    // Creation comes before the test; otherwise the first mention of a built-in role would report
    // it as missing.
    createBuiltinRoleIfNeeded(role);
    return hasRoleEntries(role);
}

void RoleGraph::createRoleEntries(const RoleName& role) {
    // Indexing inserts an empty value for a missing key and leaves an existing one alone, so
    // repeating this for a known role loses nothing.
    _roleSubordinates[role];
    _roleIndirectSubordinates[role];
    _roleMembers[role];
    _roleDirectPrivileges[role];
    _roleAllPrivileges[role];
    _roleNames.insert(role);
}

// Skips the existence and built-in checks that grantPrivilegesToRole makes. The role should
// already be a node, because indexing would otherwise leave a lone privileges entry that
// hasRoleEntries does not count as a role.
void RoleGraph::addDirectPrivilegeNoChecks(const RoleName& role, const Privilege& privilege) {
    Privilege::addPrivilegeToPrivilegeVector(&_roleDirectPrivileges[role], privilege);
}

Status RoleGraph::checkModifiable(const RoleName& role, const char* refusal) {
    if (!materializedRoleExists(role))
        return roleNotFound(role);
    if (isBuiltinRole(role)) {
        return Status(ErrorCode::InvalidRoleModification, MessageStream() << refusal << role.getFullName());
    }
    return Status::OK();
}

bool RoleGraph::roleExists(const RoleName& role) {
    return materializedRoleExists(role);
}

RoleNameIterator RoleGraph::getDirectSubordinates(const RoleName& role) {
    if (!materializedRoleExists(role))
        return RoleNameIterator();
    return iteratorOver(_roleSubordinates[role]);
}

RoleNameIterator RoleGraph::getIndirectSubordinates(const RoleName& role) {
    if (!materializedRoleExists(role))
        return RoleNameIterator();
    return iteratorOver(_roleIndirectSubordinates[role]);
}

RoleNameIterator RoleGraph::getDirectMembers(const RoleName& role) {
    if (!materializedRoleExists(role))
        return RoleNameIterator();
    return iteratorOver(_roleMembers[role]);
}

RoleNameIterator RoleGraph::getRolesForDatabase(const std::string& dbname) {
    // The built-in roles have to be in the set before the bounds are taken, or the range could
    // start past some of them.
    createAllBuiltinRolesForDatabase(dbname);
    const auto lower = _roleNames.lower_bound(RoleName("", dbname));
    // The database name plus a zero byte is the smallest string above the name itself, so for
    // "test" the range ends before "test2". This relies on role names sorting by database first.
    const auto upper = _roleNames.lower_bound(RoleName("", dbname + std::string(1, '\0')));
    return makeRoleNameIterator(lower, upper);
}

const PrivilegeVector& RoleGraph::getDirectPrivileges(const RoleName& role) {
    if (!materializedRoleExists(role))
        return emptyPrivilegeVector;
    return _roleDirectPrivileges.find(role)->second;
}

const PrivilegeVector& RoleGraph::getAllPrivileges(const RoleName& role) {
    if (!materializedRoleExists(role))
        return emptyPrivilegeVector;
    return _roleAllPrivileges.find(role)->second;
}

Status RoleGraph::createRole(const RoleName& role) {
    // The test materializes built-in roles, so creating one of those reports a duplicate even if
    // nothing had named it before.
    if (materializedRoleExists(role)) {
        return Status(ErrorCode::DuplicateKey,
                      MessageStream() << "Role: " << role.getFullName() << " already exists");
    }
    createRoleEntries(role);
    return Status::OK();
}

Status RoleGraph::deleteRole(const RoleName& role) {
    const Status status = checkModifiable(role, "Cannot delete built-in role: ");
    if (!status.isOK())
        return status;
    // The role's own lists tell which neighbours point back at it, so they are used before being
    // erased. An edge left behind would make the next recomputation fail with RoleNotFound.
    for (const RoleName& subordinate : _roleSubordinates[role])
        eraseName(_roleMembers[subordinate], role);
    for (const RoleName& member : _roleMembers[role])
        eraseName(_roleSubordinates[member], role);
    _roleSubordinates.erase(role);
    _roleIndirectSubordinates.erase(role);
    _roleMembers.erase(role);
    _roleDirectPrivileges.erase(role);
    _roleAllPrivileges.erase(role);
    _roleNames.erase(role);
    return Status::OK();
}

Status RoleGraph::grantRoleToRole(const RoleName& recipient, const RoleName& role) {
    Status status = checkModifiable(recipient, "Cannot grant roles to built-in role: ");
    if (!status.isOK())
        return status;
    if (!materializedRoleExists(role))
        return roleNotFound(role);
    std::vector<RoleName>& subordinates = _roleSubordinates[recipient];
    // A repeated grant succeeds without adding a second edge. removeRoleFromRole depends on this,
    // since it erases a single occurrence from each list.
    if (std::find(subordinates.begin(), subordinates.end(), role) != subordinates.end())
        return Status::OK();
    // Cycles are not looked for here: granting A to B and then B to A succeeds, and
    // recomputePrivilegeData reports the cycle.
    subordinates.push_back(role);
    _roleMembers[role].push_back(recipient);
    return Status::OK();
}

Status RoleGraph::removeRoleFromRole(const RoleName& recipient, const RoleName& role) {
    Status status = checkModifiable(recipient, "Cannot remove roles from built-in role: ");
    if (!status.isOK())
        return status;
    if (!materializedRoleExists(role))
        return roleNotFound(role);
    if (!eraseName(_roleMembers[role], recipient)) {
        return Status(ErrorCode::RolesNotRelated,
                      MessageStream() << recipient.getFullName() << " is not a member of " << role.getFullName());
    }
    // The member entry was just found, so the matching subordinate entry has to exist. The
    // asserted expression performs the removal itself and must stay evaluated.
    fassert(16827, eraseName(_roleSubordinates[recipient], role));
    return Status::OK();
}

Status RoleGraph::removeAllRolesFromRole(const RoleName& role) {
    const Status status = checkModifiable(role, "Cannot remove roles from built-in role: ");
    if (!status.isOK())
        return status;
    std::vector<RoleName>& subordinates = _roleSubordinates[role];
    // The back links go first, while the list still names the roles that hold them.
    for (const RoleName& subordinate : subordinates)
        fassert(17173, eraseName(_roleMembers[subordinate], role));
    subordinates.clear();
    return Status::OK();
}

Status RoleGraph::grantPrivilegeToRole(const RoleName& role, const Privilege& privilege) {
    return grantPrivilegesToRole(role, PrivilegeVector{privilege});
}

Status RoleGraph::grantPrivilegesToRole(const RoleName& role, const PrivilegeVector& privileges) {
    const Status status = checkModifiable(role, "Cannot grant privileges to built-in role: ");
    if (!status.isOK())
        return status;
    PrivilegeVector& direct = _roleDirectPrivileges[role];
    for (const Privilege& privilege : privileges)
        Privilege::addPrivilegeToPrivilegeVector(&direct, privilege);
    return Status::OK();
}

Status RoleGraph::removePrivilegeFromRole(const RoleName& role, const Privilege& privilegeToRemove) {
    const Status status = checkModifiable(role, "Cannot remove privileges from built-in role: ");
    if (!status.isOK())
        return status;
    PrivilegeVector& direct = _roleDirectPrivileges[role];
    const ResourcePattern& resource = privilegeToRemove.getResourcePattern();
    for (auto it = direct.begin(); it != direct.end(); ++it) {
        // Patterns must be equal; removing a privilege on one collection does not reduce a
        // privilege on its whole database.
        if (it->getResourcePattern() != resource)
            continue;
        // Removal within a privilege is all or nothing: asked to remove "find" and "insert" from a
        // privilege holding just "find", it fails and "find" stays.
        if (!it->includesActions(privilegeToRemove.getActions())) {
            return Status(ErrorCode::PrivilegeNotFound,
                          MessageStream() << "Role: " << role.getFullName() << " does not contain a privilege on "
                                          << resource.toString() << " with actions: "
                                          << privilegeToRemove.getActions().toString());
        }
        it->removeActions(privilegeToRemove.getActions());
        // An entry without actions is dropped so that no empty privilege lingers. The erase
        // invalidates the iterator, which is why the loop is left at once.
        if (it->getActions().empty())
            direct.erase(it);
        return Status::OK();
    }
    return Status(ErrorCode::PrivilegeNotFound,
                  MessageStream() << "Role: " << role.getFullName() << " does not contain any privileges on "
                                  << resource.toString());
}

Status RoleGraph::removePrivilegesFromRole(const RoleName& role, const PrivilegeVector& privileges) {
    for (const Privilege& privilege : privileges) {
        const Status status = removePrivilegeFromRole(role, privilege);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status RoleGraph::removeAllPrivilegesFromRole(const RoleName& role) {
    const Status status = checkModifiable(role, "Cannot remove privileges from built-in role: ");
    if (!status.isOK())
        return status;
    _roleDirectPrivileges[role].clear();
    return Status::OK();
}

Status RoleGraph::replaceRole(const RoleName& role, const std::vector<RoleName>& roles,
                              const PrivilegeVector& privileges) {
    // Clearing the privileges doubles as the check: a missing role is created next, and a built-in
    // one is refused before anything has changed. Later failures are fatal because the role would
    // be left half replaced.
    Status status = removeAllPrivilegesFromRole(role);
    if (status.code() == ErrorCode::RoleNotFound) {
        fassertStatusOK(17168, createRole(role));
    } else if (!status.isOK()) {
        return status;
    }
    fassertStatusOK(17169, removeAllRolesFromRole(role));
    for (const RoleName& granted : roles) {
        status = createRole(granted);
        // DuplicateKey means the granted role is already a node, which is just as good as having
        // created it.
        if (!status.isOK() && status.code() != ErrorCode::DuplicateKey)
            fassertFailedWithStatus(17170, status);
        fassertStatusOK(17171, grantRoleToRole(role, granted));
    }
    fassertStatusOK(17172, grantPrivilegesToRole(role, privileges));
    return Status::OK();
}

Status RoleGraph::recomputePrivilegeData() {
    // Shared by all the walks, so a role reached from several roots is computed once.
    std::unordered_set<RoleName> visited;
    // Keys are copied first: materializing a built-in role during the walk
    // inserts into the map being iterated.
    std::vector<RoleName> roots;
    roots.reserve(_roleSubordinates.size());
    for (const auto& entry : _roleSubordinates)
        roots.push_back(entry.first);
    for (const RoleName& root : roots) {
        // After a failure, roles already finished keep their new derived data and the others keep
        // the old.
        const Status status = recomputeFromRole(root, visited);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

// Walks depth first with an explicit stack that holds the path from start to the current role. A
// role stays on it until its subordinates are done: if R has S and S has T, then T is computed
// first, then S, then R.
Status RoleGraph::recomputeFromRole(const RoleName& start, std::unordered_set<RoleName>& visited) {
    if (visited.count(start))
        return Status::OK();
    std::vector<RoleName> stack{start};
    while (!stack.empty()) {
        const RoleName current = stack.back();
        fassert(17277, !visited.count(current));
        if (!materializedRoleExists(current))
            return roleNotFound(current);
        // Finding the current role lower on the path means the walk came back to it. With the path
        // A, B, C, B the match is at index 1 and the message reads "B -> C -> B".
        for (size_t i = 0; i + 1 < stack.size(); ++i) {
            if (stack[i] != current)
                continue;
            MessageStream cycle;
            cycle << "Cycle in dependency graph: ";
            for (size_t j = i; j + 1 < stack.size(); ++j)
                cycle << stack[j].getFullName() << " -> ";
            cycle << current.getFullName();
            return Status(ErrorCode::GraphContainsCycle, cycle);
        }
        const std::vector<RoleName>& subordinates = _roleSubordinates[current];
        const auto unvisited = std::find_if(subordinates.begin(), subordinates.end(),
                                            [&](const RoleName& s) { return !visited.count(s); });
        if (unvisited != subordinates.end()) {
            stack.push_back(*unvisited);
            continue;
        }
        // Starts from a copy of the direct privileges, so results of revoked grants vanish and
        // inherited actions do not leak into the direct list.
        PrivilegeVector& all = _roleAllPrivileges[current];
        all = _roleDirectPrivileges[current];
        std::unordered_set<RoleName>& indirect = _roleIndirectSubordinates[current];
        indirect.clear();
        for (const RoleName& subordinate : subordinates) {
            indirect.insert(subordinate);
            // The subordinate is already finished, so its list includes everything it inherits and
            // merging one level is enough.
            for (const Privilege& privilege : _roleAllPrivileges[subordinate])
                Privilege::addPrivilegeToPrivilegeVector(&all, privilege);
            const std::unordered_set<RoleName>& below = _roleIndirectSubordinates[subordinate];
            // The resulting set holds the direct subordinates as well as those below them.
            indirect.insert(below.begin(), below.end());
        }
        // Marked once its data is complete. Marking it when pushed would hide it from the search
        // for unvisited subordinates, and cycles would go unnoticed.
        visited.insert(current);
        stack.pop_back();
    }
    return Status::OK();
}

}  // namespace telvo
