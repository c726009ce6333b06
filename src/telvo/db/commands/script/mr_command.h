// mr::MapReduceCommand: "mapReduce" (old name "mapreduce") runs a
// map-reduce job over one collection of the command's database in three
// phases: the emit phase maps every selected document under the input
// database's read lock (yielding), the final reduce runs without the scan's
// lock, and post-processing moves the result into the output collection by
// the output mode, under the global write lock unless "nonAtomic" is set.
// Inline output returns the results in the reply.
//
// The dispatcher takes no lock for it; any failure after the scratch
// collections exist drops them and leaves the output collection as the
// output mode's own steps left it (replace changes it only by the final
// drop and rename).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "telvo/db/catalog/collection_sharding_view.h"
#include "telvo/db/commands/commands.h"

namespace telvo {

class ProgressMeter;
class Runner;

namespace mr {

class State;

// Maps the documents the runner returns, skipping those whose shard key
// lies outside this shard's chunks when metadata is given, until the
// runner ends or the configuration's limit is reached; returns the number
// mapped and adds the time spent in map to *mapMicros when it is not null.
// A runner that dies or fails before its end fails the run (user error
// OperationIncomplete): the mapped part is not the whole input.
//
// Documents are mapped in batches of up to batchDocuments (Mapper::mapEach),
// each one call into the script engine; the answer, the counts, the size
// checks and the interrupt checks (every 100 documents) are those of
// mapping each document alone, which a batchDocuments of 1 does.
constexpr std::size_t kMapBatchDocuments = 100;
long long mapDocuments(Runner* runner, State& state, const CollectionShardingViewPtr& metadata, ProgressMeter& progress,
                       long long* mapMicros, std::size_t batchDocuments = kMapBatchDocuments);

class MapReduceCommand final : public Command {
public:
    MapReduceCommand();

    bool slaveOk() const override;
    void help(std::ostream& help) const override;
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj, std::vector<Privilege>* out) override;
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;
};

}  // namespace mr
}  // namespace telvo
