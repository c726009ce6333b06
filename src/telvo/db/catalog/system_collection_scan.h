// Scans of the catalog's own system collections ("<db>.system.namespaces",
// "<db>.system.indexes") for documents whose top-level fields equal given
// values: the catalog finds, counts and deletes its entries this way, in
// natural order, without the query machinery.
//
// Called under the database's lock (the write lock for deletes).
#pragma once

#include "telvo/bson/bsonobj.h"

namespace telvo {

class Collection;

// Each field of equalities is present in doc with a value comparing equal
// (numbers by value across the numeric types).
bool matchesEqualities(const BSONObj& doc, const BSONObj& equalities);

// 0 for a null collection.
long long countDocumentsWhere(Collection* collection, const BSONObj& equalities);
// The first matching document (owned), or the empty document.
BSONObj findFirstDocumentWhere(Collection* collection, const BSONObj& equalities);
// Deletes every matching document (capped collections included) and
// answers how many; 0 for a null collection.
long long deleteDocumentsWhere(Collection* collection, const BSONObj& equalities);

}  // namespace telvo
