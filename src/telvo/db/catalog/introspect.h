// The profiler: each database whose profiling level is 1 or 2 records its
// operations in its capped collection "<db>.system.profile", one profile
// document per operation.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/util/builder.h"
#include "telvo/db/catalog/catalog_authorization.h"

namespace telvo {

class BSONObjBuilder;
class Client;
class Collection;
class CurOp;
class Database;

// The largest profile document stored whole; a larger one, or one whose
// query documents had to be cut, is replaced by a document naming the error.
constexpr int kMaxProfileDocumentSize = 102400;

// The capped size of a new profile collection, in bytes.
constexpr long long kProfileCollectionSize = 1048576;

// Writes one profile entry for the operation, taking the write lock of its
// database; an assertion raised meanwhile is logged as a warning and does
// not reach the caller. Called on the operation's thread, holding no read
// lock.
void profile(const Client& client, int op, CurOp& curop);

// Builds the profile document of the operation in buffer and inserts it into
// the profile collection of the client's current database, when there is
// one. The document holds the operation's statistics (OpDebug::append), then
// "ts", "client", "allUsers" and "user"; when it would exceed
// kMaxProfileDocumentSize or a query document was cut, the stored document
// is the replacement: "ts", "client", "allUsers", "user", "err" and, when
// its text is short enough, "abbreviated" (the text of the full document).
// Called in the database's context under its write lock.
void profileDocument(const Client& client, CurOp& curop, BufBuilder& buffer);

// Appends "allUsers" (one {user, db} document per user, in order) and "user":
// the full name of the last user of the database of the client's current
// namespace, else of the first user, else "". A namespace whose database part
// is longer than 127 characters is refused (10088, or 10078 without a '.').
void appendUserInfo(const Client& client, BSONObjBuilder& b, const std::vector<AuthenticatedUser>& users);

// The database's profile collection, or null: when it exists but is not
// capped (with the reason in errorText when given), or when it is missing,
// not forced and the default profiling level is 0. Otherwise a missing
// collection is created; a failure to create it is null with the reason.
// Called under the database's write lock, in its context.
Collection* getOrCreateProfileCollection(Database* db, bool force = false, std::string* errorText = nullptr);

}  // namespace telvo
