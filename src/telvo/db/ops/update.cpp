#include "telvo/db/ops/update.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_ref_set.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/matcher/match_details.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/ops/update_driver.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/db/ops/update_validation.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/same_bytes.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

using LocationSet = std::unordered_set<DiskLoc, DiskLoc::Hasher>;

Collection* collectionToUpdate(StringData ns) {
    Database* db = cc().getContext()->db();
    return db ? db->getCollection(ns) : nullptr;
}

void checkNamespace(const UpdateRequest& request) {
    const StringData ns = request.nsString.ns();
    uassert(10155, "cannot update reserved $ collection", ns.find('$') == StringData::npos);
    if (ns.find(".system.") != StringData::npos) {
        uassert(10156,
                "cannot update system collection: " + ns.toString() + " q: " +
                    documentTextForNamespace(ns, request.query) + " u: " +
                    documentTextForNamespace(ns, request.updates),
                isLegalClientSystemNamespace(ns, true));
    }
}

// The indexed paths a run must respect: the lifecycle's when there is one,
// else the collection's own, so that no in-place write ever skips the
// maintenance of an index.
const IndexedPathSet* indexedPathsFor(UpdateLifecycle* lifecycle, Collection* collection) {
    if (lifecycle)
        return lifecycle->getIndexKeys();
    return collection ? &collection->infoCache()->indexKeys() : nullptr;
}

bool isIsolated(const CanonicalQuery* canonicalQuery, const BSONObj& query) {
    if (canonicalQuery && hasNodeOfType(canonicalQuery->root(), MatchExpression::ATOMIC))
        return true;
    BSONObjIterator it(query);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        const StringData name = e.fieldNameSlice();
        if ((name == "$isolated" || name == "$atomic") && e.trueValue())
            return true;
    }
    return false;
}

// After a yield: the collection must be the one seen before, still valid,
// and the driver gets its indexed paths again. *collection becomes the
// current collection.
Status recoverFromYield(UpdateLifecycle* lifecycle,
                        UpdateDriver* driver,
                        Collection** collection,
                        StringData ns) {
    Collection* const current = collectionToUpdate(ns);
    if (*collection && *collection != current) {
        // A different object means the one seen before was destroyed with
        // its collection: it is reported as not valid without reading it.
        return Status(ErrorCode::IllegalOperation,
                      std::string("Collection changed during the Update: ok?") + " old: 0" + " new:" +
                          (current && current->ok() ? "1" : "0"));
    }
    if (!current) {
        return Status(ErrorCode::IllegalOperation,
                      "Update aborted due to invalid state transitions after yield -- collection pointer NULL.");
    }
    if (!current->ok()) {
        return Status(ErrorCode::IllegalOperation,
                      "Update aborted due to invalid state transitions after yield -- collection not ok().");
    }
    if (!current->getIndexCatalog()->ok()) {
        return Status(ErrorCode::IllegalOperation,
                      "Update aborted due to invalid state transitions after yield -- IndexCatalog not ok().");
    }
    *collection = current;
    if (lifecycle) {
        lifecycle->setCollection(current);
        if (!lifecycle->canContinue()) {
            return Status(ErrorCode::IllegalOperation, "Update aborted due to invalid state transitions after yield.",
                          17270);
        }
    }
    driver->setIndexedFields(indexedPathsFor(lifecycle, current));
    return Status::OK();
}

std::string updateQueryCanonicalizeFailure(const UpdateRequest& request, const Status& status) {
    return "could not canonicalize query " + documentTextForNamespace(request.nsString.ns(), request.query) + "; " +
        causedBy(status);
}

UpdateResult insertUpsert(const UpdateRequest& request,
                          OpDebug* opDebug,
                          UpdateDriver* driver,
                          const CanonicalQuery* canonicalQuery,
                          Collection* collection) {
    opDebug->upsert = true;
    driver->setLogOp(false);
    driver->setContext(UpdateContext::INSERT_CONTEXT);
    MutableDocument& doc = driver->getDocument();
    doc.reset();

    BSONObj original;
    if (canonicalQuery) {
        uassertStatusOK(driver->seedDocumentFromQuery(canonicalQuery, doc));
        if (driver->isDocReplacement()) {
            original = request.query;
        } else {
            opDebug->fastmodinsert = true;
            original = doc.getObject();
        }
    } else {
        fassert(17354, CanonicalQuery::isSimpleIdQuery(request.query));
        const BSONElement idElt = request.query.getField("_id");
        original = idElt.wrapInObject();
        fassertStatusOK(17352, doc.root().appendElement(idElt));
    }

    FieldRefSet updatedFields;
    const Status status = driver->update(StringData(), &doc, nullptr, &updatedFields);
    uassert(16836, errorTextForNamespace(request.nsString.ns(), status.reason()), status.isOK());

    uassertStatusOK(ensureIdFirst(doc));
    if (!request.fromReplication && !request.fromMigration) {
        const std::vector<FieldRef*>* immutable =
            request.lifecycle ? request.lifecycle->getImmutableFields() : nullptr;
        uassertStatusOK(validateUpdatedDocument(original, updatedFields, doc, immutable, driver->modOptions()));
    }

    const StringData ns = request.nsString.ns();
    if (!collection) {
        Database* db = cc().getContext()->db();
        collection = db->getCollection(ns);
        if (!collection)
            collection = db->createCollection(ns);
    }
    const BSONObj newObj = doc.getObject();
    const StatusWith<DiskLoc> inserted = collection->insertDocument(newObj, !request.god);
    uassertStatusOK(inserted.getStatus());
    if (request.callLogOp)
        logInsert(collection, inserted.getValue(), ns.toString().c_str(), newObj, request.fromMigration, &newObj);

    opDebug->nupdated = 1;
    UpdateResult result(false, !driver->isDocReplacement(), 1, 1, newObj);
    result.location = inserted.getValue();
    return result;
}

}  // namespace

std::string UpdateRequest::toString() const {
    const StringData ns = nsString.ns();
    StringBuilder s;
    s << " query: " << documentTextForNamespace(ns, query) << " updated: " << documentTextForNamespace(ns, updates)
      << " god: " << god << " upsert: " << upsert << " multi: " << multi << " callLogOp: " << callLogOp
      << " fromMigration: " << fromMigration << " fromReplications: " << fromReplication;
    return s.str();
}

UpdateResult::UpdateResult(bool existing_,
                           bool modifiers_,
                           long long numDocsModified_,
                           long long numMatched_,
                           const BSONObj& upsertedDocument)
    : existing(existing_), modifiers(modifiers_), numDocsModified(numDocsModified_), numMatched(numMatched_) {
    if (!existing && numMatched == 1) {
        const BSONElement id = upsertedDocument.getField("_id");
        if (!id.eoo()) {
            BSONObjBuilder b;
            b.appendAs(id, "upserted");
            upserted = b.obj();
        }
    }
    LOG(4) << "UpdateResult -- " << toString();
}

std::string UpdateResult::toString() const {
    StringBuilder s;
    s << " upserted: " << upserted.toString() << " modifiers: " << modifiers << " existing: " << existing
      << " numDocsModified: " << numDocsModified << " numMatched: " << numMatched;
    return s.str();
}

namespace {

UpdateDriver::Options driverOptionsFor(const UpdateRequest& request) {
    // Storage checks are lifted only for writes that copy documents already
    // checked elsewhere (replication, migration) and for internal writes;
    // never by the name of the database.
    UpdateDriver::Options opts;
    opts.multi = request.multi;
    opts.upsert = request.upsert;
    opts.logOp = request.callLogOp;
    opts.modOptions.fromReplication = request.fromReplication;
    opts.modOptions.enforceOkForStorage = !(request.fromReplication || request.fromMigration || request.god);
    return opts;
}

void parseUpdates(const UpdateRequest& request, UpdateDriver* driver) {
    const Status parsed = driver->parse(request.updates);
    uassert(16840, errorTextForNamespace(request.nsString.ns(), parsed.reason()), parsed.isOK());
}

std::unique_ptr<CanonicalQuery> canonicalQueryFor(const UpdateRequest& request) {
    std::unique_ptr<CanonicalQuery> canonicalQuery;
    const Status canonicalized =
        CanonicalQuery::canonicalize(request.nsString.ns().toString(), request.query, &canonicalQuery);
    uassert(17242, updateQueryCanonicalizeFailure(request, canonicalized), canonicalized.isOK());
    return canonicalQuery;
}

// The selection of the oplog entry of the changed document newObj, which is
// {_id: <newObj's _id>} (UpdateDriver::makeOplogEntryQuery). A query that
// holds those very bytes, as an update by _id that names the _id as it is
// stored does, serves as the selection: the entry is the same, and no
// document is built for every statement of a batch.
BSONObj oplogEntryQueryFor(const UpdateDriver& driver, const BSONObj& newObj, const UpdateRequest& request,
                           const std::string& nsText) {
    const BSONElement id = newObj.firstElement();
    const BSONObj& query = request.query;
    const BSONElement queried = query.firstElement();
    const bool queryIsSelection = CanonicalQuery::isIdEqualityAlone(query) && queried.size() == id.size() &&
        std::memcmp(queried.rawdata(), id.rawdata(), static_cast<std::size_t>(id.size())) == 0;
    return queryIsSelection ? query : driver.makeOplogEntryQuery(newObj, request.multi, nsText);
}

// A statement that changes at most the one document of a plain _id
// equality finds it through the _id index without a canonical query, as
// the update road does for a query it has not canonicalized: that query
// always canonicalizes, names no array position for the driver and seeds
// no upsert, so both roads run the same checks and writes. The query is
// such an equality when it is isIdEqualityAlone's and isSimpleIdQuery's,
// which for a query of its one _id element is what
// isIdEqualityToSimpleValue answers in one look at that element.
bool findsByIdAlone(const UpdateRequest& request, const UpdateDriver& driver) {
    return !request.upsert && !driver.needMatchDetails() &&
        CanonicalQuery::isIdEqualityToSimpleValue(request.query);
}

// A parse depends on the update document's bytes, on multi (which refuses a
// replacement) and on the modifier options; nothing else.
bool parsesAlike(const UpdateDriver& driver, const BSONObj& parsedUpdates, const UpdateRequest& request,
                 const UpdateDriver::Options& opts) {
    return driver.multi() == opts.multi &&
        driver.modOptions().fromReplication == opts.modOptions.fromReplication &&
        driver.modOptions().enforceOkForStorage == opts.modOptions.enforceOkForStorage &&
        parsedUpdates.binaryEqual(request.updates);
}

// update(request, opDebug, driver, canonicalQuery), where queryShape is what is
// known of request.query's shape when canonicalQuery is null, and
// kNotSimple when it is not.
// checkedNamespace, when given, names a namespace checkNamespace passes
// without the system collections' check, or is empty; the run checks its
// own namespace unless it is that one, and leaves it there when it is such
// a namespace.
UpdateResult updateOnDriver(const UpdateRequest& request,
                            OpDebug* opDebug,
                            UpdateDriver* driver,
                            CanonicalQuery* canonicalQueryIn,
                            UpdateIdQuery queryShape,
                            std::string* checkedNamespace = nullptr);

}  // namespace

UpdateDriverCache::UpdateDriverCache() = default;
UpdateDriverCache::~UpdateDriverCache() = default;

UpdateResult update(const UpdateRequest& request, OpDebug* opDebug) {
    UpdateDriver driver(driverOptionsFor(request));
    parseUpdates(request, &driver);
    return update(request, opDebug, &driver, canonicalQueryFor(request).release());
}

UpdateResult update(const UpdateRequest& request, OpDebug* opDebug, UpdateDriverCache* drivers) {
    const UpdateDriver::Options opts = driverOptionsFor(request);
    // The driver leaves the cache for the run, so that a run that throws
    // leaves nothing behind for the next statement.
    std::unique_ptr<UpdateDriver> driver = std::move(drivers->_driver);
    if (driver && parsesAlike(*driver, drivers->_parsedUpdates, request, opts)) {
        // What an earlier run may have changed: an upsert's insert turns
        // logging off and the insert context on.
        driver->setUpsert(opts.upsert);
        driver->setLogOp(opts.logOp);
        driver->setContext(UpdateContext::UPDATE_CONTEXT);
    } else {
        driver = std::make_unique<UpdateDriver>(opts);
        drivers->_parsedUpdates = BSONObj();
        parseUpdates(request, driver.get());
        drivers->_parsedUpdates = request.updates;
    }
    const bool byIdAlone = findsByIdAlone(request, *driver);
    CanonicalQuery* const canonicalQuery = byIdAlone ? nullptr : canonicalQueryFor(request).release();
    // A query isIdEqualityToSimpleValue passes is isSimpleIdQuery's and
    // isIdEqualityAlone's.
    const UpdateIdQuery queryShape = byIdAlone ? UpdateIdQuery::kIdEqualityAlone : UpdateIdQuery::kNotSimple;
    UpdateResult result =
        updateOnDriver(request, opDebug, driver.get(), canonicalQuery, queryShape, &drivers->_checkedNamespace);
    drivers->_driver = std::move(driver);
    return result;
}

UpdateResult update(const UpdateRequest& request,
                    OpDebug* opDebug,
                    UpdateDriver* driver,
                    CanonicalQuery* canonicalQuery) {
    const bool simpleIdQuery = !canonicalQuery && CanonicalQuery::isSimpleIdQuery(request.query);
    return updateOnDriver(request, opDebug, driver, canonicalQuery,
                          simpleIdQuery ? UpdateIdQuery::kSimple : UpdateIdQuery::kNotSimple);
}

namespace {

// The change of the stored document oldObj by the driver's mutable document,
// checked: true when it is made in place, with the driver's damages from
// *damageSource; false when the document is to be written whole. The log
// entry goes to *logObj when it is asked for.
bool updateOnDocument(const UpdateRequest& request,
                      UpdateDriver* driver,
                      CanonicalQuery*& canonicalQuery,
                      std::unique_ptr<CanonicalQuery>& lateQuery,
                      const std::string& nsText,
                      const BSONObj& oldObj,
                      BSONObj* logObj,
                      const char** damageSource) {
    MutableDocument& doc = driver->getDocument();
    doc.reset(oldObj, MutableDocument::kInPlaceOn);

    std::string matchedField;
    if (driver->needMatchDetails()) {
        if (!canonicalQuery) {
            const Status status = CanonicalQuery::canonicalize(nsText, request.query, &lateQuery);
            uassert(17353, updateQueryCanonicalizeFailure(request, status), status.isOK());
            canonicalQuery = lateQuery.get();
        }
        MatchDetails matchDetails;
        matchDetails.requestElemMatchKey();
        verify(canonicalQuery->root()->matchesBSON(oldObj, &matchDetails));
        if (matchDetails.hasElemMatchKey())
            matchedField = matchDetails.elemMatchKey();
    }

    FieldRefSet updatedFields;
    const Status applied = driver->update(matchedField, &doc, logObj, &updatedFields);
    uassert(16837, errorTextForNamespace(request.nsString.ns(), applied.reason()), applied.isOK());

    uassertStatusOK(ensureIdFirst(doc));

    DamageVector& damages = driver->takenDamages();
    const bool inPlace = doc.takeDamages(&damages, damageSource);

    if ((!inPlace || !damages.empty()) && !request.fromReplication && !request.fromMigration) {
        UpdateLifecycle* const lifecycle = request.lifecycle;
        const std::vector<FieldRef*>* immutable = lifecycle ? lifecycle->getImmutableFields() : nullptr;
        uassertStatusOK(validateUpdatedDocument(oldObj, updatedFields, doc, immutable, driver->modOptions()));
    }
    return inPlace;
}

// Whether validateUpdatedDocument passes every change of the driver's
// in-place field alone, the document's _id first and kept, as
// UpdateDriver::incrementInPlace makes it: a number under a name with no '$'
// and no '.', not the _id, and no immutable field under it. Without the
// storage checks every immutable field is compared, and one the document
// lacks fails; then none may be named.
bool inPlaceChangeIsValid(const UpdateRequest& request, const UpdateDriver& driver) {
    const StringData field = driver.inPlaceField();
    if (field.empty())
        return false;
    if (request.fromReplication || request.fromMigration || !request.lifecycle)
        return true;
    const std::vector<FieldRef*>* immutable = request.lifecycle->getImmutableFields();
    if (!immutable || immutable->empty())
        return true;
    if (!driver.modOptions().enforceOkForStorage)
        return false;
    for (const FieldRef* path : *immutable) {
        if (!path || path->numParts() == 0 || path->getPart(0) == field)
            return false;
    }
    return true;
}

// Checks the request's namespace unless it is the one checkedNamespace
// holds, which then remembers it (a system namespace is checked each time).
void checkNamespaceOnce(const UpdateRequest& request, std::string* checkedNamespace) {
    const StringData ns = request.nsString.ns();
    if (!checkedNamespace || checkedNamespace->size() != ns.size() ||
        !sameBytes(checkedNamespace->data(), ns.rawData(), ns.size())) {
        checkNamespace(request);
        if (checkedNamespace) {
            if (ns.find(".system.") == StringData::npos)
                checkedNamespace->assign(ns.rawData(), ns.size());
            else
                checkedNamespace->clear();
        }
    }
}

// The runner over the documents the update selects; canonicalQuery gets the
// query it runs, null when none could be made.
std::unique_ptr<Runner> runnerForUpdate(const UpdateRequest& request, Collection* collection,
                                        std::unique_ptr<CanonicalQuery>& ownedQuery, UpdateIdQuery queryShape,
                                        CanonicalQuery** canonicalQuery) {
    const StringData ns = request.nsString.ns();
    Runner* rawRunner = nullptr;
    *canonicalQuery = ownedQuery.get();
    const Status got = ownedQuery
        ? getRunner(collection, ownedQuery.release(), &rawRunner)
        : getRunnerForUpdate(collection, request.nsString.text(), request.query, queryShape, &rawRunner,
                             canonicalQuery);
    if (!got.isOK())
        *canonicalQuery = nullptr;
    uassert(17243,
            "could not get runner " + documentTextForNamespace(ns, request.query) + "; " + causedBy(got),
            got.isOK());
    return std::unique_ptr<Runner>(rawRunner);
}

// What an update run shares between the documents it changes.
struct UpdateRun {
    const UpdateRequest& request;
    OpDebug* opDebug;
    UpdateDriver* driver;
    // The caller's, which a positional update may set late.
    CanonicalQuery*& canonicalQuery;
    std::unique_ptr<CanonicalQuery>& ownedQuery;
    Collection* collection;
    Runner* runner;
    // Every location this run wrote: a document whose change put it further
    // along the scan, by moving its record or by changing the scanned index
    // key, is met again and must not be changed twice.
    LocationSet* writtenLocations;
    DiskLoc lastLocation;
};

// Changes, writes and reports one selected document.
void updateOneDocument(UpdateRun& run, const BSONObj& oldObj, const DiskLoc& loc) {
    const UpdateRequest& request = run.request;
    UpdateDriver* const driver = run.driver;
    OpDebug* const opDebug = run.opDebug;
    Collection* const collection = run.collection;
    const std::string& nsText = request.nsString.text();
    MutableDocument& doc = driver->getDocument();

    // Asked for each document, after the yields of its scan and under
    // the lock it is written under: a write no listener reads builds no
    // entry, reads back no document and is not reported. Its selection
    // needs no checking either: ensureIdFirst leaves every changed
    // document with an _id, which is all the selection refuses to lack.
    const bool reported = request.callLogOp && writeListenersRead(WriteOpType::kUpdate, nsText);
    // A reported change the oplog writer refuses is undone from the
    // document as it was, taken before the change writes over its bytes.
    BSONObj preImage;
    if (reported) {
        checkWriteListenersAccept(WriteOpType::kUpdate, nsText.c_str());
        preImage = oldObj.getOwned();
    }
    DamageVector& damages = driver->takenDamages();
    const char* damageSource = nullptr;
    BSONObj logObj;

    // An unreported $inc of one field changes the stored bytes alone
    // where the checks are sure to pass: the same damages as the mutable
    // document's, with no document built.
    const bool incremented = !reported && !driver->needMatchDetails() && inPlaceChangeIsValid(request, *driver) &&
        driver->incrementInPlace(oldObj, &damages, &damageSource);
    const bool inPlace = incremented || updateOnDocument(request, driver, run.canonicalQuery, run.ownedQuery, nsText,
                                                         oldObj, reported ? &logObj : nullptr, &damageSource);

    run.runner->saveState();

    bool written = false;
    BSONObj newObj;
    run.lastLocation = loc;
    if (!inPlace || driver->modsAffectIndices()) {
        newObj = doc.getObject();
        const StatusWith<DiskLoc> newLoc = collection->updateDocument(loc, newObj, true, opDebug);
        uassertStatusOK(newLoc.getStatus());
        run.lastLocation = newLoc.getValue();
        if (run.writtenLocations)
            run.writtenLocations->insert(newLoc.getValue());
        written = true;
    } else {
        if (!damages.empty()) {
            collection->updateDocumentWithDamages(loc, damageSource, damages);
            opDebug->fastmod = true;
            if (run.writtenLocations)
                run.writtenLocations->insert(loc);
            written = true;
        }
        if (written && reported)
            newObj = collection->docFor(loc);
    }

    uassert(17278, "Update could not restore runner state after updating a document.", run.runner->restoreState());

    // A document left as it was is not logged: there is nothing for a
    // replica to apply.
    if (written && reported && (driver->isDocReplacement() || !logObj.isEmpty())) {
        const BSONObj idQuery = oplogEntryQueryFor(*driver, newObj, request, nsText);
        const DiskLoc lastLocation = run.lastLocation;
        const WriteUndoBy restore([&] {
            uassertStatusOK(collection->updateDocument(lastLocation, preImage, false, opDebug).getStatus());
        });
        logOp(WriteOpType::kUpdate, nsText.c_str(), logObj, &idQuery, std::nullopt, request.fromMigration, &newObj,
              &restore);
    }

    if (written)
        ++opDebug->nModified;
}

UpdateResult updateOnDriver(const UpdateRequest& request,
                            OpDebug* opDebug,
                            UpdateDriver* driver,
                            CanonicalQuery* canonicalQueryIn,
                            UpdateIdQuery queryShape,
                            std::string* checkedNamespace) {
    // The query owned here: the one given, until the runner takes it over,
    // and then one made late for a positional update.
    std::unique_ptr<CanonicalQuery> ownedQuery(canonicalQueryIn);

    LOG(3) << "processing update : " << request.toString();

    const StringData ns = request.nsString.ns();
    Collection* collection = collectionToUpdate(ns);
    checkNamespaceOnce(request, checkedNamespace);
    opDebug->updateobj = request.updates;

    UpdateLifecycle* const lifecycle = request.lifecycle;
    if (lifecycle)
        lifecycle->setCollection(collection);
    driver->setIndexedFields(indexedPathsFor(lifecycle, collection));

    CanonicalQuery* canonicalQuery = nullptr;
    const std::unique_ptr<Runner> runner = runnerForUpdate(request, collection, ownedQuery, queryShape, &canonicalQuery);
    const ScopedRunnerRegistration registration(runner.get());
    runner->setYieldPolicy(Runner::YIELD_AUTO);

    // Isolation takes hold once a document has been changed, which a run
    // that is not multi does only on its last pass: only a multi-update
    // asks for it.
    const bool isolated = request.multi && isIsolated(canonicalQuery, request.query);

    driver->setContext(UpdateContext::UPDATE_CONTEXT);
    long long numMatched = 0;
    opDebug->nscanned = 0;
    opDebug->nModified = 0;

    std::unique_ptr<LocationSet> writtenLocations;
    if (request.multi)
        writtenLocations = std::make_unique<LocationSet>();
    UpdateRun run{request,    opDebug,      driver, canonicalQuery, ownedQuery, collection,
                  runner.get(), writtenLocations.get(), DiskLoc()};

    CurOp* const curOp = cc().curop();

    while (true) {
        if (isolated && opDebug->nModified > 0)
            runner->setYieldPolicy(Runner::YIELD_MANUAL);

        const int yieldsBefore = curOp ? curOp->numYields() : 0;
        BSONObj oldObj;
        DiskLoc loc;
        const Runner::RunnerState state = runner->getNext(&oldObj, &loc);
        const bool yielded = curOp && curOp->numYields() != yieldsBefore;

        // The collection is checked first: a runner killed by a drop during
        // the yield reports the drop, not only its own death.
        if (yielded) {
            uassertStatusOK(recoverFromYield(lifecycle, driver, &collection, ns));
            run.collection = collection;
        }
        if (state == Runner::RUNNER_EOF)
            break;
        if (state != Runner::RUNNER_ADVANCED) {
            uassertStatusOK(Status(ErrorCode::InternalError, " Update query failed -- " + Runner::statestr(state)));
        }

        if (writtenLocations && writtenLocations->count(loc))
            continue;
        if (!request.record.isNull() && loc != request.record)
            continue;

        ++numMatched;
        ++opDebug->nscanned;

        updateOneDocument(run, oldObj, loc);

        if (!request.multi)
            break;
        getDur().commitIfNeeded();
    }

    if (numMatched > 0 || !request.upsert) {
        opDebug->nupdated = numMatched;
        UpdateResult result(numMatched > 0, !driver->isDocReplacement(), opDebug->nModified, numMatched, BSONObj());
        result.location = run.lastLocation;
        return result;
    }
    return insertUpsert(request, opDebug, driver, canonicalQuery, collection);
}

}  // namespace

BSONObj applyUpdateOperators(const BSONObj& from, const BSONObj& operators) {
    UpdateDriver::Options opts;
    UpdateDriver driver(opts);
    const Status parsed = driver.parse(operators);
    uassert(16838, parsed.reason(), parsed.isOK());

    MutableDocument doc(from, MutableDocument::kInPlaceOff);
    const Status applied = driver.update(StringData(), &doc);
    uassert(16839, applied.reason(), applied.isOK());
    return doc.getObject();
}

}  // namespace telvo
