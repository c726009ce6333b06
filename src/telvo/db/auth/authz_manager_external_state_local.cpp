/*
 * Keeps an in-memory role graph in step with the stored roles and answers user and role
 * descriptions from it. A full build reads the collection into a new graph and swaps it in under
 * the mutex; after that, logged writes are applied one by one and the privilege data is recomputed
 * each time. The graph's state decides how much a description may contain: inherited roles and
 * privileges when it is consistent, direct ones plus a warning otherwise. A counter of followed
 * writes ties the two paths together, so that a build overtaken by a write starts again.
 */
#include "telvo/db/auth/authz_manager_external_state_local.h"

#include <cstring>
#include <unordered_set>

#include "telvo/bson/bson_extract.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/privilege_parser.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

const char* const kInconsistentGraph =
    "Inconsistent role graph during authorization manager initialization.  Only direct privileges available. ";

BSONObj roleNameObject(const RoleName& role) {
    BSONObjBuilder builder;
    builder.append(authz::roleNameFieldName, role.getRole());
    builder.append(authz::roleDbFieldName, role.getDB());
    return builder.obj();
}

// Walks the iterator to its end; one with no roles still yields the field, as an empty array.
void appendRoleNameObjects(BSONObjBuilder& builder, StringData field, RoleNameIterator roles) {
    BSONArrayBuilder array;
    while (roles.more())
        array.append(roleNameObject(roles.next()));
    builder.appendArray(field, array.arr());
}

// Privilege documents into privileges; a privilege without one becomes a
// warning.
void addPrivilegeObjectsOrWarnings(BSONArrayBuilder& privilegesArray, std::vector<std::string>& warnings,
                                   const PrivilegeVector& privileges) {
    for (const Privilege& privilege : privileges) {
        ParsedPrivilege parsed;
        std::string message;
        // A failed conversion does not end the loop: the remaining privileges are still described,
        // and the caller's warnings tell which resource was left out and why.
        if (ParsedPrivilege::fromPrivilege(privilege, &parsed, &message)) {
            privilegesArray.append(parsed.toBSON());
        } else {
            warnings.push_back(skippedPrivilegesWarning(privilege, message));
        }
    }
}

void appendWarnings(BSONObjBuilder& builder, const std::vector<std::string>& warnings) {
    // Without warnings the field is absent altogether, so readers can test for its presence.
    if (warnings.empty())
        return;
    BSONArrayBuilder array;
    for (const std::string& warning : warnings)
        array.append(warning);
    builder.appendArray("warnings", array.arr());
}

// The entry rebuilt as a document for the log.
BSONObj oplogEntry(const char* op, const char* ns, const BSONObj& o, const BSONObj* o2, const bool* b) {
    BSONObjBuilder builder;
    builder.append("op", op);
    builder.append("ns", ns);
    builder.append("o", o);
    // The optional parts appear only when the caller passed them, so the logged text shows the
    // difference between a missing flag and a false one.
    if (o2)
        builder.append("o2", *o2);
    if (b)
        builder.append("b", *b);
    return builder.obj();
}

}  // namespace

std::string skippedPrivilegesWarning(const Privilege& privilege, const std::string& reason) {
    return "Skipped privileges on resource " + privilege.getResourcePattern().toString() + ". Reason: " + reason;
}

// A graph that cannot be built does not stop startup: the problem is logged and the process goes
// on with what the graph still offers.
Status AuthzManagerExternalStateLocal::initialize() {
    const Status status = initializeRoleGraph();
    if (!status.isOK()) {
        // initializeRoleGraph turns a cycle into OK and a state of its own, so what arrives here
        // is mainly a failed read of the roles or another failed recomputation.
        if (status.code() == ErrorCode::GraphContainsCycle) {
            error() << "Cycle detected in admin.system.roles; role inheritance disabled. Remove the listed cycle "
                       "and any others to re-enable role inheritance. "
                    << status.reason();
        } else {
            error() << "Could not generate role graph from admin.system.roles; only system roles available: "
                    << status.toString();
        }
    }
    return Status::OK();
}

// The roles are read without the role-graph mutex, since the read takes the
// database locks that a writer holds when its logOp takes the mutex. A write
// to the roles that logOp sees meanwhile may be missing from what was read:
// the roles are then read again.
Status AuthzManagerExternalStateLocal::initializeRoleGraph() {
    while (true) {
        // Each pass notes the counter before reading. If it is 7 here and 8 after the read, a
        // write came in between and the graph just built is thrown away.
        std::uint64_t logOpsBefore;
        {
            std::lock_guard<std::mutex> lock(_roleGraphMutex);
            logOpsBefore = _roleGraphLogOps;
        }
        // Built in a local, so descriptions served meanwhile keep using the old graph; a fresh one
        // per pass also keeps roles of an abandoned read out of the next.
        RoleGraph newGraph;
        Status status = query(authz::rolesNs, BSONObj(), BSONObj(), [&newGraph](const BSONObj& doc) {
            const Status added = newGraph.addRoleFromDocument(doc);
            // One bad document costs only its own role; returning normally from the callback lets
            // the query carry on with the rest.
            if (!added.isOK()) {
                warning() << "Skipping invalid admin.system.roles document while calculating privileges for "
                             "user-defined roles:  "
                          << added.toString() << "; document " << doc;
            }
        });
        RoleGraphState newState = roleGraphStateConsistent;
        if (status.isOK()) {
            status = newGraph.recomputePrivilegeData();
            // A cycle still leaves direct privileges usable, so the graph is kept and only its
            // state records the limit. Clearing the status keeps it out of the failure branch
            // below.
            if (status.code() == ErrorCode::GraphContainsCycle) {
                error() << kInconsistentGraph << status.reason();
                newState = roleGraphStateHasCycle;
                status = Status::OK();
            }
        }
        std::lock_guard<std::mutex> lock(_roleGraphMutex);
        // The failure is checked before the counter, so a read that fails is returned at once and
        // never retried. Any graph from an earlier build is replaced by a default one.
        if (!status.isOK()) {
            _roleGraph = RoleGraph();
            _roleGraphState = roleGraphStateInitial;
            return status;
        }
        // The lock is released when the pass ends, so the next read again runs without it.
        if (_roleGraphLogOps != logOpsBefore)
            continue;
        // Still under the lock that compared the counter, so no logged write can slip in between
        // the comparison and the swap. Graph and state change together.
        _roleGraph.swap(newGraph);
        _roleGraphState = newState;
        return Status::OK();
    }
}

Status AuthzManagerExternalStateLocal::getStoredAuthorizationVersion(int* outVersion) {
    BSONObj versionDoc;
    const Status status = findOne(authz::versionNs, authz::versionDocQuery, &versionDoc);
    if (status.isOK()) {
        const BSONElement version = versionDoc.getField(authz::versionFieldName);
        // All three numeric types are accepted and reduced to an int, so a stored 2.9 is reported
        // as 2.
        if (version.type() == NumberDouble || version.type() == NumberInt || version.type() == NumberLong) {
            *outVersion = version.numberInt();
            return Status::OK();
        }
        // A missing field gets its own code, apart from a field of the wrong type. Neither falls
        // back to guessing from the users, which is done only when the whole document is absent.
        if (version.eoo())
            return Status(ErrorCode::NoSuchKey, "No " + authz::versionFieldName + " field in version document.");
        return Status(ErrorCode::TypeMismatch, "Bad (non-numeric) type " + std::to_string(int(version.type())) +
                          " for " + authz::versionFieldName + " field in version document");
    }
    if (status.code() != ErrorCode::NoMatchingDocument)
        return status;
    // A probe that fails is no answer: counting it as "no users" would read
    // existing version-1 users as absent.
    const StatusWith<bool> anyUsers = findAnyUserDocument();
    if (!anyUsers.isOK())
        return anyUsers.getStatus();
    *outVersion = anyUsers.getValue() ? AuthorizationManager::schemaVersionLegacy
                                      : AuthorizationManager::schemaVersionCurrent;
    return Status::OK();
}

Status AuthzManagerExternalStateLocal::getUserDescription(const UserName& userName, BSONObj* result) {
    BSONObj userDoc;
    // Read before the role-graph mutex is taken, since reading may need database locks and those
    // come before the mutex.
    Status status = getUserDocument(userName, &userDoc);
    if (!status.isOK())
        return status;
    BSONElement rolesElement;
    status = bsonExtractTypedField(userDoc, "roles", Array, &rolesElement);
    if (!status.isOK())
        return status;
    std::vector<RoleName> directRoles;
    status = V2UserDocumentParser::parseRoleObjectArray(rolesElement.embeddedObject(), &directRoles);
    if (!status.isOK())
        return status;

    // A set, because two direct roles may inherit the same role. Its order is unspecified, so the
    // order of "inheritedRoles" is too.
    std::unordered_set<RoleName> indirectRoles;
    PrivilegeVector allPrivileges;
    bool consistent = false;
    {
        std::lock_guard<std::mutex> lock(_roleGraphMutex);
        // Copied under the lock and reused for the warning below, so the warning matches the graph
        // that the privileges came from even if the state changes afterwards.
        consistent = _roleGraphState == roleGraphStateConsistent;
        for (const RoleName& role : directRoles) {
            // Direct roles count as inherited ones too, including a role the graph does not know:
            // it stays in the list and just adds no privileges.
            indirectRoles.insert(role);
            if (consistent) {
                for (RoleNameIterator it = _roleGraph.getIndirectSubordinates(role); it.more();)
                    indirectRoles.insert(it.next());
            }
            // With a cycle the inherited privileges cannot be relied on, so each direct role gives
            // only what it grants itself.
            const PrivilegeVector& privileges =
                consistent ? _roleGraph.getAllPrivileges(role) : _roleGraph.getDirectPrivileges(role);
            // Merged rather than appended: "find" from one role and "insert" from another on the
            // same collection end up as one privilege with both actions.
            for (const Privilege& privilege : privileges)
                Privilege::addPrivilegeToPrivilegeVector(&allPrivileges, privilege);
        }
    }

    BSONObjBuilder builder;
    // The stored fields come first and unchanged; the inherited ones are added after them.
    builder.appendElements(userDoc);
    appendRoleNameObjects(builder, "inheritedRoles", makeRoleNameIterator(indirectRoles.begin(), indirectRoles.end()));
    std::vector<std::string> warnings;
    if (!consistent)
        warnings.push_back("Role graph inconsistent, only direct privileges available.");
    BSONArrayBuilder privilegesArray;
    addPrivilegeObjectsOrWarnings(privilegesArray, warnings, allPrivileges);
    builder.appendArray("inheritedPrivileges", privilegesArray.arr());
    appendWarnings(builder, warnings);
    *result = builder.obj();
    return Status::OK();
}

Status AuthzManagerExternalStateLocal::getRoleDescription(const RoleName& roleName, bool showPrivileges,
                                                          BSONObj* result) {
    std::lock_guard<std::mutex> lock(_roleGraphMutex);
    return getRoleDescriptionInLock(roleName, showPrivileges, result);
}

// The caller must hold _roleGraphMutex. It is not recursive, so code that already holds it has to
// come here and not to getRoleDescription, which would lock it again.
Status AuthzManagerExternalStateLocal::getRoleDescriptionInLock(const RoleName& roleName, bool showPrivileges,
                                                                BSONObj* result) {
    if (!_roleGraph.roleExists(roleName))
        return Status(ErrorCode::RoleNotFound, "No role named " + roleName.getFullName());
    const bool consistent = _roleGraphState == roleGraphStateConsistent;
    BSONObjBuilder builder;
    builder.append(authz::roleNameFieldName, roleName.getRole());
    builder.append(authz::roleDbFieldName, roleName.getDB());
    builder.append("isBuiltin", RoleGraph::isBuiltinRole(roleName));
    appendRoleNameObjects(builder, "roles", _roleGraph.getDirectSubordinates(roleName));
    // Unlike a user's list, this one holds what lies below the role and not the role itself.
    // Without a consistent graph the field stays but is empty.
    appendRoleNameObjects(builder, "inheritedRoles",
                          consistent ? _roleGraph.getIndirectSubordinates(roleName) : RoleNameIterator());
    std::vector<std::string> warnings;
    if (showPrivileges) {
        if (!consistent)
            warnings.push_back("Role graph state inconsistent; only direct privileges available.");
        BSONArrayBuilder direct;
        addPrivilegeObjectsOrWarnings(direct, warnings, _roleGraph.getDirectPrivileges(roleName));
        builder.appendArray("privileges", direct.arr());
        // In contrast to "inheritedRoles", this field is left out when the graph is inconsistent,
        // so its absence does not mean that the role has no privileges.
        if (consistent) {
            BSONArrayBuilder all;
            addPrivilegeObjectsOrWarnings(all, warnings, _roleGraph.getAllPrivileges(roleName));
            builder.appendArray("inheritedPrivileges", all.arr());
        }
    }
    appendWarnings(builder, warnings);
    *result = builder.obj();
    return Status::OK();
}

Status AuthzManagerExternalStateLocal::getRoleDescriptionsForDB(const std::string& dbname, bool showPrivileges,
                                                                bool showBuiltinRoles,
                                                                std::vector<BSONObj>* result) {
    // Held across the whole listing, so all descriptions show the same state of the graph.
    std::lock_guard<std::mutex> lock(_roleGraphMutex);
    // The names are copied first: describing a role may materialize
    // built-in roles and so change the set the iterator walks.
    std::vector<RoleName> roles;
    for (RoleNameIterator it = _roleGraph.getRolesForDatabase(dbname); it.more();)
        roles.push_back(it.next());
    for (const RoleName& role : roles) {
        if (!showBuiltinRoles && RoleGraph::isBuiltinRole(role))
            continue;
        BSONObj description;
        const Status status = getRoleDescriptionInLock(role, showPrivileges, &description);
        if (!status.isOK())
            return status;
        // Appended to whatever result already holds. If a later role fails, the descriptions added
        // before it remain there.
        result->push_back(description);
    }
    return Status::OK();
}

bool AuthzManagerExternalStateLocal::readsWrite(const char* op, const char* ns) const {
    (void)op;
    // Both namespaces are in "admin"; the first bytes turn away the writes
    // of every other database, which all come here.
    if (std::strncmp(ns, "admin.", 6) != 0)
        return false;
    // Commands on "admin" count as well as direct writes, since a command such as renameCollection
    // can change the roles collection without naming it as its namespace.
    const StringData nsText(ns);
    return nsText == authz::rolesNs.ns() || nsText == authz::adminCommandNs.ns();
}

void AuthzManagerExternalStateLocal::logOp(const char* op, const char* ns, const BSONObj& o, const BSONObj* o2,
                                           bool* b) {
    if (!readsWrite(op, ns))
        return;
    const StringData nsText(ns);
    std::lock_guard<std::mutex> lock(_roleGraphMutex);
    // Counted before the entry is applied and whatever comes of it, so that a build reading the
    // roles at this moment notices the write and starts over.
    ++_roleGraphLogOps;
    const Status status = _roleGraph.handleLogOp(op, NamespaceString(nsText), o, o2);
    // The graph can no longer follow the collection after such an operation, so the user-defined
    // roles are dropped rather than left stale. The recomputation below then runs on the default
    // graph and, if it succeeds, marks that one consistent.
    if (status.code() == ErrorCode::OplogOperationUnsupported) {
        _roleGraph = RoleGraph();
        _roleGraphState = roleGraphStateInitial;
        error() << "Unsupported modification to roles collection in oplog; restart this process to reenable "
                   "user-defined roles; "
                << status.reason() << "; Oplog entry: " << oplogEntry(op, ns, o, o2, b);
    } else if (!status.isOK()) {
        // The graph is kept here, and later entries are still followed.
        warning() << "Skipping bad update to roles collection in oplog. " << status.toString()
                  << " Oplog entry: " << op;
    }
    // Runs after every entry, since one changed role can alter what others inherit. It can also
    // end a cycle: once an update removes the offending grant, the state goes back to consistent.
    const Status recomputed = _roleGraph.recomputePrivilegeData();
    if (recomputed.code() == ErrorCode::GraphContainsCycle) {
        _roleGraphState = roleGraphStateHasCycle;
        error() << kInconsistentGraph << recomputed.reason() << " after applying oplog entry " << op;
    } else {
        // Any failure other than a cycle ends the process, so descriptions are never served from
        // privilege data that could not be computed.
        fassertStatusOK(17183, recomputed);
        _roleGraphState = roleGraphStateConsistent;
    }
}

}  // namespace telvo
