// aggregate: runs an aggregation pipeline over one collection and answers
// in the explain form ("stages"), the inline form ("result") or the cursor
// form ("cursor": a first batch and the id of a cursor that get-more
// requests drain). The cursor's runner is a PipelineRunner, which makes the
// pipeline's output look like a query runner's.
//
// The dispatcher takes no lock (lock type 0): the pipeline's input stage
// takes the database read lock as it reads, and the command holds it only
// while it registers its cursor. The command object is only read; a
// PipelineRunner serves one thread at a time.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/pipeline/pipeline.h"

namespace telvo {

class PipelineCommand : public Command {
public:
    // The batch size of a cursor request that names none.
    static constexpr long long kDefaultBatchSize = 101;
    // The first batch's bytes stay at or below this.
    static constexpr int kMaxFirstBatchBytes = 4 * 1024 * 1024;

    PipelineCommand();

    // False only when the pipeline does not parse (errmsg says why); every
    // other failure is thrown.
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;
    void help(std::ostream& help) const override;
    // find on the input; for every $out of the stage list that runs (the
    // last "pipeline" field): insert, remove and dropCollection on the
    // target, createCollection and renameCollectionSameDB on the database.
    // User errors 17138 (input not a collection) and 17139 (a target $out
    // may not replace).
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override;
};

// Whether cmdObj asks for the cursor form. User errors 16954 ("cursor" not a
// document), 16955 (fields other than "batchSize" without one), 16956
// ("batchSize" not a number), 16957 (a negative one).
bool isCursorCommand(const BSONObj& cmdObj);

// The pipeline's output as a query runner's results, for a client cursor.
// Objects taken from the pipeline and still to be handed out wait on a stash
// and are handed out first, the last one pushed first.
class PipelineRunner final : public Runner {
public:
    explicit PipelineRunner(const PipelineHandle& pipeline);

    void setYieldPolicy(YieldPolicy) override {}
    // RUNNER_ERROR when objOut is null or dlOut is given (nothing consumed).
    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override;
    // Fetches at most one object ahead, onto the stash.
    bool isEOF() override;
    void invalidate(const DiskLoc&, InvalidationType) override {}
    // Passed to the pipeline's last stage, which passes it to its sources.
    void kill() override;
    void saveState() override {}
    bool restoreState() override {
        return true;
    }
    const std::string& ns() override {
        return _ns;
    }
    Collection* collection() override {
        return nullptr;
    }
    // InternalError: a pipeline has no query plan to explain.
    Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const override;

    // Puts an object back; the next getNext answers it.
    void pushBack(const BSONObj& object) {
        _stash.push_back(object);
    }

private:
    // The pipeline's next output object, or none at its end.
    std::optional<BSONObj> getNextBson();

    PipelineHandle _pipeline;
    std::vector<BSONObj> _stash;
    const bool _includeMetaData;
    const std::string _ns;
};

}  // namespace telvo
