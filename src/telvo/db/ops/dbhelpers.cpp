/*
 * Reads, replaces, deletes and counts documents by driving runners, the _id index and the update
 * engine directly. Most lookups go from a query or key range to a runner or index, then to a
 * record location or document. Functions that carry a lock or context precondition rely on the
 * caller for it, while the range operations open their own contexts. Range removal resolves the
 * index pattern once, then looks up the collection and index again in each write-lock cycle,
 * because both can change between cycles. A remove saver passed to it receives each document
 * before the delete and creates its file at the first save.
 */
#include "telvo/db/ops/dbhelpers.h"

#include <algorithm>
#include <system_error>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/index/btree_based_access_method.h"
#include "telvo/db/query/key_pattern.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/ops/delete.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/platform/file_io.h"
#include "telvo/platform/file_permissions.h"

namespace telvo {

namespace {

// The most locations locationsInRange keeps, and the slack it allows over
// the chunk size, in percent.
constexpr long long kMaxRangeLocations = 250001;
constexpr long long kChunkSizeSlackPercent = 130;

// How long a range removal under secondary throttle waits, after each
// delete, for a secondary to have it, and the slice of that wait after which
// it looks again whether it was killed or the process is shutting down.
constexpr int kRemoveRangeSecondaryWaitSeconds = 60;
constexpr int kRemoveRangeWaitSliceSeconds = 1;

// Whether op reached a second member within the bound; a kill of the
// calling operation or a shutdown ends the wait with its exception.
bool waitForSecondary(const OpTime& op) {
    // Sixty one-second slices rather than one long wait, so a kill or shutdown is noticed within
    // about a second. The interrupt check comes before each slice, and the replication test asks
    // for two members, this one included.
    for (int waited = 0; waited < kRemoveRangeSecondaryWaitSeconds; waited += kRemoveRangeWaitSliceSeconds) {
        killCurrentOp.checkForInterrupt();
        if (replicationFace().waitForReplication(op, 2, kRemoveRangeWaitSliceSeconds))
            return true;
    }
    return false;
}

// Null stands for three cases alike: no current context, a context without a database, or no such
// collection. Callers need a single test.
Collection* currentCollection(StringData ns) {
    Client::Context* context = cc().getContext();
    Database* db = context ? context->db() : nullptr;
    return db ? db->getCollection(ns) : nullptr;
}

// Looks up the _id index by hand, without planning a query. Only query's "_id" element matters;
// other fields are ignored, so {_id: 7, a: 1} searches for the key {_id: 7}. A null location means
// that no such key exists.
DiskLoc idIndexLookup(Collection* collection, const BSONObj& query) {
    const IndexDescriptor* descriptor = collection->getIndexCatalog()->findIdIndex();
    uassert(13430, "no _id index", descriptor);
    const BSONObj key = BSONObjBuilder().append(query.getField("_id")).obj();
    // The cast is unchecked: it relies on the _id index being served by a btree-based access
    // method, which is what offers findSingle.
    const auto* method =
        static_cast<const BtreeBasedAccessMethod*>(collection->getIndexCatalog()->getIndex(descriptor));
    return method->findSingle(key);
}

// Replaces the first document matching query by doc, or inserts doc
// (creating the collection), as a replacement upsert of the update engine.
void replaceOrInsert(StringData ns, const BSONObj& query, const BSONObj& doc, bool logTheOp, bool fromMigrate,
                     bool god) {
    OpDebug debug;
    Client::Context context(ns.toString());
    const NamespaceString nsString(ns);
    // The request keeps a bare pointer to this object, so it has to live in the same scope as the
    // update call and be declared before it.
    UpdateLifecycleImpl lifecycle(true, nsString);
    UpdateRequest request(nsString);
    request.query = query;
    request.updates = doc;
    request.upsert = true;
    request.callLogOp = logTheOp;
    request.fromMigration = fromMigrate;
    request.god = god;
    request.lifecycle = &lifecycle;
    update(request, &debug);
}

// The empty query matches any document, so the update replaces whichever one is found first. This
// suits collections meant to hold a single document; with an empty collection the upsert inserts
// doc.
void replaceFirst(StringData ns, const BSONObj& doc, bool logTheOp, bool god) {
    replaceOrInsert(ns, BSONObj(), doc, logTheOp, false, god);
    cc().curop()->done();
}

// Runs one step of a collection scan, forward for 1 and backward for -1. The state is handed back
// beside the bool because isCollectionEmpty must tell the end of the data from a scan that stopped
// for another reason.
bool firstInDirection(StringData ns, int direction, BSONObj* result, Runner::RunnerState* state) {
    Client::Context context(ns.toString());
    *state = makeCollectionScanRunner(ns, direction)->getNext(result, nullptr);
    return *state == Runner::RUNNER_ADVANCED;
}

// One path entry of a remove saver's file.
std::string pathEntry(const std::string& part) {
    std::string entry = part;
    // Both separator styles are replaced whatever the platform, and so is the NUL character, which
    // would end the path early in a C string. "db/x" becomes "db_x"; two different names can
    // therefore yield the same entry.
    std::replace_if(entry.begin(), entry.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }, '_');
    // These two names hold no separator yet still move through the directory tree. They keep their
    // length: ".." becomes "__", while a name such as "..." is left as it is.
    if (entry == "." || entry == "..")
        entry.assign(entry.size(), '_');
    return entry;
}

}  // namespace

DiskLoc Helpers::findOneLocation(StringData ns, const BSONObj& query, bool requireIndex) {
    std::unique_ptr<CanonicalQuery> canonical;
    // Failures here are message assertions, unlike the user assertions findAllMatching raises for
    // the same two steps.
    massert(17244, "Could not canonicalize " + query.toString(),
            CanonicalQuery::canonicalize(ns.toString(), query, &canonical).isOK());
    // release() gives the canonical query up to getRunner, so it must not be used afterwards. The
    // runner comes back as a bare pointer and is owned by the unique_ptr below.
    Runner* rawRunner = nullptr;
    const std::uint64_t options = requireIndex ? QueryPlannerParams::NO_TABLE_SCAN : QueryPlannerParams::DEFAULT;
    massert(17245, "Could not get runner for query " + query.toString(),
            getRunner(canonical.release(), &rawRunner, options).isOK());
    const std::unique_ptr<Runner> runner(rawRunner);
    DiskLoc loc;
    // Every state but RUNNER_ADVANCED gives the null location, so a caller cannot tell "no match"
    // from a scan that ended early.
    if (runner->getNext(nullptr, &loc) != Runner::RUNNER_ADVANCED)
        return DiskLoc();
    return loc;
}

bool Helpers::findOne(StringData ns, const BSONObj& query, BSONObj& result, bool requireIndex) {
    const DiskLoc loc = findOneLocation(ns, query, requireIndex);
    if (loc.isNull())
        return false;
    result = loc.obj();
    return true;
}

std::vector<BSONObj> Helpers::findAllMatching(StringData ns, const BSONObj& query) {
    Lock::assertAtLeastReadLocked(ns);
    Client::Context context(ns.toString());
    std::unique_ptr<CanonicalQuery> canonical;
    uassert(17236, "Could not canonicalize " + query.toString(),
            CanonicalQuery::canonicalize(ns.toString(), query, &canonical).isOK());
    Runner* rawRunner = nullptr;
    uassert(17237, "Could not get runner for query " + query.toString(),
            getRunner(canonical.release(), &rawRunner).isOK());
    const std::unique_ptr<Runner> runner(rawRunner);
    // Each document is copied with getOwned before the next step, since the runner's object may
    // point into storage that is not valid once the runner moves on or the lock is released.
    std::vector<BSONObj> docs;
    BSONObj doc;
    while (runner->getNext(&doc, nullptr) == Runner::RUNNER_ADVANCED)
        docs.push_back(doc.getOwned());
    return docs;
}

// The flags are set to true as the search passes each stage and are never set to false, so the
// caller must initialize them. With nsFound true and indexFound still false, the collection exists
// but has no _id index.
bool Helpers::findById(
    Client& client, StringData ns, const BSONObj& query, BSONObj& result, bool* nsFound, bool* indexFound) {
    Lock::assertAtLeastReadLocked(ns);
    Database* database = client.getContext() ? client.getContext()->db() : nullptr;
    verify(database);
    Collection* collection = database->getCollection(ns);
    if (!collection)
        return false;
    if (nsFound)
        *nsFound = true;
    if (!collection->getIndexCatalog()->findIdIndex())
        return false;
    if (indexFound)
        *indexFound = true;
    // The index was checked above, so the "no _id index" assertion inside the lookup does not fire
    // here; its absence is reported by the return value instead.
    const DiskLoc loc = idIndexLookup(collection, query);
    if (loc.isNull())
        return false;
    result = collection->docFor(loc);
    return true;
}

DiskLoc Helpers::findById(Collection* collection, const BSONObj& query) {
    verify(collection);
    return idIndexLookup(collection, query);
}

void Helpers::upsert(StringData ns, const BSONObj& doc, bool fromMigrate) {
    // A missing field yields the end-of-object element, whose type is 0, so the verify rejects a
    // doc without "_id". wrapInObject then turns the element into the query: {_id: 7, a: 1} is
    // matched by {_id: 7}.
    const BSONElement e = doc.getField("_id");
    verify(e.type());
    replaceOrInsert(ns, e.wrapInObject(), doc, true, fromMigrate, false);
}

void Helpers::replaceSingleton(StringData ns, const BSONObj& doc) {
    replaceFirst(ns, doc, true, false);
}

void Helpers::replaceSingletonGod(StringData ns, const BSONObj& doc, bool logTheOp) {
    replaceFirst(ns, doc, logTheOp, true);
}

void Helpers::emptyCollection(StringData ns) {
    Client::Context context(ns.toString());
    // The empty query matches every document; the collection itself and its indexes are not
    // dropped by this call.
    deleteObjects(ns, BSONObj(), false, false, false);
}

bool Helpers::isCollectionEmpty(StringData ns) {
    Runner::RunnerState state;
    firstInDirection(ns, 1, nullptr, &state);
    // Only a scan that reaches its end at once counts as empty. A scan that stops in any other
    // state gives false, so a failure is not taken for an empty collection.
    return state == Runner::RUNNER_EOF;
}

bool Helpers::getFirstDocument(StringData ns, BSONObj& result) {
    Runner::RunnerState state;
    const bool found = firstInDirection(ns, 1, &result, &state);
    cc().curop()->done();
    return found;
}

bool Helpers::getLastDocument(StringData ns, BSONObj& result) {
    Runner::RunnerState state;
    return firstInDirection(ns, -1, &result, &state);
}

// Safe to repeat: an index that already exists is treated as success, and a missing collection is
// not created. Any other failure of createIndex is thrown as a user assertion.
void Helpers::ensureIndex(StringData ns, const BSONObj& keyPattern, bool unique, StringData name) {
    Client::Context* context = cc().getContext();
    Database* db = context ? context->db() : nullptr;
    verify(db);
    Collection* collection = db->getCollection(ns);
    if (!collection)
        return;
    BSONObjBuilder spec;
    spec.append("name", name);
    spec.append("ns", ns);
    spec.append("key", keyPattern);
    spec.append("unique", unique);
    const Status status = collection->getIndexCatalog()->createIndex(spec.obj(), false, false);
    if (status.code() == ErrorCode::IndexAlreadyExists)
        return;
    uassertStatusOK(status);
}

BSONObj Helpers::stripFieldNames(const BSONObj& doc) {
    // The source size is enough as a starting buffer, because dropping the names can only shorten
    // the object. {a: 5, b: "x"} becomes {"": 5, "": "x"}; order matters from here on, as values
    // are matched to index fields by position.
    BSONObjBuilder b(doc.objsize());
    BSONObjIterator it(doc);
    while (it.hasMore())
        b.appendAs(it.next(), "");
    return b.obj();
}

BSONObj Helpers::keyPatternFromObject(const BSONObj& doc) {
    constexpr int kKeyPatternBufferSize = 512;
    // Values are dropped and every direction is 1: {a: 7, b: "x"} gives {a: 1, b: 1}, in the field
    // order of doc. The buffer size is a starting size, not a limit.
    BSONObjBuilder b(kKeyPatternBufferSize);
    BSONObjIterator it(doc);
    while (it.hasMore())
        b.append(it.next().fieldName(), 1);
    return b.obj();
}

bool Helpers::shardKeyIndexPatternLocked(StringData ns, const BSONObj& shardKeyPattern, BSONObj& indexPattern) {
    verify(Lock::isLocked());
    Collection* collection = currentCollection(ns);
    if (!collection)
        return false;
    const IndexDescriptor* descriptor = collection->getIndexCatalog()->findIndexByPrefix(shardKeyPattern, true);
    if (!descriptor)
        return false;
    // An owned copy, because the descriptor belongs to the catalog and callers use the pattern
    // after the lock is gone, as removeRangeUnlocked does.
    indexPattern = descriptor->keyPattern().getOwned();
    return true;
}

bool Helpers::shardKeyIndexPatternUnlocked(StringData ns, const BSONObj& shardKeyPattern, BSONObj& indexPattern) {
    // Opening the context supplies both things the locked form needs: the lock it verifies and the
    // current database it looks in.
    Client::ReadContext context(ns.toString());
    return shardKeyIndexPatternLocked(ns, shardKeyPattern, indexPattern);
}

Status Helpers::locationsInRange(const KeyRange& range,
                                 long long maxChunkSizeBytes,
                                 std::set<DiskLoc>* locs,
                                 long long* numDocs,
                                 long long* estChunkSizeBytes) {
    Client::ReadContext context(range.ns);
    Collection* collection = context.ctx().db()->getCollection(range.ns);
    if (!collection)
        return Status(ErrorCode::NamespaceNotFound, range.ns);
    // The index may have more fields than the range's pattern, as {a: 1, b: 1} does for {a: 1}.
    // Asking for a single-key index matters for the count below: a multikey index could return one
    // document several times.
    const IndexDescriptor* descriptor = collection->getIndexCatalog()->findIndexByPrefix(range.keyPattern, true);
    if (!descriptor)
        return Status(ErrorCode::IndexNotFound, range.keyPattern.toString());

    // The bounds are padded to the index's full set of fields and then stripped of names, since
    // the scan compares index keys. Padding with false on both sides, together with the
    // non-inclusive end of the scan, makes the range half-open: minKey is in, maxKey is out.
    const KeyPattern kp(descriptor->keyPattern());
    const BSONObj min = stripFieldNames(kp.padRangeBound(range.minKey, false));
    const BSONObj max = stripFieldNames(kp.padRangeBound(range.maxKey, false));
    std::unique_ptr<Runner> runner = InternalPlanner::indexScan(collection, descriptor, min, max, false);
    runner->setYieldPolicy(Runner::YIELD_AUTO);

    const long long records = collection->numRecords();
    long long avgDocSizeBytes = 0;
    long long maxLocations = kMaxRangeLocations;
    // Guards the division: an empty collection keeps an average of 0 and the fixed limit. The
    // inner test does the same for an average that rounds down to 0.
    if (records > 0) {
        avgDocSizeBytes = collection->dataSize() / records;
        // With a chunk size of 1000000 bytes and an average of 300, this gives 3333 * 130 / 100 =
        // 4332 documents, and the 4333rd marks the range as too large. The division by the average
        // comes first, so its remainder is lost.
        if (avgDocSizeBytes > 0)
            maxLocations = std::min(maxLocations, (maxChunkSizeBytes / avgDocSizeBytes) * kChunkSizeSlackPercent / 100);
    }

    long long n = 0;
    bool isLargeChunk = false;
    DiskLoc loc;
    // The scan goes on after the limit is passed and merely stops collecting locations, so that
    // the count and the estimate describe the scanned range beyond the limit too. The estimate is
    // count times average size, not a sum of real sizes: 5000 documents of average 300 report
    // 1500000.
    while (runner->getNext(nullptr, &loc) == Runner::RUNNER_ADVANCED) {
        if (!isLargeChunk)
            locs->insert(loc);
        if (++n > maxLocations)
            isLargeChunk = true;
    }
    *numDocs = n;
    *estChunkSizeBytes = n * avgDocSizeBytes;
    // Both outputs are already filled in here, but locs holds just part of the range and must not
    // be taken for the whole chunk.
    if (isLargeChunk)
        return Status(ErrorCode::InvalidLength, std::to_string(*estChunkSizeBytes));
    return Status::OK();
}

long long Helpers::removeRangeUnlocked(const KeyRange& range,
                                       bool maxInclusive,
                                       bool secondaryThrottle,
                                       RemoveSaver* saver,
                                       bool fromMigrate,
                                       bool onlyRemoveOrphanedDocs) {
    Timer rangeRemoveTimer;
    const std::string& ns = range.ns;

    // Only the pattern outlives this block, not a descriptor, which could be gone by the time the
    // lock is taken again. The block ends the read context before the first write context opens.
    BSONObj indexKeyPattern;
    {
        Client::ReadContext context(ns);
        if (!shardKeyIndexPatternLocked(ns, range.keyPattern, indexKeyPattern)) {
            warning() << "no index found to clean data over range of type " << range.keyPattern.toString() << " in "
                      << ns;
            return -1;
        }
    }

    const KeyPattern kp(indexKeyPattern);
    const BSONObj min = stripFieldNames(kp.padRangeBound(range.minKey, false));
    // maxInclusive must reach both this padding and the scan below. If the index has extra fields,
    // the padding decides whether keys equal to maxKey in the given fields fall inside the range.
    const BSONObj max = stripFieldNames(kp.padRangeBound(range.maxKey, maxInclusive));

    LOG(1) << "begin removal of " << min.toString() << " to " << max.toString() << " in " << ns
           << (secondaryThrottle ? " (waiting for secondaries)" : "");

    long long numDeleted = 0;
    long long millisWaitingForReplication = 0;
    while (true) {
        Timer throttleTimer;
        {
            // One write context per document lets other operations run between deletes. The breaks
            // inside this block leave the whole loop, and the context closes on the way out.
            Client::WriteContext context(ns);
            Collection* collection = context.ctx().db()->getCollection(ns);
            if (!collection)
                break;
            // Looked up by the exact pattern, not by prefix, so that every cycle scans the same
            // index the bounds were padded for.
            const IndexDescriptor* descriptor =
                collection->getIndexCatalog()->findIndexByKeyPattern(indexKeyPattern);
            if (!descriptor) {
                warning() << "index " << indexKeyPattern.toString() << " on " << ns
                          << " is gone; ending range removal";
                break;
            }

            BSONObj doc;
            DiskLoc loc;
            Runner::RunnerState state;
            {
                // A new scan starts at min in every cycle. The previous document has left the
                // index, so the first entry is the next one to remove. This works because each
                // pass either deletes its document or ends the loop; skipping a document would
                // find it again forever.
                std::unique_ptr<Runner> runner = InternalPlanner::indexScan(
                    collection, descriptor, min, max, maxInclusive, 1, InternalPlanner::IXSCAN_FETCH);
                runner->setYieldPolicy(Runner::YIELD_AUTO);
                state = runner->getNext(&doc, &loc);
                // The runner is destroyed at the end of this block, while doc is still needed for
                // the orphan check, the saver and the log entry, so it must own its bytes.
                doc = doc.getOwned();
            }
            if (state == Runner::RUNNER_EOF)
                break;
            if (state != Runner::RUNNER_ADVANCED) {
                warning() << "range removal on " << ns << " stopped: the index scan ended with "
                          << Runner::statestr(state);
                break;
            }

            if (onlyRemoveOrphanedDocs) {
                // Checked under the write lock, against the newest metadata:
                // a document of a chunk this shard owns or is receiving now
                // is no orphan, and the clean-up stops before it.
                verify(shardingFace().enabled());
                const CollectionShardingViewPtr metadata = shardingFace().getCollectionMetadata(ns);
                // Starts as false so that a collection without metadata counts as not orphaned and
                // the removal stops instead of deleting.
                bool isOrphan = false;
                if (metadata) {
                    const BSONObj key = KeyPattern(metadata->getKeyPattern()).extractKeyFromDoc(doc);
                    isOrphan = !metadata->keyBelongsToMe(key) && !metadata->keyIsPending(key);
                }
                if (!isOrphan) {
                    warning() << "aborting migration cleanup for chunk " << min.toString() << " to "
                              << max.toString() << " at document " << doc.toString() << ", collection " << ns
                              << " has changed ";
                    break;
                }
            }

            if (saver)
                saver->saveDocument(doc);
            // A document without _id is named whole, so that replicas can
            // find and remove it too.
            const BSONElement id = doc.getField("_id");
            // Normally the log entry carries just the _id: {_id: 7, a: 1} is logged as {_id: 7}.
            const BSONObj deletedId = id.eoo() ? doc.getOwned() : BSONObjBuilder().append(id).obj();
            // The log entry and the delete share one write lock, so no other writer can come
            // between them.
            logOp(WriteOpType::kDelete, ns.c_str(), deletedId, fromMigrate);
            collection->deleteDocument(loc, false, false, nullptr);
        }

        // Restarted after the write context closes, so the time spent deleting is left out of both
        // the replication wait and the pause computed below.
        throttleTimer.reset();
        // Without replication there is no secondary to wait for.
        if (secondaryThrottle && replicationFace().isReplicating()) {
            // Waits for this client's last logged operation, with the write context of this cycle
            // already closed. Running out of time only logs a warning and the removal continues; a
            // kill or shutdown leaves the function by exception, without a count.
            if (!waitForSecondary(cc().getLastOp()))
                warning() << "replication to secondaries for removeRange at least " << kRemoveRangeSecondaryWaitSeconds
                          << " seconds behind";
            millisWaitingForReplication += throttleTimer.millis();
        }
        ++numDeleted;
        // A killed operation and a shutdown stop the removal between two
        // deletes.
        killCurrentOp.checkForInterrupt();

        // If the caller still holds a lock, sleeping would not let anyone else in and would just
        // prolong the hold, so the pause is skipped.
        if (Lock::isLocked())
            continue;
        // The pause aims at twice the suggested yield, less the time already spent since the
        // reset. With a suggestion of 1000 micros, 500 spent leaves a sleep of 1500, while 2500
        // spent gives -500 and no sleep. The signed cast keeps that negative result from wrapping.
        const long long micros =
            2LL * Client::suggestedYieldMicros() - static_cast<long long>(throttleTimer.micros());
        if (micros > 0) {
            LOG(1) << "Helpers::removeRangeUnlocked going to sleep for " << micros << " micros";
            sleepmicros(micros);
        }
    }

    if (secondaryThrottle)
        log() << "Helpers::removeRangeUnlocked time spent waiting for replication: " << millisWaitingForReplication
              << "ms";
    LOG(1) << "end removal of " << min.toString() << " to " << max.toString() << " in " << ns << " (took "
           << rangeRemoveTimer.millis() << "ms)";
    return numDeleted;
}

namespace {
// Numbers the files of every saver in the process.
std::atomic<unsigned> removeSaverFileNumber{0};
}  // namespace

// Only computes the paths; nothing is created on disk until the first save. An empty a or b is
// left out of the path, and the verify refuses both empty, which would put the file directly in
// the data directory.
Helpers::RemoveSaver::RemoveSaver(const std::string& a, const std::string& b, const std::string& why)
    : _root(storageGlobalParams.dbpath) {
    if (!a.empty())
        _root /= pathEntry(a);
    if (!b.empty())
        _root /= pathEntry(b);
    verify(a.size() || b.size());
    // The process-wide number keeps two savers apart when their names and time text are the same.
    _file = _root / (pathEntry(why) + "." + terseCurrentTime(false) + "." +
                     std::to_string(removeSaverFileNumber.fetch_add(1)) + ".bson");
}

// Closes without syncing; a caller that needs the data to survive a crash calls flush before the
// saver goes away.
Helpers::RemoveSaver::~RemoveSaver() {
    if (_fd >= 0)
        platform::closeFile(_fd);
}

Status Helpers::RemoveSaver::saveDocument(const BSONObj& doc) {
    if (_fd < 0) {
        // Removed documents are the database's contents: the directories
        // made here and the file (made by openFile) are for the owner alone.
        std::error_code ec;
        const bool made = platform::createOwnerOnlyDirectories(_root.string()) == 0;
        // The file must be a plain entry of _root, whatever the names were.
        const bool inRoot = made && _file.lexically_normal().parent_path() == _root.lexically_normal() &&
                            !std::filesystem::is_symlink(_file, ec);
        // rc stays 0 when the path was refused, so the failure test below has to check inRoot as
        // well as rc.
        int rc = inRoot ? platform::openFile(_file.string(), platform::FileOpenMode::kWriteOnly, &_fd) : 0;
        // Writing starts at offset 0, so leftover bytes of an existing file would otherwise remain
        // behind the new documents.
        if (inRoot && rc == 0)
            rc = platform::truncateFile(_fd, 0);
        if (!inRoot || rc != 0) {
            if (_fd >= 0)
                platform::closeFile(_fd);
            // Back to -1, so the next call takes the creation path again and the destructor does
            // not close the descriptor twice.
            _fd = -1;
            const std::string message = "couldn't create file: " + _file.string() + " for remove saving";
            error() << message;
            return Status(ErrorCode::FileNotOpen, message);
        }
        _size = 0;
    }
    // Writes at an explicit offset: a document of 100 bytes goes to 0, the next one of 50 bytes to
    // 100, and _size ends at 150.
    const int rc = platform::writeAt(_fd, _size, doc.bytes(), static_cast<std::size_t>(doc.objsize()));
    if (rc != 0)
        return Status(ErrorCode::FileStreamFailed,
                      "couldn't save a document to " + _file.string() + ": " + errnoWithDescription(rc));
    // Advances only after a whole write. After a failed one the next document starts at the same
    // offset and overwrites the partial bytes.
    _size += static_cast<std::uint64_t>(doc.objsize());
    return Status::OK();
}

Status Helpers::RemoveSaver::flush() {
    if (_fd < 0)
        return Status::OK();
    int rc = platform::syncFile(_fd);
    // The directory is synced after the file, because a new file's name is kept in its directory
    // and syncing the data alone need not preserve it. If the first sync fails, its error is the
    // one reported.
    if (rc == 0)
        rc = platform::syncDirectory(_root.string());
    if (rc != 0)
        return Status(ErrorCode::FileStreamFailed, "couldn't flush " + _file.string() + ": " + errnoWithDescription(rc));
    return Status::OK();
}

}  // namespace telvo
