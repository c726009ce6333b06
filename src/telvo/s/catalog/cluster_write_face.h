// ClusterWriteFace: the cluster write path as the sharding catalog writes to
// the collections of the "config" database: one insert, update or delete,
// answered with a Status (OK, or the write error's code and a reason such as
// a duplicate key) and, when the caller gives one, a BatchedCommandResponse
// with the fields of the write command's reply ("ok", "n", and "code" and
// "errmsg" on failure). A write-concern document is attached only when it
// is not empty; the catalog always passes the empty one.
//
// The default face writes directly to the config servers, on a pooled
// connection for the config-server set's connection text with a 30-second
// socket time-out: a plain connection for one config server, the
// synchronous three-server connection for three. It writes only namespaces
// of the "config" database; any other is refused with IllegalOperation. The
// cluster's full write path registers its own face (setClusterWriteFace)
// and takes over.
//
// clusterInsert, clusterUpdate, clusterDelete and clusterCreateIndex are
// the calls the catalog makes; each goes to the registered face. Every call
// is safe from any thread; no exception of the DBException family leaves
// them (a failed connection is a Status too).
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/hook_slot.h"
#include "telvo/foundation/status.h"

namespace telvo {

class BatchedCommandResponse;

class ClusterWriteFace {
public:
    virtual ~ClusterWriteFace() = default;

    virtual Status insert(const std::string& ns, const BSONObj& doc, const BSONObj& writeConcern,
                          BatchedCommandResponse* response);
    virtual Status update(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert,
                          bool multi, const BSONObj& writeConcern, BatchedCommandResponse* response);
    // limit 0 deletes every match, 1 the first.
    virtual Status remove(const std::string& ns, const BSONObj& query, int limit, const BSONObj& writeConcern,
                          BatchedCommandResponse* response);
};

inline ClusterWriteFace& clusterWriteFace() {
    return hookSlot<ClusterWriteFace>().get();
}

// Installs face (null: the default) and returns the one it replaces.
inline std::unique_ptr<ClusterWriteFace> setClusterWriteFace(std::unique_ptr<ClusterWriteFace> face) {
    return hookSlot<ClusterWriteFace>().set(std::move(face));
}

Status clusterInsert(const std::string& ns, const BSONObj& doc, const BSONObj& writeConcern,
                     BatchedCommandResponse* response);
Status clusterUpdate(const std::string& ns, const BSONObj& query, const BSONObj& update, bool upsert, bool multi,
                     const BSONObj& writeConcern, BatchedCommandResponse* response);
Status clusterDelete(const std::string& ns, const BSONObj& query, int limit, const BSONObj& writeConcern,
                     BatchedCommandResponse* response);

// Inserts the index description {ns, key, name, unique: true (only when
// unique)} into "<database of ns>.system.indexes"; the name joins the
// pattern's field names and values with "_" (ns_1_min_1).
Status clusterCreateIndex(const std::string& ns, const BSONObj& keys, bool unique, const BSONObj& writeConcern,
                          BatchedCommandResponse* response);

}  // namespace telvo
