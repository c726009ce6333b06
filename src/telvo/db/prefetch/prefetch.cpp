/*
 * Turns an oplog entry into page touches. One walk over the entry picks out its fields, the first
 * byte of "op" decides which embedded document identifies the target, and that document goes first
 * to the index touches and then, for some updates, to a read of the stored document. The entry
 * functions rely on a database context already open on the calling thread, while the document read
 * opens its own. A database exception thrown while an index is touched or the document is read
 * ends as a log line.
 */
#include "telvo/db/prefetch/prefetch.h"

#include <cstddef>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/stats/timer_stats.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/platform/memory_map.h"

namespace telvo {
namespace {

// Each metric field is handed the address of its timer, so each timer is defined before its field
// and shares its static lifetime.
TimerStats prefetchIndexStats;
ServerStatusMetricField<TimerStats> displayPrefetchIndexPages("repl.preload.indexes", &prefetchIndexStats);
TimerStats prefetchDocStats;
ServerStatusMetricField<TimerStats> displayPrefetchDocPages("repl.preload.docs", &prefetchDocStats);

// Returns a plain int, so a value outside the enum still reaches the default branch in
// prefetchIndexPages.
int indexPrefetchMode() {
    return replicationFace().indexPrefetchConfig();
}

// Touches obj's keys in one index; a database exception is dropped.
void touchIndex(IndexCatalog* catalog, const IndexDescriptor* descriptor, const BSONObj& obj) {
    // The try covers a single index, so under kPrefetchAll a failure in one index does not keep
    // the loop from touching the next.
    try {
        IndexAccessMethod* const access = catalog->getIndex(descriptor);
        verify(access);
        (void)access->touch(obj);
    } catch (const DBException& e) {
        LOG(2) << "ignoring exception in prefetchIndexPages(): " << e.what();
    }
}

}  // namespace

PrefetchEntryFields::PrefetchEntryFields(const BSONObj& entry) {
    for (BSONObjIterator it(entry); it.hasMore();) {
        const BSONElement e = it.next();
        const char* const name = e.fieldName();
        BSONElement* field = nullptr;
        // Dispatching on the first byte spares most names a string comparison. An empty name has
        // the terminator as its first byte and falls to the default.
        switch (name[0]) {
            case 'o':
                // name[2] is read only once name[1] is known not to be the terminator, so the
                // tests stay inside the name. "o3" passes the length test but matches neither 'p'
                // nor '2', and "opx" fails it; both leave field null.
                if (name[1] == '\0')
                    field = &o;
                else if (name[2] == '\0')
                    field = name[1] == 'p' ? &op : name[1] == '2' ? &o2 : nullptr;
                break;
            case 'n':
                field = name[1] == 's' && name[2] == '\0' ? &ns : nullptr;
                break;
            case 't':
                field = name[1] == 's' && name[2] == '\0' ? &ts : nullptr;
                break;
            case 'v':
                field = name[1] == '\0' ? &v : nullptr;
                break;
            case 'b':
                field = name[1] == '\0' ? &b : nullptr;
                break;
            case 'h':
                field = name[1] == '\0' ? &h : nullptr;
                break;
            default:
                break;
        }
        // A found element is never EOO: the walk stops before the end marker,
        // so a field held already means its name came before.
        if (field) {
            // In {o: 1, o: 2} the first element stays in o and the second only sets namesRepeat.
            if (field->eoo())
                *field = e;
            else
                namesRepeat = true;
        }
    }
}

void prefetchForOplogEntry(const BSONObj& op) {
    prefetchForOplogEntry(PrefetchEntryFields(op));
}

// Entries of other kinds return before any lookup. Only the first byte counts, so an "op" of "db"
// is handled like "d".
void prefetchForOplogEntry(const PrefetchEntryFields& entry) {
    // The first byte of a string "op"; an empty one, like one that is not a
    // string, gives none.
    const char kind = entry.op.type() == String ? entry.op.valuestr()[0] : '\0';
    const BSONElement* docElement = nullptr;
    if (kind == 'i' || kind == 'd')
        docElement = &entry.o;
    else if (kind == 'u')
        docElement = &entry.o2;
    else
        return;

    // A missing or non-object element becomes an empty document: the index touch still runs with
    // it, and prefetchRecordPages returns because it finds no "_id".
    const BSONObj obj = docElement->type() == Object ? docElement->embeddedObject() : BSONObj();
    const bool nsIsString = entry.ns.type() == String;
    // The stored string size counts the terminating null, hence the subtraction: "pf.c" has size 5
    // and gives a length of 4.
    const StringData ns = nsIsString
        ? StringData(entry.ns.valuestr(), static_cast<std::size_t>(entry.ns.valuestrsize() - 1))
        : StringData();

    Client* const client = currentClient();
    Client::Context* const context = client ? client->getContext() : nullptr;
    Database* const db = context ? context->db() : nullptr;
    if (!db)
        return;
    Collection* const collection = db->getCollection(ns);
    if (!collection)
        return;

    LOG(4) << "index prefetch for op " << kind;
    prefetchIndexPages(collection, obj);
    // The index mode has no say here: under kPrefetchNone an update still gets its document read.
    if (kind == 'u' && !collection->isCapped())
        prefetchRecordPages(nsIsString ? entry.ns.valuestr() : "", obj);
}

void prefetchIndexPages(Collection* collection, const BSONObj& obj) {
    IndexCatalog* const catalog = collection->getIndexCatalog();
    switch (indexPrefetchMode()) {
        case kPrefetchNone:
            return;
        case kPrefetchIdOnly: {
            // The timer starts before the lookup, so a collection without an _id index still
            // counts one event.
            CycleTimerStatsScope timer(&prefetchIndexStats);
            if (const IndexDescriptor* const id = catalog->findIdIndex())
                touchIndex(catalog, id, obj);
            return;
        }
        case kPrefetchAll: {
            for (IndexCatalog::IndexIterator it = catalog->getIndexIterator(true); it.more();) {
                const IndexDescriptor* const descriptor = it.next();
                // The timer sits inside the loop, giving one event per index: two for a collection
                // with two indexes, none for one without any.
                CycleTimerStatsScope timer(&prefetchIndexStats);
                touchIndex(catalog, descriptor, obj);
            }
            return;
        }
        default:
            fassertFailed(16427);
    }
}

void prefetchRecordPages(const char* ns, const BSONObj& obj) {
    // Looked up before the timer starts, so a selection such as {a: 1} adds no event to the
    // document metric.
    const BSONElement id = obj.getField("_id");
    if (id.eoo())
        return;
    CycleTimerStatsScope timer(&prefetchDocStats);
    BSONObjBuilder query;
    query.append(id);
    try {
        Client::ReadContext ctx(ns);
        Collection* const collection = ctx.ctx().db() ? ctx.ctx().db()->getCollection(ns) : nullptr;
        if (!collection)
            return;
        const DiskLoc loc = Helpers::findById(collection, query.obj());
        if (loc.isNull())
            return;
        const BSONObj doc = collection->docFor(loc);
        const char* const bytes = doc.bytes();
        const std::size_t size = static_cast<std::size_t>(doc.objsize());
        const std::size_t pageSize = platform::systemPageSize();
        // The reads must take place: their sum goes to a volatile.
        volatile char sink = 0;
        char sum = 0;
        // One byte per page-sized step, then the last byte, because the document need not start on
        // a page boundary. With 4096-byte pages, 10000 bytes starting 4000 bytes into a page are
        // read at offsets 0, 4096 and 8192, which lie in the first three pages; only the read at
        // offset 9999 reaches the fourth.
        for (std::size_t offset = 0; offset < size; offset += pageSize)
            sum = static_cast<char>(sum + bytes[offset]);
        if (size > 0)
            sum = static_cast<char>(sum + bytes[size - 1]);
        sink = sum;
        (void)sink;
    } catch (const DBException& e) {
        LOG(2) << "ignoring exception in prefetchRecordPages(): " << e.what();
    }
}

}  // namespace telvo
