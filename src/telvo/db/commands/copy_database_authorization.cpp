/*
 * Decides whether a client may copy a database, by asking its authorization session for one right
 * after another and stopping at the first that is missing. The request form only extracts the host
 * and the two names and hands them to the form that does the checks. The list of system
 * collections is built once from the source name and then used for both the target and the source.
 */
#include "telvo/db/commands/copy_database_authorization.h"

#include <vector>

#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

std::string copyRequestString(const BSONObj& cmdObj, const char* field) {
    const BSONElement e = cmdObj.getField(field);
    return e.type() == String ? e.str() : std::string();
}

NamespaceString copyNamespace(const std::string& db, const std::string& coll) {
    // With a dot the joined text would be split elsewhere: "a.b" and "system.js" would read as
    // database "a", collection "b.system.js", and the right would be checked on the wrong
    // database. This throws instead of returning a Status.
    uassert(17235, "'.' is an invalid character in a database name", db.find('.') == std::string::npos);
    return NamespaceString(db + "." + coll);
}

Status copyUnauthorized() {
    return Status(ErrorCode::Unauthorized, "Unauthorized");
}

}  // namespace

Status checkCopyDatabaseAuthorization(ClientBasic* client,
                                      bool fromSelf,
                                      const std::string& fromdb,
                                      const std::string& todb) {
    AuthorizationSession& session = *client->getAuthorizationSession();
    // The source name decides the list, not the target: copying admin to x asks for insert on
    // x.system.users as well.
    std::vector<std::string> travelling{"system.js"};
    if (fromdb == "admin") {
        travelling.push_back("system.users");
        travelling.push_back("system.roles");
        travelling.push_back("system.version");
    } else if (fromdb == "local") {
        // The oplogs travel with local: copied into this server's own, they
        // would be what its secondaries apply.
        travelling.push_back("system.replset");
        travelling.push_back("oplog.rs");
        travelling.push_back("oplog.$main");
    }

    ActionSet insertAndIndex;
    insertAndIndex.addAction(ActionType::insert);
    insertAndIndex.addAction(ActionType::createIndex);
    if (!session.isAuthorizedForActionsOnResource(ResourcePattern::forDatabaseName(todb), insertAndIndex))
        return copyUnauthorized();
    for (const std::string& coll : travelling)
        if (!session.isAuthorizedForActionsOnNamespace(copyNamespace(todb, coll), ActionType::insert))
            return copyUnauthorized();

    // For a copy from another host no right on a local database called fromdb is asked, as that
    // database is not read.
    if (fromSelf) {
        if (!session.isAuthorizedForActionsOnResource(ResourcePattern::forDatabaseName(fromdb), ActionType::find))
            return copyUnauthorized();
        for (const std::string& coll : travelling)
            if (!session.isAuthorizedForActionsOnNamespace(copyNamespace(fromdb, coll), ActionType::find))
                return copyUnauthorized();
    }
    return Status::OK();
}

Status checkCopyDatabaseAuthorization(ClientBasic* client, const std::string&, const BSONObj& cmdObj) {
    return checkCopyDatabaseAuthorization(client, copyRequestString(cmdObj, "fromhost").empty(),
                                          copyRequestString(cmdObj, "fromdb"), copyRequestString(cmdObj, "todb"));
}

}  // namespace telvo
