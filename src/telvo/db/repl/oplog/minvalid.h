// minValid: the oplog position a member must have applied before its data
// are consistent and it may become SECONDARY, kept with the flag that an
// initial sync is in progress in the one document of
// "local.replset.minvalid" ({ts: Timestamp, doingInitialSync: true}). Also
// the time of the oldest entry of "local.oplog.rs".
//
// Each operation takes the "local" database lock for its own read (shared;
// a database not open yet is opened under a short global write lock) or
// write (exclusive) and opens its own context; any thread holding no other
// database lock, no replica-set lock needed. The documents are the data files': a "ts" of
// another type than Timestamp or Date reads as the zero OpTime.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"

namespace telvo {

constexpr const char* kMinValidNS = "local.replset.minvalid";

// The zero OpTime without a document.
OpTime getMinValid();
// minValid becomes the oplog entry's "ts" (its 8 bytes, stored as a
// Timestamp); the document is created when missing.
void setMinValid(const BSONObj& oplogEntry);

bool getInitialSyncFlag();
void setInitialSyncFlag();
// Removes the flag; "ts" stays.
void clearInitialSyncFlag();

// The time of the oldest entry of "local.oplog.rs"; user error 17347
// "Problem reading earliest entry from oplog" when it has none.
OpTime getEarliestOpTimeWritten();

}  // namespace telvo
