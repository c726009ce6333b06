// The profiler's collection: each database whose profiling level is 1 or 2
// records its operations in its capped collection "<db>.system.profile".
// Called under the database's write lock, in its context.
#pragma once

#include <string>

namespace telvo {

class Collection;
class Database;

// The capped size of a new profile collection, in bytes.
constexpr long long kProfileCollectionSize = 1048576;

// The database's profile collection, or null: when it exists but is not
// capped (with the reason in errorText when given), or when it is missing,
// not forced and the default profiling level is 0. Otherwise a missing
// collection is created; a failure to create it is null with the reason.
Collection* getOrCreateProfileCollection(Database* db, bool force = false, std::string* errorText = nullptr);

}  // namespace telvo
