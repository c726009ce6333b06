/*
 * Finds one document, updates or removes it by its record, and answers it as it was before or
 * after the write. A request without "sort" goes through modifyUnsorted, which is repeated after a
 * page fault and builds "lastErrorObject" itself. A request with "sort" goes through runSorted,
 * which picks the document with a query runner and passes its write through writeAndReport, so
 * that the outcome also becomes the connection's last error. Both paths take the database write
 * lock before the find and hold it until they return. Documents needed after a write are copied
 * first, because the write may change or free the stored bytes.
 */
#include "telvo/db/commands/find_and_modify.h"

#include <functional>
#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/commands/get_last_error.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/exec/projection_exec.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/pagefault.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/ops/delete.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/projection.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

CmdFindAndModify cmdFindAndModify;

// A field that is missing or not an object counts as empty, so a malformed "fields" means no
// projection.
BSONObj objectOrEmpty(const BSONElement& e) {
    return e.isABSONObj() ? e.embeddedObject() : BSONObj();
}

// Whether some modifier of update names a positional path (".$").
bool updateIsPositional(const BSONObj& update) {
    BSONObjIterator modifiers(update);
    while (modifiers.hasMore()) {
        const BSONElement modifier = modifiers.next();
        // Plain fields of a replacement document are skipped; only operators with an object
        // operand can hold paths.
        if (modifier.fieldName()[0] != '$' || modifier.type() != Object)
            continue;
        BSONObjIterator paths(modifier.embeddedObject());
        while (paths.hasMore()) {
            // A substring search, so both "a.$" and "a.$.b" count, as in {$set: {"a.$.b": 1}}.
            if (std::string(paths.next().fieldName()).find(".$") != std::string::npos)
                return true;
        }
    }
    return false;
}

// The _id of the found document, then, for a positional update, the other
// fields of the request's query behind "$atomic": true.
BSONObj queryByFoundId(const BSONObj& found, const BSONObj& queryOriginal, const BSONObj& update) {
    // For a found document with _id 5, the query {a: 2} and the update {$set: {"a.$": 9}} give
    // {_id: 5, $atomic: true, a: 2}. The condition on a has to stay, because it determines which
    // array element "$" stands for. With {$set: {b: 9}} the result is just {_id: 5}.
    BSONObjBuilder query;
    query.append(found.getField("_id"));
    if (updateIsPositional(update)) {
        bool atomicAdded = false;
        BSONObjIterator it(queryOriginal);
        while (it.hasMore()) {
            const BSONElement e = it.next();
            // The found _id already stands in front; the request's own condition on it would be a
            // second _id field.
            if (std::string(e.fieldName()) == "_id")
                continue;
            // The marker is added only when another condition follows, so {_id: {$gt: 3}} becomes
            // {_id: 5} without it.
            if (!atomicAdded) {
                query.append("$atomic", true);
                atomicAdded = true;
            }
            query.append(e);
        }
    }
    return query.obj();
}

// Renames the element as well as wrapping it: the "upserted" field of an update's outcome becomes
// "_id" here.
BSONObj idQuery(const BSONElement& id) {
    BSONObjBuilder query;
    query.appendAs(id, "_id");
    return query.obj();
}

// Only a string in "err" means failure. A null or absent "err" is success and leaves errmsg
// untouched.
bool failedByLastError(const BSONObj& gle, std::string& errmsg) {
    const BSONElement err = gle.getField("err");
    if (err.type() != String)
        return false;
    errmsg = err.str();
    return true;
}

// A find of query in sort order, as the find path makes it for a client
// that asks for one document with fields; user assertion 17287 as there.
std::unique_ptr<CanonicalQuery> canonicalFind(const std::string& ns, const BSONObj& query, const BSONObj& sort,
                                              const BSONObj& fields) {
    std::unique_ptr<CanonicalQuery> canonical;
    const Status status = CanonicalQuery::canonicalize(ns, query, sort, fields, 0, 1, &canonical);
    uassert(17287, "Can't canonicalize query: " + status.toString(), status.isOK());
    return canonical;
}

// The record of the first document of query in sort order, the one a find
// of one document answers; null when none matches. fields are checked as
// that find checks them, but the plan runs without them: a projected result
// has no record.
DiskLoc findFirstInOrder(const std::string& ns, const BSONObj& query, const BSONObj& sort, const BSONObj& fields) {
    // The canonical query is dropped at once; the call is made for its assertion, which refuses
    // bad fields before anything is written.
    if (!fields.isEmpty())
        canonicalFind(ns, query, sort, fields);
    Runner* rawRunner = nullptr;
    // release() gives up ownership of the query to getRunner. The runner that comes back is owned
    // here, once the status has been checked.
    const Status selection = getRunner(canonicalFind(ns, query, sort, BSONObj()).release(), &rawRunner,
                                       shardingFace().needsMetadataForConnection() ? QueryPlannerParams::INCLUDE_SHARD_FILTER
                                                                : QueryPlannerParams::DEFAULT);
    uassert(17007, "Unable to execute query: " + selection.reason(), selection.isOK());
    const std::unique_ptr<Runner> runner(rawRunner);
    DiskLoc record;
    const Runner::RunnerState state = runner->getNext(nullptr, &record);
    // A failed or dead runner must not look like "no match": the caller would then answer null or,
    // with upsert, insert a document although a matching one may exist.
    if (state == Runner::RUNNER_ERROR)
        uassertFailed(17144, "Runner error, memory limit for sort probably exceeded");
    if (state == Runner::RUNNER_DEAD)
        uassertFailed(17406, "query runner error: " + Runner::statestr(state));
    if (state != Runner::RUNNER_ADVANCED)
        return DiskLoc();
    verify(!record.isNull());
    return record;
}

// The document stored at record as a find of query with fields answers it.
BSONObj answerOf(const std::string& ns, const BSONObj& query, const BSONObj& fields, const DiskLoc& record) {
    // The copy is needed because callers write to this record afterwards and still answer the old
    // document.
    if (fields.isEmpty())
        return record.obj().getOwned();
    // The query is canonicalized again because the projection is given its match tree as well as
    // the field list.
    const std::unique_ptr<CanonicalQuery> canonical = canonicalFind(ns, query, BSONObj(), fields);
    const ProjectionExec projection(canonical->getParsed().getProj(), canonical->root());
    // The member is filled in by hand, with the record and its unowned object, so that the
    // projection can run on a known record without a plan.
    WorkingSetMember member;
    member.state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
    member.loc = record;
    member.obj = record.obj();
    uassertStatusOK(projection.transform(&member));
    return member.obj.getOwned();
}

// Updates the document stored at record (with a null record, the first
// match of query, or an upsert's new document), reporting the write to
// replication.
UpdateResult updateOne(const NamespaceString& nsString, const BSONObj& query, const BSONObj& update, bool upsert,
                       const DiskLoc& record) {
    UpdateLifecycleImpl lifecycle(false, nsString);
    UpdateRequest request(nsString);
    request.query = query;
    request.updates = update;
    request.upsert = upsert;
    request.callLogOp = true;
    // The request only points at lifecycle, so that object has to live until the update below has
    // returned.
    request.lifecycle = &lifecycle;
    request.record = record;
    return telvo::update(request, &cc().curop()->debug());
}

// How the outcome of a write is kept in a last-error record.
using Recording = std::function<void(LastError&)>;

// An update's outcome as the request dispatcher keeps it; location receives
// where the document lies afterwards.
Recording recordingOf(const UpdateResult& outcome, DiskLoc* location) {
    *location = outcome.location;
    // The recording runs after the outcome it was made from is gone, and may run twice, so it
    // holds its values by copy and owns the upserted object.
    return [existing = outcome.existing, matched = outcome.numMatched,
            upserted = outcome.upserted.getOwned()](LastError& le) { le.recordUpdate(existing, matched, upserted); };
}

// Runs write, which answers the recording of its outcome, and reports the
// outcome as a client that made the write and then asked getLastError
// without options sees it: as the connection's last error, and that
// command's reply as "lastErrorObject". A failure of the assertion family is
// the outcome then, kept as the request dispatcher keeps a failed write's.
// False, with the failure's message, when the write failed.
template <class Write>
bool writeAndReport(BSONObjBuilder& result, std::string& errmsg, const Write& write) {
    Recording recording;
    try {
        recording = write();
    } catch (const AssertionException& e) {
        // The code and message are copied out because the exception ends with this handler, while
        // the recording is called after it. Exceptions outside this family pass through to the
        // caller.
        recording = [code = e.getCode(), message = std::string(e.what())](LastError& le) {
            le.raiseError(code, message.c_str());
        };
    }
    // The reply is built from this fresh record, so nothing left on the connection by earlier
    // writes shows up in it, and it also works when the connection has no last-error record.
    LastError outcome;
    recording(outcome);
    if (LastError* connection = lastError.get())
        recording(*connection);

    BSONObjBuilder gleRequest;
    gleRequest.append("getlasterror", 1);
    // This builder writes inside result, so nothing else may be appended to result until done()
    // below closes the subobject.
    BSONObjBuilder gle(result.subobjStart("lastErrorObject"));
    std::string gleErrmsg;
    const bool answered = appendLastErrorReply(
        gleRequest.obj(), [&outcome](BSONObjBuilder& b) { return outcome.appendSelf(b, false); }, gleErrmsg, gle);
    Command::appendCommandStatus(gle, answered, gleErrmsg);
    // done() closes "lastErrorObject" and also yields the object whose "err" decides the answer.
    // After a failure the reply thus holds "lastErrorObject", and errmsg holds the text of "err".
    return !failedByLastError(gle.done(), errmsg);
}

}  // namespace

// Tells whether query is a plain equality on _id, which already names one value. {_id: 5} and
// {_id: {a: 1}} qualify; {_id: {$gt: 3}} and {_id: 5, a: 1} do not. In modifyUnsorted a false
// answer only means that the query is rebuilt from the found document's _id.
bool isExactIdQuery(const BSONObj& query) {
    if (query.nFields() != 1)
        return false;
    const BSONElement id = query.firstElement();
    if (std::string(id.fieldName()) != "_id")
        return false;
    switch (id.type()) {
        case NumberDouble:
        case NumberInt:
        case NumberLong:
        case String:
        case ObjectId:
        case Bool:
        case Date:
            return true;
        case Object:
            // Emptiness is tested first, since an empty object has no first field whose name could
            // be looked at.
            return id.embeddedObject().isEmpty() || id.embeddedObject().firstElement().fieldName()[0] != '$';
        default:
            return false;
    }
}

CmdFindAndModify::CmdFindAndModify()
    : Command("findAndModify", {.lock = LockType::kWrite, .oldName = "findandmodify"}) {}

void CmdFindAndModify::help(std::ostream& help) const {
    help << "{ findAndModify: \"collection\", query: {processed:false}, update: {$set: {processed:true}}, new: true}\n"
         << "{ findAndModify: \"collection\", query: {processed:false}, remove: true, sort: {priority:-1}}\n"
         << "Either update or remove is required, all other fields have default values.\n"
         << "Output is in the \"value\" field\n";
}

void CmdFindAndModify::addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                                             std::vector<Privilege>* out) {
    // Each action follows from its own flag, and find is needed in any case because the command
    // returns a document. An update with upsert needs find, update and insert.
    ActionSet actions;
    actions.addAction(ActionType::find);
    if (cmdObj.getField("update").trueValue())
        actions.addAction(ActionType::update);
    if (cmdObj.getField("upsert").trueValue())
        actions.addAction(ActionType::insert);
    if (cmdObj.getField("remove").trueValue())
        actions.addAction(ActionType::remove);
    const ResourcePattern resource = parseResourcePattern(dbname, cmdObj);
    // The privilege is for a single collection, so a name that gives a wider pattern is refused
    // here.
    uassert(17137, "Invalid target namespace " + resource.toString(), resource.isExactNamespacePattern());
    out->push_back(Privilege(resource, actions));
}

// found is passed separately from doc so that a miss is answered as null and not as an empty
// document.
void CmdFindAndModify::appendValue(BSONObjBuilder& result, const BSONObj& doc, bool found, const BSONObj& fields) {
    if (!found) {
        result.appendNull("value");
        return;
    }
    if (fields.isEmpty()) {
        result.append("value", doc);
        return;
    }
    Projection projection;
    projection.initFromSpec(fields);
    result.append("value", projection.projectDocument(doc));
}

bool CmdFindAndModify::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                           BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)fromRepl;
    // A name of another type names no collection: refused rather than read
    // as the database itself.
    if (cmdObj.firstElement().type() != String) {
        errmsg = "findAndModify needs the collection name as a string";
        return false;
    }
    const std::string ns = dbname + '.' + cmdObj.firstElement().valuestr();
    // Both paths refuse the same contradictory requests: a removal has no
    // document after it and inserts nothing.
    const bool remove = cmdObj.getField("remove").trueValue();
    if (remove && cmdObj.getField("upsert").trueValue()) {
        errmsg = "remove and upsert can't co-exist";
        return false;
    }
    if (remove && cmdObj.getField("new").trueValue()) {
        errmsg = "remove and returnNew can't co-exist";
        return false;
    }
    // The presence of the field decides, not its content: "sort": {} also takes the sorted path,
    // with its different checks and error reporting.
    if (!cmdObj.hasFieldNamed("sort"))
        return runUnsorted(ns, cmdObj, errmsg, result);
    return runSorted(ns, cmdObj, errmsg, result);
}

bool CmdFindAndModify::runUnsorted(const std::string& ns, const BSONObj& cmdObj, std::string& errmsg,
                                   BSONObjBuilder& result) {
    verify(!cmdObj.hasFieldNamed("sort"));
    const BSONObj query = objectOrEmpty(cmdObj.getField("query"));
    const BSONObj fields = objectOrEmpty(cmdObj.getField("fields"));
    const BSONObj update = objectOrEmpty(cmdObj.getField("update"));
    const bool upsert = cmdObj.getField("upsert").trueValue();
    const bool returnNew = cmdObj.getField("new").trueValue();
    const bool remove = cmdObj.getField("remove").trueValue();
    // Only a request with neither is refused. If both are given, remove wins on this path and the
    // update is not applied, whereas runSorted raises 12515 once it has found a document.
    if (!remove && update.isEmpty()) {
        errmsg = "need remove or update";
        return false;
    }
    // The section has to enclose the whole loop, so that each further attempt is covered as well.
    PageFaultRetryableSection pageFaultSection;
    while (true) {
        try {
            return modifyUnsorted(ns, query, fields, update, upsert, returnNew, remove, result, errmsg);
        } catch (PageFaultException& e) {
            // Unwinding has already destroyed the lock and context objects of modifyUnsorted, so
            // the page is touched without them. The next turn starts with a new find, because the
            // document may have changed or gone in the meantime.
            e.touch();
        }
    }
}

bool CmdFindAndModify::modifyUnsorted(const std::string& ns, const BSONObj& queryOriginal, const BSONObj& fields,
                                      const BSONObj& update, bool upsert, bool returnNew, bool remove,
                                      BSONObjBuilder& result, std::string& errmsg) {
    Lock::DBWrite writeLock(ns);
    Client::Context context(ns, storageGlobalParams.dbpath, true);

    // The found document is written by its record: in a collection without
    // an _id index another document may have its _id.
    const DiskLoc record = Helpers::findOneLocation(ns, queryOriginal, false);
    bool found = !record.isNull();
    // An owned copy, because record.obj() refers to the stored bytes that the write below changes
    // or removes.
    BSONObj doc = found ? record.obj().getOwned() : BSONObj();

    BSONObj queryModified = queryOriginal;
    // An exact _id query already names the document and is kept. A found document without an _id
    // also keeps the original query, as there is nothing to rebuild it from.
    if (found && doc.hasFieldNamed("_id") && !isExactIdQuery(queryOriginal))
        queryModified = queryByFoundId(doc, queryOriginal, update);

    if (remove) {
        // A removal that finds nothing still succeeds, with a null "value" and no
        // "lastErrorObject".
        appendValue(result, doc, found, fields);
        if (found) {
            // The count the removal itself reports, not a constant.
            const long long removed = deleteObjectAt(ns, record, true, false);
            BSONObjBuilder le(result.subobjStart("lastErrorObject"));
            le.appendFittingNumber("n", removed);
            le.done();
        }
        return true;
    }

    if (!found && !upsert) {
        result.appendNull("value");
        return true;
    }

    // For an upsert about to insert, found is false here, so the old document is answered as null.
    if (!returnNew)
        appendValue(result, doc, found, fields);

    // When nothing was found, record is null and queryModified is still the original query, from
    // which the upsert makes its new document.
    const UpdateResult outcome = updateOne(NamespaceString(ns), queryModified, update, upsert, record);
    LOG(3) << "update result: " << outcome.toString();

    if (returnNew) {
        // The new document is read from outcome.location, not by a query. From here on
        // queryModified only serves the log lines and the error message.
        if (outcome.upserted.isEmpty()) {
            if (queryModified.hasFieldNamed("_id"))
                queryModified = idQuery(queryModified.getField("_id"));
        } else {
            const BSONElement upsertedId = outcome.upserted.getField("upserted");
            LOG(3) << "using new _id to get new doc: " << documentTextForNamespace(ns, outcome.upserted);
            queryModified = idQuery(upsertedId);
        }
        LOG(3) << "using modified query to return the new doc: " << documentTextForNamespace(ns, queryModified);
        // found now says whether the document can be located after the write. If it cannot, the
        // command fails, but the write is not undone here.
        found = !outcome.location.isNull();
        if (found)
            doc = outcome.location.obj();
        if (!found) {
            errmsg = "can't find object after modification  ";
            errmsg += " ns: " + ns + " queryModified: " + documentTextForNamespace(ns, queryModified) +
                      " queryOriginal: " + documentTextForNamespace(ns, queryOriginal);
            log() << errmsg;
            return false;
        }
        appendValue(result, doc.getOwned(), true, fields);
    }

    // Filled directly from the outcome, without writeAndReport: a failing update on this path
    // leaves as an exception and is not turned into a "lastErrorObject".
    BSONObjBuilder le(result.subobjStart("lastErrorObject"));
    le.append("updatedExisting", outcome.existing);
    le.appendFittingNumber("n", outcome.numMatched);
    if (!outcome.upserted.isEmpty())
        le.append(outcome.upserted.getField("upserted"));
    le.done();
    return true;
}

bool CmdFindAndModify::runSorted(const std::string& ns, const BSONObj& cmdObj, std::string& errmsg,
                                 BSONObjBuilder& result) {
    Lock::DBWrite writeLock(ns);
    Client::Context context(ns, storageGlobalParams.dbpath, true);

    const BSONObj origQuery = objectOrEmpty(cmdObj.getField("query"));
    const BSONObj sort = cmdObj.getField("sort").checkedObject();
    const bool upsert = cmdObj.getField("upsert").trueValue();

    // A projection without _id shapes the answer only at the end; the reads
    // answer whole documents then.
    const BSONObj fieldsHolder = objectOrEmpty(cmdObj.getField("fields"));
    BSONObj readFields = fieldsHolder;
    std::unique_ptr<Projection> projection;
    if (!fieldsHolder.isEmpty()) {
        projection = std::make_unique<Projection>();
        projection->initFromSpec(fieldsHolder);
        // With {a: 1, _id: 0} the reads return whole documents, since the "new" branch below takes
        // the _id from out, and the projection runs at the end. With {a: 1} readFields keeps the
        // projection and answerOf applies it.
        if (!projection->includesId())
            readFields = BSONObj();
    }

    // The found document is written by its record: in a collection without
    // an _id index another document may have its _id.
    const DiskLoc record = findFirstInOrder(ns, origQuery, sort, readFields);
    BSONObj out;
    if (!record.isNull())
        out = answerOf(ns, origQuery, readFields, record);
    const NamespaceString nsString(ns);

    // The document was copied into out above, so the answer survives its removal. The conflict
    // with "update" is raised only once a document is found; on a miss, a removal ends in the
    // branch that answers null.
    if (!record.isNull() && cmdObj.getField("remove").trueValue()) {
        uassert(12515, "can't remove and update", cmdObj.getField("update").eoo());
        const bool written = writeAndReport(result, errmsg, [&] {
            const long long removed = deleteObjectAt(ns, record, true, false);
            return [removed](LastError& le) { le.recordDelete(removed); };
        });
        if (!written)
            return false;
    } else if (!record.isNull()) {
        BSONObj filter = origQuery;
        const BSONElement origId = origQuery.getField("_id");
        // An _id given by value is kept with the whole query. Otherwise the found _id replaces it:
        // {_id: {$gt: 3}, a: 1} with found _id 5 becomes {_id: 5, a: 1}. Unlike queryByFoundId,
        // the other conditions stay for every kind of update, and no "$atomic" is added.
        if (origId.eoo() || (origId.type() == Object && origId.embeddedMatchOperator() != 0)) {
            BSONObjBuilder byId;
            byId.append(record.obj().getField("_id"));
            BSONObjIterator it(origQuery);
            while (it.hasMore()) {
                const BSONElement e = it.next();
                if (std::string(e.fieldName()) != "_id")
                    byId.append(e);
            }
            filter = byId.obj();
        }
        uassert(12516, "must specify remove or update", !cmdObj.getField("update").eoo());
        const BSONObj update = cmdObj.getField("update").checkedObject();
        DiskLoc location;
        // Upsert is off even if the request sets it, because a document to update has been found.
        const bool written = writeAndReport(
            result, errmsg, [&] { return recordingOf(updateOne(nsString, filter, update, false, record), &location); });
        if (!written)
            return false;
        if (cmdObj.getField("new").trueValue()) {
            // The update may have made the document stop matching the request's query, as when it
            // sets a field the query tests, so the new version is projected under a query by _id.
            // It is read at location, where it lies after the update.
            const BSONObj byFoundId = idQuery(out.getField("_id"));
            out = location.isNull() ? BSONObj() : answerOf(ns, byFoundId, readFields, location);
        }
    } else if (!upsert) {
        // Nothing is written, so the reply has no "lastErrorObject" and this branch leaves the
        // connection's last error as it is.
        result.appendNull("value");
        return true;
    } else {
        uassert(13329, "upsert mode requires update field", !cmdObj.getField("update").eoo());
        // The unsorted path has no such check: there an upsert with an empty query goes through to
        // the update.
        uassert(13330, "upsert mode requires query field", !origQuery.isEmpty());
        const BSONObj update = cmdObj.getField("update").checkedObject();
        DiskLoc location;
        BSONObj upserted;
        const bool written = writeAndReport(result, errmsg, [&] {
            // The null record makes updateOne work from the query, with upsert on, and not from a
            // known document.
            const UpdateResult outcome = updateOne(nsString, origQuery, update, true, DiskLoc());
            upserted = outcome.upserted;
            return recordingOf(outcome, &location);
        });
        if (!written)
            return false;
        if (cmdObj.getField("new").trueValue()) {
            BSONElement newId = upserted.getField("upserted");
            // When the outcome reports no new id, the one in the query is used: for {_id: 9, a: 1}
            // that is 9. With neither, the new document cannot be named and the verify below stops
            // the command.
            if (newId.eoo())
                newId = origQuery.getField("_id");
            verify(!newId.eoo());
            out = location.isNull() ? BSONObj() : answerOf(ns, idQuery(newId), readFields, location);
        }
    }

    // Both conditions hold only for a projection that leaves out _id; any other was already
    // applied by answerOf.
    if (projection && readFields.isEmpty())
        out = projection->projectDocument(out);
    // After an upsert without "new", out is still the empty object, where the unsorted path
    // answers null.
    result.append("value", out);
    return true;
}

}  // namespace telvo
