#include "telvo/db/commands/find_and_modify.h"

#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/pagefault.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/ops/delete.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/db/query/projection.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

CmdFindAndModify cmdFindAndModify;

BSONObj objectOrEmpty(const BSONElement& e) {
    return e.isABSONObj() ? e.embeddedObject() : BSONObj();
}

// Whether some modifier of update names a positional path (".$").
bool updateIsPositional(const BSONObj& update) {
    BSONObjIterator modifiers(update);
    while (modifiers.hasMore()) {
        const BSONElement modifier = modifiers.next();
        if (modifier.fieldName()[0] != '$' || modifier.type() != Object)
            continue;
        BSONObjIterator paths(modifier.embeddedObject());
        while (paths.hasMore()) {
            if (std::string(paths.next().fieldName()).find(".$") != std::string::npos)
                return true;
        }
    }
    return false;
}

// The _id of the found document, then, for a positional update, the other
// fields of the request's query behind "$atomic": true.
BSONObj queryByFoundId(const BSONObj& found, const BSONObj& queryOriginal, const BSONObj& update) {
    BSONObjBuilder query;
    query.append(found.getField("_id"));
    if (updateIsPositional(update)) {
        bool atomicAdded = false;
        BSONObjIterator it(queryOriginal);
        while (it.hasMore()) {
            const BSONElement e = it.next();
            if (std::string(e.fieldName()) == "_id")
                continue;
            if (!atomicAdded) {
                query.append("$atomic", true);
                atomicAdded = true;
            }
            query.append(e);
        }
    }
    return query.obj();
}

BSONObj idQuery(const BSONElement& id) {
    BSONObjBuilder query;
    query.appendAs(id, "_id");
    return query.obj();
}

// The write concerns of the client's getlasterror are none.
BSONObj lastErrorOf(DBDirectClient& client, const std::string& dbname) {
    return client.getLastErrorDetailed(dbname, false, false, 0, 0);
}

bool failedByLastError(const BSONObj& gle, std::string& errmsg) {
    const BSONElement err = gle.getField("err");
    if (err.type() != String)
        return false;
    errmsg = err.str();
    return true;
}

}  // namespace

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
            return id.embeddedObject().isEmpty() || id.embeddedObject().firstElement().fieldName()[0] != '$';
        default:
            return false;
    }
}

CmdFindAndModify::CmdFindAndModify() : Command("findAndModify", false, "findandmodify") {}

void CmdFindAndModify::help(std::ostream& help) const {
    help << "{ findAndModify: \"collection\", query: {processed:false}, update: {$set: {processed:true}}, new: true}\n"
         << "{ findAndModify: \"collection\", query: {processed:false}, remove: true, sort: {priority:-1}}\n"
         << "Either update or remove is required, all other fields have default values.\n"
         << "Output is in the \"value\" field\n";
}

void CmdFindAndModify::addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                                             std::vector<Privilege>* out) {
    ActionSet actions;
    actions.addAction(ActionType::find);
    if (cmdObj.getField("update").trueValue())
        actions.addAction(ActionType::update);
    if (cmdObj.getField("upsert").trueValue())
        actions.addAction(ActionType::insert);
    if (cmdObj.getField("remove").trueValue())
        actions.addAction(ActionType::remove);
    const ResourcePattern resource = parseResourcePattern(dbname, cmdObj);
    uassert(17137, "Invalid target namespace " + resource.toString(), resource.isExactNamespacePattern());
    out->push_back(Privilege(resource, actions));
}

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
    if (!cmdObj.hasFieldNamed("sort"))
        return runUnsorted(ns, cmdObj, errmsg, result);
    return runSorted(ns, dbname, cmdObj, errmsg, result);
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
    if (!remove && update.isEmpty()) {
        errmsg = "need remove or update";
        return false;
    }
    PageFaultRetryableSection pageFaultSection;
    while (true) {
        try {
            return modifyUnsorted(ns, query, fields, update, upsert, returnNew, remove, result, errmsg);
        } catch (PageFaultException& e) {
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
    BSONObj doc = found ? record.obj().getOwned() : BSONObj();

    BSONObj queryModified = queryOriginal;
    if (found && doc.hasFieldNamed("_id") && !isExactIdQuery(queryOriginal))
        queryModified = queryByFoundId(doc, queryOriginal, update);

    if (remove) {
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

    if (!returnNew)
        appendValue(result, doc, found, fields);

    const NamespaceString nsString(ns);
    UpdateLifecycleImpl lifecycle(false, nsString);
    UpdateRequest request(nsString);
    request.query = queryModified;
    request.updates = update;
    request.upsert = upsert;
    request.callLogOp = true;
    request.lifecycle = &lifecycle;
    request.record = record;
    const UpdateResult outcome = telvo::update(request, &cc().curop()->debug());
    LOG(3) << "update result: " << outcome.toString();

    if (returnNew) {
        if (outcome.upserted.isEmpty()) {
            if (queryModified.hasFieldNamed("_id"))
                queryModified = idQuery(queryModified.getField("_id"));
        } else {
            const BSONElement upsertedId = outcome.upserted.getField("upserted");
            LOG(3) << "using new _id to get new doc: " << documentTextForNamespace(ns, outcome.upserted);
            queryModified = idQuery(upsertedId);
        }
        LOG(3) << "using modified query to return the new doc: " << documentTextForNamespace(ns, queryModified);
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

    BSONObjBuilder le(result.subobjStart("lastErrorObject"));
    le.append("updatedExisting", outcome.existing);
    le.appendFittingNumber("n", outcome.numMatched);
    if (!outcome.upserted.isEmpty())
        le.append(outcome.upserted.getField("upserted"));
    le.done();
    return true;
}

bool CmdFindAndModify::runSorted(const std::string& ns, const std::string& dbname, const BSONObj& cmdObj,
                                 std::string& errmsg, BSONObjBuilder& result) {
    // A client of this call alone: a client shared between threads would
    // mix their requests and their last errors.
    DBDirectClient client(DirectPrivilege::kSession);

    const BSONObj origQuery = objectOrEmpty(cmdObj.getField("query"));
    Query query(origQuery);
    query.sort(cmdObj.getField("sort").checkedObject());
    const bool upsert = cmdObj.getField("upsert").trueValue();

    const BSONObj fieldsHolder = objectOrEmpty(cmdObj.getField("fields"));
    const BSONObj* fields = fieldsHolder.isEmpty() ? nullptr : &fieldsHolder;
    std::unique_ptr<Projection> projection;
    if (fields) {
        projection = std::make_unique<Projection>();
        projection->initFromSpec(fieldsHolder);
        if (!projection->includesId())
            fields = nullptr;
    }

    BSONObj out = client.findOne(ns, query, fields).getOwned();
    if (!out.isEmpty() && cmdObj.getField("remove").trueValue()) {
        uassert(12515, "can't remove and update", cmdObj.getField("update").eoo());
        client.remove(ns, Query(idQuery(out.getField("_id"))), 1);
        const BSONObj gle = lastErrorOf(client, dbname);
        result.append("lastErrorObject", gle);
        if (failedByLastError(gle, errmsg))
            return false;
    } else if (!out.isEmpty()) {
        const BSONElement origId = origQuery.getField("_id");
        if (origId.eoo() || (origId.type() == Object && origId.embeddedMatchOperator() != 0)) {
            BSONObjBuilder byId;
            byId.append(out.getField("_id"));
            BSONObjIterator it(origQuery);
            while (it.hasMore()) {
                const BSONElement e = it.next();
                if (std::string(e.fieldName()) != "_id")
                    byId.append(e);
            }
            query = Query(byId.obj());
        }
        if (query.isComplex())
            query = Query(query.getFilter().getOwned());
        uassert(12516, "must specify remove or update", !cmdObj.getField("update").eoo());
        client.update(ns, query, cmdObj.getField("update").checkedObject(), false, false);
        const BSONObj gle = lastErrorOf(client, dbname);
        result.append("lastErrorObject", gle);
        if (failedByLastError(gle, errmsg))
            return false;
        if (cmdObj.getField("new").trueValue())
            out = client.findOne(ns, Query(idQuery(out.getField("_id"))), fields).getOwned();
    } else if (!upsert) {
        result.appendNull("value");
        return true;
    } else {
        uassert(13329, "upsert mode requires update field", !cmdObj.getField("update").eoo());
        uassert(13330, "upsert mode requires query field", !origQuery.isEmpty());
        client.update(ns, Query(origQuery), cmdObj.getField("update").checkedObject(), true, false);
        const BSONObj gle = lastErrorOf(client, dbname);
        result.append("lastErrorObject", gle);
        if (failedByLastError(gle, errmsg))
            return false;
        if (cmdObj.getField("new").trueValue()) {
            BSONElement newId = gle.getField("upserted");
            if (newId.eoo())
                newId = origQuery.getField("_id");
            verify(!newId.eoo());
            out = client.findOne(ns, Query(idQuery(newId)), fields).getOwned();
        }
    }

    if (projection && !fields)
        out = projection->projectDocument(out);
    result.append("value", out);
    return true;
}

}  // namespace telvo
