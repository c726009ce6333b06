// Pipeline: the parsed form of one aggregate request: its stages in order,
// the explain flag and the request's ExpressionContext. parseCommand reads
// the command document, makes every stage through the stage table and
// rewrites the list by fixed optimization passes; the data server then puts
// the input stage in front (PipelineD), stitch links the stages, and run,
// explainStages or a cursor over lastStage() drains the chain. The router's
// side of a sharded request divides a pipeline with splitForShards.
//
// Shared through intrusive references with a plain counter: one thread at a
// time, like the stages and the context it holds.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <deque>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/pipeline/dependency_tracker.h"
#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/expression_context.h"
#include "telvo/util/intrusive_counter.h"

namespace telvo {

class BSONObjBuilder;

class Pipeline : public IntrusiveCounterUnsigned {
public:
    using SourceContainer = std::deque<DocumentSourceHandle>;

    // The largest "result" array run() builds: 16 MB less 1 KB for the
    // rest of the reply.
    static constexpr int kMaxResultArrayBytes = 16 * 1024 * 1024 - 1024;

    // A new optimized pipeline, its stages still unlinked. An unknown or repeated
    // top-level field answers null with errmsg set; a bad field value or
    // stage document throws its user error (13111, 16949, 15942, 16435,
    // 16436, 16991 and the stage factories' own).
    static boost::intrusive_ptr<Pipeline> parseCommand(std::string& errmsg, const BSONObj& cmdObj,
                                                       const ExpressionContextHandle& context);

    // Whether name is a stage of the stage table.
    static bool isStageName(StringData name);

    // Gives every stage from the second on its predecessor as source;
    // message assertion 16600 for a pipeline without stages.
    void stitch();

    // Drains the last stage into the array "result" of result; user error
    // 16389 once the array reaches kMaxResultArrayBytes, and then result is
    // left without "result". Never called for an explain request.
    void run(BSONObjBuilder& result);

    // Each stage's explain form, front to back.
    std::vector<Value> explainStages() const;

    // The command document that reproduces this pipeline.
    Document serialize() const;

    // Divides the pipeline: the returned pipeline holds the part every shard
    // runs, this one keeps the part that merges the shards' output.
    boost::intrusive_ptr<Pipeline> splitForShards();

    bool canRunOnRouter() const;

    // What the stages read of the pipeline's input; initialQuery is the
    // collection query the input is read with.
    DependencyTracker collectDependencies(const BSONObj& initialQuery) const;

    // The first stage's query when it is a $match, else the empty document.
    BSONObj leadingMatchQuery() const;

    void prependStage(const DocumentSourceHandle& stage) {
        sources.push_front(stage);
    }
    // Requires a stage (invariant).
    DocumentSource* lastStage() const;

    bool isExplain() const {
        return explain;
    }
    const ExpressionContextHandle& getContext() const {
        return _context;
    }

    // Open to the data server's input preparation, which removes leading
    // stages and puts the input stage in front.
    SourceContainer sources;

    // The optimization passes, in the order parseCommand runs them.
    void swapMatchBeforeSort();
    void swapLimitBeforeSkip();
    void coalesceNeighbours();
    void optimizeEachStage();
    void copyMatchBeforeLeadingRedact();

private:
    explicit Pipeline(const ExpressionContextHandle& context) : _context(context) {}

    void splitAtFirstSplittableStage(Pipeline& shardPipeline);
    void moveTrailingUnwindsToMerger(Pipeline& shardPipeline);
    void limitShardOutputFields(Pipeline& shardPipeline);

    bool explain = false;
    ExpressionContextHandle _context;
};

using PipelineHandle = boost::intrusive_ptr<Pipeline>;

}  // namespace telvo
