// IndexRebuilder: the start-up job that repairs what an unclean shutdown
// leaves in the index catalogs: every index build recorded as unfinished is
// built again from its spec, and indexes on oplog collections (which must
// have none) are dropped. When it is done it opens the index rebuild gate,
// for which the replica set's start-up waits before it reads its oplog.
//
// One process-wide instance (indexRebuilder), started once with go by
// whoever opens a data directory as a server. The gate may be waited for
// from any thread.
#pragma once

#include <list>
#include <string>

#include "telvo/util/background.h"

namespace telvo {

class IndexRebuilder : public BackgroundJob {
public:
    IndexRebuilder();

    std::string name() const override;

    // Walks the collections of every database of the data directory through
    // checkNS. A database exception ends the walk with the warning "index
    // rebuilding did not complete"; the gate is opened on every way out.
    void run() override;

    // For each namespace, under its database's write lock: drops the indexes
    // of an oplog collection, and rebuilds the collection's unfinished index
    // builds (unless indexBuildRetry is off, when they are removed). An
    // index whose rebuild fails is logged as an error and stays recorded as
    // an unfinished build, so that the next start tries again and the index
    // (a unique one in particular) is never dropped without a trace.
    void checkNS(const std::list<std::string>& nsToCheck);
};

extern IndexRebuilder indexRebuilder;

// Whether the index rebuild gate is open.
bool indexRebuildComplete();
// Blocks until the index rebuild gate is open.
void waitForIndexRebuild();

}  // namespace telvo
