// The write listeners: everyone who must hear of each write the write paths
// make. Every write path, once it has changed the data, reports the write
// once through logOp, and logOp tells each registered listener in turn. The
// catalog keeps two lists and names none of their members: the listeners
// that may refuse a write (the oplog writer) and those that only observe
// (a chunk migration's capture of the changes it moves, the database-hash
// cache, the authorization manager's user and role cache, the script
// engine's stored functions). Each registers itself, from a static object,
// before any database opens.
//
// Order: every listener that may refuse a write runs before every observer,
// so that no observer hears of a write that was refused; within each list
// listeners run in the order they were added. No observer depends on
// another's having run before it: each keeps state of its own.
//
// A listener that throws ends the report: the listeners after it are not
// told and the exception passes to the write path, which fails the write as
// on any error at that point (a client is told the error). So the oplog
// writer's refusal fails the write; observers keep in-memory state only and
// are not expected to throw. A write a refusing listener refuses is taken
// back, so that the data holds no change its oplog lacks: an insert
// reported through logInsert is deleted again, and an update or delete
// reported with its undo (logOp's last argument) is undone from the
// document as it was before. Before it changes a document, a write path
// asks checkWriteListenersAccept whether a refusing listener would refuse
// the write at all, so that a refusal known in advance changes nothing.
//
// Each listener says, from a write's operation and namespace alone, whether
// it reads such a write (readsWrite). A write path that would build the
// event's details for the report alone (an update's entry and selection)
// asks writeListenersRead first, under the lock it writes under, and when
// no listener reads the write neither builds them nor reports it. When one
// does, the write is reported as any other. A listener's answer therefore
// covers everything its onWrite does with such a write, refusals included.
//
// Each listener also says, from a namespace alone, whether it may read any
// insert, update or delete on it (readsDocumentWritesTo). A thread keeps the
// listeners that may for the namespace it wrote last, chosen again once it
// writes elsewhere or the registered listeners change: its document writes
// are reported to them alone, and writeListenersRead's questions about them
// asked of them alone, since the others would do nothing with the writes.
// A document write reported by a listener while it is told of one (on the
// same thread) goes to every listener.
//
// Reporting runs on the writing thread, under the lock of the database
// written, and is safe from several threads at once. Adding and removing
// are safe from any thread; a report that is under way when a listener is
// removed may still reach it, so a listener outlives the writes that may
// report to it (a test removes its own once its writes are done).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

class Collection;

// What a write did; its value is the character of the oplog entry's "op".
enum class WriteOpType : char {
    // obj the inserted document.
    kInsert = 'i',
    // obj the update.
    kUpdate = 'u',
    // obj the deleted document's pattern.
    kDelete = 'd',
    // obj the command document, ns "<db>.$cmd".
    kCommand = 'c',
    // A note: ns "".
    kNoOp = 'n',
};

// The oplog entry's "op" text of op: "i", "u", "d", "c" or "n".
const char* writeOpName(WriteOpType op);

// An insert, update or delete: a write of documents.
constexpr bool isDocumentWrite(WriteOpType op) {
    return op == WriteOpType::kInsert || op == WriteOpType::kUpdate || op == WriteOpType::kDelete;
}

// One write as its write path reports it.
struct WriteEvent {
    WriteOpType op;
    const char* ns;
    const BSONObj& obj;
    // The selection of an update, or null.
    const BSONObj* o2;
    // The oplog entry's "b": the upsert flag of an update or the just-one
    // flag of a delete; none when the write path gives none.
    std::optional<bool> b;
    // The write moves a chunk's documents between shards.
    bool fromMigrate;
    // The document after an update, or null.
    const BSONObj* fullObj;
};

class WriteListener {
public:
    virtual ~WriteListener() = default;
    // False only when onWrite would do nothing with any write of op on ns.
    virtual bool readsWrite(WriteOpType op, const char* ns) const {
        (void)op;
        (void)ns;
        return true;
    }
    // False only when onWrite does nothing with any insert, update or
    // delete on ns, whenever it is made: an answer from the namespace alone,
    // which does not change while the process runs.
    virtual bool readsDocumentWritesTo(const char* ns) const {
        (void)ns;
        return true;
    }
    virtual void onWrite(const WriteEvent& write) = 0;
    // Throws as onWrite would for any write of op on ns made now, whatever
    // its document; nothing for a listener that refuses no such write. Asked
    // of the listeners that may refuse writes only.
    virtual void checkAccepts(WriteOpType op, const char* ns) const {
        (void)op;
        (void)ns;
    }
};

// Takes back a write whose report a refusing listener refused; run on the
// writing thread, under the lock the write was made under.
class WriteUndo {
public:
    virtual void undo() const = 0;

protected:
    ~WriteUndo() = default;
};

// A WriteUndo that calls takeBack.
template <class TakeBack>
class WriteUndoBy final : public WriteUndo {
public:
    explicit WriteUndoBy(TakeBack takeBack) : _takeBack(std::move(takeBack)) {}
    void undo() const override {
        _takeBack();
    }

private:
    TakeBack _takeBack;
};

// Adds listener, which stays the caller's, to the listeners that may refuse
// a write: after every one of them added before, and before every observer.
void addRefusingWriteListener(WriteListener* listener);
// Adds listener, which stays the caller's, to the observers, after every
// one added before.
void addObservingWriteListener(WriteListener* listener);
// Removes every registration of listener.
void removeWriteListener(WriteListener* listener);

// Whether any registered listener reads a write of op on ns. For an
// insert, update or delete only the listeners that may read document writes
// to ns (readsDocumentWritesTo) are asked.
bool writeListenersRead(WriteOpType op, const char* ns);
// The same answer for the namespace ns.c_str() names, for a caller that
// holds it as a string: a write path that asks about one namespace again
// and again is answered without a search for the name's end.
bool writeListenersRead(WriteOpType op, const std::string& ns);

// Throws what a refusing listener refuses a write of op on ns with, asked
// before the write changes anything.
void checkWriteListenersAccept(WriteOpType op, const char* ns);

// Reports a write that has been made to every listener; an insert, update
// or delete to the listeners that may read document writes to ns
// (readsDocumentWritesTo), in their order. When a refusing listener throws
// and undo is given, undo runs before the exception passes on; an
// observer's exception passes on with the write kept, as the oplog holds it.
void logOp(WriteOpType op,
           const char* ns,
           const BSONObj& obj,
           const BSONObj* o2,
           std::optional<bool> b,
           bool fromMigrate,
           const BSONObj* fullObj,
           const WriteUndo* undo = nullptr);

// A flag is a value or std::nullopt: a null pointer would read as false.
void logOp(WriteOpType op,
           const char* ns,
           const BSONObj& obj,
           const BSONObj* o2,
           std::nullptr_t b,
           bool fromMigrate,
           const BSONObj* fullObj,
           const WriteUndo* undo = nullptr) = delete;

// The short form of the reports that carry no update details.
inline void logOp(WriteOpType op, const char* ns, const BSONObj& obj, bool fromMigrate = false) {
    logOp(op, ns, obj, nullptr, std::nullopt, fromMigrate, nullptr);
}

// Reports the insert of doc, stored in collection at loc, as logOp reports
// an insert. When a refusing listener throws, the record is deleted again
// before the exception passes on, since no replica will hear of it; an
// observer's exception passes on with the document kept, as the oplog
// holds it.
void logInsert(Collection* collection,
               const DiskLoc& loc,
               const char* ns,
               const BSONObj& doc,
               bool fromMigrate = false,
               const BSONObj* fullObj = nullptr);
// The same report for the namespace ns.c_str() names, for a caller that
// holds it as a string (as writeListenersRead's second form).
void logInsert(Collection* collection,
               const DiskLoc& loc,
               const std::string& ns,
               const BSONObj& doc,
               bool fromMigrate = false,
               const BSONObj* fullObj = nullptr);

}  // namespace telvo
