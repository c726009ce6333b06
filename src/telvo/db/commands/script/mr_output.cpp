// mr::State's scratch collections, final reduce and output (mr_state.h).
#include <functional>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/commands/script/mr_state.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/util/progress_meter.h"

namespace telvo::mr {

namespace {

// Expects _reduceAndFinalize to have run, which leaves the bare value and not a list under each
// key. An _mrMap of {a: 3} then gives [{_id: "a", value: 3}].
constexpr const char* kMrInlineJsResults =
    "var map = _mrMap;var result = [];for (key in map) {  result.push({_id: key, value: map[key]});}return result;";

// Cuts at the first dot, so "db.tmp.x" gives "db". The callers put that name in front of ".$cmd"
// and ".system.indexes", so a namespace without a dot stops here with 16886.
std::string databaseOfScratch(const std::string& ns) {
    const std::size_t dot = ns.find('.');
    massert(16886, "nsToCollectionSubstring: no .", dot != std::string::npos);
    return ns.substr(0, dot);
}

// Creates ns with options unless it exists and logs the creation as the
// command {create: <collection part>, <options>}.
void createScratchCollection(const std::string& ns, const BSONObj& options) {
    // The context lives until the function returns, so the existence check, the creation and its
    // log entry all happen inside it.
    Client::WriteContext ctx(ns);
    if (ctx.ctx().db()->getCollection(ns))
        return;
    std::string errmsg;
    uassert(ErrorCode::InternalError, "mr could not create " + ns + ": " + errmsg,
            createCollectionWithOptions(ns, options, errmsg, false));
    const std::string db = databaseOfScratch(ns);
    BSONObjBuilder logged;
    // The extra 1 skips the dot: for "db.tmp.x" the logged command names "tmp.x".
    logged.append("create", ns.substr(db.size() + 1));
    logged.appendElements(options);
    logOp(WriteOpType::kCommand, (db + ".$cmd").c_str(), logged.obj());
}

// Creates the index spec on the collection ns (which must exist) and logs
// it as an insert into "<db>.system.indexes".
Status createScratchIndex(const std::string& ns, const BSONObj& spec) {
    // A missing collection or a refused index comes back as a Status and does not throw, which
    // leaves the caller to decide whether the run can go on. The log entry is written only for an
    // index that was created.
    Client::WriteContext ctx(ns);
    Collection* const collection = ctx.ctx().db()->getCollection(ns);
    if (!collection)
        return Status(ErrorCode::NamespaceNotFound, ns + " does not exist");
    const Status created = collection->getIndexCatalog()->createIndex(spec, false, false);
    if (created.isOK())
        logOp(WriteOpType::kInsert, (databaseOfScratch(ns) + ".system.indexes").c_str(), spec);
    return created;
}

// The false leaves the field names out of the comparison, so a null key named "" and a null key
// named "0" fall into one group.
bool sameKey(const BSONObj& left, const BSONObj& right) {
    return left.firstElement().woCompare(right.firstElement(), false) == 0;
}

}  // namespace

// Must run before the first write to either scratch collection, because insert and _insertToInc
// raise an error when their collection does not exist. An inline run has no scratch collections
// and returns at once.
void State::prepTempCollection() {
    if (!_onDisk)
        return;
    // createScratchCollection returns early when the collection exists, so without this drop old
    // documents under the same name would be mixed into the results.
    dropTempCollections();
    if (_useIncremental) {
        createScratchCollection(_config.incLong,
                                BSONObjBuilder().appendBool("autoIndexId", false).appendBool("temp", true).obj());
        // The final reduce depends on this index: it verifies that the index exists, then hints it
        // to read the tuples in key order. A failure to build it therefore ends the run with
        // 17305.
        BSONObjBuilder index;
        index.append("key", BSONObjBuilder().append("0", 1).obj());
        index.append("ns", _config.incLong);
        index.append("name", "_temp_0");
        const Status created = createScratchIndex(_config.incLong, index.obj());
        uassert(17305,
                "createIndex failed for mr incLong ns: " + _config.incLong +
                    " err: " + std::to_string(static_cast<int>(created.code())),
                created.isOK());
    }

    // The temporary collection may later be renamed over the output, which is dropped first, so it
    // needs the output's indexes from the start. The specs are copied into documents of their own
    // here and used after the output's context has closed.
    std::vector<BSONObj> indexesToCopy;
    {
        Client::WriteContext ctx(_config.outputOptions.finalNamespace);
        if (Collection* const output = ctx.ctx().db()->getCollection(_config.outputOptions.finalNamespace)) {
            IndexCatalog::IndexIterator indexes = output->getIndexCatalog()->getIndexIterator(true);
            while (indexes.more()) {
                const BSONObj& info = indexes.next()->infoObj();
                BSONObjBuilder copy;
                copy.append("ns", _config.tempNamespace);
                for (BSONObjIterator fields(info); fields.hasMore();) {
                    const BSONElement field = fields.next();
                    const StringData name = field.fieldName();
                    // The copied spec already has its "ns" set to the temporary namespace, and the
                    // old spec's "_id" belongs to the old index entry. The remaining fields, such
                    // as the key and name, carry over unchanged.
                    if (name != "_id" && name != "ns")
                        copy.append(field);
                }
                indexesToCopy.push_back(copy.obj());
            }
        }
    }

    createScratchCollection(_config.tempNamespace, BSONObjBuilder().appendBool("temp", true).obj());
    for (const BSONObj& index : indexesToCopy)
        (void)createScratchIndex(_config.tempNamespace, index);
}

// Called both before the scratch collections are created and from the destructor. incLong is
// dropped under the same condition that governs its creation.
void State::dropTempCollections() {
    _db.dropCollection(_config.tempNamespace);
    if (_useIncremental)
        _db.dropCollection(_config.incLong);
}

void State::insert(const std::string& ns, const BSONObj& doc) {
    verify(_onDisk);
    Client::WriteContext ctx(ns);
    Collection* const collection = ctx.ctx().db()->getCollection(ns);
    uassert(13630, "attempted to insert into nonexistent collection during a mr operation. collection expected: " + ns,
            collection);
    BSONObjBuilder stored;
    // A document without an _id gets a generated one, placed ahead of its own fields. Results made
    // by the reducer already carry their key as _id and pass through unchanged.
    if (doc.getField("_id").eoo())
        stored.appendOID("_id", nullptr, true);
    stored.appendElements(doc);
    // The same finished document is inserted and logged, so a generated _id is identical in both
    // places.
    const BSONObj storedDoc = stored.obj();
    // A refused insert would leave a result out of the output: the run
    // fails instead, and nothing is logged for a write that did not happen.
    const StatusWith<DiskLoc> inserted = collection->insertDocument(storedDoc, true);
    uassert(inserted.getStatus().code(), "mr insert into " + ns + " failed: " + inserted.getStatus().reason(),
            inserted.isOK());
    logInsert(collection, inserted.getValue(), ns.c_str(), storedDoc);
    getDur().commitIfNeeded();
}

// An empty list is a normal argument: the grouping loop below passes one before its first tuple,
// and again at the end when the collection held nothing.
void State::finalReduce(const BSONList& tuples) {
    if (!_onDisk || tuples.empty())
        return;
    insert(_config.tempNamespace, _config.reducer->finalReduce(tuples, _config.finalizer.get()));
}

// Takes one of three routes. JS mode reduces inside the script, an inline run reduces what is in
// _temp, and otherwise the tuples are read back from incLong and reduced group by group into the
// temporary collection.
void State::finalReduce(CurOp* op, ProgressMeter& progress) {
    if (_jsMode) {
        if (_onDisk) {
            // The script calls _nativeToTemp by name for each key, so the function has to be in
            // the scope before the script runs. It receives this state as its data pointer.
            _scope->injectNative("_nativeToTemp", nativeToTemp, this);
            runScript(_reduceAndFinalizeAndInsert);
        } else {
            // The results stay in the script's _mrMap, where appendResults picks them up.
            runScript(_reduceAndFinalize);
        }
        return;
    }
    if (!_onDisk) {
        // The last in-memory reduce may leave one key two tuples: the reduced
        // key of undefined emits is named "0" and joins the null key's list.
        // That list is reduced once more, as a collection output's final
        // reduce reduces every key's tuples, so that each key answers once.
        for (auto& [key, tuples] : *_temp) {
            if (tuples.size() < 2)
                continue;
            // The old tuples are taken off _size and the reduced one is added back, because
            // appendResults checks _size against the inline limit and sizes its buffer from it.
            for (const BSONObj& tuple : tuples)
                _size -= tuple.objsize() + kTupleOverheadBytes;
            BSONObj reduced = _config.reducer->reduce(tuples);
            tuples.assign(1, std::move(reduced));
            _size += tuples[0].objsize() + kTupleOverheadBytes;
        }
        // Each tuple is replaced by its finalized {_id, value} document. That still has the key
        // first and the value second, so appendResults can treat it as a tuple. _size is then
        // recounted without the per-tuple overhead.
        if (_config.finalizer) {
            int size = 0;
            for (auto& [key, tuples] : *_temp) {
                verify(tuples.size() == 1);
                tuples[0] = _config.finalizer->finalize(resultOfTuple(tuples[0]));
                size += tuples[0].objsize();
            }
            _size = size;
        }
        return;
    }

    // Only incLong is read from here on, so tuples still in memory would be missing from the
    // output. They must have been dumped before this call.
    verify(_temp->empty());
    {
        Client::WriteContext ctx(_config.incLong);
        Collection* const inc = ctx.ctx().db()->getCollection(_config.incLong);
        verify(inc && inc->getIndexCatalog()->findIndexByKeyPattern(BSONObjBuilder().append("0", 1).obj(), true));
    }
    // The total is the number of tuples in incLong, matching the one hit per tuple in the loop.
    // The caller's progress has to be the operation's own meter, which the verify below checks.
    ProgressMeter& meter = op->setMessage("m/r: (3/3) final reduce to collection", "M/R: (3/3) Final Reduce Progress",
                                          ownCount(_config.incLong, BSONObj(), DBClientBase::kQueryOptionSlaveOk));
    verify(&meter == &progress);
    const ProgressMeterFinisher finish(meter);

    // The tuples come back in key order through the {"0": 1} index; each
    // key's group is reduced and written while no lock is held.
    const BSONObj byKey = BSONObjBuilder().append("0", 1).obj();
    std::unique_ptr<DBClientCursor> cursor = _db.query(_config.incLong, Query(BSONObj()).sort(byKey).hint(byKey));
    uassert(ErrorCode::OperationIncomplete, "mr could not read " + _config.incLong, cursor != nullptr);
    BSONList group;
    // A group is written when the key changes. For (a,1), (a,2), (b,5) the first tuple triggers a
    // call with an empty group, (a,2) joins (a,1), and (b,5) sends both to finalReduce and starts
    // a new group.
    while (cursor->more()) {
        const BSONObj tuple = cursor->nextSafe().getOwned();
        meter.hit();
        if (!group.empty() && sameKey(group.back(), tuple)) {
            group.push_back(tuple);
            // A key with very many tuples stays on this path for a long time, so an interrupt is
            // looked for at every hundredth hit. At a change of key it is looked for each time.
            if (meter.hits() % 100 == 0)
                killCurrentOp.checkForInterrupt();
            continue;
        }
        finalReduce(group);
        group.clear();
        group.push_back(tuple);
        killCurrentOp.checkForInterrupt();
    }
    // The last group has no following key to trigger its write.
    finalReduce(group);
}

long long State::postProcessCollection(CurOp* op, ProgressMeter& progress) {
    if (_config.outputOptions.outType == Config::INMEMORY)
        return numInMemKeys();
    // The non-atomic form takes its locks step by step, so other operations may see a partly
    // updated output. The atomic form holds the global write lock from here until the output is
    // complete.
    if (_config.outputOptions.outNonAtomic)
        return postProcessCollectionNonAtomic(op, progress);
    const Lock::GlobalWrite lock;
    return postProcessCollectionNonAtomic(op, progress);
}

long long State::postProcessCollectionNonAtomic(CurOp* op, ProgressMeter& progress) {
    (void)progress;
    const Config::OutputOptions& out = _config.outputOptions;
    // The results were written straight to their final place, so there is nothing to move and only
    // the count is needed.
    if (out.finalNamespace == _config.tempNamespace)
        return static_cast<long long>(ownCount(out.finalNamespace));

    // With an empty output there is nothing to merge or reduce with, so those two types can also
    // use the rename. The lock spans the drop and the rename, so nobody sees the output missing in
    // between.
    if (out.outType == Config::REPLACE || ownCount(out.finalNamespace) == 0) {
        const Lock::GlobalWrite lock;
        _db.dropCollection(out.finalNamespace);
        BSONObjBuilder rename;
        rename.append("renameCollection", _config.tempNamespace);
        rename.append("to", out.finalNamespace);
        rename.appendBool("stayTemp", _config.shardedFirstPass);
        BSONObj info;
        uassert(10076, "rename failed: " + info.toString(), _db.runCommand("admin", rename.obj(), info));
        _db.dropCollection(_config.tempNamespace);
    } else if (out.outType == Config::MERGE) {
        // The new document wins: {_id: 1, value: 5} replaces an existing {_id: 1, value: 2}. The
        // lock is taken for each document and released before the next one is fetched.
        forEachTempDocument(op, "m/r: merge post processing", "M/R Merge Post Processing Progress",
                            [&](const BSONObj& doc) {
                                const Lock::DBWrite lock(out.finalNamespace);
                                const Client::Context ctx(out.finalNamespace);
                                Helpers::upsert(out.finalNamespace, doc);
                                getDur().commitIfNeeded();
                            });
        _db.dropCollection(_config.tempNamespace);
    } else if (out.outType == Config::REDUCE) {
        forEachTempDocument(
            op, "m/r: reduce post processing", "M/R Reduce Post Processing Progress", [&](const BSONObj& doc) {
                // One lock covers the lookup and the upsert, so the existing value cannot change
                // between being read and being replaced.
                const Lock::GlobalWrite lock;
                const Client::Context ctx(out.finalNamespace);
                BSONObj existing;
                // Both documents have the key first and the value second, so they serve as tuples.
                // With a summing reduce and no finalizer, a new value of 5 and an existing 2 are
                // stored as 7. A key the output lacks is stored as it is.
                if (Helpers::findOne(out.finalNamespace, doc.getField("_id").wrapInObject(), existing, true))
                    Helpers::upsert(out.finalNamespace,
                                    _config.reducer->finalReduce({doc, existing.getOwned()}, _config.finalizer.get()));
                else
                    Helpers::upsert(out.finalNamespace, doc);
                getDur().commitIfNeeded();
            });
    }
    return static_cast<long long>(ownCount(out.finalNamespace));
}

// Holds no lock of its own while reading, so write has to take the locks it needs. Each document
// is owned before it is passed on, and the meter counts it only once write has returned.
void State::forEachTempDocument(CurOp* op, const char* message, const char* progressTitle,
                                const std::function<void(const BSONObj&)>& write) {
    ProgressMeter& meter = op->setMessage(message, progressTitle, ownCount(_config.tempNamespace));
    const ProgressMeterFinisher finish(meter);
    std::unique_ptr<DBClientCursor> cursor = _db.query(_config.tempNamespace, Query(BSONObj()));
    uassert(ErrorCode::OperationIncomplete, "mr could not read " + _config.tempNamespace, cursor != nullptr);
    while (cursor->more()) {
        write(cursor->nextSafe().getOwned());
        meter.hit();
    }
}

void State::appendResults(BSONObjBuilder& result) {
    const Config::OutputOptions& out = _config.outputOptions;
    if (out.outType != Config::INMEMORY) {
        // Without an output database the answer is the bare collection name, as in result: "out".
        // With one it is a document such as {db: "other", collection: "out"}.
        if (out.outDB.empty()) {
            if (!out.collectionName.empty())
                result.append("result", out.collectionName);
        } else {
            BSONObjBuilder where(result.subobjStart("result"));
            where.append("db", out.outDB);
            if (!out.collectionName.empty())
                where.append("collection", out.collectionName);
            where.done();
        }
        if (_config.splitInfo > 0) {
            BSONObjBuilder split;
            split.append("splitVector", out.finalNamespace);
            split.append("keyPattern", BSONObjBuilder().append("_id", 1).obj());
            split.append("maxChunkSizeBytes", _config.splitInfo);
            BSONObj info;
            uassert(15921, "splitVector failed: " + info.toString(), _db.runCommand("admin", split.obj(), info));
            if (info.hasFieldNamed("splitKeys"))
                result.append(info.getField("splitKeys"));
        }
        return;
    }
    // In JS mode _temp holds no results. The script builds the array, and it is copied out of the
    // scope's "__returnValue".
    if (_jsMode) {
        const ScriptingFunction getResult = _scope->createFunction(kMrInlineJsResults);
        _scope->invoke(getResult, nullptr, nullptr, 0, false);
        _scope->append(result, "results", "__returnValue");
        return;
    }
    uassert(13604, "too much data for in memory map/reduce", _size < kMaxInlineResultBytes);
    // The buffer starts a fifth larger than the tuples, 1200 bytes for a _size of 1000, since the
    // names _id and value are longer than "0" and "1".
    BSONArrayBuilder results(static_cast<int>(_size * 1.2));
    for (const auto& [key, tuples] : *_temp) {
        // finalReduce has brought each key down to one tuple by now. A longer list would mean that
        // it had not run.
        verify(tuples.size() == 1);
        results.append(resultOfTuple(tuples[0]));
    }
    result.appendArray("results", results.arr());
}

}  // namespace telvo::mr
