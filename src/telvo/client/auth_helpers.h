// Helpers for stored user credentials and the authorization-schema version,
// shared by the client library and the authorization code: the name of the
// server parameter that reports the stored schema version, the password
// digest of the "TELVODB-CR" challenge-response mechanism, and the upgrade of
// one old-layout user document into the new layout.
//
// The helpers handle clear-text passwords and digests: none of them logs its
// arguments or results, and their error messages name fields, never values.
// All are safe from several threads (authSchemaVersionParameterName is only
// read once the initializers have run).
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// "authSchemaVersion", set by a start-up initializer that runs before
// "default"; the authorization code registers its read-only server parameter
// under this name.
extern std::string authSchemaVersionParameterName;

// MD5 over the user name's bytes, ":telvo:" and the password's bytes, as 32
// lower-case hex digits. An empty name or password contributes nothing.
std::string passwordDigest(StringData userName, StringData clearTextPassword);

// Turns the old-layout user document oldUserDoc, stored in the database
// sourceDB, into *query ({"_id": "<userSource>.<user>"}) and *update
// ({"$set": {user, db, [credentials]}, "$pushAll": {"roles": [{role, db}]}})
// that write the same user in the new layout when applied as an upsert.
// Throws on a malformed document: UserException with the extraction's status
// for a "userSource" that is no string, MsgAssertionException 13111 for a
// missing or non-string "user" or a non-string "pwd" or role name,
// UserException 17252 / 17253 / 17254 for "roles" that is no array,
// "otherDBRoles" that is no object, and a member of it that is no array. A
// failure after the user's name is read leaves *query set and *update as it
// was.
void getUpdateToUpgradeUser(StringData sourceDB, const BSONObj& oldUserDoc, BSONObj* query, BSONObj* update);

}  // namespace telvo
