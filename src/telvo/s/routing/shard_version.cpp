#include "telvo/s/routing/shard_version.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/logger/log.h"
#include "telvo/s/routing/catalog_face.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/shard.h"

namespace telvo {

bool sendShardVersion(DBClientBase& conn,
                      const std::string& ns,
                      const ChunkVersion& version,
                      const std::shared_ptr<const ChunkManager>& manager,
                      bool authoritative,
                      BSONObj& result) {
    const Shard shard(conn.getServerAddress());

    BSONObjBuilder cmdBuilder;
    cmdBuilder.append("setShardVersion", ns.c_str());
    cmdBuilder.append("configdb", catalogFace().modelServer());
    version.appendTo(cmdBuilder, "");
    // The router's identity; no router assigns one here, so it stays zero.
    cmdBuilder.append("serverID", OID());
    if (authoritative)
        cmdBuilder.appendBool("authoritative", true);
    cmdBuilder.append("shard", shard.getName());
    cmdBuilder.append("shardHost", shard.getConnString());
    const BSONObj cmd = cmdBuilder.obj();

    LOG(1) << "    setShardVersion  " << shard.getName() << " " << conn.getServerAddress() << "  " << ns << "  "
           << cmd << " " << static_cast<const void*>(&conn);
    (void)manager;

    return conn.runCommand("admin", cmd, result);
}

}  // namespace telvo
