// mr::MapReduceFinishCommand: "mapreduce.shardedfinish", the second phase
// of a map-reduce over a sharded collection. Every shard has run mapReduce
// over its own documents and left one reduced document per key in a
// collection of its own; a router then sends this command to the shard that
// is to produce the output. It reads the first-phase results of every listed
// shard through one parallel cursor merged by _id, reduces each key's values
// once more with the finalizer, and delivers the results inline or into the
// output collection as mapReduce does. When the output collection is itself
// sharded, it works chunk by chunk over this shard's output chunks and
// reports what each received.
//
// The dispatcher takes no lock; the remote reads hold none, and the writes
// take the engine's own locks. Only the cluster itself (the internal
// action) may run it.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/script/mr_config.h"
#include "telvo/db/commands/script/mr_state.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/routing/parallel.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/util/progress_meter.h"

namespace telvo::mr {
namespace {

// The query option that keeps a remote cursor alive however long a chunk's
// reduction takes.
constexpr int kQueryOptionNoCursorTimeout = 16;

// Drops the temporary collection however the command is left; a failure of
// the drop is swallowed.
class FinishTempCollectionGuard {
public:
    explicit FinishTempCollectionGuard(State& state) : _state(state) {}
    ~FinishTempCollectionGuard() {
        try {
            _state.dropTempCollections();
        } catch (...) {
        }
    }
    FinishTempCollectionGuard(const FinishTempCollectionGuard&) = delete;
    FinishTempCollectionGuard& operator=(const FinishTempCollectionGuard&) = delete;

private:
    State& _state;
};

// The output collection's chunks that this shard holds, in chunk-map order;
// empty when the output collection is not sharded, and on a server that is
// no shard, which has no cluster catalog to ask.
std::vector<ChunkPtr> outputChunksOfThisShard(const std::string& dbname, const std::string& finalNamespace) {
    std::vector<ChunkPtr> chunks;
    if (!shardingState.enabled())
        return chunks;
    const std::string shardName = shardingState.getShardName();
    const DBConfigPtr dbConfig = grid.getDBConfig(dbname, false);
    if (!dbConfig || finalNamespace.empty() || !dbConfig->isSharded(finalNamespace))
        return chunks;
    const ChunkManagerPtr manager = dbConfig->getChunkManager(finalNamespace);
    if (!manager)
        return chunks;
    for (const auto& entry : manager->getChunkMap()) {
        if (entry.second->getShard().getName() == shardName)
            chunks.push_back(entry.second);
    }
    return chunks;
}

// {_id: {$gte: <min's first value>, $lt: <max's first value>}}.
BSONObj idRangeQuery(const Chunk& chunk) {
    BSONObjBuilder range;
    range.appendAs(chunk.getMin().firstElement(), "$gte");
    range.appendAs(chunk.getMax().firstElement(), "$lt");
    return BSONObjBuilder().append("_id", range.obj()).obj();
}

class MapReduceFinishCommand final : public Command {
public:
    MapReduceFinishCommand() : Command("mapreduce.shardedfinish", {.lock = LockType::kNone, .slaveOverrideOk = true}) {}

    bool slaveOk() const override {
        return !replicationFace().isReplicaSetMember();
    }
    void help(std::ostream& help) const override {
        help << "internal";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        ActionSet actions;
        actions.addAction(ActionType::internal);
        out->push_back(Privilege(ResourcePattern::forClusterResource(), actions));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string&, BSONObjBuilder& result,
             bool) override;
} mapReduceFinishCommand;

bool MapReduceFinishCommand::run(const std::string& dbname, BSONObj& cmdObj, int, std::string&,
                                 BSONObjBuilder& result, bool) {
    ShardedConnectionInfo::addHook();

    const BSONElement outputField = cmdObj.getField("shardedOutputCollection");
    const std::string shardedOutputCollection = outputField.type() == String ? outputField.str() : "";
    verify(shardedOutputCollection.size() > 0);
    const BSONElement inputDbField = cmdObj.getField("inputDB");
    const std::string inputDB = inputDbField.type() == String ? inputDbField.str() : dbname;
    const std::string inputNs = inputDB + "." + shardedOutputCollection;

    Client* const client = currentClientOrNull();
    verify(client);
    CurOp* const op = client->curop();

    Config config(dbname, cmdObj.firstElement().checkedObject());
    State state(config);
    state.init();
    // This run gathers its results in the temporary collection and makes no
    // incremental one.
    state.disableIncremental();
    config.incLong = config.tempNamespace;

    const BSONObj shardCounts = cmdObj.getField("shardCounts").checkedObject();
    const BSONObj counts = cmdObj.getField("counts").checkedObject();
    (void)counts;

    ProgressMeter& progress = op->setMessage("m/r: merge sort and reduce", "M/R Merge Sort and Reduce Progress", 0, 3);
    const ProgressMeterFinisher finishProgress(progress);

    std::set<ServerQuerySpec> servers;
    for (BSONObjIterator it(shardCounts); it.hasMore();)
        servers.insert(ServerQuerySpec(it.next().fieldName(), BSONObj(), BSONObj()));

    state.prepTempCollection();
    const FinishTempCollectionGuard dropTemp(state);

    const std::vector<ChunkPtr> chunks = outputChunksOfThisShard(dbname, config.outputOptions.finalNamespace);
    const BSONObj sortById = BSONObjBuilder().append("_id", 1).obj();

    long long inputCount = 0;
    BSONArrayBuilder chunkSizes;
    std::size_t index = 0;
    do {
        const BSONObj query = chunks.empty() ? BSONObj() : idRangeQuery(*chunks[index]);
        auto cursor = std::make_unique<ParallelSortClusteredCursor>(servers, inputNs, Query(query).sort(sortById),
                                                                    kQueryOptionNoCursorTimeout);
        cursor->init();

        int chunkSize = 0;
        BSONList values;
        while (cursor->more() || !values.empty()) {
            BSONObj taken;
            if (cursor->more()) {
                taken = cursor->next().getOwned();
                ++inputCount;
                if (values.empty() || taken.woSortOrder(values.front(), sortById) == 0) {
                    values.push_back(taken);
                    continue;
                }
            }
            const BSONObj reduced = config.reducer->finalReduce(values, config.finalizer.get());
            chunkSize += reduced.objsize();
            if (state.isOnDisk())
                state.insert(config.tempNamespace, reduced);
            else
                state.emit(reduced);
            values.clear();
            if (!taken.isEmpty())
                values.push_back(taken);
        }
        cursor.reset();
        if (!chunks.empty()) {
            chunkSizes.append(chunks[index]->getMin());
            chunkSizes.append(chunkSize);
        }
        ++index;
    } while (index < chunks.size());

    ShardConnection::forgetNamespace(inputNs);
    result.appendArray("chunkSizes", chunkSizes.arr());

    const long long outputCount = state.postProcessCollection(op, progress);
    state.appendResults(result);

    BSONObjBuilder countsOut(result.subobjStart("counts"));
    countsOut.append("input", inputCount);
    countsOut.append("reduce", state.numReduces());
    countsOut.append("output", outputCount);
    countsOut.done();
    return true;
}

}  // namespace
}  // namespace telvo::mr
