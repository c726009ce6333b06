// What a merging $sort reads from the stage before it: the shards' results,
// each already sorted by the same keys, one stream per shard in shard order.
// The stage that reads shard cursors offers them as PresortedCursorsSource,
// the stage that reads the shards' command replies as PresortedArraysSource;
// a merging $sort over any other stage is refused.
#pragma once

#include <vector>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class DBClientCursor;

class PresortedCursorsSource {
public:
    virtual ~PresortedCursorsSource() = default;
    // Starts one cursor per shard and hands them over for reading, once and
    // before the stage was read. The cursors stay owned by the stage.
    virtual std::vector<DBClientCursor*> getCursors() = 0;
};

class PresortedArraysSource {
public:
    virtual ~PresortedArraysSource() = default;
    // One result array per shard reply, its bytes kept alive by the stage.
    virtual std::vector<BSONObj> getArrays() = 0;
};

}  // namespace telvo
