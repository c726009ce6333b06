// IndexBuildBlock: the on-disk set-up and clean-up of one index build. init
// writes the spec into "<db>.system.indexes", claims the collection's next
// index slot as a build in progress, creates the index namespace and the
// catalog entry; commit moves the slot to the ready ones; fail (also run by
// the destructor of a block that neither committed nor was abandoned)
// removes every trace again; abandon leaves the unfinished build on disk for
// the next start to find.
//
// One per build, on the stack of IndexCatalog::createIndex, under the write
// lock of the collection's database. The collection and its catalog are not
// owned.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"

namespace telvo {

class Collection;
class IndexCatalog;
class IndexCatalogEntry;

class IndexBuildBlock {
public:
    // A null collection is a fatal invariant failure.
    IndexBuildBlock(Collection* collection, const BSONObj& spec);
    // Runs fail while the build's traces exist; a failing clean-up is fatal
    // (17345), since the catalog would no longer match the disk.
    ~IndexBuildBlock();

    IndexBuildBlock(const IndexBuildBlock&) = delete;
    IndexBuildBlock& operator=(const IndexBuildBlock&) = delete;

    // The failed insert's status, or InternalError when the slot or the
    // count of builds could not be written (the spec document is removed
    // again then).
    Status init();

    // Makes the built index ready.
    void commit();
    // Removes an unfinished build; nothing after commit or abandon.
    void fail();
    // Keeps the unfinished build on disk.
    void abandon() {
        _inProgress = false;
    }

    IndexCatalogEntry* getEntry() const {
        return _entry;
    }
    const std::string& getIndexName() const {
        return _indexName;
    }

private:
    Collection* const _collection;
    IndexCatalog* const _catalog;
    const std::string _ns;
    const BSONObj _spec;
    std::string _indexName;
    std::string _indexNamespace;
    IndexCatalogEntry* _entry = nullptr;
    bool _inProgress = false;
};

}  // namespace telvo
