// The index-filter commands of one collection: planCacheListFilters lists
// the filters, planCacheSetFilter restricts the indexes the planner may
// consider for one query shape (replacing an earlier filter), and
// planCacheClearFilters removes one shape's filter or all of them. Setting
// or clearing a filter also drops the plan-cache entries of the shapes
// concerned, so that their next query is planned afresh. Filters live in the
// collection's in-memory query settings only.
//
// The commands take no lock through the dispatcher (lock type 0); each works
// under the read lock of its own read context, and the query settings and
// the plan cache guard their contents with their own mutexes. The objects
// exist once the initializer "SetupIndexFilterCommands" has run and are only
// read afterwards.
#pragma once

#include <ostream>
#include <string>

#include "telvo/db/commands/commands.h"
#include "telvo/foundation/status.h"

namespace telvo {

class Database;
class PlanCache;
class QuerySettings;

class IndexFilterCommand : public Command {
public:
    IndexFilterCommand(const std::string& name, const std::string& helpText);

    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;
    void help(std::ostream& help) const override;
    // planCacheIndexFilter on the collection.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override;

    virtual Status runIndexFilterCommand(const std::string& ns, BSONObj& cmdObj, BSONObjBuilder* bob) = 0;

private:
    std::string _helpText;
};

// The query settings of ns in db; BadValue "no such collection" without one.
Status getQuerySettings(Database* db, const std::string& ns, QuerySettings** querySettingsOut);

class ListFilters : public IndexFilterCommand {
public:
    ListFilters();
    Status runIndexFilterCommand(const std::string& ns, BSONObj& cmdObj, BSONObjBuilder* bob) override;
    static Status list(const QuerySettings& querySettings, BSONObjBuilder* bob);
};

class ClearFilters : public IndexFilterCommand {
public:
    ClearFilters();
    Status runIndexFilterCommand(const std::string& ns, BSONObj& cmdObj, BSONObjBuilder* bob) override;
    static Status clear(QuerySettings* querySettings, PlanCache* planCache, const std::string& ns,
                        const BSONObj& cmdObj);
};

class SetFilter : public IndexFilterCommand {
public:
    SetFilter();
    Status runIndexFilterCommand(const std::string& ns, BSONObj& cmdObj, BSONObjBuilder* bob) override;
    static Status set(QuerySettings* querySettings, PlanCache* planCache, const std::string& ns,
                      const BSONObj& cmdObj);
};

}  // namespace telvo
