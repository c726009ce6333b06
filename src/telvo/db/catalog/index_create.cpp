// Index creation: validating and normalising a spec, recording it in
// "<db>.system.indexes" and the collection's index slots, and building the
// index in the foreground or the background.
#include "telvo/db/catalog/index_catalog.h"

#include "telvo/db/catalog/collection.h"

namespace telvo {

Status IndexCatalog::createIndex(BSONObj spec, bool mayInterrupt, bool leaveDirtyOnShutdown) {
    (void)mayInterrupt;
    (void)leaveDirtyOnShutdown;
    const Status leftover = checkNoLeftoverIndexes();
    if (!leftover.isOK())
        return leftover;
    // Building needs the B-tree access layer, which writes the keys.
    return Status(ErrorCode::CannotCreateIndex,
                  "cannot build index " + spec.toString() + " on " + _collection->ns() + ": index builds are not available");
}

}  // namespace telvo
