// The checks every client write passes before it reaches a collection:
// whether clients may write to a namespace at all, and the preparation of a
// document for insertion (size limit, top-level names, "_id" first, zero
// time stamps filled in).
//
// Pure functions apart from generating ObjectIds and issuing operation
// times; safe from any thread.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/namespace_string.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// BadValue for a malformed database or collection name, the "system"
// database, and the "system." collections only the server maintains.
Status userAllowedWriteNS(StringData db, StringData coll);
// ns is split at its first '.'; a text without one is message assertion
// 16886 "nsToCollectionSubstring: no .".
Status userAllowedWriteNS(StringData ns);
// A namespace without '.' has an empty database part: "db cannot be blank".
Status userAllowedWriteNS(const NamespaceString& ns);

// An index document inserted into the "system.indexes" collection
// systemIndexesNs names the collection of its index under "ns": a string
// naming a collection of that same database, since the insert holds the
// lock, context and authorization of that database. BadValue otherwise.
Status checkIndexNamespace(StringData systemIndexesNs, const BSONObj& indexDoc);

// BadValue for a document over BSONObjMaxUserSize (16 MB, inclusive), a top-level name
// starting with '$' or an "_id" that is a regular expression, undefined or
// an array. On success the value is the document to store: an empty object
// means doc is stored as it is (its first field is its only "_id" and no
// time stamp is zero); otherwise it is a copy with "_id" first (a new ObjectId when doc
// has none; later "_id" fields dropped) and each zero Timestamp replaced by
// a newly issued operation time.
StatusWith<BSONObj> fixDocumentForInsert(const BSONObj& doc);

}  // namespace telvo
