// Filling a new index from its collection's documents: an empty collection
// gets an empty index at once; otherwise the collection is scanned and
// every document's keys are added, in the foreground through the access
// method's bulk builder (sorted externally, written bottom-up), or in the
// background one document at a time, giving up the lock at intervals. A
// unique build with "dropDups" deletes the documents whose keys collide.
//
// Called by IndexCatalog::createIndex under the write lock of the
// collection's database; failures are thrown.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

class Collection;
class IndexAccessMethod;
class IndexCatalogEntry;
class IndexDescriptor;

// mayInterrupt lets a kill of the current operation stop the bulk commit
// and the removal of duplicates even though the thread has written.
void buildIndex(Collection* collection, IndexCatalogEntry* entry, bool mayInterrupt);

// Feeds the keys of every document to target (the index's access method or
// its bulk builder); the number of documents scanned.
unsigned long long addExistingToIndex(Collection* collection,
                                      const IndexDescriptor* descriptor,
                                      IndexAccessMethod* target,
                                      bool background);

// Adds one document's keys; UserException with the status's location code
// (11000 for a duplicate key) on failure.
void addKeysToIndex(Collection* collection,
                    const IndexDescriptor* descriptor,
                    IndexAccessMethod* target,
                    const BSONObj& obj,
                    const DiskLoc& loc);

}  // namespace telvo
