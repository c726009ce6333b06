// What the router reads of a shard's replies to its chunk requests: the
// split points of a "splitVector" reply, the move of the new top chunk that
// a "splitChunk" reply may suggest, and the estimate of a "datasize" reply.
// The replies come from shards and are untrusted: every reader takes any
// document and answers with owned values or a database exception, never
// reading outside the reply. Plain functions, safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "telvo/bson/bsonobj.h"

namespace telvo {

// Appends each element of the reply's "splitKeys" (an array or embedded
// document; any other type counts as none), owned, in order. An element
// that is not a document fails with the assertion of BSONElement::Obj,
// after the documents before it were appended.
void appendSplitKeys(const BSONObj& reply, std::vector<BSONObj>& splitPoints);

// The first of the reply's split keys, owned; nothing when there is none.
// The same assertion when it is not a document.
std::optional<BSONObj> firstSplitKey(const BSONObj& reply);

// The move a split reply suggests: its "shouldMigrate" document, and that
// document's "min" and "max" (each empty when missing or not a document).
struct SuggestedMigration {
    BSONObj range;
    BSONObj min;
    BSONObj max;
};
// Nothing when the reply has no "shouldMigrate" field.
std::optional<SuggestedMigration> suggestedMigration(const BSONObj& splitReply);

// The reply's "size" in bytes, truncated toward zero: 0 when it is not a
// number, the nearest end of the 32-bit range beyond it.
int dataSizeFromReply(const BSONObj& reply);

}  // namespace telvo
