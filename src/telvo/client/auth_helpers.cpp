#include "telvo/client/auth_helpers.h"

#include "telvo/bson/bson_extract.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/md5.h"

namespace telvo {

std::string authSchemaVersionParameterName;

TELVO_INITIALIZER_GENERAL(AuthSchemaVersionParameterName,
                          TELVO_NO_PREREQUISITES,
                          TELVO_MAKE_STRING_VECTOR("default"))
(InitializerContext*) {
    authSchemaVersionParameterName = "authSchemaVersion";
    return Status::OK();
}

std::string passwordDigest(StringData userName, StringData clearTextPassword) {
    return md5HexOfParts({userName, StringData(":telvo:"), clearTextPassword});
}

namespace {

BSONObj roleDocument(StringData role, StringData db) {
    BSONObjBuilder builder;
    builder.append("role", role);
    builder.append("db", db);
    return builder.obj();
}

// One role on db for each element of roleNames, each a String (13111).
void appendRoleDocuments(BSONArrayBuilder& roles, const BSONObj& roleNames, StringData db) {
    for (BSONObjIterator it(roleNames); it.hasMore();)
        roles.append(roleDocument(it.next().String(), db));
}

}  // namespace

void getUpdateToUpgradeUser(StringData sourceDB, const BSONObj& oldUserDoc, BSONObj* query, BSONObj* update) {
    std::string userSource;
    uassertStatusOK(bsonExtractStringFieldWithDefault(oldUserDoc, "userSource", sourceDB, &userSource));
    const std::string userName = oldUserDoc.getField("user").String();

    {
        BSONObjBuilder queryBuilder;
        queryBuilder.append("_id", userSource + "." + userName);
        *query = queryBuilder.obj();
    }

    BSONObjBuilder set;
    set.append("user", userName);
    set.append("db", userSource);
    if (oldUserDoc.hasFieldNamed("pwd")) {
        BSONObjBuilder credentials;
        credentials.append("TELVODB-CR", oldUserDoc.getField("pwd").String());
        set.append("credentials", credentials.obj());
    } else if (userSource == "$external") {
        BSONObjBuilder credentials;
        credentials.appendBool("external", true);
        set.append("credentials", credentials.obj());
    }

    const bool inAdmin = sourceDB == "admin";
    BSONArrayBuilder roles;
    if (oldUserDoc.getField("readOnly").trueValue()) {
        roles.append(inAdmin ? roleDocument("readAnyDatabase", "admin") : roleDocument("read", sourceDB));
    } else if (!oldUserDoc.hasFieldNamed("roles")) {
        roles.append(inAdmin ? roleDocument("root", "admin") : roleDocument("dbOwner", sourceDB));
    } else {
        const BSONElement roleNames = oldUserDoc.getField("roles");
        uassert(17252, "roles field in v2.4 user documents must be an array", roleNames.type() == Array);
        appendRoleDocuments(roles, roleNames.embeddedObject(), sourceDB);

        const BSONElement otherDBRoles = oldUserDoc.getField("otherDBRoles");
        if (inAdmin && !otherDBRoles.eoo()) {
            uassert(17253,
                    "otherDBRoles field in v2.4 user documents must be an object.",
                    otherDBRoles.type() == Object);
            for (BSONObjIterator it(otherDBRoles.embeddedObject()); it.hasMore();) {
                const BSONElement dbRoles = it.next();
                if (dbRoles.fieldNameSlice() == "local")
                    continue;
                uassert(17254, "Member fields of otherDBRoles objects must be arrays.", dbRoles.type() == Array);
                appendRoleDocuments(roles, dbRoles.embeddedObject(), dbRoles.fieldNameSlice());
            }
        }
    }

    BSONObjBuilder pushAll;
    pushAll.appendArray("roles", roles.arr());
    BSONObjBuilder updateBuilder;
    updateBuilder.append("$set", set.obj());
    updateBuilder.append("$pushAll", pushAll.obj());
    *update = updateBuilder.obj();
}

}  // namespace telvo
