// Prefetching for oplog application: before a secondary applies a batch,
// its prefetch workers bring into memory the pages that applying each entry
// will read, the index pages that hold the entry's document keys and, for an
// update, the pages of the document it updates. How much of the indexes is
// read is the replica-set object's index prefetch mode (the server parameter
// "replIndexPrefetch": "none", "_id_only" or "all"); without a replica-set
// object nothing is read.
//
// Nothing here stops application: a missing database or collection skips
// the entry, and a database exception while touching is logged at debug
// level 2 and dropped. The timings go to the metrics "repl.preload.indexes"
// and "repl.preload.docs"; they time events of microseconds, one or more an
// entry, on the cycle counter. Called from any number of prefetch workers at
// once, each under a read lock of the entry's database.
#pragma once

#include "telvo/bson/bsonobj.h"

namespace telvo {

class Collection;

// The index prefetch modes of the replica-set object.
enum IndexPrefetchConfig : int { kPrefetchNone = 0, kPrefetchIdOnly = 1, kPrefetchAll = 2 };

// The fields of an oplog entry that prefetching reads, "op", "ns", "o" and
// "o2", "v", which the applier's batching reads with "op" and "ns", "b",
// which its application reads with the others, and "ts" and "h", which its
// write to the local oplog reads: each the first element of its name, as
// getField finds it, or EOO where the entry has none; found in one walk
// over the entry, which outlives this. namesRepeat: one of the eight names
// occurs more than once, so a first element may not be the last.
struct PrefetchEntryFields {
    explicit PrefetchEntryFields(const BSONObj& entry);

    BSONElement op;
    BSONElement ns;
    BSONElement o;
    BSONElement o2;
    BSONElement v;
    BSONElement b;
    BSONElement ts;
    BSONElement h;
    bool namesRepeat = false;
};

// Called with a read context open on the entry's "ns": an insert or delete
// ("op" beginning with 'i' or 'd') touches the indexes with the document
// "o", an update (beginning with 'u') with its selection "o2", and on a
// collection that is not capped also reads the pages of the selected
// document. Any other entry touches nothing.
void prefetchForOplogEntry(const BSONObj& op);
// The same over the fields of an entry read already.
void prefetchForOplogEntry(const PrefetchEntryFields& entry);

// Touches the keys of obj in the collection's _id index or in every index
// (unfinished builds included), by the mode. A mode outside the three is
// fatal assertion 16427.
void prefetchIndexPages(Collection* collection, const BSONObj& obj);

// Reads every page of the document whose _id is obj's "_id"; nothing when
// obj has none. Opens its own read context on ns.
void prefetchRecordPages(const char* ns, const BSONObj& obj);

}  // namespace telvo
