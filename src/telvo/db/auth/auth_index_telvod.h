// The unique indexes of the authorization collections: "admin.system.users"
// over {user: 1, db: 1} ("user_1_db_1") and "admin.system.roles" over
// {role: 1, db: 1} ("role_1_db_1"), so that no user or role is stored twice.
// The catalog calls this whenever it creates a collection whose collection
// part begins with "system.", under the database write lock it holds, in
// the caller's database context.
#pragma once

#include "telvo/foundation/string_data.h"

namespace telvo {

// Ensures the namespace's unique index when it is one of the two
// collections; nothing otherwise. A duplicate key (11000) among existing
// documents is logged and rethrown; every failure propagates.
void createAuthzCollectionIndexes(StringData ns);

}  // namespace telvo
