// MultiCommandDispatch: sends a set of commands, each to its own host, all
// before any reply is awaited, and hands the replies back one by one.
// ShardResolver: the host that accepts writes for a shard name. The batch
// executor and the coordinated config write run over any implementation;
// the ones over pooled connections and the shard registry live beside the
// rest of sharding. Both run on the calling thread.
#pragma once

#include "telvo/bson/bson_serializable.h"
#include "telvo/client/connection_string.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class MultiCommandDispatch {
public:
    virtual ~MultiCommandDispatch() = default;

    // The command is serialized at once; the caller's object may go.
    virtual void addCommand(const ConnectionString& endpoint, StringData dbName, const BSONSerializable& request) = 0;
    virtual void sendAll() = 0;
    // Commands whose replies have not been taken.
    virtual int numPending() const = 0;
    // Only while numPending is above 0: the next reply, parsed and checked
    // into response, with its endpoint; a failed status when the command
    // could not be sent, its reply not received or not parsed.
    virtual Status recvAny(ConnectionString* endpoint, BSONSerializable* response) = 0;
};

class ShardResolver {
public:
    virtual ~ShardResolver() = default;

    virtual Status chooseWriteHost(const std::string& shardName, ConnectionString* shardHost) const = 0;
};

}  // namespace telvo
