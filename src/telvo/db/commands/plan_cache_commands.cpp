/*
 * Carries a plan-cache request from the dispatcher to the cache and back. run builds the
 * namespace, runPlanCacheCommand opens a read context and finds the collection's cache, and the
 * subclass's runOnPlanCache hands over to a static list, clear or drop. Dropping a shape or
 * listing its plans first turns the request into a CanonicalQuery, which is the lookup key.
 * Failures travel up as a Status and become reply fields in run.
 */
#include "telvo/db/commands/plan_cache_commands.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/collection_planning_state.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// An object or array field of the request, or empty when absent; false when
// it is there with another type.
bool shapePart(const BSONObj& cmdObj, const char* name, BSONObj* out) {
    const BSONElement e = cmdObj.getField(name);
    // An absent field gives an end-of-object element and counts as an empty part, so {query: {a:
    // 1}} and {query: {a: 1}, sort: {}} name the same shape.
    if (e.eoo()) {
        *out = BSONObj();
        return true;
    }
    // On a wrong type, such as sort: 1, *out is left as it was; the caller must test the result
    // before using it.
    if (!e.isABSONObj())
        return false;
    *out = e.embeddedObject();
    return true;
}

}  // namespace

// No lock is asked of the dispatcher because runPlanCacheCommand opens its own read context. Work
// on the database belongs after that point, not in run or the authorization check.
PlanCacheCommand::PlanCacheCommand(const std::string& name, const std::string& helpText, ActionType actionType)
    : Command(name, {.lock = LockType::kNone}), _helpText(helpText), _actionType(actionType) {}

void PlanCacheCommand::help(std::ostream& help) const {
    help << _helpText;
}

// The resource comes from the request and the action from the constructor: planCacheRead for the
// two listing commands, planCacheWrite for clear and drop.
Status PlanCacheCommand::checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) {
    const ResourcePattern pattern = parseResourcePattern(dbname, cmdObj);
    if (client->getAuthorizationSession()->isAuthorizedForActionsOnResource(pattern, _actionType))
        return Status::OK();
    return Status(ErrorCode::Unauthorized, "unauthorized");
}

// The error text goes into result through addStatus, so errmsg stays untouched. On success this
// adds no "ok" field and leaves that to the caller.
bool PlanCacheCommand::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                           BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)errmsg;
    (void)fromRepl;
    const std::string ns = parseNamespace(dbname, cmdObj);
    const Status status = runPlanCacheCommand(ns, cmdObj, &result);
    if (!status.isOK()) {
        addStatus(status, result);
        return false;
    }
    return true;
}

// The read context lasts until this function returns, and the raw planCache pointer is used within
// that scope. A command must not keep the pointer after its runOnPlanCache returns.
Status PlanCacheCommand::runPlanCacheCommand(const std::string& ns, BSONObj& cmdObj, BSONObjBuilder* bob) {
    Client::ReadContext readContext(ns, storageGlobalParams.dbpath);
    PlanCache* planCache = nullptr;
    const Status status = getPlanCache(readContext.ctx().db(), ns, &planCache);
    if (!status.isOK())
        return status;
    return runOnPlanCache(planCache, ns, cmdObj, bob);
}

// The checks run in the order query, sort, projection, and the first failure decides the message:
// {query: 1, sort: 1} reports the query. Until the final call, *out is not touched.
Status PlanCacheCommand::canonicalize(const std::string& ns, const BSONObj& cmdObj,
                                      std::unique_ptr<CanonicalQuery>* out) {
    const BSONElement queryElement = cmdObj.getField("query");
    if (queryElement.eoo())
        return Status(ErrorCode::BadValue, "required field query missing");
    if (!queryElement.isABSONObj())
        return Status(ErrorCode::BadValue, "required field query must be an object");
    BSONObj sort;
    if (!shapePart(cmdObj, "sort", &sort))
        return Status(ErrorCode::BadValue, "optional field sort must be an object");
    BSONObj projection;
    if (!shapePart(cmdObj, "projection", &projection))
        return Status(ErrorCode::BadValue, "optional field projection must be an object");
    return CanonicalQuery::canonicalize(ns, queryElement.embeddedObject(), sort, projection, out);
}

// A missing collection is a caller's mistake and comes back as a Status, while a null database,
// info cache or plan cache breaks an invariant. *planCacheOut is written on success alone.
Status getPlanCache(Database* db, const std::string& ns, PlanCache** planCacheOut) {
    invariant(db);
    Collection* const collection = db->getCollection(ns);
    if (!collection)
        return Status(ErrorCode::BadValue, "no such collection");
    invariant(collection->infoCache());
    PlanCache* const planCache = getPlanCache(collection);
    invariant(planCache);
    *planCacheOut = planCache;
    return Status::OK();
}

// A missing collection gives {ok: 0.0, code: 2, errmsg: "no such collection"}. The reason is
// tested separately from the failure, so an OK status with a reason would show its text too.
void addStatus(const Status& status, BSONObjBuilder& builder) {
    builder.append("ok", status.isOK() ? 1.0 : 0.0);
    if (!status.isOK())
        builder.append("code", static_cast<int>(status.code()));
    if (!status.reason().empty())
        builder.append("errmsg", status.reason());
}

PlanCacheListQueryShapes::PlanCacheListQueryShapes()
    : PlanCacheCommand("planCacheListQueryShapes", "Displays all query shapes in a collection.",
                       ActionType::planCacheRead) {}

Status PlanCacheListQueryShapes::runOnPlanCache(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj,
                                                BSONObjBuilder* bob) {
    (void)ns;
    (void)cmdObj;
    // The pointer needs no check here: getPlanCache has already held it non-null.
    return list(*planCache, bob);
}

// An empty cache still produces shapes: [], because the array is opened before the loop. The three
// fields written per entry are the ones a client sends back to name that shape.
Status PlanCacheListQueryShapes::list(const PlanCache& planCache, BSONObjBuilder* bob) {
    invariant(bob);
    BSONArrayBuilder shapes(bob->subarrayStart("shapes"));
    for (const std::unique_ptr<PlanCacheEntry>& entry : planCache.listEntries()) {
        invariant(entry);
        BSONObjBuilder shape(shapes.subobjStart());
        shape.append("query", entry->query);
        shape.append("sort", entry->sort);
        shape.append("projection", entry->projection);
        // Nested builders are closed innermost first, so an element is complete before the next
        // one begins.
        shape.done();
    }
    shapes.done();
    return Status::OK();
}

PlanCacheClear::PlanCacheClear()
    : PlanCacheCommand("planCacheClear", "Drops all cached queries in a collection.", ActionType::planCacheWrite) {}

Status PlanCacheClear::runOnPlanCache(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj,
                                      BSONObjBuilder* bob) {
    (void)cmdObj;
    (void)bob;
    return clear(planCache, ns);
}

// Empties the cache whatever shapes it holds; ns serves the log line and nothing else.
Status PlanCacheClear::clear(PlanCache* planCache, const std::string& ns) {
    invariant(planCache);
    planCache->clear();
    LOG(1) << ns << ": cleared plan cache";
    return Status::OK();
}

PlanCacheDrop::PlanCacheDrop()
    : PlanCacheCommand("planCacheDrop", "Drops query shape from plan cache.", ActionType::planCacheWrite) {}

Status PlanCacheDrop::runOnPlanCache(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj,
                                     BSONObjBuilder* bob) {
    (void)bob;
    return drop(planCache, ns, cmdObj);
}

// Removes the one entry whose key matches the request. The canonical query must outlive the
// removal, since the log line reads the query, sort and projection from it.
Status PlanCacheDrop::drop(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj) {
    std::unique_ptr<CanonicalQuery> query;
    Status status = PlanCacheCommand::canonicalize(ns, cmdObj, &query);
    if (!status.isOK())
        return status;
    // Dropping a shape that is not cached is an error, not a no-op: a second drop of the same
    // shape returns the failure from remove to the client.
    status = planCache->remove(*query);
    if (!status.isOK())
        return status;
    LOG(1) << ns << ": removed plan cache entry - " << query->getQueryObj().toString()
           << "(sort: " << query->getParsed().getSort().toString()
           << "; projection: " << query->getParsed().getProj().toString() << ")";
    return Status::OK();
}

PlanCacheListPlans::PlanCacheListPlans()
    : PlanCacheCommand("planCacheListPlans", "Displays the cached plans for a query shape.",
                       ActionType::planCacheRead) {}

Status PlanCacheListPlans::runOnPlanCache(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj,
                                          BSONObjBuilder* bob) {
    return list(*planCache, ns, cmdObj, bob);
}

// The request is parsed and the entry fetched before the plans array is opened, so a failed reply
// holds no half-built array.
Status PlanCacheListPlans::list(PlanCache& planCache, const std::string& ns, const BSONObj& cmdObj,
                                BSONObjBuilder* bob) {
    std::unique_ptr<CanonicalQuery> query;
    Status status = PlanCacheCommand::canonicalize(ns, cmdObj, &query);
    if (!status.isOK())
        return status;
    std::unique_ptr<PlanCacheEntry> entry;
    status = planCache.getEntry(*query, &entry);
    if (!status.isOK())
        return status;
    const std::size_t numPlans = entry->plannerData.size();
    // plannerData, stats and scores run in parallel: index i is the same plan in all three. The
    // loop indexes them without bounds checks, so with two plans each must hold two items.
    invariant(numPlans == entry->decision->stats.size());
    invariant(numPlans == entry->decision->scores.size());
    BSONArrayBuilder plans(bob->subarrayStart("plans"));
    for (std::size_t i = 0; i < numPlans; ++i) {
        BSONObjBuilder plan(plans.subobjStart());
        BSONObjBuilder details(plan.subobjStart("details"));
        details.append("solution", entry->plannerData[i]->toString());
        details.done();
        BSONObjBuilder reason(plan.subobjStart("reason"));
        reason.append("score", entry->decision->scores[i]);
        BSONObjBuilder stats(reason.subobjStart("stats"));
        // A plan's statistics slot may be null; its reply then keeps an empty stats object.
        if (entry->decision->stats[i])
            statsToBSON(*entry->decision->stats[i], &stats);
        stats.done();
        reason.done();
        BSONObjBuilder feedback(plan.subobjStart("feedback"));
        // Feedback is kept for the entry as a whole, not per plan, so the first plan carries it.
        // With two plans, plans[0].feedback has the counts and scores and plans[1].feedback is {}.
        if (i == 0) {
            feedback.append("nfeedback", static_cast<int>(entry->feedback.size()));
            // An average or deviation that is not set yet is reported as 0; read it together with
            // nfeedback to tell it from a measured zero.
            feedback.append("averageScore", entry->averageScore.value_or(0));
            feedback.append("stdDevScore", entry->stdDevScore.value_or(0));
            BSONArrayBuilder scores(feedback.subarrayStart("scores"));
            for (const auto& item : entry->feedback) {
                BSONObjBuilder score(scores.subobjStart());
                score.append("score", item->score);
                score.done();
            }
            scores.done();
        }
        feedback.done();
        plan.append("filterSet", entry->plannerData[i]->indexFilterApplied);
        plan.done();
    }
    plans.done();
    return Status::OK();
}

// Creates one object per command. The pointers are not kept and nothing here deletes them, so the
// objects stay for the life of the process. A new command class needs its own line here.
TELVO_INITIALIZER_WITH_PREREQUISITES(SetupPlanCacheCommands, TELVO_NO_PREREQUISITES)(InitializerContext*) {
    new PlanCacheListQueryShapes();
    new PlanCacheClear();
    new PlanCacheDrop();
    new PlanCacheListPlans();
    return Status::OK();
}

}  // namespace telvo
