// The profiler: each database whose profiling level is 1 or 2 records its
// operations in its capped collection "<db>.system.profile", one profile
// document per operation.
#pragma once

#include <string>

namespace telvo {

class Client;
class Collection;
class CurOp;
class Database;

// The capped size of a new profile collection, in bytes.
constexpr long long kProfileCollectionSize = 1048576;

// Writes one profile entry for the operation, taking the write lock of its
// database; an assertion raised meanwhile is logged as a warning and does
// not reach the caller. Called on the operation's thread, holding no read
// lock.
void profile(const Client& client, int op, CurOp& curop);

// The database's profile collection, or null: when it exists but is not
// capped (with the reason in errorText when given), or when it is missing,
// not forced and the default profiling level is 0. Otherwise a missing
// collection is created; a failure to create it is null with the reason.
// Called under the database's write lock, in its context.
Collection* getOrCreateProfileCollection(Database* db, bool force = false, std::string* errorText = nullptr);

}  // namespace telvo
