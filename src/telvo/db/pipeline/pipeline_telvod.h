// PipelineD: prepares a parsed pipeline to run on the data server. Every
// stage that reaches the local database receives its own TelvodInterface;
// unless the pipeline brings its own first stage, a "$cursor" stage is put
// in front that reads the input collection through a query runner. A
// leading $match becomes the runner's query and a leading $sort its order
// when the planner can deliver that order without a blocking sort; the
// fields the stages need become the projection the cursor stage applies.
//
// Called on the command's thread with no lock held; it takes the database
// read lock itself and releases it on every path.
#pragma once

#include "telvo/db/pipeline/expression_context.h"
#include "telvo/db/pipeline/pipeline.h"

namespace telvo {

class PipelineD {
public:
    // Changes pipeline's stages in place. A missing collection gives an
    // input that yields nothing. Failures of query canonicalization or
    // runner creation are thrown as user errors with the status's code and
    // reason (the leading $match is then already removed).
    static void prepareCursorSource(const PipelineHandle& pipeline, const ExpressionContextHandle& context);
};

}  // namespace telvo
