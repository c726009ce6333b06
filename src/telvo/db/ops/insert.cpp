#include "telvo/db/ops/insert.h"

#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/optime.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

namespace {

// The rebuilt document's first buffer: the given document's size and this
// much more, for a new "_id" in most cases; the builder grows past it.
constexpr int kInsertCopySlack = 16;

bool isSystemCollectionWritableIn(StringData db, StringData coll) {
    if (coll == "system.indexes" || coll == "system.js" || coll == "system.profile" || coll == "system.users")
        return true;
    if (db == "admin")
        return coll == "system.version" || coll == "system.roles" || coll == "system.new_users" ||
               coll == "system.backup_users";
    if (db == "local")
        return coll == "system.replset";
    return false;
}

bool isZeroTimestamp(const BSONElement& e) {
    return e.type() == Timestamp && e.timestampMillis() == 0 && e.timestampIncrement() == 0;
}

// The failure for one top-level field that may not be inserted, or OK;
// name is the field's name and isId whether it is "_id".
Status checkTopLevelField(const BSONElement& e, StringData name, bool isId) {
    if (name.startsWith("$"))
        return Status(ErrorCode::BadValue, "Document can't have $ prefixed field names: " + name.toString());
    if (isId) {
        switch (e.type()) {
            case RegEx:
                return Status(ErrorCode::BadValue, "can't use a regex for _id");
            case Undefined:
                return Status(ErrorCode::BadValue, "can't use a undefined for _id");
            case Array:
                return Status(ErrorCode::BadValue, "can't use an array for _id");
            default:
                break;
        }
    }
    return Status::OK();
}

// The text before the first '.', or all of it.
StringData databasePartOf(StringData ns) {
    const std::size_t dot = ns.find('.');
    return dot == StringData::npos ? ns : ns.substr(0, dot);
}

}  // namespace

Status checkIndexNamespace(StringData systemIndexesNs, const BSONObj& indexDoc) {
    const BSONElement ns = indexDoc.getField("ns");
    if (ns.type() != String)
        return Status(ErrorCode::BadValue, "tried to create an index without specifying namespace");
    const std::string indexedNS = ns.str();
    const StringData database = databasePartOf(systemIndexesNs);
    if (indexedNS.find('.') == std::string::npos || databasePartOf(indexedNS) != database) {
        return Status(ErrorCode::BadValue,
                      "cannot create an index on " + indexedNS + " from database " + database.toString());
    }
    return Status::OK();
}

Status userAllowedWriteNS(StringData db, StringData coll) {
    if (db.empty())
        return Status(ErrorCode::BadValue, "db cannot be blank");
    if (!NamespaceString::isValidDatabaseName(db))
        return Status(ErrorCode::BadValue, "invalid db name");
    if (coll.empty())
        return Status(ErrorCode::BadValue, "collection cannot be blank");
    if (!NamespaceString::isValidCollectionName(coll))
        return Status(ErrorCode::BadValue, "invalid collection name");
    if (db == "system")
        return Status(ErrorCode::BadValue, "cannot use 'system' database");
    const bool writable = coll.startsWith("system.") ? isSystemCollectionWritableIn(db, coll)
                                                     : coll.find(".system.") == StringData::npos;
    if (!writable)
        return Status(ErrorCode::BadValue, "cannot write to '" + db.toString() + "." + coll.toString() + "'");
    return Status::OK();
}

Status userAllowedWriteNS(StringData ns) {
    const StringData::size_type dot = ns.find('.');
    massert(16886, "nsToCollectionSubstring: no .", dot != StringData::npos);
    return userAllowedWriteNS(nsToDatabaseSubstring(ns), ns.substr(dot + 1));
}

Status userAllowedWriteNS(const NamespaceString& ns) {
    return userAllowedWriteNS(ns.db(), ns.coll());
}

StatusWith<BSONObj> fixDocumentForInsert(const BSONObj& doc) {
    if (doc.objsize() > BSONObjMaxUserSize)
        return StatusWith<BSONObj>(ErrorCode::BadValue,
                                   "object to insert too large" + std::to_string(doc.objsize()));

    // Every field is checked: a zero time stamp is filled in by the copy
    // below and does not end the checks of the fields after it.
    bool idFirst = false;
    bool hasZeroTimestamp = false;
    int idFields = 0;
    int fields = 0;
    for (BSONObjIterator it(doc); it.hasMore(); ++fields) {
        const BSONElement e = it.next();
        const StringData name = e.fieldNameSlice();
        const bool isId = name == "_id";
        if (isId) {
            idFirst = idFirst || fields == 0;
            ++idFields;
        }
        hasZeroTimestamp = hasZeroTimestamp || isZeroTimestamp(e);
        const Status fieldStatus = checkTopLevelField(e, name, isId);
        if (!fieldStatus.isOK())
            return fieldStatus;
    }

    // A second "_id" is dropped by the copy, so that the stored document
    // has the one "_id" its index holds.
    if (idFirst && !hasZeroTimestamp && idFields == 1)
        return BSONObj();

    BSONObjBuilder builder(doc.objsize() + kInsertCopySlack);
    const BSONElement idElem = idFirst ? doc.firstElement() : doc.getField("_id");
    if (idElem.eoo())
        builder.appendOID("_id", nullptr, true);
    else
        builder.append(idElem);
    for (BSONObjIterator it(doc); it.hasMore();) {
        const BSONElement e = it.next();
        if (!idElem.eoo() && StringData(e.fieldName()) == "_id")
            continue;
        if (isZeroTimestamp(e)) {
            mutex::Guard generatorLock(OpTime::generatorMutex());
            builder.appendOpTime(e.fieldName(), OpTime::now(generatorLock));
        } else {
            builder.append(e);
        }
    }
    return builder.obj();
}

}  // namespace telvo
