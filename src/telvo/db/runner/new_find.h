// Query and get-more handling: the answers to the two read requests of the
// wire protocol. runQueryMessage answers a query message with its first
// batch, parking the runner in a ClientCursor when more results may follow;
// runGetMore continues a parked cursor for one more batch. getOplogStartHack
// picks the runner of an oplog-replay query.
//
// Replies are whole frames: the 16-byte header, then response flags, cursor
// id, starting-from and the number returned, then the documents. A failed
// get-more answers the query-failure flag and one "$err" document with its
// code, so that a client never takes a truncated result for its end.
//
// Each request runs on its connection's thread; the functions take the
// namespace's read lock themselves (a get-more of an aggregation cursor gives
// it up before it runs the cursor's runner, which locks by itself). Both ask
// the replication hook whether this member may answer reads. Errors of the
// request are thrown as user exceptions; a runner that exists when one is
// thrown is destroyed, not parked.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/status.h"
#include "telvo/util/net/message.h"

namespace telvo {

class CanonicalQuery;
class Collection;
class CurOp;
class Runner;

// Batch limits. Sizes count the 36-byte reply prefix.
constexpr int kFirstBatchDefaultDocs = 101;
constexpr int kFirstBatchDefaultBytes = 1024 * 1024;
constexpr int kMaxBatchBytes = 4 * 1024 * 1024;
constexpr int kQueryReplyInitialBytes = 32768;
constexpr int kGetMoreReplyInitialBytes = kMaxBatchBytes + kReplyPrefixSize + 512;

// How long an await-data get-more that finds nothing is asked to be called
// again, counted from the start of its operation. This time is the only bound
// of the wait: the pass number the caller counts is not one.
constexpr long long kAwaitDataTimeoutMillis = 4000;

// Fills the reply prefix (header and reply fields) of the frame in bb, which
// starts with kReplyPrefixSize reserved bytes, and hands the frame over
// (allocated with the C allocator, for a Message to adopt). The ids of the
// header are left 0 for the transport.
MsgData* finishReply(BufBuilder& bb, int resultFlags, long long cursorId, int startingFrom, int nReturned);

// The first step of answering the query q, which a caller that routes q
// elsewhere takes too: user assertion 16332 for an empty namespace and 16256
// for one without both a database and a collection part; then the namespace,
// the number to return and the query are recorded in curop's debug record,
// and the query as curop's.
void startQueryRequest(const QueryMessage& q, CurOp& curop);

// Answers the query q (read from m) in result, which must be empty. Returns
// the namespace when the exhaust option is set and a cursor was kept, else
// the empty string. A shard version of the namespace that changes while the
// first batch runs throws SendStaleConfigException 13388, with the version
// before as received and the one after as wanted.
std::string runQueryMessage(const Message& m, const QueryMessage& q, CurOp& curop, Message& result);

// Continues the cursor cursorid of ns for one batch of at most ntoreturn
// documents (0: as many as fit). Returns the reply frame, owned by the
// caller (allocated with the C allocator, for a Message to adopt), or null
// when an await-data cursor has nothing yet and the operation has waited
// less than kAwaitDataTimeoutMillis: the caller waits briefly and calls
// again with the next pass number. A runner that dies or fails answers
// the query-failure flag and an "$err" document with its code, and the
// cursor is deleted. *isCursorAuthorized says whether the cursor passed
// the namespace and user checks. Pass 0 reports the oplog position the
// cursor holds, if any, to the replication hook.
MsgData* runGetMore(const char* ns, int ntoreturn, long long cursorid, CurOp& curop, int pass, bool& exhaust,
                    bool* isCursorAuthorized);

// The runner of an oplog-replay query: a forward collection scan, under the
// query's filter, from the start the oplog's own search finds by the
// filter's lower bounds on "ts" alone, or the ordinary selection when the
// filter has no such bound or the search finds no start. Takes over cq; the
// caller owns *out.
Status getOplogStartHack(Collection* collection, CanonicalQuery* cq, Runner** out);

}  // namespace telvo
