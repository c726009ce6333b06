/*
 * Lists, sets and clears the per-shape index filters of a collection. The shared run() resolves
 * the namespace and calls the subclass, which goes through withFilterState() to get the query
 * settings and, for the two that change filters, the plan cache. The actual work sits in the
 * static list(), clear() and set(), which take that state as arguments. A change goes to the
 * settings first and to the plan cache second, so that plans chosen under the old filter are
 * dropped.
 */
#include "telvo/db/commands/index_filter_commands.h"

#include <memory>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/plan_cache_commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/collection_planning_state.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/query_settings.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {

namespace {

// The read context, the query settings and (when asked) the plan cache of
// ns, then the command's step.
template <typename Step>
Status withFilterState(const std::string& ns, bool needsPlanCache, Step step) {
    // Stays in scope until step() has returned, because the settings and plan cache pointers
    // belong to a collection that the read lock keeps in place.
    Client::ReadContext readContext(ns, storageGlobalParams.dbpath);
    Database* const db = readContext.ctx().db();
    QuerySettings* querySettings = nullptr;
    Status status = getQuerySettings(db, ns, &querySettings);
    if (!status.isOK())
        return status;
    // Stays null for a command that did not ask for it; the step of ListFilters ignores this
    // argument.
    PlanCache* planCache = nullptr;
    if (needsPlanCache) {
        status = getPlanCache(db, ns, &planCache);
        if (!status.isOK())
            return status;
    }
    return step(querySettings, planCache);
}

}  // namespace

IndexFilterCommand::IndexFilterCommand(const std::string& name, const std::string& helpText)
    : Command(name, {.lock = LockType::kNone}), _helpText(helpText) {}

void IndexFilterCommand::help(std::ostream& help) const {
    help << _helpText;
}

// One action covers all three commands, so merely listing filters needs the same privilege as
// changing them.
Status IndexFilterCommand::checkAuthForCommand(ClientBasic* client, const std::string& dbname,
                                               const BSONObj& cmdObj) {
    if (client->getAuthorizationSession()->isAuthorizedForActionsOnResource(parseResourcePattern(dbname, cmdObj),
                                                                           ActionType::planCacheIndexFilter))
        return Status::OK();
    return Status(ErrorCode::Unauthorized, "unauthorized");
}

bool IndexFilterCommand::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                             BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)errmsg;
    (void)fromRepl;
    // Subclasses report failure by Status alone; the translation into reply fields and the bool
    // result happens here.
    const Status status = runIndexFilterCommand(parseNamespace(dbname, cmdObj), cmdObj, &result);
    if (!status.isOK()) {
        addStatus(status, result);
        return false;
    }
    return true;
}

Status getQuerySettings(Database* db, const std::string& ns, QuerySettings** querySettingsOut) {
    invariant(db);
    // A missing collection is the caller's mistake and gives a Status, whereas a collection
    // without an info cache or settings breaks an internal rule and trips an invariant.
    Collection* const collection = db->getCollection(ns);
    if (!collection)
        return Status(ErrorCode::BadValue, "no such collection");
    invariant(collection->infoCache());
    // Calls the overload that takes a collection, so this is no recursion.
    QuerySettings* const querySettings = getQuerySettings(collection);
    invariant(querySettings);
    *querySettingsOut = querySettings;
    return Status::OK();
}

ListFilters::ListFilters()
    : IndexFilterCommand("planCacheListFilters", "Displays index filters for all query shapes in a collection.") {}

Status ListFilters::runIndexFilterCommand(const std::string& ns, BSONObj& cmdObj, BSONObjBuilder* bob) {
    (void)cmdObj;
    return withFilterState(ns, false, [&](QuerySettings* querySettings, PlanCache*) { return list(*querySettings, bob); });
}

// Writes an array such as filters: [{query: {a: 1}, sort: {}, projection: {}, indexes: [{a: 1}]}].
// Without filters the array is present but empty, and the status is OK.
Status ListFilters::list(const QuerySettings& querySettings, BSONObjBuilder* bob) {
    invariant(bob);
    BSONArrayBuilder filters(bob->subarrayStart("filters"));
    for (const std::unique_ptr<AllowedIndexEntry>& entry : querySettings.listAllowedIndices()) {
        invariant(entry);
        BSONObjBuilder filter(filters.subobjStart());
        filter.append("query", entry->query);
        filter.append("sort", entry->sort);
        filter.append("projection", entry->projection);
        BSONArrayBuilder indexes(filter.subarrayStart("indexes"));
        for (const BSONObj& keyPattern : entry->indexKeyPatterns)
            indexes.append(keyPattern);
        // The builders nest inside one another, so the inner one is closed before its parent:
        // indexes, then filter, then the filters array.
        indexes.done();
        filter.done();
    }
    filters.done();
    return Status::OK();
}

ClearFilters::ClearFilters()
    : IndexFilterCommand("planCacheClearFilters",
                         "Clears index filter for a single query shape or, if the query shape is omitted, all filters "
                         "for the collection.") {}

Status ClearFilters::runIndexFilterCommand(const std::string& ns, BSONObj& cmdObj, BSONObjBuilder* bob) {
    (void)bob;
    return withFilterState(ns, true, [&](QuerySettings* querySettings, PlanCache* planCache) {
        return clear(querySettings, planCache, ns, cmdObj);
    });
}

// Has two modes: with a query it clears that one shape, without one it clears the whole
// collection's filters.
Status ClearFilters::clear(QuerySettings* querySettings, PlanCache* planCache, const std::string& ns,
                           const BSONObj& cmdObj) {
    invariant(querySettings);
    if (cmdObj.hasFieldNamed("query")) {
        std::unique_ptr<CanonicalQuery> query;
        // Turns query, sort and projection into the canonical form by which both the settings and
        // the plan cache look up a shape.
        const Status status = PlanCacheCommand::canonicalize(ns, cmdObj, &query);
        if (!status.isOK())
            return status;
        // No check that a filter existed is made here, so clearing a shape without one goes on to
        // OK as well.
        querySettings->removeAllowedIndices(*query);
        planCache->remove(*query);
        return Status::OK();
    }
    // Without this check {planCacheClearFilters: 'c', sort: {a: 1}} would count as a request
    // without a query and wipe all filters of the collection.
    if (cmdObj.hasFieldNamed("sort") || cmdObj.hasFieldNamed("projection"))
        return Status(ErrorCode::BadValue, "sort or projection provided without query");
    // Taken before the settings are cleared, since these entries are the only list of the shapes
    // whose plans have to go. Shapes without a filter keep their cached plans.
    const std::vector<std::unique_ptr<AllowedIndexEntry>> entries = querySettings->listAllowedIndices();
    // Cleared ahead of the plans: in the opposite order, a query running in between could cache a
    // plan made under the old filter, and nothing would remove it.
    querySettings->clearAllowedIndices();
    for (const std::unique_ptr<AllowedIndexEntry>& entry : entries) {
        invariant(entry);
        std::unique_ptr<CanonicalQuery> query;
        const Status result = CanonicalQuery::canonicalize(ns, entry->query, entry->sort, entry->projection, &query);
        // The entry came from a query that set() had already canonicalized, so a failure here is
        // treated as an internal error and not as bad input.
        invariant(result.isOK());
        planCache->remove(*query);
    }
    return Status::OK();
}

SetFilter::SetFilter()
    : IndexFilterCommand("planCacheSetFilter", "Sets index filter for a query shape. Overrides existing filter.") {}

Status SetFilter::runIndexFilterCommand(const std::string& ns, BSONObj& cmdObj, BSONObjBuilder* bob) {
    (void)bob;
    return withFilterState(ns, true, [&](QuerySettings* querySettings, PlanCache* planCache) {
        return set(querySettings, planCache, ns, cmdObj);
    });
}

// Checks the index list and the query completely before touching any state. A request such as
// indexes: [{a: 1}, 5] is refused as a whole and leaves an earlier filter in force.
Status SetFilter::set(QuerySettings* querySettings, PlanCache* planCache, const std::string& ns,
                      const BSONObj& cmdObj) {
    const BSONElement indexesElement = cmdObj.getField("indexes");
    if (indexesElement.eoo())
        return Status(ErrorCode::BadValue, "required field indexes missing");
    if (indexesElement.type() != Array)
        return Status(ErrorCode::BadValue, "required field indexes must be an array");
    const BSONObj indexesArray = indexesElement.embeddedObject();
    // An empty list is refused instead of being read as "no index allowed" or "no filter";
    // removing a filter is the business of planCacheClearFilters.
    if (indexesArray.isEmpty())
        return Status(ErrorCode::BadValue, "required field indexes must contain at least one index");
    std::vector<BSONObj> indexes;
    BSONObjIterator it(indexesArray);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (!e.isABSONObj())
            return Status(ErrorCode::BadValue, "each item in indexes must be an object");
        const BSONObj keyPattern = e.embeddedObject();
        if (keyPattern.isEmpty())
            return Status(ErrorCode::BadValue, "index specification cannot be empty");
        // getOwned() gives the pattern its own memory, so that it does not depend on the command's
        // buffer.
        indexes.push_back(keyPattern.getOwned());
    }
    std::unique_ptr<CanonicalQuery> query;
    const Status status = PlanCacheCommand::canonicalize(ns, cmdObj, &query);
    if (!status.isOK())
        return status;
    querySettings->setAllowedIndices(*query, indexes);
    // Cached plans may use an index that the new filter excludes. Removing them after the filter
    // is set makes the next query of this shape plan under it.
    planCache->remove(*query);
    return Status::OK();
}

// Builds the command objects during start-up. They are not deleted and last as long as the
// process.
TELVO_INITIALIZER_WITH_PREREQUISITES(SetupIndexFilterCommands, TELVO_NO_PREREQUISITES)(InitializerContext*) {
    new ListFilters();
    new ClearFilters();
    new SetFilter();
    return Status::OK();
}

}  // namespace telvo
