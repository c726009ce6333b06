// The plan-cache commands of one collection: planCacheListQueryShapes lists
// the cached query shapes, planCacheClear empties the cache, planCacheDrop
// removes one shape's entry and planCacheListPlans shows one shape's cached
// plans with their scores, trial statistics and feedback. PlanCacheCommand
// fixes what they share: their settings, one privilege action each, and a
// failed Status written into the reply.
//
// The commands take no lock through the dispatcher (lock type 0); each works
// under the read lock of its own read context, and the plan cache guards its
// contents with its own mutex. The objects exist once the initializer
// "SetupPlanCacheCommands" has run and are only read afterwards.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "telvo/db/auth/action_type.h"
#include "telvo/db/commands/commands.h"
#include "telvo/foundation/status.h"

namespace telvo {

class CanonicalQuery;
class Database;
class PlanCache;

class PlanCacheCommand : public Command {
public:
    PlanCacheCommand(const std::string& name, const std::string& helpText, ActionType actionType);

    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;
    void help(std::ostream& help) const override;
    // The command's action on its collection.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override;

    // Under a read context on ns: the command's own step.
    virtual Status runPlanCacheCommand(const std::string& ns, BSONObj& cmdObj, BSONObjBuilder* bob);

    // The shape the request names: "query" (required), "sort" and
    // "projection", objects or arrays.
    static Status canonicalize(const std::string& ns, const BSONObj& cmdObj, std::unique_ptr<CanonicalQuery>* out);

private:
    // The step runPlanCacheCommand runs once the plan cache is found.
    virtual Status runOnPlanCache(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj,
                                  BSONObjBuilder* bob) = 0;

    std::string _helpText;
    ActionType _actionType;
};

// The plan cache of ns in db; BadValue "no such collection" without one.
Status getPlanCache(Database* db, const std::string& ns, PlanCache** planCacheOut);

// "ok" as a double, and for a failure "code" and (when not empty) "errmsg".
void addStatus(const Status& status, BSONObjBuilder& builder);

class PlanCacheListQueryShapes : public PlanCacheCommand {
public:
    PlanCacheListQueryShapes();
    static Status list(const PlanCache& planCache, BSONObjBuilder* bob);

private:
    Status runOnPlanCache(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj,
                          BSONObjBuilder* bob) override;
};

class PlanCacheClear : public PlanCacheCommand {
public:
    PlanCacheClear();
    static Status clear(PlanCache* planCache, const std::string& ns);

private:
    Status runOnPlanCache(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj,
                          BSONObjBuilder* bob) override;
};

class PlanCacheDrop : public PlanCacheCommand {
public:
    PlanCacheDrop();
    static Status drop(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj);

private:
    Status runOnPlanCache(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj,
                          BSONObjBuilder* bob) override;
};

class PlanCacheListPlans : public PlanCacheCommand {
public:
    PlanCacheListPlans();
    static Status list(PlanCache& planCache, const std::string& ns, const BSONObj& cmdObj,
                       BSONObjBuilder* bob);

private:
    Status runOnPlanCache(PlanCache* planCache, const std::string& ns, const BSONObj& cmdObj,
                          BSONObjBuilder* bob) override;
};

}  // namespace telvo
