// The oplog: the capped collection of the "local" database to which a
// replicating node appends one entry for every write it makes, and from
// which other nodes read and apply them in order. This unit holds the entry
// format, the writers that append entries, the creation of the collection
// and the applier of one entry.
//
// An entry's fields stand in this order, each marked field only when it
// applies: "ts" (Timestamp), "h" (NumberLong, replica-set entries), "v"
// (NumberInt 2, replica-set entries), "op" ("i", "u", "d", "c", "n" or
// "db"), "ns" ("" for no-op notes), "fromMigrate" (true, writes of a chunk
// migration), "b" (the upsert flag of an update, the just-one flag of a
// delete), "o2" (the selection of an update), and "o" always last. Replica
// sets write "local.oplog.rs", master/slave "local.oplog.$main"; both are
// capped collections without any index. Writes to "local." namespaces are
// never logged.
//
// The oplog writer is the write listener of rank kOplogWriter: every write
// reaches the active writer while the logging flag (replSettings.master) is
// on. The writers take the "local" database's write lock and then the
// OpTime generator's mutex, and hold both while an entry goes in, so that
// entries stand in the oplog in increasing "ts" order. The writer switches
// run while replication starts; the active writer and the flag are atomics
// that every writing thread reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/foundation/status.h"

namespace telvo {

struct PrefetchEntryFields;

// Writes an entry straight into the record space the oplog allocated: the
// header (every field of the entry but "o") and then "o" as its last field,
// so that "o", as large as a whole document, is copied once. Both documents
// must outlive the writer: it keeps references, so that an entry costs no
// count of the documents' shared buffers.
class OplogDocWriter final : public DocWriter {
public:
    OplogDocWriter(const BSONObj& header, const BSONObj& o) : _header(header), _o(o) {}
    OplogDocWriter(BSONObj&& header, const BSONObj& o) = delete;
    OplogDocWriter(const BSONObj& header, BSONObj&& o) = delete;

    void write(char* buf) const override;
    // The header, "o" and 3 bytes: the type byte and the name "o" with its
    // terminating zero.
    std::size_t documentSize() const override {
        return static_cast<std::size_t>(_header.objsize()) + _o.objsize() + 3;
    }

private:
    const BSONObj& _header;
    const BSONObj& _o;
};

// The signature every writer has: (op, ns, obj, o2, b, fromMigrate).
using OplogWriter = void (*)(const char* op, const char* ns, const BSONObj& obj, const BSONObj* o2, bool* b,
                             bool fromMigrate);

// The replica-set writer, to "local.oplog.rs". Error 13312 unless the member
// is primary; before the replica-set object exists only an entry with an
// empty namespace may be written (its "h" is 0). 13347 without the
// collection; 17322 when the insert fails, and, in either writer, for every
// entry while the fail point "oplogWriterRefusesEntries" is active.
void logOpRS(const char* op, const char* ns, const BSONObj& obj, const BSONObj* o2, bool* b, bool fromMigrate);
// The master/slave writer, to "local.oplog.$main": no "h" and no "v".
void logOpMasterSlave(const char* op,
                      const char* ns,
                      const BSONObj& obj,
                      const BSONObj* o2,
                      bool* b,
                      bool fromMigrate);
// Active while replica-set mode has started but the set is not up: writes
// nothing, and refuses (13288) every write outside "local." but no-ops.
void logOpUninitialized(const char* op,
                        const char* ns,
                        const BSONObj& obj,
                        const BSONObj* o2,
                        bool* b,
                        bool fromMigrate);

// The writer the oplog listener calls; logOpMasterSlave at start.
OplogWriter activeOplogWriter();

// Logging on, logOpUninitialized active: replica-set mode starts.
void setOplogWriterUninitialized();
// Logging on, logOpRS active: the replica set has loaded its position.
void setOplogWriterReplicaSet();
// logOpMasterSlave active; the logging flag stays as it is.
void setOplogWriterMasterSlave();

// Appends an entry built elsewhere (read from a sync source) to
// "local.oplog.rs" as an ordinary document (13389 without the collection),
// moves the replica set's position to it and continues the issue of
// operation times after its "ts".
void logOpObjRS(const BSONObj& entry);

// The first "ts" and the first "h" of an entry, the elements getField gives
// for them (EOO when missing), found in one walk that ends where both are
// met: an entry starts with them.
struct OplogPositionFields {
    explicit OplogPositionFields(const BSONObj& entry);
    // The two as they were read already.
    OplogPositionFields(const BSONElement& firstTs, const BSONElement& firstH) : ts(firstTs), h(firstH) {}
    BSONElement ts;
    BSONElement h;
};

// logOpObjRS with the entry's first "ts" and "h" read already: position
// must be entry's.
void logOpObjRS(const BSONObj& entry, const OplogPositionFields& position);

// The active writer with op "n", ns "" and obj.
void logNoOpNote(const BSONObj& obj);
// The active writer with op "n", ns "" and an empty object.
void logKeepalive();
// logOpRS itself, whatever writer is active, with op "n", ns "" and obj.
void logOpInitiate(const BSONObj& obj);

// The replica-set oplog.
constexpr const char* kRsOplogNs = "local.oplog.rs";

// Forgets the cached "local" database and oplog collections; called under
// the global write lock when a database closes, and by whoever drops an
// oplog collection (a resync), whose cached object the drop frees.
void resetOplogCache();

// Nothing for an OK status; otherwise error 17322 "write to oplog failed: "
// and the status text.
void checkOplogInsert(const Status& status);

// The operation time a Date or Timestamp element holds (its 8 bytes:
// increment in the low word, seconds in the high one, as an entry's "ts"
// stores them); the null time for any other element.
OpTime opTimeOf(const BSONElement& e);

// The chained hash "h" of a replica-set entry:
// (lastHash * 131 + t as a 64-bit number) * 17 + selfId, all in 64-bit
// two's complement arithmetic that wraps around.
std::int64_t oplogEntryHash(std::int64_t lastHash, const OpTime& t, std::uint32_t selfId);

// The size of a new oplog when none is asked for: 5% of freeBytes (the free
// space of the data directory's volume, -1 when unknown), at least 990 MB
// and at most 50 GB.
double defaultOplogSize(std::int64_t freeBytes);

// Makes sure the oplog of the current replication mode exists, creating it
// when missing (sized by replSettings.oplogSize, else by the default rule).
// An existing oplog whose size in whole megabytes differs from a non-zero
// oplogSize is user error 13257. A creation that fails is user error 17390
// and leaves no partial oplog behind, so that nothing that rests on the
// oplog is set up after it. Takes the global write lock itself.
void createOplog();

// Applies one oplog entry to the local data, as a replica must be able to
// apply it more than once: an insert is an upsert by its "_id" (or by the
// whole document without one), an insert into "<db>.system.indexes" builds
// that index (in the background when its index document asks), an update is an upsert
// when "b" or convertUpdateToUpsert says so, a delete removes what matches
// "o" (the first match only when "b" is true), a command runs through the
// command path with its reply dropped, and "n" and "db" change nothing. True
// when an update should have changed a document that does not exist.
// fromRepl counts the entry into replOpCounters, else into globalOpCounters.
//
// The entry comes from a peer: an unknown op code is user error 14825, an
// invalid namespace InvalidNamespace, a command entry whose namespace is not
// "<db>.$cmd" 17391, an index document outside the entry's database
// InvalidNamespace, each naming the entry (redacted as the credential rules
// say). The calling thread has a client and holds the write lock of the
// entry's database or the global one (message assertion 17392 otherwise);
// the entry is applied in a context of its own namespace.
bool applyOperation(const BSONObj& op, bool fromRepl = true, bool convertUpdateToUpsert = false);

// The text of a string element, without a copy; empty for any other.
inline StringData stringDataOf(const BSONElement& e) {
    return e.type() == String ? StringData(e.valuestr(), static_cast<std::size_t>(e.valuestrsize() - 1))
                              : StringData();
}

// The fields of an oplog entry that its application reads, from one walk
// over the entry: applyOperation takes the last occurrence of each name,
// while the lock and context a writer opens around it follow the first "ns"
// and "op", as a field lookup finds them. The views and embedded objects
// share the entry's bytes and live no longer than the entry.
struct OplogEntryFields {
    BSONObj o;
    BSONObj o2;
    bool hasO2 = false;
    std::string ns;
    std::string op;
    bool b = false;
    bool hasB = false;
    // The first "ns" when it is a string, else empty; and whether it is the
    // same text as ns.
    StringData firstNs;
    bool firstNsIsLast = true;
    // The first byte of the first "op" when it is a string, else 0.
    char firstOpType = 0;

    explicit OplogEntryFields(const BSONObj& entry);
    // The same from the first elements of entry's names read already (read
    // must be entry's): when no name repeats, each first element is the last
    // one too, and no walk is needed; otherwise entry is walked.
    OplogEntryFields(const BSONObj& entry, const PrefetchEntryFields& read);

private:
    void readWalking(const BSONObj& entry);
};

// The query {_id: <id>} of an insert entry's document, the bytes
// BSONElement::wrapInObject gives for id: on the object's own frame when
// they fit kFrameBytes, else in an owned buffer. query() lives no longer
// than this object and id's bytes; neither is copied nor moved.
class IdQueryOf {
public:
    static constexpr int kFrameBytes = 64;

    explicit IdQueryOf(const BSONElement& id);
    IdQueryOf(const IdQueryOf&) = delete;
    IdQueryOf& operator=(const IdQueryOf&) = delete;

    const BSONObj& query() const {
        return _query;
    }

private:
    alignas(4) char _frame[kFrameBytes];
    BSONObj _query;
};

// document.getField("_id"), read from the first element when that is the
// _id, as it is in the documents an insert stores.
BSONElement idOf(const BSONObj& document);

// NamespaceString(ns).isValidNamespace(), which depends on ns's bytes alone:
// each thread keeps the last few names it found valid and answers them again
// without the checks.
bool isValidNamespaceName(const std::string& ns);

// applyOperation over an entry whose fields were read already; fields must
// be op's.
bool applyOperation(const BSONObj& op, const OplogEntryFields& fields, bool fromRepl, bool convertUpdateToUpsert);

}  // namespace telvo
