// sendShardVersion: tells a shard, over a connection to it, the version of
// a collection's chunk layout that the router holds ("setShardVersion").
// The command names the collection, the version with its epoch, the config
// servers, the router's identity, and the shard the connection's server
// belongs to. Runs on the calling thread over the caller's connection.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"

namespace telvo {

class ChunkManager;
class DBClientBase;

// Whether the shard took the version; result holds its reply either way.
// The shard is looked up by the connection's server address
// (MsgAssertionException 13129 when the registry lacks it even after a
// reload) and the config servers are named (UserException 10190 when none
// is set up), both before anything is sent; network failures propagate.
bool sendShardVersion(DBClientBase& conn,
                      const std::string& ns,
                      const ChunkVersion& version,
                      const std::shared_ptr<const ChunkManager>& manager,
                      bool authoritative,
                      BSONObj& result);

}  // namespace telvo
