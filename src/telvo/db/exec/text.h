// TextStage: the leaf stage that answers a $text search over the collection's
// one text index. It is blocking: the first work scans the index once per
// query term (a term given twice is scanned twice), from the highest weight
// down, sums for every document the weights of the keys it meets, drops the
// documents the filter rejects (tried on the index key first, the document
// read only for a field outside the key pattern), then those the matcher
// rejects for a negated term or a phrase. Every survivor is handed out once,
// LOC_AND_UNOWNED_OBJ, with its score as COMPUTED_TEXT_SCORE. Results are in
// no particular order; a sort stage above orders them by score.
//
// The stage owns its matcher and its prepared results; the index
// descriptor, the working set and the filter are the caller's and outlive
// it. The scans live only inside the first work, so yields touch nothing and
// invalidations reach prepared results only. One thread, as every stage.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/fts/fts_matcher.h"
#include "telvo/db/fts/fts_query.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

class IndexDescriptor;

struct TextStageParams {
    explicit TextStageParams(const fts::FTSSpec& s) : spec(s) {}

    // The collection's full namespace.
    std::string ns;
    // The text index; not owned. The filter sees its keys under its key
    // pattern.
    const IndexDescriptor* index = nullptr;
    fts::FTSSpec spec;
    // The values of the index fields before the text key, in key-pattern
    // order; empty when there are none.
    BSONObj indexPrefix;
    fts::FTSQuery query;
};

struct TextStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<TextStats>(*this);
    }

    // Text-index keys read while scoring.
    std::size_t keysExamined = 0;
    // Documents counted as fetched while scoring.
    std::size_t fetches = 0;
};

class TextStage : public PlanStage {
public:
    TextStage(const TextStageParams& params, WorkingSet* ws, const MatchExpression* filter);
    ~TextStage() override;

    // The first call scores; FAILURE (with a warning) for a missing
    // collection, a collection without exactly one text index, or a failed
    // index scan, and the next call scores again.
    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    void prepareToYield() override;
    void recoverFromYield() override;
    // A prepared result not yet handed out gets its own copy of the document
    // and comes out later, without a location, with its score.
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    // The scoring pass: IS_EOF (nothing found), NEED_TIME (results ready)
    // or FAILURE.
    StageState fillOutResults();
    // Adds the weight of key to the document's running score, trying the
    // filter on the first key; a rejected document's score is -1 for good.
    void filterAndScore(const BSONObj& key, const DiskLoc& loc, double* documentAggregateScore);

    TextStageParams _params;
    fts::FTSMatcher _ftsMatcher;
    WorkingSet* _ws;
    const MatchExpression* _filter;
    CommonStats _commonStats;
    TextStats _specificStats;
    bool _filledOutResults = false;
    // A location the scans met: the sum of its keys' weights (-1 once the
    // filter rejected it) and, once it is a prepared result, its position in
    // _results.
    struct ScoredLocation {
        static constexpr std::size_t kNoResult = static_cast<std::size_t>(-1);

        double score = 0;
        std::size_t result = kNoResult;
    };

    std::vector<WorkingSetID> _results;
    // Every location of the last scoring pass; invalidate finds the prepared
    // results here.
    std::unordered_map<DiskLoc, ScoredLocation, DiskLoc::Hasher> _scores;
    std::size_t _curResult = 0;
};

}  // namespace telvo
