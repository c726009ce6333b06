// Role documents of "admin.system.roles" and how replicated writes to that
// collection change the role graph.
#include <string>

#include "telvo/bson/bson_extract.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/role_graph.h"
#include "telvo/db/auth/user_management_commands_parser.h"
#include "telvo/db/ops/update_driver.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace {

// A role document as read.
struct StoredRole {
    // Identifies the role from the document's own name fields; the _id has to agree with them.
    RoleName name;
    std::vector<RoleName> roles;
    PrivilegeVector privileges;
};

// Serves both the document itself and each element of its roles array. The name is set only once
// both fields have been read as strings.
Status readRoleNameFields(const BSONObj& doc, RoleName* name) {
    BSONElement role;
    BSONElement db;
    Status status = bsonExtractTypedField(doc, authz::roleNameFieldName, String, &role);
    if (!status.isOK())
        return status;
    status = bsonExtractTypedField(doc, authz::roleDbFieldName, String, &db);
    if (!status.isOK())
        return status;
    *name = RoleName(role.str(), db.str());
    return Status::OK();
}

// Splits at the first dot, since a role name may contain dots but a database name may not:
// "test.my.role" is role "my.role" on "test".
Status roleNameFromId(const BSONElement& id, RoleName* name) {
    if (id.type() != String)
        return Status(ErrorCode::TypeMismatch, "Role document _id fields must be strings.");
    const std::string text = id.str();
    const std::string::size_type dot = text.find('.');
    if (dot == std::string::npos)
        return Status(ErrorCode::BadValue, "Role document _id fields must have the form dbname.rolename");
    *name = RoleName(StringData(text).substr(dot + 1), StringData(text).substr(0, dot));
    return Status::OK();
}

// Applies the same first-dot split as roleNameFromId. Deletes and updates find the role by _id
// alone, so a document whose _id disagreed with its name fields would later be edited under
// another name.
Status checkRoleIdMatchesName(const BSONElement& id, const RoleName& name) {
    if (id.type() != String)
        return Status(ErrorCode::TypeMismatch, "Role document _id fields must be strings.");
    const std::string text = id.str();
    const std::string::size_type dot = text.find('.');
    if (dot == std::string::npos || StringData(text).substr(0, dot) != name.getDB() ||
        StringData(text).substr(dot + 1) != name.getRole()) {
        return Status(ErrorCode::FailedToParse,
                      "Role document _id fields must be encoded as the string dbname.rolename.  Found " + text +
                          " for " + name.getFullName());
    }
    return Status::OK();
}

// Stops at the first problem, possibly with the result partly filled, so the caller must discard
// it on error. Both arrays are required, though they may be empty.
Status parseRoleDocument(const BSONObj& doc, StoredRole* role) {
    Status status = readRoleNameFields(doc, &role->name);
    if (!status.isOK())
        return status;
    status = checkRoleIdMatchesName(doc.getField("_id"), role->name);
    if (!status.isOK())
        return status;
    BSONElement roles;
    status = bsonExtractTypedField(doc, "roles", Array, &roles);
    if (!status.isOK())
        return status;
    BSONObjIterator it(roles.embeddedObject());
    while (it.hasMore()) {
        const BSONElement granted = it.next();
        if (granted.type() != Object)
            return Status(ErrorCode::TypeMismatch, "Elements of roles array must be objects.");
        RoleName grantedName;
        status = readRoleNameFields(granted.embeddedObject(), &grantedName);
        if (!status.isOK())
            return status;
        role->roles.push_back(grantedName);
    }
    BSONElement privileges;
    status = bsonExtractTypedField(doc, "privileges", Array, &privileges);
    if (!status.isOK())
        return status;
    return auth::parsePrivilegeArray(BSONArray(privileges.embeddedObject()), &role->privileges);
}

// The document is parsed completely before the graph is touched, so a malformed one changes
// nothing. Since replaceRole overwrites, inserting a role that already exists replaces its
// definition.
Status replaceWithStoredRole(RoleGraph* graph, const BSONObj& doc) {
    StoredRole role;
    const Status status = parseRoleDocument(doc, &role);
    if (!status.isOK())
        return status;
    return graph->replaceRole(role.name, role.roles, role.privileges);
}

Status applyRoleDelete(RoleGraph* graph, const BSONObj& o) {
    RoleName name;
    const Status status = roleNameFromId(o.getField("_id"), &name);
    if (!status.isOK())
        return status;
    const Status deleted = graph->deleteRole(name);
    // A role that is already gone counts as deleted, so applying the same entry twice succeeds.
    // Other failures, such as an attempt to delete a built-in role, are passed on.
    return deleted.code() == ErrorCode::RoleNotFound ? Status::OK() : deleted;
}

// The graph keeps no stored documents, so the role's current document is rebuilt from the graph,
// the update is applied to that, and the result is read back as a whole new definition.
Status applyRoleUpdate(RoleGraph* graph, const BSONObj& update, const BSONObj& query) {
    RoleName name;
    Status status = roleNameFromId(query.getField("_id"), &name);
    if (!status.isOK())
        return status;
    UpdateDriver::Options options;
    options.upsert = true;
    UpdateDriver driver(options);
    status = driver.parse(update);
    if (!status.isOK())
        return status;
    MutableDocument document;
    BSONObj current;
    status = AuthorizationManager::getBSONForRole(graph, name, &current);
    if (status.isOK()) {
        document.reset(current);
    } else if (status.code() == ErrorCode::RoleNotFound) {
        // For an unknown role the update acts as an upsert, starting from a document made out of
        // the query.
        status = driver.seedDocumentFromQuery(query, document);
        if (!status.isOK())
            return status;
    } else {
        return status;
    }
    status = driver.update(StringData(), &document);
    if (!status.isOK())
        return status;
    // The updated document passes the same checks as an inserted one, so an update that removes a
    // required array or breaks the match between _id and name is refused and the graph keeps the
    // old role.
    return replaceWithStoredRole(graph, document.getObject());
}

// The first element's string value, or the empty text.
std::string firstElementString(const BSONObj& command) {
    return command.firstElement().str();
}

Status unsupported() {
    return Status(ErrorCode::OplogOperationUnsupported, "Unsupported oplog operation");
}

// A command's name is the field name of its first element and its target is that element's value,
// as in {drop: "system.roles"}. The caller has already made sure that the command ran on "admin".
Status applyRolesCommand(RoleGraph* graph, const BSONObj& command) {
    const std::string name = command.firstElement().fieldNameSlice().toString();
    const std::string target = firstElementString(command);
    if (name == "applyOps" || name == "create" || name == "dropIndexes" || name == "deleteIndexes")
        return Status::OK();
    if (name == "drop") {
        // Here the target is a bare collection name, while renameCollection below carries full
        // namespaces. Assigning a fresh graph discards the user-defined roles; built-in ones are
        // created again on demand.
        if (target == "system.roles")
            *graph = RoleGraph();
        return Status::OK();
    }
    if (name == "dropDatabase") {
        *graph = RoleGraph();
        return Status::OK();
    }
    if (name == "renameCollection") {
        // Renaming the collection away leaves no stored roles, so it has the same effect as
        // dropping it.
        if (target == authz::rolesNs.ns()) {
            *graph = RoleGraph();
            return Status::OK();
        }
        // The entry doesn't carry the documents that arrive with the rename, so the new roles
        // cannot be known. The graph is emptied before the error is returned, so the old roles do
        // not linger.
        if (command.getField("to").str() == authz::rolesNs.ns()) {
            *graph = RoleGraph();
            return Status(ErrorCode::OplogOperationUnsupported,
                          "Renaming into admin.system.roles produces inconsistent state; must resynchronize "
                          "role graph.");
        }
        return Status::OK();
    }
    if (name == "collMod" || name == "emptyCappedCollection")
        return target == "system.roles" ? unsupported() : Status::OK();
    // Commands not listed above are refused instead of ignored, since their effect on the stored
    // roles is unknown.
    return unsupported();
}

Status unrecognizedOp(const char* op) {
    return Status(ErrorCode::BadValue, std::string("Unrecognized \"op\" field value \"") + op + "\"");
}

}  // namespace

Status RoleGraph::addRoleFromDocument(const BSONObj& doc) {
    return replaceWithStoredRole(this, doc);
}

// The order of the checks decides what is an error. An op such as "xx" is refused for any
// namespace, but an unknown single letter like "x" is refused only for the roles collection and
// passes silently for other databases.
Status RoleGraph::handleLogOp(const char* op, const NamespaceString& ns, const BSONObj& o, const BSONObj* o2) {
    const std::string code(op);
    if (code == "db")
        return Status::OK();
    if (code.size() != 1)
        return unrecognizedOp(op);
    if (ns.db() != authz::rolesNs.db())
        return Status::OK();
    // Commands arrive on the command namespace of "admin", not on the collection they affect, so
    // this has to come before the collection filter below.
    if (ns.isCommand()) {
        if (code[0] == 'c')
            return applyRolesCommand(this, o);
        return Status(ErrorCode::BadValue, "Non-command oplog entry on admin.$cmd namespace");
    }
    if (ns.coll() != authz::rolesNs.coll())
        return Status::OK();
    switch (code[0]) {
        case 'c':
            return Status(ErrorCode::BadValue, "Namespace admin.system.roles is not a valid target for commands");
        case 'd':
            return applyRoleDelete(this, o);
        case 'i':
            return replaceWithStoredRole(this, o);
        case 'n':
            return Status::OK();
        case 'u':
            // An update entry needs its second object, whose _id says which role to change; the
            // first object holds just the update itself.
            if (!o2)
                return Status(ErrorCode::InternalError, "Missing query pattern in update oplog entry.");
            return applyRoleUpdate(this, o, *o2);
        default:
            return unrecognizedOp(op);
    }
}

}  // namespace telvo
