/*
 * Decides from the database names alone where it can, and opens "local" to look into its oplog
 * only when that is the single database.
 */
#include "telvo/db/catalog/databases_for_replication.h"

#include <memory>
#include <string>
#include <vector>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/storage/database_names.h"
#include "telvo/db/catalog/collection_iterator.h"

namespace telvo {

bool hasDatabasesForReplication() {
    std::vector<std::string> names;
    collectDatabaseNames(names);
    if (names.size() >= 2)
        return true;
    if (names.size() == 1 && names.front() != "local")
        return true;
    if (names.empty())
        return false;

    constexpr const char* kOplogNamespace = "local.oplog.rs";
    Client::ReadContext ctx(kOplogNamespace);
    Collection* oplog = ctx.ctx().db()->getCollection(kOplogNamespace);
    if (!oplog)
        return false;
    // One look at the iterator's start is enough, so the cost does not grow with the oplog.
    std::unique_ptr<CollectionIterator> it(oplog->getIterator(DiskLoc(), false, 1));
    return !it->isEOF();
}

}  // namespace telvo
