// CatalogFace: what the routing layer asks of the sharding catalog (the
// config-server object, its database configurations and the grid). The
// catalog registers its face at start-up (setCatalogFace); until then the
// default face answers as a process whose config server was never set up.
//
// Every call is safe from any thread; the face does its own locking.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot.h"

namespace telvo {

class CatalogFace {
public:
    virtual ~CatalogFace() = default;

    // The address text of the config-server object's primary shard, the
    // server that holds "config.shards". UserException 8041 "no primary
    // shard configured for db: config" when it has none.
    virtual std::string configPrimaryAddress() {
        uassertFailed(8041, "no primary shard configured for db: config");
    }

    // The config servers' connection text, which requests to shards carry
    // as "configdb". UserException 10190 "ConfigServer not setup" until
    // the config server has been set up.
    virtual std::string modelServer() {
        uassertFailed(10190, "ConfigServer not setup");
    }
};

inline CatalogFace& catalogFace() {
    return hookSlot<CatalogFace>().get();
}

// Installs face (null: the default) and returns the one it replaces.
inline std::unique_ptr<CatalogFace> setCatalogFace(std::unique_ptr<CatalogFace> face) {
    return hookSlot<CatalogFace>().set(std::move(face));
}

}  // namespace telvo
