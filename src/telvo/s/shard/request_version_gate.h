// The request version gate: a legacy request (a query or a write) on a
// connection whose declared shard version no longer matches the shard's is
// not run. A query gets a stale-configuration reply at once (flags 6, one
// document: "$err", "ns", "vWanted", "vReceived"); a write, which the wire
// protocol does not answer, is queued as a writeback for the router that sent
// it (s/shard/writeback.h) and recorded in the connection's last error.
//
// Runs on the request's thread; writes come here under their namespace's
// database write lock, queries before any lock.
#pragma once

namespace telvo {

class Message;
struct DbResponse;

// True when the gate dealt with the request and the caller must not run it.
// Asked only while sharding is enabled; result is given for queries and null
// for writes. Assertions: 13273 "single data buffer expected", 9517 (a
// replayed writeback still stale), 10422 (a stale write on a connection with
// no server id), 16437 (data of 16,785,408 bytes or more) and 17450 (the
// router's writeback queue is full); none of them queues anything.
bool handlePossibleShardedMessage(Message& request, DbResponse* result);

}  // namespace telvo
